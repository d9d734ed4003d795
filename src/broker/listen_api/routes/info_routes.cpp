// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/info_routes.hpp"

#include "broker/listen_api/error_responses.hpp"
#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/terminal/auto_enter.hpp"
#include "broker/types/api_bodies.hpp"
#include "json/text_writer.hpp"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;
namespace api = runtime::api_request;

// An absent text stays in the object as an explicit null, so clients find the key in either case.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The fixed-code family: the value with 200, an error text as 500 with `code`.
template <class Kind>
boost::asio::awaitable<HttpResponse> forward_fixed_code(const ApiState& state, Kind request, const char* code) {
  auto forwarding = forward_to_loop(state.request_tx, std::move(request));
  auto answer = co_await std::move(forwarding);
  // A failed hand-over does not use the route's own code; it gets the shared channel-closed
  // answer.
  if (!answer) co_return internal_channel_closed_response();
  if (auto* value = std::get_if<Json>(&*answer.reply)) co_return json_response(200, *value);
  co_return api_error_response(500, code, std::get<runtime::ApiErrorText>(*answer.reply).message);
}

// The list routes answer 200 whatever happens; `empty` on any failure.
template <class Kind>
boost::asio::awaitable<HttpResponse> forward_list(const ApiState& state, Json empty) {
  // The request is default-constructed, so only kinds that need no parameters fit this helper.
  auto forwarding = forward_to_loop(state.request_tx, Kind{});
  auto answer = co_await std::move(forwarding);
  // A failed hand-over and an error reply both fall through to the fallback body, and the error's
  // text is dropped.
  if (answer)
    if (auto* value = std::get_if<Json>(&*answer.reply)) co_return json_response(200, *value);
  co_return json_response(200, empty);
}

}  // namespace

// Built from the router's state alone. Memberships keep their order, and with none the array is []
// because it starts as an explicit array.
Json config_payload(const ApiState& state) {
  Json entries = Json::array();
  for (const auto& m : state.memberships)
    entries.push_back(terminal::serialize_workspace_entry(m.workspace_id, m.workspace_alias, m.is_default));
  return Json{{"defaultWorkspaceId", text_or_null(state.default_workspace_id)},
              {"memberships", std::move(entries)},
              {"workspaceKey", text_or_null(state.workspace_key)}};
}

Json session_payload(const ApiState& state, std::chrono::steady_clock::time_point now) {
  // A now at or before started_at gives 0; without the test a negative count would wrap to a huge
  // number in the unsigned cast below. Whole seconds are cut, not rounded: 1999 ms gives 1.
  auto uptime = now > state.started_at
                    ? std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count()
                    : 0;
  // nlohmann's default object keeps its keys sorted, so the dump's order does not depend on the
  // order written here. A member added or changed here needs the same change in session_text, at
  // its sorted place.
  return Json{{"broker_version", state.version},
              {"default_workspace_id", text_or_null(state.default_workspace_id)},
              {"mode", state.persist ? "persist" : "ephemeral"},
              {"protocol_version", kProtocolVersion},
              {"uptime_secs", static_cast<std::uint64_t>(uptime)},
              {"workspace_key", text_or_null(state.workspace_key)}};
}

std::string session_text(const ApiState& state, std::chrono::steady_clock::time_point now) {
  // The same clamp and truncation as in session_payload; the two texts agree only if both compute
  // uptime alike and are given the same now.
  auto uptime = now > state.started_at
                    ? std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count()
                    : 0;
  // Hides the function of the same name above: this one writes straight to the writer instead of
  // returning a Json value.
  auto text_or_null = [](json::JsonTextWriter& w, const std::optional<std::string>& v) {
    if (v)
      w.string(*v);
    else
      w.null();
  };
  // Members in the byte order session_payload's object writes them.
  json::JsonTextWriter w;
  // The writer gets members in exactly the order of these calls, and nothing sorts them
  // afterwards. Each key must be followed by its one value before the next key.
  w.begin_object();
  w.key("broker_version");
  w.string(state.version);
  w.key("default_workspace_id");
  text_or_null(w, state.default_workspace_id);
  w.key("mode");
  w.string(state.persist ? "persist" : "ephemeral");
  w.key("protocol_version");
  w.unsigned_int(kProtocolVersion);
  w.key("uptime_secs");
  w.unsigned_int(static_cast<std::uint64_t>(uptime));
  w.key("workspace_key");
  text_or_null(w, state.workspace_key);
  w.end_object();
  return w.take();
}

