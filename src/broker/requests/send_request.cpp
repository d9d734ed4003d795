// A message sent through the local API: handed to local workers first, each
// through its inbound queue or directly, and published through the service
// in the chosen workspace when no local worker took it. A hand-over whose
// limit passed counts as taken: its record stays for the retry pass.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "broker/delivery/inbound_queues.hpp"
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/requests/request_kinds.hpp"
#include "broker/requests/workspace_choice.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/settings.hpp"
#include "broker/service/posting.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::requests {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::uint64_t saturating_add(std::uint64_t n) {
  return n == UINT64_MAX ? n : n + 1;
}
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}
Json opt_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

protocol::MessageInjectionMode injection_mode_of(const std::optional<std::string>& text) {
  if (!text) return protocol::MessageInjectionMode::Wait;
  auto parsed = protocol::message_injection_mode_from_value(Json(*text));
  return parsed.ok() ? *parsed : protocol::MessageInjectionMode::Wait;
}

// The service call, or none when `limit` passed first.
asio::awaitable<std::optional<Result<void>>> publish_within(service::WorkspaceServiceClient client,
                                                            std::string to, std::string text,
                                                            vossmere::MessageInjectionMode mode,
                                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto publishing = service::send_vossmere_message(std::move(client), std::move(to), std::move(text), mode);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(publishing) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// A hand-over whose frame waits for the worker to read; `ours` when it is
// this send's own message (not one drained with it).
struct Waiting {
  std::string worker;
  bool ours = false;
  std::shared_ptr<runtime::WriteInFlight> write;
  // A queued message whose own limit ends the wait fails with this text.
  std::optional<std::string> expired_text;
};

// Everything the end of a send needs, copied out of the loop state, so the
// end can run beside the loop when a hand-over has to wait for its worker:
// then that task owns it and touches nothing of the loop's.
struct SendEnd {
  std::string to;
  std::string text;
  std::optional<std::string> thread_id;
  std::string event_id;
  std::string delivery_from;
  service::WorkspaceHandle workspace;
  protocol::MessageInjectionMode mode;
  std::chrono::milliseconds local_timeout;
  std::chrono::milliseconds service_timeout;
  Clock::time_point started;
  std::optional<Clock::time_point> answer_by;
  runtime::FrameSender api_events;
  runtime::ApiReplySender reply;
  std::uint64_t delivered = 0;
  std::uint64_t delivery_errors = 0;
  std::vector<Waiting> waits;

  void log_failed(const std::string& worker, const std::string& error) const {
    log::warn(kApiTarget, "local delivery attempt failed",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("worker", worker), log::field("error", error)});
  }
  void log_timed_out(const std::string& worker) const {
    log::warn(kApiTarget, "local delivery attempt timed out",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("worker", worker), log::field("timeout_ms", local_timeout.count())});
  }
  // One hand-over's outcome, counted when it is this send's own message.
  // One whose limit passed is still this worker's: its record waits for the
  // retry pass, which writes it once the worker reads again. Publishing it
  // as well would answer a local agent with "not found", or hand it over
  // twice.
  void count(const std::string& worker, bool ours, const HandOver& handed) {
    if (handed.result.ok()) {
      if (ours) delivered = saturating_add(delivered);
      return;
    }
    if (handed.timed_out)
      log_timed_out(worker);
    else
      log_failed(worker, handed.result.error().to_string());
    if (!handed.left_pending) {
      if (ours) delivery_errors = saturating_add(delivery_errors);
      return;
    }
    if (!ours) return;
    delivered = saturating_add(delivered);
    log::info(kApiTarget, "local delivery left for retry",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("worker", worker)});
  }

  Task emit_inbound() {
    Json event = {{"kind", "trellan_inbound"},
                  {"event_id", event_id},
                  {"from", delivery_from},
                  {"target", to},
                  {"body", text},
                  {"thread_id", opt_json(thread_id)},
                  {"workspace_id", workspace.workspace_id},
                  {"workspace_alias", opt_json(workspace.workspace_alias)}};
    auto emitting = runtime::emit_http_api_event(api_events, std::move(event),
                                                 runtime::http_api_event_emit_timeout());
    co_await std::move(emitting);
  }

  void answer(Json value, std::string_view closed_line) {
    if (!reply.send(runtime::ApiReply(std::move(value))))
      log::warn(kApiTarget, closed_line,
                {log::field("target", kBrokerField), log::field("event_id", event_id)});
  }
  void answer_error(std::string error_text, std::string_view closed_line) {
    if (!reply.send(runtime::ApiReply(runtime::ApiErrorText{std::move(error_text)})))
      log::warn(kApiTarget, closed_line,
                {log::field("target", kBrokerField), log::field("event_id", event_id)});
  }
};

