#pragma once
// Binding the local API's listener: every address the bind text resolves
// to is tried in turn; the socket is close-on-exec.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <string>

#include "broker/runtime/startup_api.hpp"
#include "common/error.hpp"

namespace atb::runtime {

// Fails with "failed to bind API on {host}:{port}" over the cause.
Result<Listener> bind_api_listener(boost::asio::any_io_executor ex, const std::string& host,
                                   std::uint16_t port);

}  // namespace atb::runtime
