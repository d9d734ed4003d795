// What happens when a worker's frame reaches the main loop.
#include <algorithm>
#include <limits>

#include "broker/delivery/agent_records.hpp"
#include "broker/delivery/pending_deliveries.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/runtime/check_delivery_event_id.hpp"
#include "broker/runtime/continuity_command.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/worker/headless_runs.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "json/json.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {

constexpr std::string_view kTarget = "trellan_broker::runtime::worker_events";
constexpr std::string_view kBrokerField = "agent_trellan::broker";
using Json = nlohmann::json;

// Looks a key up without throwing: a payload that is no object and an absent key both give null,
// the same as an explicit null. The result refers into the payload or to the static null, so the
// payload must outlive it.
const Json& member(const Json& payload, std::string_view key) {
  static const Json kNull;
  if (!payload.is_object()) return kNull;
  auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}
// A value of another type reads as empty text, so a numeric delivery_id is treated like a missing
// one.
std::string text_of(const Json& payload, std::string_view key) {
  const auto& v = member(payload, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Keeps the value's JSON type, so an event repeats what the worker sent, with null for an absent
// field.
Json copied(const Json& payload, std::string_view key) {
  return member(payload, key);
}
// Negative numbers, fractions, text and absent keys give 0, and so does 5.0, which JSON parsing
// keeps as a floating-point value. The unsigned case comes first because values above the signed
// 64-bit maximum would not survive the signed read.
std::uint64_t integer_of(const Json& payload, std::string_view key) {
  const auto& v = member(payload, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}
Json opt_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// The code keeps its low 32 bits read as signed, so 4294967295 and -1 both become -1. Code and
// signal are filled independently; a frame with neither gives an exit with both unset, which
// on_agent_exit tests for.
worker::AgentExit agent_exit_from_frame(const Json& payload) {
  worker::AgentExit exit;
  const auto& code = member(payload, "code");
  if (code.is_number_integer())
    exit.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        code.is_number_unsigned() ? code.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(code.get<std::int64_t>())));
  if (member(payload, "signal").is_string()) exit.signal = member(payload, "signal").get<std::string>();
  return exit;
}

// Null when no worker of that name is in the map. Look it up again after a co_await instead of
// keeping the pointer, since other code may change the map while the coroutine is suspended.
worker::WorkerHandle* handle_of(BrokerLoopState& state, const std::string& name) {
  auto it = state.workers.workers.find(name);
  return it == state.workers.workers.end() ? nullptr : &it->second;
}

// Sets the state to Working as well as the time. Handlers that report another state, or must leave
// it alone, therefore write last_activity themselves.
void mark_activity(BrokerLoopState& state, const std::string& name) {
  if (auto* h = handle_of(state, name)) {
    h->last_activity = SteadyClock::now();
    h->current_state = worker::WorkerActivityState::Working;
  }
}

// The kind and name are written last and replace members with those keys, so a handler with a
// "kind" of its own to report must give it another key.
boost::asio::awaitable<void> api_event(BrokerLoopState& state, std::string_view kind, const std::string& name,
                                       Json members) {
  members["kind"] = std::string(kind);
  members["name"] = name;
  auto sending = emit_event_frame(state.api_events, std::move(members));
  (void)co_await std::move(sending);  // a closed queue is dropped silently here
}

boost::asio::awaitable<void> broker_event(BrokerLoopState& state, protocol::BrokerEvent event) {
  auto sending = emit_broker_event(state.api_events, event);
  (void)co_await std::move(sending);
}

// The worker's initial task is queued before the worker_ready event goes out. A failed delivery is
// logged and does not hold the event back.
boost::asio::awaitable<void> on_worker_ready(BrokerLoopState& state, const std::string& name,
                                             const Json& payload) {
  auto task = state.workers.initial_tasks.find(name);
  if (task != state.workers.initial_tasks.end()) {
    // The text is moved out and the entry erased before the first co_await: the iterator might not
    // survive the suspension, and a second worker_ready frame must not deliver the task twice.
    std::string body = std::move(task->second);
    state.workers.initial_tasks.erase(task);
    DeliveryRequest request{
        name, "init_" + platform::random_uuid_hex(), "broker", name, std::move(body), {}, {}, {}, 0, {}};
    auto delivering = queue_and_deliver(state, std::move(request));
    auto delivered = co_await std::move(delivering);
    if (!delivered.ok())
      log::warn(kTarget, "failed to deliver initial_task",
                {log::field("worker", name), log::field("error", delivered.error().chain_text())});
  }
  // Looked up only now, because the worker may have been removed while the delivery above was
  // awaited.
  auto* h = handle_of(state, name);
  const auto& pid = member(payload, "pid");
  std::optional<std::uint64_t> reported;
  if (pid.is_number_unsigned())
    reported = pid.get<std::uint64_t>();
  else if (pid.is_number_integer() && pid.get<std::int64_t>() >= 0)
    reported = static_cast<std::uint64_t>(pid.get<std::int64_t>());
  // A number that does not fit 32 bits is ignored, not cut: 4294967296 would otherwise become
  // process 0. A negative or missing pid likewise leaves host_pid as it was.
  if (h && reported && *reported <= std::numeric_limits<std::uint32_t>::max()) {
    h->host_pid = static_cast<std::uint32_t>(*reported);
    // Only a program the worker itself started is ever ended for it (an app
    // server's host is the user's).
    if (h->child.id() && platform::process_parent(*h->host_pid) == *h->child.id())
      h->host_started = platform::process_start_ticks(*h->host_pid);
  }
  // The keys start out as null so that the event has the same shape even when the worker is no
  // longer in the map. A runtime that is not text is reported as "pty".
  Json ev = Json::object();
  const auto& runtime = member(payload, "runtime");
  ev["runtime"] = runtime.is_string() ? runtime : Json("pty");
  ev["provider"] = nullptr;
  ev["cli"] = nullptr;
  ev["model"] = nullptr;
  ev["sessionId"] = nullptr;
  ev["pid"] = nullptr;
  if (h) {
    if (h->spec.provider) ev["provider"] = std::string(protocol::headless_provider_text(*h->spec.provider));
    ev["cli"] = opt_text(h->spec.cli);
    ev["model"] = opt_text(h->spec.model);
    ev["sessionId"] = opt_text(h->spec.session_id);
    if (h->host_pid) ev["pid"] = *h->host_pid;
  }
  auto sending = api_event(state, "worker_ready", name, std::move(ev));
  co_await std::move(sending);
}

// How the worker of `name` hands a message over, for the words of its log lines.
enum class HandOver { Typed, HeadlessRun, AppServer };

// The answer steers more than log words: on_delivery_done uses it to decide whether an ack settles
// a delivery, and settle_app_server_state to decide whom it may set idle. The handle's own
// headless flag wins over its harness configuration, and an unknown worker counts as Typed.
HandOver hand_over_of(BrokerLoopState& state, const std::string& name) {
  auto* h = handle_of(state, name);
  if (!h) return HandOver::Typed;
  if (h->headless) return HandOver::HeadlessRun;
  if (h->spec.harness_config && h->spec.harness_config->headless()) return HandOver::AppServer;
  return HandOver::Typed;
}

// The log line of a delivery_verified frame: what the worker actually saw.
void log_verified(HandOver how, const std::string& name, const std::string& delivery_id,
                  const std::string& event_id, const Json& payload) {
  // Three cases follow from this text: the time-out fallback, another non-empty word, and missing
  // or empty, which stands for a real confirmation. Both kinds of missing echo are logged at info
  // level, the confirmation at debug.
  const std::string verification = text_of(payload, "verification");
  if (verification == "timeout_fallback") {
    log::info(kTarget, "delivery acknowledged by time-out fallback; its echo was never seen",
              {log::field("target", kBrokerField), log::field("worker", name),
               log::field("delivery_id", delivery_id), log::field("event_id", event_id),
               log::field("verification", verification), log::field("reason", text_of(payload, "reason"))});
  } else if (!verification.empty()) {
    log::info(kTarget, "delivery acknowledged without echo detection",
              {log::field("target", kBrokerField), log::field("worker", name),
               log::field("delivery_id", delivery_id), log::field("event_id", event_id),
               log::field("verification", verification)});
  } else {
    log::debug(kTarget,
               how == HandOver::HeadlessRun ? "delivery verified: its headless run ended with code 0"
                                            : "delivery verified by echo detection",
               {log::field("target", kBrokerField), log::field("worker", name),
                log::field("delivery_id", delivery_id), log::field("event_id", event_id)});
  }
}

// Typed leaves the switch and shares the final return. Without a default label, a compiler can
// warn when a new way of handing over is not handled here.
std::string_view failed_log_text(HandOver how) {
  switch (how) {
    case HandOver::HeadlessRun:
      return "delivery failed \u2014 its headless run did not end well";
    case HandOver::AppServer:
      return "delivery failed \u2014 the app server did not take the prompt";
    case HandOver::Typed:
      break;
  }
  return "delivery failed \u2014 echo not detected";
}

// Settles one delivery by the kind of frame: ack, verified, or else failed. A matching pending
// record ends up in done; the frame's own event is sent first, then a typed confirmation or
// failure built from that record. Without a match the frame's event still goes out, but no typed
// failure follows.
boost::asio::awaitable<void> on_delivery_done(BrokerLoopState& state, const std::string& name,
                                              const Json& payload, std::string_view kind) {
  std::string delivery_id = text_of(payload, "delivery_id");
  std::string event_id = text_of(payload, "event_id");
  const HandOver how = hand_over_of(state, name);
  std::optional<PendingDelivery> done;
  Json ev = Json::object();
  if (kind == "delivery_ack") {
    // The failure has already been told, so the late ack is dropped whole, before it can produce
    // an event that contradicts it.
    if (!delivery_id.empty() && state.failed_delivery_ids.count(delivery_id)) {
      log::info(kTarget, "ignoring late delivery_ack after terminal failed status",
                {log::field("worker", name), log::field("delivery_id", delivery_id)});
      co_return;
    }
    // A headless run acknowledges when its program starts: the message is
    // confirmed or failed by how the run ends, so it stays pending (and a
    // run cut short goes to the restarted agent or is reported failed).
    auto ack = protocol::delivery_ack_payload_from_value(payload);
    // An ack whose payload does not parse settles nothing, though its event is still sent below.
    if (ack.ok() && how != HandOver::HeadlessRun)
      done = check_delivery_event_id(state.pending_deliveries, ack->delivery_id, ack->event_id, name, kind);
    // The ack's fields are passed on as they came, null when absent; the verified and failed
    // events carry text instead, empty when absent.
    ev["delivery_id"] = copied(payload, "delivery_id");
    ev["event_id"] = copied(payload, "event_id");
    ev["timestamp"] = copied(payload, "timestamp");
  } else if (kind == "delivery_verified") {
    log_verified(how, name, delivery_id, event_id, payload);
    done = check_delivery_event_id(state.pending_deliveries, delivery_id, event_id, name, kind);
    ev["delivery_id"] = delivery_id;
    ev["event_id"] = event_id;
    // A delivery acknowledged without its echo says so: the API's clients
    // must not read a time-out as a seen echo, nor an Enter that was never
    // seen taken as a submitted message.
    for (const char* key : {"verification", "reason", "submission"})
      if (member(payload, key).is_string()) ev[key] = member(payload, key);
  } else {
    const auto& r = member(payload, "reason");
    std::string reason = r.is_string() ? r.get<std::string>() : "unknown";
    log::warn(kTarget, failed_log_text(how),
              {log::field("target", kBrokerField), log::field("worker", name),
               log::field("delivery_id", delivery_id), log::field("event_id", event_id),
               log::field("reason", reason)});
    done = check_delivery_event_id(state.pending_deliveries, delivery_id, event_id, name, kind);
    // Remembering the id is what lets the ack branch recognise a late ack. Only a failure that
    // matched a pending delivery is remembered, and an empty id is kept out because it identifies
    // nothing.
    if (done && !delivery_id.empty()) state.failed_delivery_ids.insert(delivery_id);
    // Given up already and now failed by the worker too: its failure is told.
    if (!done) state.given_up_deliveries.forget(delivery_id);
    ev["delivery_id"] = delivery_id;
    ev["event_id"] = event_id;
    ev["reason"] = reason;
    // The failed branch sends its own event and returns, so it never reaches the confirmation code
    // below.
    auto sending = api_event(state, kind, name, std::move(ev));
    co_await std::move(sending);
    // The typed failure takes ids, sender, target and attempts from the broker's record and only
    // the reason from the frame, so it needs a matched record.
    if (done) {
      mark_activity(state, name);
      protocol::MessageDeliveryFailed failed{name,
                                             done->delivery.delivery_id,
                                             done->delivery.event_id,
                                             done->delivery.from,
                                             done->delivery.target,
                                             done->attempts,
                                             reason};
      auto emitting = broker_event(state, failed);
      co_await std::move(emitting);
    }
    co_return;
  }
  auto sending = api_event(state, kind, name, std::move(ev));
  co_await std::move(sending);
  std::optional<protocol::MessageDeliveryConfirmed> confirmed;
  if (done) {
    // The ids, sender and target come from the pending record and not from the frame, so the
    // confirmation names the message as it was queued.
    confirmed = protocol::MessageDeliveryConfirmed{name, done->delivery.delivery_id, done->delivery.event_id,
                                                   done->delivery.from, done->delivery.target};
  } else if (auto late = state.given_up_deliveries.take(delivery_id, event_id, name)) {
    // Its failure went out while the worker stood still; it cannot be
    // taken back, but the message did arrive and is told so.
    log::info(kTarget, "delivery confirmed after it was given up",
              {log::field("worker", name), log::field("delivery_id", delivery_id)});
    confirmed =
        protocol::MessageDeliveryConfirmed{name, std::move(late->delivery_id), std::move(late->event_id),
                                           std::move(late->from), std::move(late->target)};
  }
  // With neither a pending nor a given-up record there is nothing to confirm, and the worker's
  // activity is left alone.
  if (confirmed) {
    mark_activity(state, name);
    auto emitting = broker_event(state, *confirmed);
    co_await std::move(emitting);
  }
}

// An app server reports no idleness of its own: its agent is idle once no
// prompt of it is outstanding, as a headless agent is between runs.
void settle_app_server_state(BrokerLoopState& state, const std::string& name) {
  // Runs after a delivery frame has been handled. With two prompts outstanding, the end of the
  // first leaves a record of this worker and the state stays as it is; the end of the second
  // leaves none and the agent becomes idle.
  auto* h = handle_of(state, name);
  if (!h || hand_over_of(state, name) != HandOver::AppServer) return;
  for (const auto& [id, record] : state.pending_deliveries)
    if (record.worker_name == name) return;
  // Only the handle changes here; no agent_idle event is sent and no state is published.
  h->current_state = worker::WorkerActivityState::Idle;
}

// Used twice by handle_worker_frame: to drop such a frame when its payload is absent, and to stamp
// the worker's delivery progress. A new delivery frame type must be listed here to get both.
bool needs_payload(std::string_view type) {
  return type == "delivery_queued" || type == "delivery_injected" || type == "delivery_active" ||
         type == "delivery_ack" || type == "delivery_verified" || type == "delivery_failed";
}

}  // namespace