struct SendRun {
  BrokerLoopState& state;
  SendEnd& end;
  std::uint8_t priority;

  QueuedInboundMessage parts() const {
    QueuedInboundMessage p;
    p.from = end.delivery_from;
    p.body = end.text;
    p.target = end.to;
    p.thread_id = end.thread_id;
    p.workspace_id = end.workspace.workspace_id;
    p.workspace_alias = end.workspace.workspace_alias;
    p.event_id = end.event_id;
    p.priority = priority;
    p.mode = end.mode;
    return p;
  }

  // A hand-over counted now, or kept for the wait when it is on its way.
  void take(const std::string& worker, bool ours, HandOver handed,
            std::optional<std::string> expired_text = std::nullopt) {
    if (handed.on_its_way) {
      end.waits.push_back(Waiting{worker, ours, std::move(handed.on_its_way), std::move(expired_text)});
      return;
    }
    end.count(worker, ours, handed);
  }

  // The message as a delivery to `worker`.
  NewDelivery delivery_for(const std::string& worker) const {
    return NewDelivery{worker,
                       end.event_id,
                       end.delivery_from,
                       end.to,
                       end.text,
                       end.thread_id,
                       end.workspace.workspace_id,
                       end.workspace.workspace_alias,
                       priority,
                       end.mode};
  }

  // The agent has no worker between its crash and its restart: the message
  // waits in the pending table for the new worker, as the ones it had.
  // So is a message for an agent whose spawn is still being prepared beside the loop.
  Task hold_for_restart(const std::string& name) {
    // A restart being prepared is still a restart.
    const bool starting =
        state.workers.starting.count(name) > 0 && !runtime::awaits_restart(state.restart_states, name);
    requests::hold_for_restart(state, delivery_for(name));
    end.delivered = saturating_add(end.delivered);
    log::info(kApiTarget,
              starting ? "holding local delivery until the agent starts"
                       : "holding local delivery until the agent restarts",
              {log::field("target", kBrokerField), log::field("event_id", end.event_id),
               log::field("to", end.to), log::field("worker", name)});
    Json event = {{"kind", "delivery_queued"},
                  {"name", name},
                  {"event_id", end.event_id},
                  {"from", end.delivery_from},
                  {"target", end.to},
                  {"reason", starting ? "agent_starting" : "agent_restarting"}};
    auto emitting = runtime::emit_event_frame(state.api_events, std::move(event));
    (void)co_await std::move(emitting);
  }

