// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/frames.hpp"

#include <algorithm>
#include <charconv>

#include "broker/protocol/envelope.hpp"
#include "broker/worker/headless_runs.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/platform.hpp"

namespace atb::worker {

namespace asio = boost::asio;

std::string worker_frame_line(std::string type, std::optional<std::string> request_id,
                              nlohmann::json payload) {
  protocol::ProtocolEnvelope envelope;
  envelope.type = std::move(type);
  envelope.request_id = std::move(request_id);
  envelope.payload = std::move(payload);
  std::string line = protocol::encode_frame(envelope);
  // The line feed ends the frame. Compact JSON escapes line feeds inside strings, so a payload
  // text of several lines still makes one line.
  line += '\n';
  return line;
}

// Reads the environment at each call, so no value is cached. "50" is raised to 100, while "",
// "-5", "250ms" and a number too large for 64 bits all leave 3000.
std::chrono::milliseconds local_delivery_timeout() {
  constexpr std::uint64_t kDefault = 3000, kMin = 100;
  auto text = platform::env_var("AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS");
  std::uint64_t ms = kDefault;
  if (text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be digits: from_chars stops quietly at the first other character, so its
    // end position is checked as well as its error.
    if (ec == std::errc() && end == text->data() + text->size()) ms = std::max(v, kMin);
  }
  // The cap of 2^40 ms, about 34 years, keeps the cast to a signed count in range and still fits
  // 64 bits when converted to nanoseconds.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
}

// Deliveries to a headless worker go through its run queue; its other frames, and all frames of
// other workers, go straight to the input writer.
asio::awaitable<FrameWrite> write_worker_frame_within(WorkerRegistry& registry, std::string name,
                                                      std::string type, std::optional<std::string> request_id,
                                                      nlohmann::json payload,
                                                      std::optional<std::chrono::milliseconds> deadline) {
  auto it = registry.workers.find(name);
  if (it == registry.workers.end()) co_return FrameWrite{Error("unknown worker '" + name + "'"), false};
  auto limit = local_delivery_timeout();
  // A deadline can only shorten the wait: with 3000 configured, 500 gives 500 and 10000 gives
  // 3000. It may also go below the minimum of 100, which binds the environment value alone.
  if (deadline) limit = std::min(limit, *deadline);
  if (it->second.headless && type == "deliver_trellan") {
    // A headless worker takes one delivery: the rest wait for runs of their own.
    std::string delivery_id;
    // The id must be read before the payload is moved into the frame line. A missing or non-string
    // id leaves it empty.
    if (payload.is_object() && payload.contains("delivery_id") && payload["delivery_id"].is_string())
      delivery_id = payload["delivery_id"].get<std::string>();
    auto line = worker_frame_line(std::move(type), std::move(request_id), std::move(payload));
    auto writing = write_headless_delivery(registry, name, std::move(delivery_id), std::move(line), limit);
    co_return co_await std::move(writing);
  }
  // This copy keeps the writer alive across the wait below. The registry may change during that
  // wait, so `it` is not used after it.
  std::shared_ptr<StdinWriter> writer = it->second.stdin;
  const std::string context = "failed writing frame to worker '" + name + "'";
  if (!writer) co_return FrameWrite{Error("worker input closed").context(context), false};
  auto line = worker_frame_line(std::move(type), std::move(request_id), std::move(payload));
  auto writing = writer->write_within(std::move(line), limit);
  auto written = co_await std::move(writing);
  // The timeout flag travels with the error, so a caller can tell a slow pipe from a failed one.
  if (!written.result.ok())
    co_return FrameWrite{std::move(written.result).error().context(context), written.timed_out};
  co_return FrameWrite{ok(), false};
}

// For callers that need only success or the error: the timeout flag is dropped here.
asio::awaitable<Result<void>> write_worker_frame(WorkerRegistry& registry, std::string name, std::string type,
                                                 std::optional<std::string> request_id,
                                                 nlohmann::json payload,
                                                 std::optional<std::chrono::milliseconds> deadline) {
  auto writing = write_worker_frame_within(registry, std::move(name), std::move(type), std::move(request_id),
                                           std::move(payload), deadline);
  auto written = co_await std::move(writing);
  co_return std::move(written.result);
}

}  // namespace atb::worker
