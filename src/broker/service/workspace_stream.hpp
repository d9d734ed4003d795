#pragma once
// Asking the service to switch a workspace's event stream on, before every
// stream connection attempt.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "broker/service/session.hpp"

namespace atb::service {

// Success also when the workspace has no client (a warning, nothing sent);
// otherwise "vossmere workspace_stream_set failed: {e}".
boost::asio::awaitable<std::optional<std::string>> ensure_workspace_stream_enabled(
    WorkspaceServiceClient client);

}  // namespace atb::service