namespace {

// Each kind of frame has a coroutine of its own: one that held every kind's
// locals had a frame too large for the pool's recycled blocks, and was
// allocated afresh for every frame.
boost::asio::awaitable<void> on_worker_stream(BrokerLoopState& state, const std::string& name,
                                              const Json& payload) {
  mark_activity(state, name);
  const auto& stream = member(payload, "stream");
  // A missing or null stream is reported as "stdout"; other values pass unchanged, as does the
  // chunk.
  Json ev = json::object_of("stream", stream.is_null() ? Json("stdout") : stream, "chunk", copied(payload, "chunk"));
  auto sending = api_event(state, "worker_stream", name, std::move(ev));
  co_await std::move(sending);
}

boost::asio::awaitable<void> on_worker_error(BrokerLoopState& state, const std::string& name,
                                             const Json& payload) {
  // A program that never started: its exit event says why.
  if (text_of(payload, "code") == protocol::worker_error_code::kSpawnFailed)
    if (auto* h = handle_of(state, name)) {
      // Kept on the handle because this frame and the later exit arrive separately. Other error
      // codes leave the handle untouched.
      h->exit_reason = std::string(protocol::worker_error_code::kSpawnFailed);
      h->exit_output = text_of(payload, "message");
    }
  // The whole payload is nested under "error", so its own fields cannot collide with the event's
  // kind and name.
  auto sending = api_event(state, "worker_error", name, Json{{"error", payload}});
  co_await std::move(sending);
}

boost::asio::awaitable<void> on_worker_exited(BrokerLoopState& state, const std::string& name,
                                              const Json& payload) {
  const auto& code = member(payload, "code");
  // Used in the log line only. The conversion below matches agent_exit_from_frame, so the log and
  // the stored exit show the same number, such as -1 for 4294967295.
  std::string code_text = "None", signal_text = "None";
  if (code.is_number_integer())
    code_text = std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(
        code.is_number_unsigned() ? code.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(code.get<std::int64_t>()))));
  if (member(payload, "signal").is_string()) signal_text = member(payload, "signal").get<std::string>();
  log::info(kTarget, "worker_exited received; deferring cleanup to reap_exited",
            {log::field("agent", name), log::field("code", code_text), log::field("signal", signal_text)});
  // The worker itself ends with 0 after its agent died: keep the agent's
  // own code or signal for the crash record.
  if (auto* h = handle_of(state, name)) h->agent_exit = agent_exit_from_frame(payload);
  // A headless worker ends after its one delivery: not a crash.
  auto ending = worker::end_headless_run(state.workers, name);
  (void)co_await std::move(ending);
}

