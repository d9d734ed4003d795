#pragma once
// Start-up's channels: the two default channels in every workspace, the
// extra channels of `--channels`, and the stream subscriptions to them.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "broker/runtime/startup_debug.hpp"
#include "broker/service/session.hpp"

namespace atb::runtime {

boost::asio::awaitable<void> ensure_startup_channels(std::vector<service::WorkspaceHandle>& handles,
                                                     const std::vector<std::string>& extra_channels,
                                                     const StartupDebug& debug);

}  // namespace atb::runtime
