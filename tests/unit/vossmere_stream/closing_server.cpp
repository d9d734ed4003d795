/*
 * Runs a local WebSocket server that completes each handshake, notes the time and then drops the
 * connection, so that a client's reconnects can be observed. One background thread serves
 * connections one at a time; the first can be held open until a message containing a given text
 * arrives. The recorded times are shared with the caller under a mutex.
 */
#include "unit/vossmere_stream/closing_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace atb_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct AcceptThenCloseServer::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port; the socket is already listening before the thread
  // starts.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
  std::string first_close_after;
  bool first = true;
  mutable std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::thread thread;

  void serve() {
    while (!stopping) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) break;
      boost::beast::websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      // A failed handshake is not recorded and does not use up the first connection.
      if (ec) continue;
      {
        std::lock_guard lock(mu);
        times.push_back(std::chrono::steady_clock::now());
      }
      if (first && !first_close_after.empty()) {
        // Raises Beast's default message limit of 16 MiB, beyond which a read fails.
        ws.read_message_max(64 * 1024 * 1024);
        for (;;) {
          boost::beast::flat_buffer buffer;
          ws.read(buffer, ec);
          if (ec ||
              boost::beast::buffers_to_string(buffer.data()).find(first_close_after) != std::string::npos)
            break;
        }
      }
      first = false;
      // Closes the TCP socket without a WebSocket close frame.
      ws.next_layer().close(ec);
    }
  }
};

AcceptThenCloseServer::AcceptThenCloseServer(std::string first_close_after)
    : impl_(std::make_unique<Impl>()) {
  impl_->first_close_after = std::move(first_close_after);
  impl_->thread = std::thread([d = impl_.get()] { d->serve(); });
}

AcceptThenCloseServer::~AcceptThenCloseServer() {
  // Set before the wake-up connection, so the thread sees it once accept returns.
  impl_->stopping = true;
  // Wakes the blocking accept.
  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket wake(ioc);
  wake.connect(impl_->acceptor.local_endpoint(), ec);
  impl_->thread.join();
}

std::string AcceptThenCloseServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<std::chrono::steady_clock::time_point> AcceptThenCloseServer::accept_times() const {
  std::lock_guard lock(impl_->mu);
  return impl_->times;
}

}  // namespace atb_test
