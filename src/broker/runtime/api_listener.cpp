/*
 * Resolves the host and port, then returns a listener on the first address that opens, binds and
 * listens. Each attempt uses its own socket, which closes when the attempt is abandoned. If none
 * succeeds, the last attempt's error becomes the cause.
 */
#include "broker/runtime/api_listener.hpp"

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>

namespace atb::runtime {

namespace asio = boost::asio;

Result<Listener> bind_api_listener(asio::any_io_executor ex, const std::string& host, std::uint16_t port) {
  std::string address = host + ":" + std::to_string(port);
  auto fail = [&](std::string cause) {
    return Error(std::move(cause)).context("failed to bind API on " + address);
  };
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  auto results =
      resolver.resolve(host, std::to_string(port),
                       asio::ip::tcp::resolver::numeric_service | asio::ip::tcp::resolver::passive, ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("could not resolve to any address");
  // Overwritten by each failed attempt, so with two addresses only the second one's error is
  // reported.
  std::string last = "could not resolve to any address";
  for (const auto& entry : results) {
    Listener listener(ex);
    auto endpoint = entry.endpoint();
    listener.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC);
    listener.set_option(asio::socket_base::reuse_address(true), ec);
    listener.bind(endpoint, ec);
    // Skipped after a failed bind, since a call to `listen` would replace the bind error in `ec`.
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    return listener;
  }
  return fail(last);
}

}  // namespace atb::runtime
