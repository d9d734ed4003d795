#include "broker/listen_api/event_broadcast.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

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
// (freed, but spread over the threads' arenas). Once text has stopped
// passing for a moment they are handed back: at the end of the burst, not
// each time its queue runs dry in the middle of it (a trim then is wasted,
// and the last one would come before the end).
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;
constexpr auto kQuietFor = std::chrono::seconds(1);

// Owned by the broadcast task; its timer's coroutine runs on the task's
// strand too, so neither needs a lock.
class BurstTrim : public std::enable_shared_from_this<BurstTrim> {
 public:
  explicit BurstTrim(boost::asio::any_io_executor strand) : timer_(std::move(strand)) {}

  void passed(std::size_t bytes) {
    bytes_ += bytes;
    last_ = Clock::now();
    if (bytes_ < kTrimAfterBytes || armed_) return;
    armed_ = true;
    boost::asio::co_spawn(timer_.get_executor(), trim_when_quiet(shared_from_this()), boost::asio::detached);
  }
  // The task ends: no trim is left waiting.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  using Clock = std::chrono::steady_clock;

  static boost::asio::awaitable<void> trim_when_quiet(std::shared_ptr<BurstTrim> self) {
    for (;;) {
      self->timer_.expires_at(self->last_ + kQuietFor);
      auto waiting = self->timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)co_await std::move(waiting);
      if (self->stopped_) co_return;
      if (Clock::now() - self->last_ >= kQuietFor) break;
    }
    ::malloc_trim(0);
    self->bytes_ = 0;
    self->armed_ = false;
  }

  boost::asio::steady_timer timer_;
  std::size_t bytes_ = 0;
  Clock::time_point last_{};
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace

boost::asio::awaitable<void> event_broadcast_task(runtime::FrameReceiver events, DashboardSender broadcast,
                                                  ReplayBuffer replay,
                                                  std::shared_ptr<FrameCopy> parent) {
  auto trim = std::make_shared<BurstTrim>(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto receiving = events.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) {
      trim->stop();
      co_return;
    }
    if (frame->type == kCloseDashboardsFrame) {
      broadcast.send(DashboardText{nullptr, std::nullopt});
      continue;
    }
    if (parent && parent->wants()) {
      auto copying = parent->copy(*frame);
      co_await std::move(copying);
    }
    if (frame->type != "event" || !frame->payload.is_object()) continue;
    auto kind = frame->payload.find("kind");
    if (kind == frame->payload.end() || !kind->is_string()) continue;
    std::string kind_text = kind->get<std::string>();
    if (protocol::is_live_only_event_kind(kind_text)) {
      auto text = event_text(frame->payload);
      if (text) {
        trim->passed(text->size());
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
      trim->passed(entry.text->size());
      broadcast.send(DashboardText{entry.text, entry.seq});
    }
  }
}

}  // namespace atb::listen_api