  Task deliver_to(const std::string& worker) {
    auto enqueued = enqueue_inbound_delivery(state.inbound_queues, state.workers, worker, parts());
    if (std::holds_alternative<enqueue::Queued>(enqueued)) {
      end.delivered = saturating_add(end.delivered);
      log::info(kApiTarget, "queued local delivery (manual_flush inbound delivery mode)",
                {log::field("target", kBrokerField), log::field("event_id", end.event_id),
                 log::field("to", end.to), log::field("worker", worker)});
      Json event = {{"kind", "delivery_queued"},     {"name", worker},     {"event_id", end.event_id},
                    {"from", end.delivery_from},     {"target", end.to},
                    {"reason", "inbound_delivery_manual_flush"}};
      auto emitting = runtime::emit_event_frame(state.api_events, std::move(event));
      (void)co_await std::move(emitting);
      co_return;
    }
    if (auto* drained = std::get_if<enqueue::Drained>(&enqueued)) {
      for (auto& message : drained->messages) {
        const bool ours = message.event_id == end.event_id;
        const auto own_limit = state.delivery_retry_interval;
        auto flushing =
            flush_pending_with_timeout(state, worker, std::move(message), own_limit, end.local_timeout);
        // At a tie the message's own limit is the one that ends the wait.
        std::optional<std::string> expired;
        if (!(end.local_timeout < own_limit)) expired = flush_timeout_text(own_limit);
        auto handed = co_await std::move(flushing);
        take(worker, ours, std::move(handed), std::move(expired));
      }
      co_return;
    }
    auto injecting = inject_and_wait(state, delivery_for(worker), end.local_timeout);
    auto handed = co_await std::move(injecting);
    take(worker, true, std::move(handed));
  }
};

// The worker has died and the tick has not taken it away yet, and the policy
// will restart its agent: the message is for the restarted one.
bool ended_before_its_restart(BrokerLoopState& state, const std::string& worker) {
  auto it = state.workers.workers.find(worker);
  if (it == state.workers.workers.end() || it->second.headless) return false;
  if (!worker::try_wait(it->second)) return false;
  return runtime::restarts_when_ended(state.restart_states, worker);
}

// The frames still on their way, in order, each within its own limit; once
// one of a worker is given up, the rest of that worker's are given up too
// (its input is stalled behind it).
Task wait_for_hand_overs(SendEnd& end) {
  std::set<std::string> stalled;
  for (auto& waiting : end.waits) {
    if (stalled.count(waiting.worker)) {
      waiting.write->writer->give_up(waiting.write->frame);
      if (waiting.write->writer->look(waiting.write->frame).result) {
        end.count(waiting.worker, waiting.ours, HandOver{ok(), false, nullptr});
        continue;
      }
      end.count(waiting.worker, waiting.ours,
                waiting.expired_text ? HandOver{Error(*waiting.expired_text), false, nullptr, true}
                                     : HandOver{Error("timed out"), true, nullptr, true});
      continue;
    }
    auto waited = wait_on_its_way(waiting.write);
    auto handed = co_await std::move(waited);
    if (handed.timed_out) {
      stalled.insert(waiting.worker);
      if (waiting.expired_text) handed = HandOver{Error(*waiting.expired_text), false, nullptr, true};
    }
    end.count(waiting.worker, waiting.ours, handed);
  }
  end.waits.clear();
}

// The shortest service call worth starting (the publish limit's own minimum).
constexpr std::chrono::milliseconds kLeastServiceCall{500};