boost::asio::awaitable<void> on_delivery_progress(BrokerLoopState& state, const std::string& name,
                                                  const Json& payload, const std::string& type) {
  auto it = state.pending_deliveries.find(text_of(payload, "delivery_id"));
  if (it != state.pending_deliveries.end()) {
    // The hold counts from this frame, so a later progress frame for the same delivery starts it
    // anew and pushes the next retry back. An unknown delivery id changes no record, but its event
    // is still sent.
    it->second.next_retry_at = SteadyClock::now() + requests::delivery_hold(state.delivery_retry_interval);
    // This worker has it now: it is not written to it again.
    auto* h = handle_of(state, name);
    // The start time, unlike the name, tells this run of the worker from a restarted one with the
    // same name. It is set only when the record belongs to the worker that sent the frame.
    if (h && it->second.worker_name == name) it->second.held_by = h->started_at;
  }
  mark_activity(state, name);
  Json ev = json::object_of("delivery_id", copied(payload, "delivery_id"), "event_id", copied(payload, "event_id"),
                            "timestamp", copied(payload, "timestamp"));
  auto sending = api_event(state, type, name, std::move(ev));
  co_await std::move(sending);
}

boost::asio::awaitable<void> on_delivery_active(BrokerLoopState& state, const std::string& name,
                                                const Json& payload) {
  // Unlike the queued and injected frames, this one leaves the pending record and its retry time
  // alone.
  mark_activity(state, name);
  Json ev = json::object_of("delivery_id", copied(payload, "delivery_id"), "event_id", copied(payload, "event_id"),
                            "pattern", copied(payload, "pattern"));
  auto sending = api_event(state, "delivery_active", name, std::move(ev));
  co_await std::move(sending);
}

