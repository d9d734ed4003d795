/*
 * Builds protocol frames and puts them on a bounded outbound queue, and sends agent state messages
 * to a separate command channel. A typed event passes through emit_broker_event, emit_event_frame
 * and enqueue_frame in turn, and error frames join at enqueue_frame, which does the waiting and
 * turns a closed queue into an error. Events of the local API take their own path because they
 * carry a time limit and report failure only in the log. The coroutines hold the sender by
 * reference, so it must outlive the awaitable they return.
 */
#include "broker/loop_messages/io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {
constexpr std::string_view kIoTarget = "trellan_broker::runtime::io";

// One builder for the closed-queue error, so the error returned by enqueue_frame and the warnings
// of emit_http_api_event carry the same text.
Error closed_error() {
  return Error("channel closed").context("failed to enqueue outbound frame");
}
}  // namespace

boost::asio::awaitable<Result<void>> enqueue_frame(FrameSender& tx, std::string type,
                                                   std::optional<std::string> request_id,
                                                   nlohmann::json payload) {
  protocol::ProtocolEnvelope frame;
  frame.type = std::move(type);
  frame.request_id = std::move(request_id);
  frame.payload = std::move(payload);
  auto sending = tx.send(std::move(frame));
  bool sent = co_await std::move(sending);
  // The frame has been moved into the send by now, so a caller that gets this error cannot get its
  // payload back from here.
  if (!sent) co_return closed_error();
  co_return ok();
}

boost::asio::awaitable<Result<void>> emit_event_frame(FrameSender& tx, nlohmann::json payload) {
  // Events carry no request id, since they answer no request.
  auto sending = enqueue_frame(tx, "event", std::nullopt, std::move(payload));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<void>> emit_broker_event(FrameSender& tx, protocol::BrokerEvent event) {
  nlohmann::json value = protocol::broker_event_to_value(event);
  auto sending = emit_event_frame(tx, std::move(value));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<void> emit_http_api_event(FrameSender& tx, nlohmann::json payload,
                                                 std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  protocol::ProtocolEnvelope frame;
  frame.type = "event";
  frame.payload = std::move(payload);
  // The enqueue is tried before the deadline is looked at.
  switch (tx.try_send(frame)) {
    // The frame is passed without a move because the full case below still has to send it.
    case net::TrySend::sent:
      co_return;
    case net::TrySend::closed:
      log::warn(
          kIoTarget, "failed to enqueue HTTP API event",
          {log::field("target", "trellan_broker::http_api"), log::field("error", closed_error().message())});
      co_return;
    case net::TrySend::full:
      break;
  }
  // Only a full queue gets here. The clock is read once, so the check for an unbounded wait and
  // the timer's expiry use the same starting point.
  auto now = std::chrono::steady_clock::now();
  bool unbounded = timeout > std::chrono::steady_clock::time_point::max() - now;
  if (unbounded) {
    // Without a deadline no timer is made, and the wait ends only when the frame is queued or the
    // queue closes.
    auto sending = tx.send(std::move(frame));
    bool sent = co_await std::move(sending);
    if (!sent)
      log::warn(
          kIoTarget, "failed to enqueue HTTP API event",
          {log::field("target", "trellan_broker::http_api"), log::field("error", closed_error().message())});
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, now + timeout);
  auto sending = tx.send(std::move(frame));
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  // Whichever side finishes first cancels the other: index 0 is the send with its bool, index 1
  // the timer. A send that ends because the queue closed also wins with index 0, which is why its
  // bool is still checked below.
  auto race = std::move(sending) || std::move(waiting);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) {
    if (!std::get<0>(outcome))
      log::warn(
          kIoTarget, "failed to enqueue HTTP API event",
          {log::field("target", "trellan_broker::http_api"), log::field("error", closed_error().message())});
    co_return;
  }
  log::warn(kIoTarget, "timed out enqueuing HTTP API event",
            {log::field("target", "trellan_broker::http_api"), log::field("timeout_ms", timeout.count())});
}

boost::asio::awaitable<Result<void>> send_error_frame(FrameSender& tx, std::optional<std::string> request_id,
                                                      std::string code, std::string message, bool retryable,
                                                      std::optional<nlohmann::json> data) {
  nlohmann::json payload = nlohmann::json::object();
  payload["code"] = std::move(code);
  // The key is present even without data, as null, so a reader finds the same four keys in each
  // error payload.
  payload["data"] = data ? std::move(*data) : nlohmann::json(nullptr);
  payload["message"] = std::move(message);
  payload["retryable"] = retryable;
  auto sending = enqueue_frame(tx, "error", std::move(request_id), std::move(payload));
  co_return co_await std::move(sending);
}

std::string rfc3339_shortest(std::chrono::system_clock::time_point when, bool zulu) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  auto secs = ns_total / 1000000000;
  auto frac = ns_total % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One second
  // is borrowed to make it positive: -1 ns gives secs 0 and frac -1, which become -1 and
  // 999999999, printed as 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::chrono::sys_seconds s{std::chrono::seconds(secs)};
  auto day = std::chrono::floor<std::chrono::days>(s);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{s - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // The coarsest unit that divides the fraction exactly wins, and zero padding keeps its place
    // value: 250000000 ns gives ".250", 1500000 ns gives ".001500" and 1 ns gives ".000000001".
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

nlohmann::json agent_state_message(std::string_view name, std::string_view state,
                                   const std::optional<std::string>& reason) {
  nlohmann::json msg = nlohmann::json::object();
  // The inner pair of braces is read as a key and its value, so this makes an object and not an
  // array.
  msg["agent"] = {{"name", std::string(name)}};
  if (reason) {
    auto trimmed = unicode::trim(*reason);
    // A reason of nothing but whitespace is left out, just like an absent one.
    if (!trimmed.empty()) msg["reason"] = std::string(trimmed);
  }
  msg["state"] = std::string(state);
  msg["timestamp"] = rfc3339_shortest(std::chrono::system_clock::now(), false);
  msg["type"] = "agent.state";
  return msg;
}

void publish_agent_state(net::Sender<service::BridgeCommand>& commands, std::string_view name,
                         std::string_view state, const std::optional<std::string>& reason) {
  // The message is built before the attempt, so its timestamp is the moment of this call and not
  // of its delivery.
  auto outcome = commands.try_send(service::BridgeCommand::publish(agent_state_message(name, state, reason)));
  if (outcome == net::TrySend::sent) return;
  log::debug("trellan_broker::runtime::util", "failed to publish agent state transition",
             {log::field("agent", name), log::field("state", state),
              log::field("error", outcome == net::TrySend::closed ? "channel closed" : "channel full")});
}

}  // namespace atb::runtime