// The answer: delivered locally, else published through the service.
Task finish_send(SendEnd end) {
  if (!end.waits.empty()) {
    auto waiting = wait_for_hand_overs(end);
    co_await std::move(waiting);
  }
  const std::string& to = end.to;
  const std::string& event_id = end.event_id;
  const std::string& delivery_from = end.delivery_from;
  auto complete = [&] {
    log::info(kApiTarget, "HTTP API send request handling complete",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("total_ms", elapsed_ms(end.started))});
  };
  const Json alias = opt_json(end.workspace.workspace_alias);
  if (end.delivered > 0) {
    log::info(kApiTarget, "local delivery succeeded",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("delivery_from", delivery_from), log::field("ui_from", delivery_from),
               log::field("delivered", end.delivered)});
    auto emitting = end.emit_inbound();
    co_await std::move(emitting);
    end.answer(Json{{"success", true},
                    {"event_id", event_id},
                    {"delivered", end.delivered},
                    {"local", true},
                    {"workspace_id", end.workspace.workspace_id},
                    {"workspace_alias", alias}},
               "broker HTTP API reply channel closed before local delivery response");
    complete();
    co_return;
  }

  const auto mode = end.mode == protocol::MessageInjectionMode::Steer ? vossmere::MessageInjectionMode::Steer
                                                                      : vossmere::MessageInjectionMode::Wait;
  const auto service_timeout = end.service_timeout;
  log::info(
      kApiTarget, "no local deliveries succeeded; forwarding to vossmere",
      {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
       log::field("mode", protocol::message_injection_mode_text(end.mode)),
       log::field("delivery_errors", end.delivery_errors), log::field("delivery_from", delivery_from),
       log::field("ui_from", delivery_from), log::field("vossmere_timeout_ms", service_timeout.count())});
  const std::string not_found = "Agent \"" + to + "\" not found";
  // A send answered as failed is never carried out afterwards: the route has
  // given up on it (its receiver is gone), or the call could not end before
  // the route stops waiting. Either way nothing is published for it, and a
  // call that is made always ends, by its own limit, before that moment.
  if (end.reply.is_closed()) {
    log::warn(kApiTarget, "send dropped before its vossmere publish: nobody waits for its answer any more",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to)});
    complete();
    co_return;
  }
  auto call_limit = service_timeout;
  if (end.answer_by) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end.answer_by - Clock::now());
    if (left < kLeastServiceCall) {
      log::warn(kApiTarget, "vossmere publish not attempted: no time left for the answer",
                {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to)});
      end.answer_error(not_found + " and Vossmere publish was not attempted: the request's time ran out",
                       "broker HTTP API reply channel closed before vossmere timeout response");
      complete();
      co_return;
    }
    call_limit = std::min(call_limit, left);
  }
  const auto publish_started = Clock::now();
  auto publishing = publish_within(end.workspace.client, to, end.text, mode, call_limit);
  auto published = co_await std::move(publishing);
  if (!published) {
    log::warn(kApiTarget, "vossmere publish timed out",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("vossmere_timeout_ms", call_limit.count()),
               log::field("vossmere_ms", elapsed_ms(publish_started))});
    end.answer_error(
        not_found + " and Vossmere publish timed out after " + std::to_string(call_limit.count()) + "ms",
        "broker HTTP API reply channel closed before vossmere timeout response");
  } else if (!published->ok()) {
    log::warn(kApiTarget, "vossmere publish failed",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("vossmere_ms", elapsed_ms(publish_started)),
               log::field("error", published->error().chain_text())});
    end.answer_error(not_found + " and Vossmere publish failed: " + published->error().to_string(),
                     "broker HTTP API reply channel closed before vossmere failure response");
  } else {
    log::info(kApiTarget, "vossmere publish succeeded",
              {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
               log::field("vossmere_ms", elapsed_ms(publish_started))});
    auto emitting = end.emit_inbound();
    co_await std::move(emitting);
    end.answer(Json{{"success", true},
                    {"event_id", event_id},
                    {"vossmere_published", true},
                    {"local", false},
                    {"workspace_id", end.workspace.workspace_id},
                    {"workspace_alias", alias}},
               "broker HTTP API reply channel closed before vossmere response");
  }
  complete();
}

// A send end's place among the sends to its target: it starts once the one
// before has ended, and ends its own turn when it is through (or gone).
struct SendTurn {
  net::OneShotReceiver<bool> before;
  net::OneShotSender<bool> done;
};

SendTurn take_send_turn(BrokerLoopState& state, const std::string& key) {
  std::erase_if(state.send_turns, [](const auto& entry) { return entry.second.ready(); });
  auto shot = net::make_oneshot<bool>();
  SendTurn turn;
  if (auto it = state.send_turns.find(key); it != state.send_turns.end()) turn.before = std::move(it->second);
  turn.done = std::move(shot.sender);
  state.send_turns[key] = std::move(shot.receiver);
  return turn;
}

Task finish_send_in_turn(SendEnd end, SendTurn turn) {
  auto before = turn.before.wait();
  (void)co_await std::move(before);
  auto finishing = finish_send(std::move(end));
  co_await std::move(finishing);
  (void)turn.done.send(true);
}

}  // namespace

