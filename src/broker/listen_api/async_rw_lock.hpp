#pragma once
// A read-write lock for coroutines: many readers or one writer, granted in
// the order asked (a waiting writer holds back later readers). Waiting
// suspends the task, never a thread.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "net/park.hpp"

namespace atb::listen_api {

class AsyncRwLock : public std::enable_shared_from_this<AsyncRwLock> {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<AsyncRwLock> lock, bool write) : lock_(std::move(lock)), write_(write) {}
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)), write_(o.write_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
        write_ = o.write_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) lock_->unlock(write_);
      lock_.reset();
    }

   private:
    std::shared_ptr<AsyncRwLock> lock_;
    bool write_ = false;
  };

  static std::shared_ptr<AsyncRwLock> create() { return std::shared_ptr<AsyncRwLock>(new AsyncRwLock()); }

  // Throw operation_aborted when the waiting task is cancelled.
  boost::asio::awaitable<Guard> read();
  boost::asio::awaitable<Guard> write();

 private:
  AsyncRwLock() = default;
  struct Waiter {
    bool write = false;
    bool granted = false;
    net::detail::Fire fire;
  };
  boost::asio::awaitable<Guard> acquire(bool write);
  bool can_grant(bool write) const;                         // under mu_
  void grant_waiting(std::vector<net::detail::Fire>& wake);  // under mu_
  bool try_grant(bool write);                                 // under mu_
  void unlock(bool write);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace atb::listen_api
