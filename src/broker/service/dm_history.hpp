#pragma once
// The workspace's direct messages for the threads view: every conversation
// of the workspace, up to `limit` messages each, each message carrying its
// conversation's id and participants.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/service/session.hpp"
#include "common/error.hpp"

namespace atb::service {

inline constexpr std::uint32_t kThreadsDmHistoryLimit = 200;

// Fails only without a workspace-level client; any other problem is logged
// and gives a shorter (or empty) list.
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> fetch_dm_history(WorkspaceServiceClient client,
                                                                             std::uint32_t limit);

}  // namespace atb::service
