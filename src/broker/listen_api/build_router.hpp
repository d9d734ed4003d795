#pragma once
// Building the local API's router from what start-up hands over.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/listen_api/http_types.hpp"
#include "broker/listen_api/replay_buffer.hpp"
#include "broker/protocol/summaries.hpp"
#include "broker/runtime/listen_api_request.hpp"
#include "net/broadcast_channel.hpp"
#include "net/channel.hpp"

namespace atb::listen_api {

struct ApiStateInput {
  std::vector<protocol::MembershipSummary> memberships;
  std::optional<std::string> workspace_key;
  std::optional<std::string> default_workspace_id;
  net::Sender<runtime::ListenApiRequest> request_tx;
  net::BroadcastSender<std::string> events_tx = net::make_broadcast_sender<std::string>(1);
  ReplayBuffer replay{kReplayCapacity};
  bool persist = false;
};

// Reads TRELLAN_BROKER_API_KEY from the environment. Until the routes land,
// GET /health answers the full payload and every other request 503.
std::shared_ptr<const ApiRouter> build_listen_api_router(ApiStateInput input);

inline constexpr const char* kApiNotAvailable = "Broker API is not available in this build";

}  // namespace atb::listen_api
