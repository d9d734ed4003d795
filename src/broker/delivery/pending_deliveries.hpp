#pragma once
// Deliveries handed to workers and kept until the worker confirms them:
// one attempt, the retry pass of the maintenance tick, the report of a
// worker's dropped deliveries, and the clean-up of a gone worker's requests.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "broker/loop_messages/io.hpp"
#include "broker/protocol/trellan_delivery.hpp"
#include "broker/loop_state/pending_delivery.hpp"
#include "broker/loop_state/pending_worker_request.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "common/error.hpp"

namespace atb::runtime {
struct BrokerLoopState;

struct DeliveryRequest {
  std::string worker;
  std::string event_id;
  std::string from;
  std::string target;
  std::string body;
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  std::uint8_t priority = 0;
  protocol::MessageInjectionMode injection_mode = protocol::MessageInjectionMode::Wait;
};
// Records the delivery as pending and writes it to the worker.
boost::asio::awaitable<Result<void>> queue_and_deliver(BrokerLoopState& state, DeliveryRequest request);

// An attempt's frame that waits for the worker to read. The loop hands it
// over and goes on; the retry pass settles the record from it once it is
// through, or gives it up `limit` after the pipe began it (one behind a
// frame given up is withdrawn). A caller waiting for the outcome waits for
// it beside the loop.
struct WriteInFlight {
  std::shared_ptr<worker::StdinWriter> writer;
  worker::StdinWriter::FrameRef frame;
  std::chrono::steady_clock::time_point at;  // the attempt's instant on the schedule
  std::chrono::milliseconds limit{0};
  bool repeat = false;  // the record had been written before
};
}  // namespace atb::runtime

namespace atb::requests {

inline constexpr std::uint32_t kMaxDeliveryAttempts = 10;

// A lower-case prefix and the 32 hexadecimal digits of a fresh UUID v4.
std::string new_prefixed_id(std::string_view prefix);

namespace attempt {
struct Sent {
  std::string worker_name;
  std::string event_id;
  std::uint32_t attempts = 0;
};
struct Failed {
  std::string worker_name;
  std::string delivery_id;
  std::string event_id;
  std::string from;
  std::string target;
  std::string reason;
  std::uint32_t attempts = 0;
};
struct Unchanged {};
// The write was not through within its limit, or was not tried because the
// worker's input is stalled behind such a write or still busy with the
// record's earlier frame: the record is left as it was, due at its next
// tick, and the attempt is not counted.
struct Abandoned {};
// The frame waits for the worker to read: it is the record's `in_flight`
// and settles the record later.
struct OnItsWay {
  std::shared_ptr<runtime::WriteInFlight> write;
};
}  // namespace attempt
using DeliveryAttemptOutcome =
    std::variant<attempt::Sent, attempt::Failed, attempt::Unchanged, attempt::Abandoned, attempt::OnItsWay>;

// One write attempt of the pending delivery `delivery_id`; a written or
// failed attempt is next due one retry interval after `at` (the tick's
// instant, or the start of a new delivery). It waits only while the pipe
// takes the frame at once; a frame that waits for the worker is `OnItsWay`.
// `caller_deadline` bounds the write, never beyond one local delivery
// timeout.
boost::asio::awaitable<DeliveryAttemptOutcome> deliver_to_worker(
    runtime::BrokerLoopState& state, std::string delivery_id, std::chrono::steady_clock::time_point at,
    std::optional<std::chrono::milliseconds> caller_deadline = std::nullopt);

// The message parts of a new delivery.
using NewDelivery = runtime::DeliveryRequest;

// A new delivery's first write as its waiting caller sees it: `result`
// fails with the reason when the delivery was given up at once ("recipient
// gone", or the caller's own failure text); `timed_out` when the caller's
// deadline passed first (the record stays, due at the next tick as a first
// write); `on_its_way` when the frame waits for the worker to read: the
// caller waits for it beside the loop, if at all (`wait_on_its_way`).
// `left_pending` whenever a limit ended the wait (also one a caller reports
// with a text of its own): the record stays for the retry pass, so the
// message still reaches the worker.
struct HandOver {
  Result<void> result;
  bool timed_out = false;
  std::shared_ptr<runtime::WriteInFlight> on_its_way;
  bool left_pending = false;
};

// Beside the loop: waits for a frame on its way within its limit (from
// now), then gives it up. Answers as a hand-over: written (or a failed
// write, which leaves the record for retry) or timed out.
boost::asio::awaitable<HandOver> wait_on_its_way(std::shared_ptr<runtime::WriteInFlight> write);

// Records a new pending delivery and makes its first attempt.
boost::asio::awaitable<HandOver> deliver_new(
    runtime::BrokerLoopState& state, NewDelivery parts,
    std::optional<std::chrono::milliseconds> caller_deadline = std::nullopt);

// Records a new pending delivery for an agent that awaits its restart,
// without writing it anywhere: the retry pass holds it until the new worker
// runs and gives it up only with the agent. Its delivery id.
std::string hold_for_restart(runtime::BrokerLoopState& state, NewDelivery parts);

// How long a worker's frame about its deliveries shows it working through
// its input: the longer of the retry interval and 5 s.
std::chrono::steady_clock::duration delivery_hold(std::chrono::steady_clock::duration retry_interval);

// Every due record gets one attempt; repeats emit delivery_retry, given-up
// ones message_delivery_failed. Records whose frame was on its way are
// settled first (the same events), or given up past their limit. A record
// its worker holds, or one already written to a worker that is working
// through its input, is left to the worker; a worker whose write was
// abandoned, or whose input still has a frame on its way, is skipped for
// the rest of the pass.
boost::asio::awaitable<void> run_delivery_retries(runtime::BrokerLoopState& state,
                                                  std::chrono::steady_clock::time_point now);

// message_delivery_failed per record with `reason` as its last error.
boost::asio::awaitable<Result<void>> emit_delivery_event(runtime::FrameSender& tx,
                                                         const std::vector<runtime::PendingDelivery>& records,
                                                         std::string reason);

// Removes the worker's pending requests, answering each worker_disappeared;
// (request id, kind) per request.
std::vector<std::pair<std::string, std::string>> take_pending_requests_for_worker(
    runtime::PendingWorkerRequests& pending, std::string_view worker);
void fail_pending_requests_for_gone_worker(runtime::PendingWorkerRequests& pending, std::string_view worker,
                                           std::string_view reason);

struct TimedOutRequest {
  std::string request_id;
  std::string worker_name;
  std::string kind;
};
// Removes requests whose deadline is at or before `now`, answering each worker_timeout.
std::vector<TimedOutRequest> take_timed_out_requests(runtime::PendingWorkerRequests& pending,
                                                     std::chrono::steady_clock::time_point now);

}  // namespace atb::requests