Task carry_out(api::Send& request, BrokerLoopState& state) {
  std::string to(unicode::trim(request.to));
  auto chosen = choose_workspace(state.memberships, request.workspace_id, request.workspace_alias,
                                 state.default_workspace_id);
  if (auto* refused = std::get_if<std::string>(&chosen)) {
    (void)request.reply.send(runtime::ApiReply(runtime::ApiErrorText{*refused}));
    co_return;
  }
  const service::WorkspaceHandle workspace = *std::get<const service::WorkspaceHandle*>(chosen);
  const std::string& self_name = workspace.agent_name;
  const std::string normalized = runtime::sender_or_orchestrator(request.from);
  const bool from_dashboard = runtime::is_orchestrator_sender(normalized, self_name);
  const std::string delivery_from = from_dashboard ? self_name : normalized;
  log::info(kApiTarget, "HTTP API send request",
            {log::field("target", kBrokerField), log::field("raw_from", request.from.value_or("")),
             log::field("normalized_sender", normalized), log::field("from_dashboard", from_dashboard),
             log::field("delivery_from", delivery_from), log::field("to", to),
             log::field("thread_id", request.thread_id.value_or("")), log::field("self_name", self_name)});
  const std::string event_id = new_prefixed_id("http_");
  const std::uint8_t priority = !to.empty() && to.front() == '#' ? 3 : 2;

  runtime::push_bounded_history(
      state.value_queue,
      Json{{"event_id", event_id},
           {"from", delivery_from},
           {"target", to},
           {"to", to},
           {"text", request.text},
           {"thread_id", opt_json(request.thread_id)},
           {"workspace_id", workspace.workspace_id},
           {"workspace_alias", opt_json(workspace.workspace_alias)},
           {"timestamp", runtime::rfc3339_shortest(std::chrono::system_clock::now(), true)}});

  const std::optional<std::string> workspace_id = workspace.workspace_id;
  auto targets = !to.empty() && to.front() == '#'
                     ? worker::resolve_channel_targets(state.workers, to, delivery_from, workspace_id)
                     : worker::resolve_dm_targets(state.workers, to, delivery_from, workspace_id);
  log::info(kApiTarget, "resolved HTTP API send targets",
            {log::field("target", kBrokerField), log::field("event_id", event_id), log::field("to", to),
             log::field("delivery_from", delivery_from), log::field("target_count", targets.size())});

  // The text is the send's from here on (the history above took its own copy).
  SendEnd end{to,
              std::move(request.text),
              request.thread_id,
              event_id,
              delivery_from,
              workspace,
              injection_mode_of(request.mode),
              runtime::http_api_local_delivery_timeout(),
              runtime::http_api_vossmere_send_timeout(),
              Clock::now(),
              request.answer_by,
              state.api_events,
              std::move(request.reply)};
  SendRun run{state, end, priority};
  for (const auto& worker : targets) {
    if (ended_before_its_restart(state, worker)) {
      auto holding = run.hold_for_restart(worker);
      co_await std::move(holding);
      continue;
    }
    auto delivering = run.deliver_to(worker);
    co_await std::move(delivering);
  }
  if (targets.empty() && !to.empty() && to.front() != '#' &&
      (runtime::awaits_restart(state.restart_states, to) || state.workers.starting.count(to))) {
    auto holding = run.hold_for_restart(to);
    co_await std::move(holding);
  }
  // A hand-over still waiting for its worker, and the service call, are
  // waited for beside the loop, after the earlier sends to the same target.
  if (!end.waits.empty() || end.delivered == 0) {
    auto turn = take_send_turn(state, end.workspace.workspace_id + '\n' + end.to);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(net::own_strand(ex), finish_send_in_turn(std::move(end), std::move(turn)), asio::detached);
    co_return;
  }
  auto finishing = finish_send(std::move(end));
  co_await std::move(finishing);
}

}  // namespace atb::requests
