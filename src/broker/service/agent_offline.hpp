#pragma once
// Telling the service an agent has stopped working for the broker (it marks
// the agent offline) and forgetting its cached token. Never fails.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "broker/service/session.hpp"

namespace atb::service {

boost::asio::awaitable<void> mark_agent_offline(WorkspaceServiceClient client, std::string agent_name);

}  // namespace atb::service
