// Stopping an agent for good (the loop clears its tables, a task of its own
// ends the worker, tells the service and answers), and asking a running
// agent to change its model by typing its own command into its terminal.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>

#include "broker/delivery/agent_records.hpp"
#include "broker/requests/agent_upkeep.hpp"
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/service/agent_offline.hpp"
#include "common/control_chars.hpp"
#include "common/log.hpp"
#include "net/strand.hpp"
#include "vossmere/client/registration.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using runtime::ApiErrorText;
using runtime::ApiReply;

Json released(const std::string& name) {
  return Json{{"name", name}, {"success", true}};
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void forget_result_tokens(std::map<std::string, std::string>& tokens, const std::string& agent) {
  std::erase_if(tokens, [&](const auto& entry) { return entry.second == agent; });
}

// What the end of a release needs once the worker is gone, copied out of the
// loop state: the release task owns it (the worker's handle among it) and
// touches nothing of the loop's.
struct ReleaseEnd {
  worker::WorkerRelease release;
  service::WorkspaceServiceClient service_client;
  runtime::FrameSender api_events;
  net::Sender<service::BridgeCommand> stream_commands;
  net::OneShotSender<ApiReply> reply;
};

// Beside the loop, on a strand of its own: the waits of the release, the
// offline notice and the answer; only this request waits for them.
asio::awaitable<void> finish_release(ReleaseEnd end) {
  auto ending = worker::end_release(end.release);
  co_await std::move(ending);
  const std::string name = end.release.name;
  auto marking = service::mark_agent_offline(end.service_client, name);
  co_await std::move(marking);
  auto announcing = runtime::emit_event_frame(end.api_events, Json{{"kind", "agent_released"}, {"name", name}});
  (void)co_await std::move(announcing);
  runtime::publish_agent_state(end.stream_commands, name, "exited", std::string("http_api_release"));
  // The name is free before the answer leaves, so whoever heard it may take the name at once.
  end.release.hold.free();
  (void)end.reply.send(ApiReply(released(name)));
}

}  // namespace

Task carry_out(api::Release& r, BrokerLoopState& state) {
  if (r.reason)
    log::info(
        kApiTarget, "releasing agent via HTTP API",
        {log::field("target", kBrokerField), log::field("worker", r.name), log::field("reason", *r.reason)});
  note_agent_released(state, r.name);

  // Its spawn is still being prepared beside the loop: it will not be
  // started (the spawn is answered so), and the name stays taken until that
  // call is back.
  if (worker::release_starting(state.workers, r.name)) {
    state.workers.initial_tasks.erase(r.name);
    state.broker_state.agents.erase(r.name);
    (void)save_state_if_persistent(state);
    (void)r.reply.send(ApiReply(released(r.name)));
    co_return;
  }

  auto begun = worker::begin_release(state.workers, r.name);
  if (!begun.ok()) {
    const std::string text = begun.error().to_string();
    if (!runtime::is_unknown_worker_error(begun.error().chain_text())) {
      const std::string line = "[agent-trellan] HTTP API: failed to release '" + text::escape_control_chars(r.name) +
                               "': " + text::escape_control_chars(text) + "\n";
      std::fputs(line.c_str(), stderr);
      (void)r.reply.send(ApiReply(ApiErrorText{text}));
      co_return;
    }
    if (state.service_client.registration)
      vossmere::registration_cache_remove(*state.service_client.registration, r.name);
    state.broker_state.agents.erase(r.name);
    (void)save_state_if_persistent(state);
    log::debug(kApiTarget, "ignoring duplicate HTTP API release for already exited worker",
               {log::field("target", kBrokerField), log::field("worker", r.name)});
    (void)r.reply.send(ApiReply(released(r.name)));
    co_return;
  }

  // The loop's own tables are cleared now; the name stays taken until the
  // release task has ended the worker and answered.
  auto dropped = runtime::collect_map_entries_matching(state.pending_deliveries, r.name);
  if (!dropped.empty()) {
    Json event = {{"kind", "delivery_dropped"},
                  {"name", r.name},
                  {"count", dropped.size()},
                  {"reason", "agent_released"}};
    auto emitting = runtime::emit_event_frame(state.api_events, std::move(event));
    (void)co_await std::move(emitting);
    auto reporting = emit_delivery_event(state.api_events, dropped, "agent_released");
    (void)co_await std::move(reporting);
  }
  fail_pending_requests_for_gone_worker(state.pending_worker_requests, r.name, "agent_released");
  state.inbound_queues.erase(r.name);
  forget_result_tokens(state.result_tokens, r.name);

  state.broker_state.agents.erase(r.name);
  (void)save_state_if_persistent(state);

  ReleaseEnd end{std::move(begun).value(), state.service_client, state.api_events, state.stream_commands,
                 std::move(r.reply)};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(net::own_strand(ex), finish_release(std::move(end)), asio::detached);
}

// Typed into the agent's terminal as a user would: the command, then Enter.
Task carry_out(api::SetModel& r, BrokerLoopState& state) {
  auto it = state.workers.workers.find(r.name);
  if (it == state.workers.workers.end()) {
    (void)r.reply.send(ApiReply(ApiErrorText{"unknown worker '" + r.name + "'"}));
    co_return;
  }
  if (it->second.spec.runtime == types::AgentRuntime::Headless) {
    (void)r.reply.send(
        ApiReply(ApiErrorText{"unsupported_runtime: worker '" + r.name +
                              "' is headless; model change is only supported on PTY workers"}));
    co_return;
  }
  if (has_control_character(r.model)) {
    (void)r.reply.send(ApiReply(ApiErrorText{"invalid_model: model must not contain control characters"}));
    co_return;
  }
  for (std::string data : {"/model " + r.model, std::string("\r")}) {
    auto writing = worker::write_worker_frame(state.workers, r.name, "write_pty", new_prefixed_id("api_"),
                                              Json{{"data", std::move(data)}});
    auto written = co_await std::move(writing);
    if (!written.ok()) {
      const bool flushing = written.error().chain_text().find("failed flushing") != std::string::npos;
      (void)r.reply.send(
          ApiReply(ApiErrorText{flushing ? "failed flushing worker '" + r.name + "' stdin"
                                         : "failed writing model command to worker '" + r.name + "'"}));
      co_return;
    }
  }
  if (r.timeout_ms)
    log::info(kApiTarget, "HTTP API set_model timeout_ms is currently advisory only",
              {log::field("target", kBrokerField), log::field("name", r.name),
               log::field("timeout_ms", *r.timeout_ms)});
  (void)r.reply.send(ApiReply(Json{{"model", r.model}, {"name", r.name}, {"success", true}}));
}

}  // namespace atb::requests
