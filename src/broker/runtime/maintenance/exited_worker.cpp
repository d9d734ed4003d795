/*
 * Turns the end of a worker process into either a scheduled restart or the agent's removal. An
 * exit is first recorded as a crash, then the restart policy decides. With a delay, the agent is
 * announced as restarting and its entries stay; otherwise control passes to the clean-up, which a
 * failed restart can also enter directly. The clean-up drops the agent's entries from the loop
 * state, sends the event that it is gone, starts the offline notice and, in a persistent folder,
 * saves the state file last.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/delivery/pending_deliveries.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/requests/agent_upkeep.hpp"
#include "broker/loop_state/crash_insights.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "broker/loop_state/state_file.hpp"
#include "broker/service/agent_offline.hpp"
#include "common/log.hpp"
#include "net/strand.hpp"
#include "vossmere/client/registration.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime::maintenance {

namespace {

// An absent code becomes null, so the event still carries the key and a real exit code 0 stays
// distinct from none.
nlohmann::json code_value(const std::optional<std::int32_t>& code) {
  return code ? nlohmann::json(*code) : nlohmann::json(nullptr);
}
nlohmann::json signal_value(const std::optional<std::string>& signal) {
  return signal ? nlohmann::json(*signal) : nlohmann::json(nullptr);
}
std::string field_text(const std::optional<std::int32_t>& code) {
  return code ? std::to_string(*code) : "None";
}

// What the agent said last; or, when its worker could not start it, why.
void add_last_words(nlohmann::json& event, const ExitedWorker& exited) {
  // An absent reason compares unequal to the spawn-failure code, so the text then goes under
  // "last_output".
  if (!exited.last_output) return;
  event[exited.reason == protocol::worker_error_code::kSpawnFailed ? "error" : "last_output"] = *exited.last_output;
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

}  // namespace

boost::asio::awaitable<void> send_event(BrokerLoopState& state, nlohmann::json payload) {
  auto sending = enqueue_frame(state.api_events, "event", std::nullopt, std::move(payload));
  (void)co_await std::move(sending);
}

boost::asio::awaitable<void> handle_exited_worker(BrokerLoopState& state, ExitedWorker exited) {
  const std::string& name = exited.name;
  const std::string reason = exited.reason.value_or("worker_exited");

  auto [category, description] = classify_exit(exited.exit_code, exited.signal);
  record_crash(state.crash_insights,
               types::CrashRecord{name, exited.exit_code, exited.signal, now_unix_secs(), 0, category,
                                  std::move(description)});
  if (state.telemetry) track_event(*state.telemetry, telemetry::AgentCrash{"", exited.exit_code, 0});

  auto decision = decide_restart(state.restart_states, name, Clock::now());
  if (auto* after = std::get_if<RestartAfter>(&decision)) {
    stats_on_restart_scheduled(state.agent_stats, name);
    // One above the recorded count, since the restart is still to come: a recorded 2 is announced
    // as 3.
    const auto attempt = restart_count_of(state.restart_states, name) + 1;
    const auto delay_ms = static_cast<std::uint64_t>(after->delay.count());
    log::info(kTarget, "agent will be restarted",
              {log::field("name", name), log::field("exit_code", field_text(exited.exit_code)),
               log::field("signal", exited.signal.value_or("None")),
               log::field("restart_count", std::to_string(attempt)),
               log::field("delay_ms", std::to_string(delay_ms))});
    nlohmann::json event = {{"code", code_value(exited.exit_code)},
                            {"delay_ms", delay_ms},
                            {"kind", "agent_restarting"},
                            {"name", name},
                            {"restart_count", attempt},
                            {"signal", signal_value(exited.signal)}};
    // Why an agent that ended early ended, without a look at its log.
    add_last_words(event, exited);
    auto sending = send_event(state, std::move(event));
    co_await std::move(sending);
    publish_agent_state(state.stream_commands, name, "stuck", std::string("restarting"));
    // Nothing is cleaned up on this path: pending deliveries stay in the table, where the retry
    // pass puts them off until the new worker exists, and the result tokens stay registered.
    co_return;
  }
  // Stays empty when the decision is neither a delay nor a refusal; the clean-up then reports a
  // plain exit.
  std::optional<std::string> refusal;
  if (auto* refused = std::get_if<RestartRefused>(&decision)) refusal = refused->reason;
  exited.reason = reason;
  auto giving_up = give_up_agent(state, exited, std::move(refusal));
  co_await std::move(giving_up);
}

boost::asio::awaitable<void> give_up_agent(BrokerLoopState& state, ExitedWorker exited,
                                           std::optional<std::string> refusal) {
  // Refers to this coroutine's own copy of the record, so it stays valid across the suspensions
  // below.
  const std::string& name = exited.name;
  if (refusal) stats_on_permanently_dead(state.agent_stats, name);
  // Shared by the summary event, the per-delivery reports and the pending requests, so that they
  // name the same cause.
  const std::string drop_reason = refusal ? "worker_permanently_dead" : "worker_exited";

  auto dropped = collect_map_entries_matching(state.pending_deliveries, name);
  if (!dropped.empty()) {
    nlohmann::json event = {
        {"count", dropped.size()}, {"kind", "delivery_dropped"}, {"name", name}, {"reason", drop_reason}};
    auto sending = send_event(state, std::move(event));
    co_await std::move(sending);
    auto reporting = requests::emit_delivery_event(state.api_events, dropped, drop_reason);
    (void)co_await std::move(reporting);
  }
  requests::fail_pending_requests_for_gone_worker(state.pending_worker_requests, name, drop_reason);
  state.inbound_queues.erase(name);
  // Results posted with the agent's tokens are refused from now on.
  std::erase_if(state.result_tokens, [&](const auto& entry) { return entry.second == name; });
  state.text_map.erase(name);

  if (refusal) {
    // Here "reason" holds the policy's refusal, while the worker's own exit reason only picks the
    // key for its last words. After a failed restart the record holds just the name, so no last
    // words are added.
    nlohmann::json event = {{"kind", "agent_permanently_dead"}, {"name", name}, {"reason", *refusal}};
    add_last_words(event, exited);
    auto sending = send_event(state, std::move(event));
    co_await std::move(sending);
    publish_agent_state(state.stream_commands, name, "stuck", std::string("permanently_dead"));
  } else {
    nlohmann::json event = {{"code", code_value(exited.exit_code)},
                            {"kind", "agent_exited"},
                            {"name", name},
                            {"reason", exited.reason.value_or("worker_exited")},
                            {"signal", signal_value(exited.signal)}};
    add_last_words(event, exited);
    auto sending = send_event(state, std::move(event));
    co_await std::move(sending);
    publish_agent_state(state.stream_commands, name, "exited", std::string("worker_exited"));
  }

  // The co_await only fetches this coroutine's executor; the notice itself is not awaited, so a
  // slow service does not delay the save below.
  requests::tell_service_offline_beside_loop(co_await asio::this_coro::executor, state, name);

  // Erased before the save, so the written file no longer lists the agent; the entry goes from
  // memory even when nothing is persisted.
  state.broker_state.agents.erase(name);
  if (state.runtime_paths.persist) {
    const auto& path = state.runtime_paths.state_path;
    auto saved = save_broker_state(state.broker_state, path);
    // A failed save is logged and nothing is undone, since the agent's end has already been
    // announced.
    if (!saved.ok())
      log::warn(kTarget, "failed to persist broker state",
                {log::field("path", path.string()), log::field("error", saved.error().chain_text())});
  }
}

}  // namespace atb::runtime::maintenance
