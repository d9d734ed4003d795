#include "broker/listen_api/routes/info_routes.hpp"

#include "broker/terminal/auto_enter.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;
namespace api = runtime::api_request;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json config_payload(const std::optional<std::string>& default_workspace_id,
                    const std::vector<protocol::MembershipSummary>& memberships,
                    const std::optional<std::string>& workspace_key) {
  Json entries = Json::array();
  for (const auto& m : memberships)
    entries.push_back(terminal::serialize_workspace_entry(m.workspace_id, m.workspace_alias, m.is_default));
  return Json{{"defaultWorkspaceId", text_or_null(default_workspace_id)},
              {"memberships", std::move(entries)},
              {"workspaceKey", text_or_null(workspace_key)}};
}

Json session_payload(const std::string& broker_version,
                     const std::optional<std::string>& default_workspace_id, bool persist,
                     std::chrono::steady_clock::time_point started_at,
                     const std::optional<std::string>& workspace_key,
                     std::chrono::steady_clock::time_point now) {
  auto uptime =
      now > started_at ? std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count() : 0;
  return Json{{"broker_version", broker_version},
              {"default_workspace_id", text_or_null(default_workspace_id)},
              {"mode", persist ? "persist" : "ephemeral"},
              {"protocol_version", kProtocolVersion},
              {"uptime_secs", static_cast<std::uint64_t>(uptime)},
              {"workspace_key", text_or_null(workspace_key)}};
}

Json history_stats_payload() {
  return Json{{"activeSessions", 0},
              {"messageCount", 0},
              {"oldestMessageDate", nullptr},
              {"sessionCount", 0},
              {"uniqueAgents", 0}};
}

JsonReply interrupt_reply(const std::string& name) {
  return JsonReply{
      501, failure_body("Agent interrupt is not yet supported by the broker HTTP API.", "name", name)};
}

JsonReply fixed_code_reply(const char* code, Forwarded<runtime::ApiReply> outcome) {
  if (std::holds_alternative<HandOver>(outcome)) return channel_closed_reply();
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return JsonReply{200, std::move(*value)};
  return code_reply(500, code, std::get<runtime::ApiErrorText>(reply).message);
}

JsonReply metrics_reply(Forwarded<runtime::ApiReply> outcome) {
  if (std::holds_alternative<HandOver>(outcome)) return channel_closed_reply();
  auto& reply = std::get<runtime::ApiReply>(outcome);
  if (auto* value = std::get_if<Json>(&reply)) return JsonReply{200, std::move(*value)};
  return code_reply(404, "agent_not_found", std::get<runtime::ApiErrorText>(reply).message);
}

JsonReply list_reply(Json empty, Forwarded<runtime::ApiReply> outcome) {
  if (auto* reply = std::get_if<runtime::ApiReply>(&outcome))
    if (auto* value = std::get_if<Json>(reply)) return JsonReply{200, std::move(*value)};
  return JsonReply{200, std::move(empty)};
}

Json empty_agent_list() {
  return Json{{"agents", Json::array()}, {"success", false}};
}

Json empty_thread_list() {
  return Json{{"threads", Json::array()}};
}

boost::asio::awaitable<JsonReply> renew_session(RequestSender tx) {
  auto forwarding = forward_plain<api::RenewSession>(std::move(tx));
  auto outcome = co_await std::move(forwarding);
  co_return fixed_code_reply("lease_error", std::move(outcome));
}

boost::asio::awaitable<JsonReply> get_status(RequestSender tx) {
  auto forwarding = forward_plain<api::Status>(std::move(tx));
  auto outcome = co_await std::move(forwarding);
  co_return fixed_code_reply("status_error", std::move(outcome));
}

boost::asio::awaitable<JsonReply> get_crash_insights(RequestSender tx) {
  auto forwarding = forward_plain<api::GetCrashInsights>(std::move(tx));
  auto outcome = co_await std::move(forwarding);
  co_return fixed_code_reply("error", std::move(outcome));
}

boost::asio::awaitable<JsonReply> shutdown_broker(RequestSender tx) {
  auto forwarding = forward_plain<api::Shutdown>(std::move(tx));
  auto outcome = co_await std::move(forwarding);
  co_return fixed_code_reply("shutdown_error", std::move(outcome));
}

boost::asio::awaitable<JsonReply> list_spawned(RequestSender tx) {
  auto forwarding = forward_plain<api::ListAgents>(std::move(tx));
  auto outcome = co_await std::move(forwarding);
  co_return list_reply(empty_agent_list(), std::move(outcome));
}

boost::asio::awaitable<JsonReply> list_threads(RequestSender tx) {
  auto forwarding = forward_plain<api::Threads>(std::move(tx));
  auto outcome = co_await std::move(forwarding);
  co_return list_reply(empty_thread_list(), std::move(outcome));
}

boost::asio::awaitable<JsonReply> get_metrics(RequestSender tx, std::optional<std::string> agent) {
  auto make = [&](runtime::ApiReplySender reply) {
    return runtime::ListenApiRequest(api::Metrics{std::move(agent), std::move(reply)});
  };
  auto forwarding = forward<runtime::ApiReply>(std::move(tx), make);
  auto outcome = co_await std::move(forwarding);
  co_return metrics_reply(std::move(outcome));
}

}  // namespace atb::listen_api::routes
