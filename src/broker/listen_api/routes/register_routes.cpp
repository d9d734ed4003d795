// The route table of the handlers: method, pattern, handler, and whether the
// route reads a body or skips the key check.
#include "broker/listen_api/routes/register_routes.hpp"

#include "broker/listen_api/routes/agent_result_route.hpp"
#include "broker/listen_api/routes/delivery_routes.hpp"
#include "broker/listen_api/routes/info_routes.hpp"
#include "broker/listen_api/routes/model_route.hpp"
#include "broker/listen_api/routes/release_route.hpp"
#include "broker/listen_api/routes/send_route.hpp"
#include "broker/listen_api/routes/spawn_route.hpp"
#include "broker/listen_api/routes/terminal_routes.hpp"

namespace atb::listen_api {

// The state parameter is unnamed because nothing here needs it: each handler gets the state as an
// argument when a request arrives. A route without options takes the RouteOptions defaults.
void register_companion_routes(ApiRouter& router, const ApiState&) {
  using namespace routes;
  // For handlers that take no request body but still wait for an answer; the peer watch keeps its
  // default here, unlike in answered_here.
  const RouteOptions no_body{.reads_body = false};
  // Answered from the state at once: nothing to cancel, so no socket watch.
  const RouteOptions answered_here{.reads_body = false, .watch_peer = false};
  router.add("POST", "/api/agent-result", agent_result_handler, RouteOptions{.is_public = true});
  router.add("GET", "/api/session", get_session_handler, answered_here);
  router.add("POST", "/api/session/renew", renew_session_handler, no_body);
  router.add("POST", "/api/spawn", spawn_agent_handler);
  router.add("GET", "/api/spawned", list_spawned_handler, no_body);
  router.add("POST", "/api/spawned/{name}/model", set_agent_model_handler);
  router.add("GET", "/api/threads", list_threads_handler, no_body);
  // Keeps the default options although it is a DELETE: release_agent_handler looks for an optional
  // JSON body with a reason.
  router.add("DELETE", "/api/spawned/{name}", release_agent_handler);
  router.add("POST", "/api/agents/by-name/{name}/interrupt", interrupt_agent_handler, answered_here);
  // send_message_handler builds the handler, and send_reply_limit() runs once, here. A later
  // change of the environment variable has no effect on the registered route.
  router.add("POST", "/api/send", send_message_handler(send_reply_limit()));
  router.add("POST", "/api/input/{name}", write_agent_input_handler);
  router.add("POST", "/api/resize/{name}", resize_agent_pty_handler);
  // The snapshot format comes from the query string, so no body is needed.
  router.add("GET", "/api/spawned/{name}/snapshot", get_agent_snapshot_handler, no_body);
  router.add("GET", "/api/spawned/{name}/delivery-mode", get_delivery_mode_handler, no_body);
  // Shares its pattern with the GET above and differs by method; only the PUT carries a body.
  router.add("PUT", "/api/spawned/{name}/delivery-mode", set_delivery_mode_handler);
  router.add("GET", "/api/spawned/{name}/pending", list_pending_deliveries_handler, no_body);
  // A POST without a body: the name in the path is all the input the request brings.
  router.add("POST", "/api/spawned/{name}/flush", flush_pending_deliveries_handler, no_body);
  router.add("GET", "/api/metrics", get_metrics_handler, no_body);
  router.add("GET", "/api/status", get_status_handler, no_body);
  router.add("GET", "/api/crash-insights", get_crash_insights_handler, no_body);
  router.add("POST", "/api/preflight", preflight_agents_handler);
  router.add("POST", "/api/shutdown", shutdown_broker_handler, no_body);
  router.add("POST", "/api/spawned/{name}/subscribe", subscribe_channels_handler);
  router.add("POST", "/api/spawned/{name}/unsubscribe", unsubscribe_channels_handler);
  router.add("GET", "/api/history/stats", history_stats_handler, answered_here);
  router.add("GET", "/api/config", get_config_handler, answered_here);
}

}  // namespace atb::listen_api
