/*
 * Turns a workspace key into an agent identity, and creates a workspace where a key is still
 * needed. register_agent_with_key builds a client for the key and loops over registration, with
 * the service's error deciding between a new name, a take-over and giving up. Failures leave as
 * AuthError, with status and code kept where the service answered, since callers choose their next
 * step from these. Both public coroutines retry at most once.
 */
#include "broker/service/agent_registration.hpp"

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "vossmere/client/operations.hpp"

namespace atb::service {

namespace {

constexpr std::string_view kAuthTarget = "trellan_broker::vossmere::auth";

// Reads only status and code, not the message text as is_already_exists_error does, and leaves it
// to the caller to rule out errors that are not service answers.
bool is_name_conflict(const vossmere::VossmereError& e) {
  const auto& code = e.code();
  return e.status() == 409 || code == "conflict" || code == "duplicate" || code == "name_taken" ||
         code == "agent_already_exists";
}

// Accepts the code in any ASCII case or, for a 401, the exact message after trimming; the message
// comparison is case-sensitive.
bool is_invalid_agent_token(const vossmere::VossmereError& e) {
  return is_agent_token_invalid_code(e.code()) ||
         (e.status() == 401 && unicode::trim(e.message()) == "Invalid agent token");
}

AuthError http_error(std::uint16_t status, std::string code, std::string message) {
  types::AuthHttpError http;
  http.status = (status >= 100 && status <= 999) ? status : 500;
  http.code = std::move(code);
  http.message = std::move(message);
  return AuthError(std::move(http));
}

std::string short_suffix() {
  return platform::random_uuid_hex().substr(0, 8);
}

types::AgentRegistration registration_of(std::string id, std::string name, std::string token) {
  types::AgentRegistration r;
  r.agent_id = std::move(id);
  r.agent_name = std::move(name);
  r.agent_token = std::move(token);
  return r;
}

// Looks the agent up and rotates its token: the name is now the broker's.
boost::asio::awaitable<AuthResult<types::AgentRegistration>> take_over(vossmere::VossMere client,
                                                                       std::string name) {
  auto agent = co_await vossmere::get_agent(client, name);
  if (!agent.ok()) co_return into_auth_http_error(agent.error());
  // Uses the name the service returned, not the one asked for. The token handed out below is the
  // one from this rotation; the look-up supplies only id and name.
  auto rotated = co_await vossmere::rotate_token(client, agent->name);
  if (!rotated.ok()) co_return into_auth_http_error(rotated.error());
  co_return registration_of(agent->id, agent->name, std::move(rotated.value().token));
}

}  // namespace

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<AuthResult<types::AgentRegistration>> register_agent_with_key(
    std::string api_key, std::string base_url, std::optional<std::string> preferred_name,
    std::optional<std::string> agent_type, bool strict_name) {
  auto built = build_sdk_client(std::move(api_key), std::move(base_url));
  if (!built.ok()) co_return std::move(built).error();
  vossmere::VossMere client = std::move(built).value();

  std::string name = preferred_name ? *preferred_name : "agent-" + platform::random_uuid_hex();
  std::string type = agent_type ? *agent_type : "agent";
  bool renamed = false;
  for (;;) {
    // Built anew in each round because the call consumes it.
    vossmere::RegisterAgentRequest request;
    request.name = name;
    request.type = type;
    auto answer = co_await vossmere::register_agent(client, std::move(request));
    if (answer.ok()) co_return registration_of(answer->id, answer->name, answer->token);
    const auto& e = answer.error();

    if (strict_name) {
      // A strict caller gets the requested name or an error, not a suffixed one, so a taken name
      // leads to the take-over.
      if (e.is_api() && (e.code() == "agent_already_exists" || e.status() == 409)) {
        auto taken = co_await take_over(client, name);
        co_return taken;
      }
      co_return into_auth_http_error(e);
    }

    if (!e.is_api()) co_return into_auth_http_error(e);
    if (is_name_conflict(e)) {
      // A second conflict means the suffixed name is taken too, so the loop ends here.
      if (renamed)
        co_return http_error(409, "agent_already_exists",
                             "agent name '" + name + "' already exists after retry");
      renamed = true;
      // For example "lead" becomes "lead-1a2b3c4d", with the first eight hex digits of a new UUID.
      name = name + "-" + short_suffix();
      continue;
    }
    // The code is rewritten to one spelling, so that an answer known only by its message can be
    // recognised by its code later; the status is kept.
    if (is_invalid_agent_token(e)) co_return http_error(e.status(), "agent_token_invalid", e.message());
    co_return into_auth_http_error(e);
  }
}

boost::asio::awaitable<AuthResult<FreshWorkspace>> create_fresh_workspace(std::string name,
                                                                          std::string base_url) {
  auto first = co_await vossmere::create_workspace(name, base_url);
  if (first.ok()) co_return FreshWorkspace{first->workspace_id, first->api_key};
  // Only a name clash leads to a second attempt; a clash on the fallback name is returned as an
  // error.
  if (!is_already_exists_error(first.error())) co_return into_auth_http_error(first.error());

  std::string fallback = name + "-" + short_suffix();
  log::warn(kAuthTarget, "workspace already exists; retrying with a fresh fallback name",
            {log::field("workspace_name", name), log::field("fallback_name", fallback)});
  auto second = co_await vossmere::create_workspace(fallback, base_url);
  if (second.ok()) co_return FreshWorkspace{second->workspace_id, second->api_key};
  co_return into_auth_http_error(second.error());
}

#pragma GCC diagnostic pop

}  // namespace atb::service
