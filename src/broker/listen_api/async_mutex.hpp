#pragma once
// A FIFO mutex for coroutines: waiting suspends the task, never a thread.
// Cancellation-safe: a waiter cancelled while queued leaves the queue, one
// cancelled just as the lock reached it hands the lock on.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "net/park.hpp"

namespace atb::listen_api {

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  // Holds the lock until destroyed (or released).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncMutex> m) : mutex_(std::move(m)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::move(other.mutex_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) mutex_->unlock();
      mutex_.reset();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    std::shared_ptr<AsyncMutex> mutex_;
  };

  static std::shared_ptr<AsyncMutex> create() { return std::shared_ptr<AsyncMutex>(new AsyncMutex()); }

  // Throws operation_aborted when the waiting task is cancelled.
  boost::asio::awaitable<Guard> lock();
  // True while held; for tests and diagnostics.
  bool locked() const;
  std::size_t waiting() const;

 private:
  AsyncMutex() = default;
  struct Waiter {
    net::detail::Fire fire;
    bool granted = false;
  };
  void unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace atb::listen_api