boost::asio::awaitable<void> on_delivery_end(BrokerLoopState& state, const std::string& name,
                                             const Json& payload, const std::string& type) {
  // For a headless run an ack means only that the program started, so it is no outcome; verified
  // and failed are. The outcome is noted before anything is awaited, so code that runs in between
  // already sees it.
  if (type != "delivery_ack") worker::note_headless_outcome(state.workers, name);
  auto handling = on_delivery_done(state, name, payload, type);
  co_await std::move(handling);
  // Must come last: on_delivery_done sets the worker to Working when it settles a delivery, which
  // would overwrite Idle, and the settled record has to be gone before the remaining ones are
  // searched.
  settle_app_server_state(state, name);
}

boost::asio::awaitable<void> on_agent_idle(BrokerLoopState& state, const std::string& name,
                                           const Json& payload) {
  auto idle = integer_of(payload, "idle_secs");
  auto now = std::chrono::system_clock::now();
  // The limit is 3153600000 seconds, and it keeps the subtraction from overflowing. It affects
  // only "since"; the event's idle_secs still carries the number the worker sent.
  auto capped = std::min<std::uint64_t>(idle, 100ULL * 365 * 24 * 3600);  // stays within the clock's range
  auto since = now - std::chrono::seconds(static_cast<std::int64_t>(capped));
  // The time of last activity stays as it was, since being idle is no activity.
  if (auto* h = handle_of(state, name)) h->current_state = worker::WorkerActivityState::Idle;
  Json ev = {{"idle_secs", idle}, {"since", rfc3339_shortest(since, true)}};
  auto sending = api_event(state, "agent_idle", name, std::move(ev));
  co_await std::move(sending);
  publish_agent_state(state.stream_commands, name, "idle", std::string("idle_threshold"));
}

