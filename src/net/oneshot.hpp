/*
 * Passes a single value between two handles that share one heap-allocated state through
 * shared_ptr. The flags, the value and the waiter in it are touched only under its mutex, and a
 * wake-up is moved out and called after the lock is released. The sender settles the channel by
 * sending or by going away; the receiver can poll, leave a callback or await, and all three look
 * at the same state. There is one waiter slot, so a later wait or callback replaces an earlier
 * one.
 */
#pragma once
// A one-shot channel: one value, sent once, from any thread. A sender
// dropped without sending closes it; the receiver dropped makes `send`
// report false so the sender knows nobody listens any more.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/park.hpp"

namespace atb::net {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  // Stays set after the value is taken, so an empty value then means taken, not pending.
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  detail::Fire waiter;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      // The channel held so far is closed first, which wakes a receiver waiting on it.
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // False when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    detail::Fire wake;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_gone && !state_->sent) {
        state_->value = std::move(value);
        state_->sent = true;
        delivered = true;
        wake = std::move(state_->waiter);
        state_->waiter = nullptr;
      }
    }
    // Called outside the lock, as a woken receiver takes the same mutex in try_take.
    if (wake) wake();
    // Letting go of the state makes a second send return false and keeps the destructor from
    // marking the sender as gone.
    state_.reset();
    return delivered;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void drop() {
    if (!state_) return;
    detail::Fire wake;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      wake = std::move(state_->waiter);
      state_->waiter = nullptr;
    }
    if (wake) wake();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  struct Taken {
    std::optional<T> value;
    bool closed = false;  // the sender went away without sending
  };
  Taken try_take() {
    Taken out;
    if (!state_) {
      out.closed = true;
      return out;
    }
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      out.value = std::move(state_->value);
      state_->value.reset();
    }
    // After a first take delivered the value, a second finds sent set and no value, and reports
    // closed.
    out.closed = !out.value && (state_->sender_gone || state_->sent);
    return out;
  }

  // The value, or none when the sender went away without one.
  boost::asio::awaitable<std::optional<T>> wait() {
    for (;;) {
      auto taken = try_take();
      if (taken.value || taken.closed) co_return std::move(taken.value);
      auto state = state_;
      auto arm = [state](detail::Fire fire) {
        std::lock_guard lock(state->mu);
        // The sender may settle the channel between try_take and this point; a waiter stored after
        // that would wait for a wake-up that has already passed.
        if (state->sent || state->sender_gone) return false;
        state->waiter = std::move(fire);
        return true;
      };
      // Named: g++ 12 mishandles non-trivial temporaries in co_await operands.
      co_await detail::async_park(std::move(arm), boost::asio::use_awaitable);
    }
  }

  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->sent || state_->sender_gone;
  }
  void on_ready(detail::Fire notify) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      if (!state_->sent && !state_->sender_gone) {
        state_->waiter = std::move(notify);
        return;
      }
    }
    // Reached when the channel is already settled or there is no state: the callback runs at once
    // on the calling thread, after the lock is released.
    notify();
  }

 private:
  void drop() {
    if (!state_) return;
    // state_ is not reset here, as that could destroy the mutex while the lock still holds it.
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    state_->waiter = nullptr;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace atb::net
