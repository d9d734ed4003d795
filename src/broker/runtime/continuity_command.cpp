/*
 * Carries out the continuity actions an agent sends. A save joins the given content with what the
 * broker state knows of the agent and replaces the agent's file; a load reads that file back,
 * renders it as text and delivers it to the same agent; a report of uncertainty is only logged.
 * Save and load both build the path from the agent's name, so each checks the name first. The
 * caller gets no result: a failure is at most logged.
 */
#include "broker/runtime/continuity_command.hpp"

#include <system_error>

#include "broker/delivery/pending_deliveries.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {
constexpr std::string_view kTarget = "trellan_broker::runtime::worker_events";
constexpr const char* kNotFileName = "agent name is not a valid file name";
using Json = nlohmann::json;

// Writes a whole new record each time, so nothing from an earlier save is carried over. Each
// failed step logs a warning and returns, which leaves the later steps undone.
void save(BrokerLoopState& state, const std::string& agent, const std::string& content) {
  auto dir = continuity_dir(state.runtime_paths.state_path);
  // The name becomes part of the path below; one such as "../x" would otherwise place the file
  // outside the folder.
  if (!is_plain_file_name(agent)) {
    log::warn(kTarget, "continuity_command save: failed to write file",
              {log::field("agent", agent), log::field("error", kNotFileName)});
    return;
  }
  // The notes hold what the agent worked on: the user's alone, like the rest of the folder.
  auto made = platform::create_private_directories(dir);
  if (!made.ok()) {
    log::warn(kTarget, "continuity_command save: failed to create dir",
              {log::field("agent", agent), log::field("error", made.error().chain_text())});
    return;
  }
  // The ordered variant keeps keys in the order they are assigned, so the assignments below set
  // the layout of the file.
  nlohmann::ordered_json record;
  Json cli = nullptr, task = nullptr;
  // An agent unknown to the broker state can still save: cli and initial_task then stay null in
  // the record.
  if (auto it = state.broker_state.agents.find(agent); it != state.broker_state.agents.end()) {
    if (it->second.spec && it->second.spec->cli) cli = *it->second.spec->cli;
    if (it->second.initial_task) task = *it->second.initial_task;
  }
  record["agent_name"] = agent;
  record["cli"] = cli;
  record["initial_task"] = task;
  record["lifetime_seconds"] = nullptr;
  record["message_history"] = nlohmann::ordered_json::array();
  record["released_at"] = nullptr;
  record["summary"] = content;
  auto path = dir / (agent + ".json");
  auto written = platform::replace_file_with_mode(path, record.dump(2), 0600);
  if (!written.ok()) {
    log::warn(kTarget, "continuity_command save: failed to write file",
              {log::field("agent", agent), log::field("error", written.error().chain_text())});
    return;
  }
  log::info(kTarget, "continuity_command: saved agent-initiated continuity",
            {log::field("agent", agent), log::field("path", path.string())});
}

}  // namespace

// The search set is given with its length of 3, because a plain C string would end at the NUL and
// that character would go unchecked. "a.b" passes; "a/b" and ".." do not.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Tolerates any JSON value: a record that is no object, or a field that is missing or not a
// string, yields the fallback words instead of an error.
std::string continuity_context_text(std::string_view agent, const Json& record) {
  auto str = [&](const char* key, const char* fallback) {
    auto it = record.is_object() ? record.find(key) : record.end();
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  std::string history;
  if (record.is_object()) {
    auto h = record.find("message_history");
    if (h != record.end() && h->is_array()) {
      for (const auto& e : *h) {
        if (!e.is_object()) continue;
        // An entry without a string sender is skipped, and the rest of the history is still used.
        auto from = e.find("from");
        if (from == e.end() || !from->is_string()) continue;
        auto text = e.find("text");
        // "body" is tried only when "text" is absent; a "text" that is not a string drops the
        // entry. {"from":"ana","body":"hi"} becomes "  - ana: hi".
        if (text == e.end()) text = e.find("body");
        if (text == e.end() || !text->is_string()) continue;
        if (!history.empty()) history += "\n";
        history += "  - " + from->get<std::string>() + ": " + text->get<std::string>();
      }
    }
  }
  std::string out = "## Continuity Context (from previous session as '" + std::string(agent) +
                    "')\nPrevious task: " + str("initial_task", "unknown") +
                    "\nSession summary: " + str("summary", "no summary");
  // The heading appears only when at least one entry was usable, as with a file written by save,
  // whose history is empty.
  if (!history.empty()) out += "\nRecent messages:\n" + history;
  return out;
}

boost::asio::awaitable<void> handle_continuity_command(BrokerLoopState& state, std::string agent,
                                                       std::string action, std::string content) {
  if (action == "save") {
    save(state, agent, content);
  } else if (action == "load") {
    if (!is_plain_file_name(agent)) {
      log::warn(kTarget, "continuity_command load: failed to read file",
                {log::field("agent", agent), log::field("error", kNotFileName)});
      co_return;
    }
    auto path = continuity_dir(state.runtime_paths.state_path) / (agent + ".json");
    // The notes' folder is the broker's own: what is no regular file within
    // its bound is refused at once.
    auto read = platform::read_outside_file(path, {file_bounds::kContinuityNote});
    // A successful read holding no value means there is no file, which is normal for an agent that
    // never saved, so it is logged at debug level and not as a warning.
    if (read.ok() && !*read) {
      log::debug(kTarget, "continuity_command load: no continuity file found", {log::field("agent", agent)});
      co_return;
    }
    if (!read.ok()) {
      log::warn(kTarget, "continuity_command load: failed to read file",
                {log::field("agent", agent), log::field("path", path.string()),
                 log::field("error", read.error().chain_text())});
      co_return;
    }
    // Parsing without exceptions marks bad JSON as discarded, and the load then ends without a
    // delivery. Valid JSON of another shape, such as a list, goes on and gives the fallback texts.
    auto record = Json::parse(**read, nullptr, false);
    if (record.is_discarded()) co_return;
    // The random suffix gives each load an id of its own, even when the same agent loads twice.
    DeliveryRequest request{agent,
                            "cont_load_" + platform::random_uuid_hex(),
                            "broker",
                            agent,
                            continuity_context_text(agent, record),
                            {},
                            {},
                            {},
                            0,
                            {}};
    auto delivering = queue_and_deliver(state, std::move(request));
    auto delivered = co_await std::move(delivering);
    if (!delivered.ok())
      log::warn(kTarget, "continuity_command load: failed to inject context",
                {log::field("agent", agent), log::field("error", delivered.error().chain_text())});
    else
      log::info(kTarget, "continuity_command: injected loaded context", {log::field("agent", agent)});
  } else if (action == "uncertain") {
    log::info(kTarget, "continuity_command: agent reported uncertainty",
              {log::field("agent", agent), log::field("content", content)});
  } else {
    log::warn(kTarget, "continuity_command: unknown action ignored",
              {log::field("agent", agent), log::field("action", action)});
  }
}

}  // namespace atb::runtime
