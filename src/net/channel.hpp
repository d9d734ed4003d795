#pragma once
// A bounded multi-producer, single-consumer channel for coroutines and
// threads. `send` waits while the channel is full; `try_send` never waits.
// The receiver sees the channel closed once every sender is gone and it has
// taken everything queued; senders see it closed once the receiver is gone
// or has closed it (queued values are then dropped). `on_ready` lets one
// consumer wait on several channels with a single wake-up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/park.hpp"

namespace atb::net {

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_open = true;
  std::vector<Fire> waiting_senders;
  Fire ready_waiter;

  static void run(std::vector<Fire>& fns) {
    for (auto& f : fns)
      if (f) f();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, waiting while the channel is full. False when the
  // receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      switch (try_send_keep(value)) {
        case TrySend::sent:
          co_return true;
        case TrySend::closed:
          co_return false;
        case TrySend::full:
          break;
      }
      auto state = state_;
      auto arm = [state](detail::Fire fire) {
        std::lock_guard lock(state->mu);
        if (!state->receiver_open || state->items.size() < state->capacity) return false;
        state->waiting_senders.push_back(std::move(fire));
        return true;
      };
      // Named: g++ 12 mishandles non-trivial temporaries in co_await operands.
      co_await detail::async_park(std::move(arm), boost::asio::use_awaitable);
    }
  }

  // Never waits. On `full` or `closed` the value is dropped.
  TrySend try_send(T value) { return try_send_keep(value); }

  // For plain threads: queues `value`, blocking the thread while the
  // channel is full. False when the receiver is gone (the value is dropped).
  bool send_blocking(T value) {
    for (;;) {
      switch (try_send_keep(value)) {
        case TrySend::sent:
          return true;
        case TrySend::closed:
          return false;
        case TrySend::full:
          break;
      }
      struct Wake {
        std::mutex mu;
        std::condition_variable cv;
        bool fired = false;
      };
      auto wake = std::make_shared<Wake>();
      {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_open || state_->items.size() < state_->capacity) continue;
        state_->waiting_senders.push_back([wake] {
          std::lock_guard l(wake->mu);
          wake->fired = true;
          wake->cv.notify_all();
        });
      }
      std::unique_lock l(wake->mu);
      wake->cv.wait(l, [&] { return wake->fired; });
    }
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_open;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  TrySend try_send_keep(T& value) {
    if (!state_) return TrySend::closed;
    detail::Fire wake;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_open) return TrySend::closed;
      if (state_->items.size() >= state_->capacity) return TrySend::full;
      state_->items.push_back(std::move(value));
      wake = std::move(state_->ready_waiter);
      state_->ready_waiter = nullptr;
    }
    if (wake) wake();
    return TrySend::sent;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    detail::Fire wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) {
        wake = std::move(state_->ready_waiter);
        state_->ready_waiter = nullptr;
      }
    }
    if (wake) wake();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  struct Taken {
    std::optional<T> value;  // none: empty or closed
    bool closed = false;
  };

  // Never waits.
  Taken try_recv() {
    Taken out;
    if (!state_) {
      out.closed = true;
      return out;
    }
    std::vector<detail::Fire> wake;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->items.empty()) {
        out.value = std::move(state_->items.front());
        state_->items.pop_front();
        wake.swap(state_->waiting_senders);
      } else {
        out.closed = state_->senders == 0 || !state_->receiver_open;
      }
    }
    detail::ChannelState<T>::run(wake);
    return out;
  }

  // Waits for a value; none once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto taken = try_recv();
      if (taken.value || taken.closed) co_return std::move(taken.value);
      auto state = state_;
      auto arm = [state](detail::Fire fire) {
        std::lock_guard lock(state->mu);
        if (!state->items.empty() || state->senders == 0 || !state->receiver_open) return false;
        state->ready_waiter = std::move(fire);
        return true;
      };
      // Named: g++ 12 mishandles non-trivial temporaries in co_await operands.
      co_await detail::async_park(std::move(arm), boost::asio::use_awaitable);
    }
  }

  // True when try_recv would give a value or the close.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->items.empty() || state_->senders == 0 || !state_->receiver_open;
  }

  // Runs `notify` once, on some thread, when the channel becomes ready; at
  // once when it is. Replaces an earlier notifier that has not run.
  void on_ready(detail::Fire notify) { arm_ready(std::move(notify), false); }
  // As `on_ready`, but a notifier that has not run stays: a consumer that
  // always passes the same one arms it once per notification, not at every
  // wait (each copy of a notifier is an allocation).
  void on_ready_unless_armed(const detail::Fire& notify) { arm_ready(notify, true); }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  // Senders see the channel closed from now on; what is queued is dropped.
  void close() {
    if (!state_) return;
    std::vector<detail::Fire> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
      dropped.swap(state_->items);
      state_->ready_waiter = nullptr;
      wake.swap(state_->waiting_senders);
    }
    detail::ChannelState<T>::run(wake);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class F>
  void arm_ready(F&& notify, bool keep_armed) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      if (state_->items.empty() && state_->senders != 0 && state_->receiver_open) {
        if (!keep_armed || !state_->ready_waiter) state_->ready_waiter = std::forward<F>(notify);
        return;
      }
    }
    notify();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace atb::net
