#pragma once
// One FIFO lock per agent name around terminal input, made on first use and
// shared by POST /api/input/{name} and the terminal-input WebSocket, so
// writes to one agent never overlap.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "broker/listen_api/async_mutex.hpp"

namespace atb::listen_api {

class PtyInputLocks {
 public:
  PtyInputLocks();
  // Waits for the agent's lock; throws operation_aborted when cancelled.
  boost::asio::awaitable<AsyncMutex::Guard> lock(std::string name);
  // The agent's lock, made on first use.
  boost::asio::awaitable<std::shared_ptr<AsyncMutex>> lock_for(std::string name);

 private:
  std::shared_ptr<AsyncMutex> map_lock_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;
};

}  // namespace atb::listen_api
