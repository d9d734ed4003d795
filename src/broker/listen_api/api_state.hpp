#pragma once
// The state every handler of the local API reads: the router's own, lent to
// each request (never copied per request; a handler that outlives its
// request, a WebSocket session, copies what it keeps). Fixed once the router
// is built, except what is shared and thread-safe: the channels, the replay
// buffer and the input locks.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/listen_api/dashboard_text.hpp"
#include "broker/listen_api/pty_input_locks.hpp"
#include "broker/listen_api/replay_buffer.hpp"
#include "broker/protocol/summaries.hpp"
#include "broker/loop_messages/listen_api_request.hpp"
#include "net/broadcast_channel.hpp"
#include "net/channel.hpp"

namespace atb::listen_api {

inline constexpr const char* kBrokerVersion = ATB_VERSION;

// One workspace the broker is registered in, as the API reports it.
using WorkspaceEntry = protocol::MembershipSummary;

// The /health text last written, for the start-up error code it was
// written with (the rest of it is fixed with the state).
struct HealthTextCache {
  std::mutex mu;
  std::optional<std::string> code;
  std::shared_ptr<const std::string> text;
};

struct ApiState {
  std::vector<WorkspaceEntry> memberships;
  std::string version = kBrokerVersion;
  std::optional<std::string> api_key;  // absent: every request passes the key check
  std::optional<std::string> workspace_key;
  std::optional<std::string> default_workspace_id;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // Mutable: sending through a shared channel changes nothing a reader sees.
  mutable net::Sender<runtime::ListenApiRequest> request_tx;
  DashboardSender events_tx = net::make_broadcast_sender<DashboardText>(1);
  ReplayBuffer replay{kReplayCapacity};
  std::shared_ptr<PtyInputLocks> pty_input_locks = std::make_shared<PtyInputLocks>();
  bool persist = false;
  std::shared_ptr<HealthTextCache> health_text = std::make_shared<HealthTextCache>();
};

}  // namespace atb::listen_api
