/*
 * Finds or makes an agent's mutex under a short lock on the map, then waits for that mutex after
 * lock_for has ended, so a busy agent does not hold up the others.
 */
#include "broker/listen_api/pty_input_locks.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

PtyInputLocks::PtyInputLocks() : map_lock_(AsyncMutex::create()) {}

boost::asio::awaitable<std::shared_ptr<AsyncMutex>> PtyInputLocks::lock_for(std::string name) {
  auto locking = map_lock_->lock();
  auto map_guard = co_await std::move(locking);
  // A new name starts as a null pointer.
  auto& slot = locks_[name];
  if (!slot) slot = AsyncMutex::create();
  co_return slot;
}

boost::asio::awaitable<AsyncMutex::Guard> PtyInputLocks::lock(std::string name) {
  auto finding = lock_for(std::move(name));
  auto mutex = co_await std::move(finding);
  auto locking = mutex->lock();
  co_return co_await std::move(locking);
}

}  // namespace atb::listen_api