boost::asio::awaitable<void> on_agent_blocked_on_send(BrokerLoopState& state, const std::string& name,
                                                      const Json& payload) {
  auto blocked = integer_of(payload, "blocked_secs");
  auto count = integer_of(payload, "pending_delivery_count");
  // Written out instead of calling mark_activity, which would set the state to Working. Missing or
  // malformed counts have already been read as 0.
  if (auto* h = handle_of(state, name)) {
    h->last_activity = SteadyClock::now();
    h->current_state = worker::WorkerActivityState::BlockedOnSend;
  }
  auto emitting = broker_event(state, protocol::AgentBlockedOnSend{name, blocked, count});
  co_await std::move(emitting);
  // The state stream calls this "stuck", while the handle keeps the more exact BlockedOnSend.
  publish_agent_state(state.stream_commands, name, "stuck", std::string("blocked_on_send"));
}

boost::asio::awaitable<void> on_agent_dialog(BrokerLoopState& state, const std::string& name,
                                             const Json& payload, const std::string& type) {
  // A start-up dialog only a person answers holds the agent's input; the
  // worker holds its deliveries meanwhile and tells when it is gone.
  const bool blocked = type == "agent_blocked_on_dialog";
  std::string dialog = text_of(payload, "dialog");
  if (auto* h = handle_of(state, name)) {
    h->last_activity = SteadyClock::now();
    // One handler serves both frame types. A blocked frame without a dialog name still sets the
    // field, to empty text, so the field being set, not its text, shows that a dialog is open.
    if (blocked) {
      h->blocked_dialog = dialog;
    } else {
      h->blocked_dialog.reset();
    }
  }
  log::info(kTarget, blocked ? "agent waits on a start-up dialog" : "agent's start-up dialog is gone",
            {log::field("worker", name), log::field("dialog", dialog)});
  // The payload's own "kind" travels as "dialog_kind", because api_event writes the frame type
  // into "kind".
  Json ev = {{"dialog", dialog}, {"dialog_kind", copied(payload, "kind")}};
  auto sending = api_event(state, type, name, std::move(ev));
  co_await std::move(sending);
}

