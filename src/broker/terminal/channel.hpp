#pragma once
// A bounded multi-producer, single-consumer queue between threads, with the
// closing rules the terminal layer needs: receiving reports "closed" once every
// sender is gone and the queue is empty; sending fails once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace atb::terminal {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Item, Empty, Closed };

template <class T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full, unless overflow is allowed at the moment.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return !receiver_alive_ || items_.size() < capacity_ || overflow_ > 0; });
    if (!receiver_alive_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    notify();
    return true;
  }

  // Queues every item in order, waiting for room as needed (one lock for as
  // many as fit). False once the receiver is gone.
  bool send_all(std::vector<T>& items) {
    size_t next = 0;
    while (next < items.size()) {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return !receiver_alive_ || items_.size() < capacity_ || overflow_ > 0; });
      if (!receiver_alive_) return false;
      while (next < items.size() && (items_.size() < capacity_ || overflow_ > 0))
        items_.push_back(std::move(items[next++]));
      lock.unlock();
      not_empty_.notify_one();
      notify();
    }
    items.clear();
    return true;
  }

  // Waits for an item, then takes up to `max` of those queued. False when closed and empty.
  bool recv_some(std::vector<T>& out, size_t max) {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return false;
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lock.unlock();
    not_full_.notify_all();
    return true;
  }

  SendStatus try_send(T item) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return SendStatus::Closed;
    if (items_.size() >= capacity_) return SendStatus::Full;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    notify();
    return SendStatus::Sent;
  }

  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    return pop_locked(lock);
  }

  // Waits at most `timeout`; Empty when nothing arrived in time.
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || senders_ == 0; })) {
      return RecvStatus::Empty;
    }
    out = pop_locked(lock);
    return out ? RecvStatus::Item : RecvStatus::Closed;
  }

  RecvStatus try_recv(std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return senders_ == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    out = pop_locked(lock);
    return RecvStatus::Item;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) {
      lock.unlock();
      not_empty_.notify_all();
      notify();
    }
  }
  // Drops every queued item and makes all later sends fail.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    // `dropped` is destroyed here, outside the lock.
  }

  // While the count is above zero, blocking sends do not wait for room.
  void begin_overflow() {
    {
      std::lock_guard lock(mutex_);
      ++overflow_;
    }
    not_full_.notify_all();
  }
  void end_overflow() {
    std::lock_guard lock(mutex_);
    --overflow_;
  }

  // Called (without the lock held) after each item is queued and when the
  // last sender goes; lets an event loop learn that it may receive.
  void set_notifier(std::function<void()> notifier) {
    std::lock_guard lock(mutex_);
    notifier_ = std::make_shared<std::function<void()>>(std::move(notifier));
  }

  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }
  void notify() {
    std::shared_ptr<std::function<void()>> n;
    {
      std::lock_guard lock(mutex_);
      n = notifier_;
    }
    if (n && *n) (*n)();
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t senders_ = 0;
  bool receiver_alive_ = true;
  int overflow_ = 0;
  std::shared_ptr<std::function<void()>> notifier_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (state_) state_->remove_sender();
    state_.reset();
  }
  bool send(T item) const { return state_ && state_->send(std::move(item)); }
  bool send_all(std::vector<T>& items) const { return state_ && state_->send_all(items); }
  SendStatus try_send(T item) const {
    return state_ ? state_->try_send(std::move(item)) : SendStatus::Closed;
  }
  bool receiver_alive() const { return state_ && state_->receiver_alive(); }
  explicit operator bool() const { return static_cast<bool>(state_); }
  const std::shared_ptr<ChannelState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (state_) state_->close_receiver();
    state_.reset();
  }
  // Nothing when the channel is closed and empty.
  std::optional<T> recv() const { return state_ ? state_->recv() : std::nullopt; }
  bool recv_some(std::vector<T>& out, size_t max) const { return state_ && state_->recv_some(out, max); }
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) const {
    return state_ ? state_->recv_for(timeout, out) : RecvStatus::Closed;
  }
  RecvStatus try_recv(std::optional<T>& out) const {
    return state_ ? state_->try_recv(out) : RecvStatus::Closed;
  }
  void set_notifier(std::function<void()> notifier) const {
    if (state_) state_->set_notifier(std::move(notifier));
  }
  explicit operator bool() const { return static_cast<bool>(state_); }
  const std::shared_ptr<ChannelState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace atb::terminal
