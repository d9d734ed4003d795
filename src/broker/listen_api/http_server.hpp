#pragma once
// Serving the local API's router over HTTP/1.1 on the listener the start-up
// API handed back: one coroutine per connection with keep-alive, the head
// matched and key-checked before the body is read, a body limit, HEAD for
// GET routes, and a handler cancelled when its client goes away. A route may
// take the socket for a WebSocket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "broker/listen_api/router.hpp"
#include "common/repeat_limit.hpp"

namespace atb::listen_api {

inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

// A client that has not sent a whole request head this long after connecting
// is dropped without an answer (the start-up API too): silent sockets must
// not hold descriptors until the process has none left.
inline constexpr std::chrono::seconds kRequestHeadDeadline{5};
// A kept-alive connection waits this long for the whole head of its next request.
inline constexpr std::chrono::seconds kKeptAliveIdleDeadline{15};
// Reading a body and writing an answer: a peer that stalls either is dropped.
inline constexpr std::chrono::seconds kTransferDeadline{60};
// A body that brings nothing new this long is dropped, within its transfer deadline.
inline constexpr std::chrono::seconds kBodyStallDeadline{10};

// What an accept loop does when accepting fails (mostly: out of
// descriptors, while the connection waits in the backlog and the listener
// stays readable): it waits, longer while the failures go on, and warns once,
// then at most once a few seconds with the count of the failures in between.
// Owned by the one accept loop that uses it.
class AcceptBackoff {
 public:
  boost::asio::awaitable<void> failed(boost::asio::any_io_executor ex, std::string_view target,
                                      std::string_view message, boost::system::error_code ec);
  void succeeded() { pause_ = kFirstPause; }

 private:
  static constexpr std::chrono::milliseconds kFirstPause{50};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause_ = kFirstPause;
  log::RepeatLimit warnings_{std::chrono::seconds(5)};
};

boost::asio::awaitable<void> run_http_api_server(boost::asio::ip::tcp::acceptor listener,
                                                 std::shared_ptr<const ApiRouter> router);

// Waits until every request being answered has had its answer written (or
// the deadline passed): the broker's last answers, the shutdown's among
// them, leave before the process ends. Taken-over sockets do not count.
boost::asio::awaitable<void> wait_for_answers_written(std::chrono::steady_clock::time_point deadline);

}  // namespace atb::listen_api
