#pragma once
// Routes about the broker as a whole: configuration, session, lease renewal,
// status, metrics, crash insights, threads, the agent list, shutdown, and two
// fixed answers.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/listen_api/router.hpp"
#include "broker/protocol/summaries.hpp"

namespace atb::listen_api::routes {

inline constexpr int kProtocolVersion = 2;

// {"defaultWorkspaceId","memberships","workspaceKey"}.
nlohmann::json config_payload(const ApiState& state);

// {"broker_version","default_workspace_id","mode","protocol_version","uptime_secs","workspace_key"}.
nlohmann::json session_payload(const ApiState& state,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The same object's compact text, byte for byte its dump, written without
// building the tree: the route is polled often.
std::string session_text(const ApiState& state,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Always the same: the broker keeps no message history statistics.
nlohmann::json history_stats_payload();

boost::asio::awaitable<RouteOutcome> get_config_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> get_session_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> history_stats_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> interrupt_agent_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> renew_session_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> get_status_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> get_crash_insights_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> shutdown_broker_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> list_spawned_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> list_threads_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> get_metrics_handler(const ApiState& state, HttpRequest request);
boost::asio::awaitable<RouteOutcome> preflight_agents_handler(const ApiState& state, HttpRequest request);

}  // namespace atb::listen_api::routes
