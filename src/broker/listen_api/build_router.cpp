/*
 * Turns the start-up input into a router that holds its own ApiState, with the companion and
 * stream routes registered on it. The builders are layered: the outermost reads the key from the
 * environment, the next narrows the router to const, and the innermost makes the state and adds
 * the routes. The input is moved through each layer, so its channels end up in the state.
 */
#include "broker/listen_api/build_router.hpp"

#include "broker/listen_api/routes/register_routes.hpp"
#include "broker/listen_api/stream_routes.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::listen_api {

namespace {

// Absent and blank text both give none, so a key of two spaces counts as no key configured, while
// " abc " becomes "abc".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = unicode::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

ApiState make_api_state(ApiStateInput input, std::optional<std::string> api_key) {
  ApiState state;
  state.memberships = std::move(input.memberships);
  state.api_key = trimmed_or_none(api_key);
  state.workspace_key = trimmed_or_none(input.workspace_key);
  state.default_workspace_id = std::move(input.default_workspace_id);
  state.started_at = std::chrono::steady_clock::now();
  state.request_tx = std::move(input.request_tx);
  state.events_tx = std::move(input.events_tx);
  state.replay = std::move(input.replay);
  state.pty_input_locks = std::make_shared<PtyInputLocks>();
  state.persist = input.persist;
  return state;
}

std::shared_ptr<ApiRouter> make_listen_api_router(ApiStateInput input, std::optional<std::string> api_key) {
  auto router = std::make_shared<ApiRouter>(make_api_state(std::move(input), std::move(api_key)));
  // The state is read back from the router, because the one just made was moved into it.
  register_companion_routes(*router, router->state());
  register_stream_routes(*router);
  return router;
}

std::shared_ptr<const ApiRouter> listen_api_router(ApiStateInput input, std::optional<std::string> api_key) {
  return make_listen_api_router(std::move(input), std::move(api_key));
}

std::shared_ptr<const ApiRouter> build_listen_api_router(ApiStateInput input) {
  std::optional<std::string> key;
  // A value that is not valid UTF-8 is treated like a variable that is not set.
  if (auto raw = platform::env_var("TRELLAN_BROKER_API_KEY"); raw && unicode::is_valid_utf8(*raw)) key = *raw;
  return listen_api_router(std::move(input), std::move(key));
}

}  // namespace atb::listen_api
