#pragma once
// Building the local API's router from what start-up hands over.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/listen_api/api_state.hpp"
#include "broker/listen_api/dashboard_text.hpp"
#include "broker/listen_api/replay_buffer.hpp"
#include "broker/listen_api/router.hpp"
#include "broker/protocol/summaries.hpp"
#include "broker/loop_messages/listen_api_request.hpp"
#include "net/broadcast_channel.hpp"
#include "net/channel.hpp"

namespace atb::listen_api {

struct ApiStateInput {
  std::vector<protocol::MembershipSummary> memberships;
  std::optional<std::string> workspace_key;
  std::optional<std::string> default_workspace_id;
  net::Sender<runtime::ListenApiRequest> request_tx;
  DashboardSender events_tx = net::make_broadcast_sender<DashboardText>(1);
  ReplayBuffer replay{kReplayCapacity};
  bool persist = false;
};

// The state from the input: the key and the workspace key trimmed (blank
// means none), a fresh lock map, started now.
ApiState make_api_state(ApiStateInput input, std::optional<std::string> api_key);

// Every route of the local API over that state; the mutable form lets
// tests add routes of their own.
std::shared_ptr<ApiRouter> make_listen_api_router(ApiStateInput input, std::optional<std::string> api_key);
std::shared_ptr<const ApiRouter> listen_api_router(ApiStateInput input, std::optional<std::string> api_key);

// The same, the key read from TRELLAN_BROKER_API_KEY.
std::shared_ptr<const ApiRouter> build_listen_api_router(ApiStateInput input);

}  // namespace atb::listen_api
