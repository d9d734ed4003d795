#pragma once
// Routes about the broker as a whole: configuration, session, lease renewal,
// status, metrics, crash insights, threads, the agent list, shutdown, and two
// fixed answers.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/listen_api/routes/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/protocol/summaries.hpp"

namespace atb::listen_api::routes {

inline constexpr int kProtocolVersion = 2;

// {"defaultWorkspaceId","memberships","workspaceKey"}.
nlohmann::json config_payload(const std::optional<std::string>& default_workspace_id,
                              const std::vector<protocol::MembershipSummary>& memberships,
                              const std::optional<std::string>& workspace_key);

// {"broker_version","default_workspace_id","mode","protocol_version","uptime_secs","workspace_key"}.
nlohmann::json session_payload(const std::string& broker_version,
                               const std::optional<std::string>& default_workspace_id, bool persist,
                               std::chrono::steady_clock::time_point started_at,
                               const std::optional<std::string>& workspace_key,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

nlohmann::json history_stats_payload();

// 501: interrupting an agent is not offered.
JsonReply interrupt_reply(const std::string& name);

// The fixed-code family: the value with 200, an error text as 500 with `code`.
JsonReply fixed_code_reply(const char* code, Forwarded<runtime::ApiReply> outcome);
// Metrics: an error text is 404 agent_not_found.
JsonReply metrics_reply(Forwarded<runtime::ApiReply> outcome);
// The two list routes answer 200 whatever happens; `empty` on any failure.
JsonReply list_reply(nlohmann::json empty, Forwarded<runtime::ApiReply> outcome);

nlohmann::json empty_agent_list();   // {"agents":[],"success":false}
nlohmann::json empty_thread_list();  // {"threads":[]}

// The forwarded routes of this group. Kinds without fields are made by `Kind{reply}`.
template <class Kind>
boost::asio::awaitable<Forwarded<runtime::ApiReply>> forward_plain(RequestSender tx) {
  auto make = [](runtime::ApiReplySender reply) { return runtime::ListenApiRequest(Kind{std::move(reply)}); };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  co_return co_await std::move(forwarding);
}

boost::asio::awaitable<JsonReply> renew_session(RequestSender tx);
boost::asio::awaitable<JsonReply> get_status(RequestSender tx);
boost::asio::awaitable<JsonReply> get_crash_insights(RequestSender tx);
boost::asio::awaitable<JsonReply> shutdown_broker(RequestSender tx);
boost::asio::awaitable<JsonReply> list_spawned(RequestSender tx);
boost::asio::awaitable<JsonReply> list_threads(RequestSender tx);
boost::asio::awaitable<JsonReply> get_metrics(RequestSender tx, std::optional<std::string> agent);

}  // namespace atb::listen_api::routes