boost::asio::awaitable<void> on_agent_context_low(BrokerLoopState& state, const std::string& name,
                                                  const Json& payload) {
  // The limit is applied before narrowing to 8 bits: 256 becomes 100, where a bare cast would give
  // 0. A missing or negative percentage reads as 0.
  auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(integer_of(payload, "pct"), 100));
  if (auto* h = handle_of(state, name)) {
    h->context_budget_pct = pct;
    h->last_activity = SteadyClock::now();
  }
  auto emitting = broker_event(state, protocol::AgentContextLow{name, pct});
  co_await std::move(emitting);
}

boost::asio::awaitable<void> on_agent_exit(BrokerLoopState& state, const std::string& name,
                                           const Json& payload) {
  const auto& r = member(payload, "reason");
  std::string reason = r.is_string() ? r.get<std::string>() : "unknown";
  const auto& said = member(payload, "last_output");
  std::optional<std::string> last_output;
  // Empty output is treated as none, so the event has no last_output key and the handle's
  // exit_output is cleared.
  if (said.is_string() && !said.get_ref<const std::string&>().empty()) last_output = said.get<std::string>();
  // How the agent ended, when the worker could tell already.
  worker::AgentExit how = agent_exit_from_frame(payload);
  if (auto* h = handle_of(state, name)) {
    h->exit_reason = reason;
    h->exit_output = last_output;
    h->last_activity = SteadyClock::now();
    // A frame without code or signal must not wipe an exit stored earlier. on_worker_exited, by
    // contrast, replaces the stored exit whatever its frame holds.
    if (how.code || how.signal) h->agent_exit = how;
  }
  log::info(kTarget, "agent requested exit", {log::field("agent", name), log::field("reason", reason)});
  // Unlike worker_ready, this event leaves out what is not known instead of sending null.
  Json ev = {{"reason", reason}};
  if (last_output) ev["last_output"] = *last_output;
  if (how.code) ev["code"] = *how.code;
  if (how.signal) ev["signal"] = *how.signal;
  auto sending = api_event(state, "agent_exit", name, std::move(ev));
  co_await std::move(sending);
}

boost::asio::awaitable<void> on_continuity_command(BrokerLoopState& state, const std::string& name,
                                                   const Json& payload) {
  // An absent action or content reaches the handler as empty text.
  auto handling =
      handle_continuity_command(state, name, text_of(payload, "action"), text_of(payload, "content"));
  co_await std::move(handling);
}

