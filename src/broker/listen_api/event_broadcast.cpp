#include "broker/listen_api/event_broadcast.hpp"

#include <malloc.h>

#include <chrono>

#include "broker/protocol/broker_event.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace {

constexpr std::string_view kTarget = "trellan_broker::listen_api";

std::optional<std::uint64_t> own_seq(const nlohmann::json& event) {
  auto it = event.find("seq");
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  // Built events hold signed integers; what counts is the number written.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// After a burst the allocator keeps the pages its texts and frames took
// (freed, but spread over the threads' arenas); once the queue is empty
// they are handed back, at most every few seconds.
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;
constexpr auto kTrimAtMostEvery = std::chrono::seconds(2);

class BurstTrim {
 public:
  void passed(std::size_t bytes) { bytes_ += bytes; }
  // Called when nothing more is queued.
  void quiet() {
    if (bytes_ < kTrimAfterBytes) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kTrimAtMostEvery) return;
    ::malloc_trim(0);
    bytes_ = 0;
    last_ = now;
  }

 private:
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

boost::asio::awaitable<void> event_broadcast_task(runtime::FrameReceiver events, DashboardSender broadcast,
                                                  ReplayBuffer replay) {
  BurstTrim trim;
  for (;;) {
    if (!events.ready()) trim.quiet();
    auto receiving = events.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) co_return;
    if (frame->type != "event" || !frame->payload.is_object()) continue;
    auto kind = frame->payload.find("kind");
    if (kind == frame->payload.end() || !kind->is_string()) continue;
    std::string kind_text = kind->get<std::string>();
    if (protocol::is_live_only_event_kind(kind_text)) {
      auto text = event_text(frame->payload);
      if (text) {
        trim.passed(text->size());
        broadcast.send(DashboardText{std::move(text), own_seq(frame->payload)});
      }
      continue;
    }
    auto pushing = replay.push(std::move(frame->payload));
    auto pushed = co_await std::move(pushing);
    if (auto* error = std::get_if<std::string>(&pushed)) {
      log::warn(kTarget, "failed to push event to replay buffer",
                {log::field("kind", kind_text), log::field("error", *error)});
      continue;
    }
    auto& entry = std::get<ReplayEntry>(pushed);
    if (entry.text) {
      trim.passed(entry.text->size());
      broadcast.send(DashboardText{entry.text, entry.seq});
    }
  }
}

}  // namespace atb::listen_api