Json history_stats_payload() {
  return Json{{"activeSessions", 0},
              {"messageCount", 0},
              {"oldestMessageDate", nullptr},
              {"sessionCount", 0},
              {"uniqueAgents", 0}};
}

// Answers without asking the main loop, so it does not wait for the loop and still works when the
// loop's channel is closed. The session and history handlers do the same.
boost::asio::awaitable<RouteOutcome> get_config_handler(const ApiState& state, HttpRequest) {
  co_return json_response(200, config_payload(state));
}

boost::asio::awaitable<RouteOutcome> get_session_handler(const ApiState& state, HttpRequest) {
  // The text is already serialized, so it goes to HttpResponse::json directly; json_response is
  // the path for Json values.
  co_return HttpResponse::json(200, session_text(state));
}

boost::asio::awaitable<RouteOutcome> history_stats_handler(const ApiState&, HttpRequest) {
  co_return json_response(200, history_stats_payload());
}

// The name is echoed back without checking that such an agent exists, so an unknown name also gets
// 501 rather than 404.
boost::asio::awaitable<RouteOutcome> interrupt_agent_handler(const ApiState&, HttpRequest request) {
  co_return json_response(501, failure_body("Agent interrupt is not yet supported by the broker HTTP API.",
                                            "name", request.param("name")));
}

boost::asio::awaitable<RouteOutcome> renew_session_handler(const ApiState& state, HttpRequest) {
  // The third argument is the error code a client sees with status 500 if the loop replies with an
  // error text.
  auto forwarding = forward_fixed_code(state, api::RenewSession{}, "lease_error");
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> get_status_handler(const ApiState& state, HttpRequest) {
  auto forwarding = forward_fixed_code(state, api::Status{}, "status_error");
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> get_crash_insights_handler(const ApiState& state, HttpRequest) {
  auto forwarding = forward_fixed_code(state, api::GetCrashInsights{}, "error");
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

// The response is sent only after the loop has answered the shutdown request, so the loop must
// reply before it stops; otherwise the client gets the channel-closed answer.
boost::asio::awaitable<RouteOutcome> shutdown_broker_handler(const ApiState& state, HttpRequest) {
  auto forwarding = forward_fixed_code(state, api::Shutdown{}, "shutdown_error");
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> preflight_agents_handler(const ApiState& state, HttpRequest request) {
  auto body = json_body(request, types::preflight_body_extract);
  // A body that does not fit is refused here, before anything is queued.
  if (rejected(body)) co_return rejection(std::move(body));
  // Entries are passed on in body order; duplicates are neither merged nor refused here.
  api::Preflight preflight;
  for (auto& entry : extracted(std::move(body)).agents)
    preflight.agents.push_back({std::move(entry.name), std::move(entry.cli)});
  auto forwarding = forward_fixed_code(state, std::move(preflight), "preflight_error");
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> list_spawned_handler(const ApiState& state, HttpRequest) {
  // The status is 200 even on failure, so "success": false is what sets this fallback apart from a
  // real but empty list.
  Json empty{{"agents", Json::array()}, {"success", false}};
  auto forwarding = forward_list<api::ListAgents>(state, std::move(empty));
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> list_threads_handler(const ApiState& state, HttpRequest) {
  // Unlike the agent list's fallback, this one has no success member, so nothing in the body marks
  // a failure.
  Json empty{{"threads", Json::array()}};
  auto forwarding = forward_list<api::Threads>(state, std::move(empty));
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> get_metrics_handler(const ApiState& state, HttpRequest request) {
  auto query = query_params(request, types::agent_query_extract);
  if (rejected(query)) co_return rejection(std::move(query));
  api::Metrics metrics;
  metrics.agent = extracted(std::move(query)).agent;
  // Forwarded directly instead of through forward_fixed_code, because an error reply here means
  // 404, not 500.
  auto forwarding = forward_to_loop(state.request_tx, std::move(metrics));
  auto answer = co_await std::move(forwarding);
  if (!answer) co_return internal_channel_closed_response();
  if (auto* value = std::get_if<Json>(&*answer.reply)) co_return json_response(200, *value);
  // Any error text takes this path, including one for a request that named no agent.
  co_return api_error_response(404, "agent_not_found",
                               std::get<runtime::ApiErrorText>(*answer.reply).message);
}

}  // namespace atb::listen_api::routes