// Gets the whole frame because request_id sits beside the type, outside the payload. It awaits
// nothing, so it is a plain function that handle_worker_frame calls directly.
void on_worker_response(BrokerLoopState& state, const std::string& name, const Json& frame,
                        const std::string& type) {
  if (!complete_worker_request(state.pending_worker_requests, frame)) {
    auto id = frame.find("request_id");
    // The placeholder is for the log line only and covers a request_id that is absent or not text.
    std::string request_id = id != frame.end() && id->is_string() ? id->get<std::string>() : "<missing>";
    log::debug(kTarget, "worker response with no pending caller \u2014 dropping",
               {log::field("target", kBrokerField), log::field("worker", name), log::field("msg_type", type),
                log::field("request_id", request_id)});
  }
}

// Called after each dispatched frame, even one of an unknown type, so the state is saved only when
// the record really changed. A failed save is logged and does not disturb the frame's handling.
void follow_headless_agent(BrokerLoopState& state, const std::string& name) {
  // A headless agent's runs come and go: its record follows them.
  if (requests::follow_headless_run(state, name)) {
    auto saved = requests::save_state_if_persistent(state);
    if (!saved.ok())
      log::warn(kTarget, "failed to persist broker state after a headless run changed",
                {log::field("worker", name), log::field("error", saved.error().chain_text())});
  }
}

}  // namespace

// Checks a frame, picks its handler by type and runs it to its end. The message is taken by value
// so that it lives in this coroutine; name, frame and payload refer into it and are lent to the
// handlers, which must therefore be awaited here and never detached.
boost::asio::awaitable<void> handle_worker_frame(BrokerLoopState& state, worker::WorkerFrame message) {
  const std::string& name = message.worker;
  const Json& frame = message.value;
  // A frame that is no object, or has no text as its type, is dropped before any state is touched.
  if (!frame.is_object()) co_return;
  auto type_it = frame.find("type");
  if (type_it == frame.end() || !type_it->is_string()) co_return;
  const std::string type = type_it->get<std::string>();
  auto payload_it = frame.find("payload");
  bool has_payload = payload_it != frame.end();
  // Absence is what counts: an explicit null payload passes, and its fields then read as empty or
  // null.
  if (needs_payload(type) && !has_payload) co_return;
  // Every frame about a delivery shows the worker working through its input.
  if (needs_payload(type))
    if (auto* h = handle_of(state, name)) h->last_delivery_progress = SteadyClock::now();
  // Gives payload something to refer to when the frame has none, so the handlers need no separate
  // case for it.
  static const Json kNull;
  const Json& payload = has_payload ? *payload_it : kNull;

  // Asio's coroutines start suspended, so the calls below only build the chosen handler; its body
  // first runs at the co_await after the chain.
  boost::asio::awaitable<void> handling;
  if (type == "worker_ready") {
    handling = on_worker_ready(state, name, payload);
  } else if (type == "worker_stream") {
    handling = on_worker_stream(state, name, payload);
  } else if (type == "worker_error") {
    handling = on_worker_error(state, name, payload);
  } else if (type == "worker_exited") {
    handling = on_worker_exited(state, name, payload);
  } else if (type == "delivery_queued" || type == "delivery_injected") {
    handling = on_delivery_progress(state, name, payload, type);
  } else if (type == "delivery_active") {
    handling = on_delivery_active(state, name, payload);
  } else if (type == "delivery_ack" || type == "delivery_verified" || type == "delivery_failed") {
    handling = on_delivery_end(state, name, payload, type);
  } else if (type == "agent_idle") {
    handling = on_agent_idle(state, name, payload);
  } else if (type == "agent_blocked_on_send") {
    handling = on_agent_blocked_on_send(state, name, payload);
  } else if (type == "agent_blocked_on_dialog" || type == "agent_dialog_cleared") {
    handling = on_agent_dialog(state, name, payload, type);
  } else if (type == "agent_context_low") {
    handling = on_agent_context_low(state, name, payload);
  } else if (type == "agent_exit") {
    handling = on_agent_exit(state, name, payload);
  } else if (type == "continuity_command") {
    handling = on_continuity_command(state, name, payload);
  } else if (type.size() >= 9 && type.ends_with("_response")) {
    // Handled at once, which leaves handling without a coroutine.
    on_worker_response(state, name, frame, type);
  }
  // An empty awaitable must not be awaited; it is still empty after a response or an unknown type.
  if (handling.valid()) co_await std::move(handling);
  // Comes after the handler so that the record reflects what the frame changed, such as the end of
  // a headless run.
  follow_headless_agent(state, name);
}

}  // namespace atb::runtime
