// Registering the two actions and carrying out one invocation of them.
#include "broker/wrap/actions.hpp"

#include <cstdio>

#include "broker/loop_state/payload_text.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/service/posting.hpp"
#include "broker/types/agent_spec.hpp"
#include "common/control_chars.hpp"
#include "common/log.hpp"
#include "vossmere/client/operations.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Offers spawn and release to the workspace and carries out one invocation from event to
// completion report. handle_wrap_action drops events meant for another handler, fetches the input
// from the service, parses it, and passes it to run_spawn or run_release. Those two return an
// empty optional on success or an error text, which report_completion sends back as the outcome.
// Both work on the children held in the shared WrapLoopState, where a launch adds an entry and a
// release removes it.
constexpr const char* kNotInitialized = "SDK trellan client not initialized";

json string_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

// Only name and cli are required; args may be left out, and when given is an array of strings. An
// input that passes this schema can still be refused later, for an empty string or a name that
// agent_name_refusal rejects.
vossmere::JsonObject spawn_schema() {
  json schema = {{"type", "object"},
                 {"required", json::array({"name", "cli"})},
                 {"properties",
                  {{"name", string_property("Worker agent name")},
                   {"cli", string_property("CLI/harness to launch")},
                   {"args", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  return schema.get<vossmere::JsonObject>();
}

// Takes the name alone: the right to release is judged from the invocation's caller, not from
// anything in the input.
vossmere::JsonObject release_schema() {
  json schema = {{"type", "object"},
                 {"required", json::array({"name"})},
                 {"properties", {{"name", string_property("Worker agent name")}}}};
  return schema.get<vossmere::JsonObject>();
}

// An empty result means the child is running; a text is the reason it is not, and the caller
// forwards it as the action's error. The checks run from cheap to costly, so a refused name never
// reaches registration or process start.
asio::awaitable<std::optional<std::string>> run_spawn(WrapLoopState& state, types::SpawnParams params,
                                                      const std::string& caller,
                                                      const service::WorkspaceHandle& membership) {
  if (params.name.empty() || params.cli.empty()) {
    log::error(kWrapLogTarget, "spawn action missing name or cli");
    co_return std::string("spawn action missing name or cli");
  }
  if (auto refusal = types::agent_name_refusal(params.name)) {
    log::warn(kWrapLogTarget, "spawn action refused", {log::field("error", *refusal)});
    co_return *refusal;
  }
  // Copied because params is moved into the launch below, while the messages and telemetry after
  // it still need both values.
  std::string name = params.name;
  std::string cli = params.cli;
  auto launching = launch_wrap_child(state, std::move(params), caller, membership);
  auto launched = co_await std::move(launching);
  if (!launched.ok()) {
    // The operator line and the returned text carry the error's message, while the log gets the
    // whole chain of causes.
    const std::string& message = launched.error().message();
    log::error(kWrapLogTarget, "failed to spawn child agent",
               {log::field("child", name), log::field("error", launched.error().chain_text())});
    write_operator_line("[agent-trellan] failed to spawn '" + name + "': " + message);
    co_return "failed to spawn '" + name + "': " + message;
  }
  std::uint32_t pid = launched.value();
  // Counted only after the launch has given a pid, so refused and failed spawns leave the number
  // unchanged.
  ++state.agent_spawn_count;
  telemetry::AgentSpawn spawned;
  spawned.cli = cli;
  spawned.runtime = "pty";
  spawned.has_task = false;
  spawned.is_shadow = false;
  spawned.spawn_source = telemetry::TelemetrySource::Agent;
  telemetry::track_event(state.telemetry_handle, spawned);
  log::info(kWrapLogTarget, "spawned child agent",
            {log::field("child", name), log::field("cli", cli), log::field("pid", pid),
             log::field("invoked_by", caller)});
  write_operator_line("[agent-trellan] spawned child '" + name + "' (pid " + std::to_string(pid) + ")");
  co_return std::nullopt;
}

// Releases a child for a human caller or for the agent that spawned it. If "lead" spawned "w1", a
// release by "lead" goes through, while a non-human "peer" gets "release denied: peer is not owner
// or human". The result follows run_spawn: empty for success, otherwise the error text.
asio::awaitable<std::optional<std::string>> run_release(WrapLoopState& state, types::ReleaseParams params,
                                                        const std::string& caller) {
  // A reference is enough here: params is a by-value parameter held in the coroutine frame, so it
  // outlives the co_await below.
  const std::string& name = params.name;
  if (auto refusal = types::agent_name_refusal(name)) {
    log::warn(kWrapLogTarget, "release action refused", {log::field("error", *refusal)});
    co_return *refusal;
  }
  bool human = runtime::is_human_name(caller, std::nullopt);
  // Stays false when no such child exists. A non-human caller is then denied, while a human goes
  // on and gets "unknown child" from release_wrap_child.
  bool owner = false;
  if (auto it = state.children.find(name); it != state.children.end())
    owner = it->second.owner.value_or("") == caller;
  if (!human && !owner) {
    log::warn(kWrapLogTarget, "release denied: sender is not owner or human",
              {log::field("child", name), log::field("sender", caller)});
    co_return "release denied: " + caller + " is not owner or human";
  }
  auto releasing = release_wrap_child(state, name);
  auto released = co_await std::move(releasing);
  if (!released.ok()) {
    const std::string& message = released.error().message();
    log::error(kWrapLogTarget, "failed to release child agent",
               {log::field("child", name), log::field("error", released.error().chain_text())});
    write_operator_line("[agent-trellan] failed to release '" + name + "': " + message);
    co_return "failed to release '" + name + "': " + message;
  }
  // Neither the program nor the start time is kept in the child's entry as used here, so cli is
  // sent empty and the lifetime as 0.
  telemetry::AgentRelease event;
  event.cli = "";
  event.release_reason = "ws_action";
  event.lifetime_seconds = 0;
  event.release_source = human ? telemetry::TelemetrySource::HumanCli : telemetry::TelemetrySource::Agent;
  telemetry::track_event(state.telemetry_handle, event);
  log::info(kWrapLogTarget, "released child agent",
            {log::field("child", name), log::field("released_by", caller)});
  write_operator_line("[agent-trellan] released child '" + name + "'");
  co_return std::nullopt;
}

// Sends the one completion of an invocation; an empty action_error reports success. A failure to
// build the client or to send is logged and goes no further, because the action itself has already
// been carried out or refused by then.
asio::awaitable<void> report_completion(const service::ActionInvokedEvent& invocation,
                                        const service::WorkspaceHandle& membership,
                                        std::optional<std::string> action_error) {
  auto building = service::build_sdk_trellan_client(membership.client);
  auto client = co_await std::move(building);
  std::string error;
  if (!client.ok()) {
    // Both failure paths, no client and a rejected request, meet at the single warning below.
    error = client.error().chain_text();
  } else {
    vossmere::CompleteInvocationRequest body;
    body.error = std::move(action_error);
    auto completing = vossmere::complete_invocation(client.value(), invocation.action_name,
                                                    invocation.invocation_id, std::move(body));
    auto completed = co_await std::move(completing);
    if (completed.ok()) co_return;
    error = completed.error().to_string();
  }
  log::warn(kWrapLogTarget, "failed to report action completion",
            {log::field("action", invocation.action_name),
             log::field("invocation_id", invocation.invocation_id), log::field("error", error)});
}

}  // namespace

// Written with one fwrite and flushed at once to standard error. The leading carriage return and
// line feed move off whatever column the agent's screen left the cursor in.
void write_operator_line(std::string_view text) {
  // Names and errors in it may come from any member of the workspace.
  std::string line = "\r\n" + text::escape_control_chars(text) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<vossmere::CreateActionRequest> wrap_action_definitions(const std::string& handler_agent) {
  vossmere::CreateActionRequest spawn;
  spawn.name = "spawn";
  spawn.description = "Spawn a child agent in this broker's runtime.";
  spawn.handler_agent = handler_agent;
  spawn.input_schema = spawn_schema();
  vossmere::CreateActionRequest release;
  release.name = "release";
  release.description = "Release a child agent spawned by this broker.";
  release.handler_agent = handler_agent;
  release.input_schema = release_schema();
  return {std::move(spawn), std::move(release)};
}

asio::awaitable<void> register_wrap_actions(const service::WorkspaceHandle& membership) {
  for (auto& definition : wrap_action_definitions(membership.agent_name)) {
    // Kept apart because definition is moved into the request, and the log lines after it still
    // name the action.
    std::string action = definition.name;
    // Checked inside the loop so that a missing client logs one warning per action. In the same
    // way, a failed spawn registration does not keep release from being tried.
    if (!membership.client.sdk_client) {
      log::warn(kWrapLogTarget, "failed to register broker action",
                {log::field("action", action), log::field("handler", membership.agent_name),
                 log::field("error", kNotInitialized)});
      continue;
    }
    auto creating = vossmere::create_action(*membership.client.sdk_client, std::move(definition));
    auto created = co_await std::move(creating);
    if (created.ok())
      log::info(kWrapLogTarget, "registered broker action",
                {log::field("action", action), log::field("handler", membership.agent_name),
                 log::field("id", created.value().id)});
    else
      log::warn(kWrapLogTarget, "failed to register broker action",
                {log::field("action", action), log::field("handler", membership.agent_name),
                 log::field("error", created.error().to_string())});
  }
}

// Takes invocation and membership by value, so they live in the coroutine frame through every
// wait; state is a reference and must outlive the coroutine. An event for another handler, an
// unreadable input and an unrecognized action each return early with no completion sent. Once the
// parameters are parsed, both success and refusal end in a report.
asio::awaitable<void> handle_wrap_action(WrapLoopState& state, service::ActionInvokedEvent invocation,
                                         service::WorkspaceHandle membership) {
  if (!runtime::action_targets_this_agent(invocation.action_name, invocation.caller_name,
                                          invocation.handler_agent_id, membership.agent_id)) {
    log::debug(kWrapLogTarget, "ignoring action event for a different handler",
               {log::field("action", invocation.action_name),
                log::field("handler_agent_id", invocation.handler_agent_id.value_or("")),
                log::field("self_agent_id", membership.agent_id)});
    co_return;
  }
  // The inner block ends the life of the client used for reading before the action runs, which for
  // a spawn may take long. report_completion builds its own client afterwards.
  std::optional<vossmere::JsonObject> input;
  {
    auto building = service::build_sdk_trellan_client(membership.client);
    auto client = co_await std::move(building);
    std::string error;
    if (client.ok()) {
      auto reading =
          vossmere::get_invocation(client.value(), invocation.action_name, invocation.invocation_id);
      auto read = co_await std::move(reading);
      if (read.ok())
        input = std::move(read.value().input);
      else
        error = read.error().to_string();
    } else {
      error = client.error().chain_text();
    }
    // An empty error text stands for a successful read. Otherwise nothing is carried out, since
    // the parameters are unknown.
    if (!error.empty()) {
      log::error(kWrapLogTarget, "failed to read action invocation input",
                 {log::field("action", invocation.action_name),
                  log::field("invocation_id", invocation.invocation_id), log::field("error", error)});
      co_return;
    }
  }
  // An invocation without input stays an empty optional rather than becoming a JSON null, so the
  // parser can tell the two apart.
  std::optional<json> input_value;
  if (input) input_value = json(std::move(*input));
  auto params = service::parse_action_params(invocation.action_name, input_value);
  if (!params) {
    log::warn(kWrapLogTarget, "ignoring action with unrecognized name or input",
              {log::field("action", invocation.action_name)});
    co_return;
  }
  std::optional<std::string> action_error;
  // The type of the parsed parameters picks the action, so the name is not compared again here.
  // Moving out of params is fine because it is not read afterwards.
  if (auto* spawn = std::get_if<types::SpawnParams>(&*params)) {
    auto spawning = run_spawn(state, std::move(*spawn), invocation.caller_name, membership);
    action_error = co_await std::move(spawning);
  } else {
    auto releasing =
        run_release(state, std::get<types::ReleaseParams>(std::move(*params)), invocation.caller_name);
    action_error = co_await std::move(releasing);
  }
  // Both references point into this coroutine's frame, which stays alive until the report has been
  // awaited.
  auto reporting = report_completion(invocation, membership, std::move(action_error));
  co_await std::move(reporting);
}

}  // namespace atb::wrap
