/*
 * Connects the broker: it reads the workspace configuration from the environment, registers an
 * agent per workspace, picks the default membership, records the resulting identity and starts the
 * session. With a configured workspace list, register_configured walks the list and tolerates
 * refused keys; otherwise register_single uses one key from the environment or a fresh workspace.
 * Both hand back at least one membership, or an error that already has the outer context.
 * Registration must finish before the session starts, because the session takes over the
 * memberships.
 */
#include "broker/service/connect.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>

#include "broker/service/agent_registration.hpp"
#include "broker/service/identity_debug.hpp"
#include "broker/service/workspace_sources.hpp"
#include "broker/service/workspace_start.hpp"
#include "common/control_chars.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "vossmere/client/options.hpp"

namespace atb::service {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAuth = "trellan_broker::vossmere::auth";
constexpr std::string_view kAuthField = "trellan_broker::auth";
constexpr const char* kOuter = "failed to initialize vossmere session";

// Unset, blank, "0" and "false" in any ASCII case mean off, after trimming; other values, even
// "no", mean on.
bool startup_debug_flag() {
  auto v = platform::env_var("AGENT_TRELLAN_STARTUP_DEBUG");
  if (!v) return false;
  auto t = unicode::trim(*v);
  return !t.empty() && t != "0" && unicode::to_ascii_lower(t) != "false";
}

// Prints progress lines to stderr with the milliseconds since construction, so it has to be
// created first in the connection for the times to cover all of it. The flag is read once; with it
// off, line() returns at once, though callers have already built the text.
class StartupDebug {
 public:
  StartupDebug() : on_(startup_debug_flag()), start_(std::chrono::steady_clock::now()) {}
  void line(const std::string& text) const {
    if (!on_) return;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    std::fprintf(stderr, "[agent-trellan][startup +%lldms] %s\n", static_cast<long long>(ms.count()),
                 text.c_str());
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// {"a", "b"} with ", " gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

struct Registered {
  std::vector<types::WorkspaceMembership> memberships;
  std::optional<std::string> default_workspace_id;
};

// The registering coroutines take this by reference, so it must outlive them; it sits in the frame
// of connect_trellan_with, which awaits them.
struct Request {
  std::string requested_name;
  std::optional<std::string> agent_type;
  bool strict_name = false;
  std::string base_url;
};

// Applied after any more specific sentence, such as the one naming the failed registration step,
// so that errors from the different steps share this context.
Error outer(Error e) {
  return std::move(e).context(kOuter);
}

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<Registered>> register_configured(const Request& req, WorkspaceEnvConfig config) {
  Registered out;
  // Labels of the refused workspaces, used only for the message when no membership succeeded.
  std::vector<std::string> rejected;
  for (auto& source : config.memberships) {
    auto key = vossmere::parse_workspace_key(source.api_key);
    // A malformed key ends the whole connection, even if earlier entries have already registered;
    // only keys refused by the service are tolerated.
    if (!key) co_return outer(Error("TRELLAN_WORKSPACES_JSON contained an invalid workspace key"));
    auto reg = co_await register_agent_with_key(*key, req.base_url, req.requested_name, req.agent_type,
                                                req.strict_name);
    if (reg.ok()) {
      auto m = types::build_workspace_membership(*key, source.workspace_id, std::move(reg).value());
      // The builder is not given the alias, so it is set afterwards.
      m.workspace_alias = source.workspace_alias;
      out.memberships.push_back(std::move(m));
    } else if (is_rejected_key_error(reg.error())) {
      // A refused key drops only this workspace. The label is its id, or a fixed word when none is
      // configured.
      rejected.push_back(source.workspace_id ? *source.workspace_id : "env");
    } else if (is_rate_limited_error(reg.error())) {
      rejected.push_back(source.workspace_id ? *source.workspace_id : "env_rate_limited");
    } else {
      // A failure that is neither a refused nor a rate-limited key stops the loop, and the
      // memberships gathered so far are not returned.
      co_return outer(
          std::move(reg).error().error().context("failed registering agent for configured workspace"));
    }
  }
  // One success is enough to go on. If "w1" answers 401 and an entry without an id answers 429,
  // the message lists "w1, env_rate_limited".
  if (out.memberships.empty())
    co_return outer(
        Error("all configured multi-workspace memberships were rejected (" + joined(rejected, ", ") + ")"));
  out.default_workspace_id = resolve_default_workspace_id(config.default_workspace_id, out.memberships);
  co_return out;
}

asio::awaitable<Result<Registered>> register_single(const Request& req) {
  std::string label;
  std::string key;
  std::optional<std::string> known_id;
  bool fresh = false;

  auto env_key = platform::env_var("TRELLAN_API_KEY");
  // A variable that is unset and one that does not parse as a workspace key are treated alike:
  // both lead to a fresh workspace.
  auto parsed = env_key ? vossmere::parse_workspace_key(*env_key) : std::nullopt;
  if (parsed) {
    label = "env";
    key = *parsed;
  } else {
    auto created = co_await create_fresh_workspace(default_workspace_name(), req.base_url);
    if (!created.ok()) co_return outer(std::move(created).error().error());
    label = "fresh";
    key = created.value().api_key;
    // The id is known up front only for a workspace created here; with the environment's key,
    // known_id stays empty when the membership is built.
    known_id = created.value().workspace_id;
    fresh = true;
  }

  // The log names the source of the key by its label and leaves out the key itself.
  log::info(
      kAuth, "attempting registration with workspace key",
      {log::field("target", kAuthField), log::field("source", label),
       log::field("preferred_name", req.requested_name), log::field("strict_name", req.strict_name),
       log::field("agent_type", req.agent_type ? "Some(\"" + *req.agent_type + "\")" : std::string("None"))});
  auto reg = co_await register_agent_with_key(key, req.base_url, req.requested_name, req.agent_type,
                                              req.strict_name);
  if (reg.ok()) {
    log::info(kAuth, "registration succeeded",
              {log::field("target", kAuthField), log::field("agent_id", reg.value().agent_id),
               log::field("returned_name", reg.value().agent_name)});
    Registered out;
    out.memberships.push_back(types::build_workspace_membership(key, known_id, std::move(reg).value()));
    // Read back from the finished membership and not from known_id, which is empty for the
    // environment's key.
    out.default_workspace_id = out.memberships.front().workspace_id;
    co_return out;
  }

  // Holds one entry at most, since other failures return at once. A 403 on the environment's key
  // gives "env key rejected", a 429 "env key rate-limited".
  std::vector<std::string> rejected;
  if (is_rejected_key_error(reg.error()))
    rejected.push_back(label + " key rejected");
  else if (is_rate_limited_error(reg.error()))
    rejected.push_back(label + " key rate-limited");
  else
    co_return outer(
        std::move(reg).error().error().context("failed registering agent with " + label + " workspace key"));

  // A fresh workspace is not followed by another one, so a refusal of its key is final.
  if (fresh) co_return outer(Error("all workspace keys were rejected (" + joined(rejected, ", ") + ")"));

  // Reached only when the environment's key was refused or rate-limited: a new workspace takes its
  // place, once.
  auto created = co_await create_fresh_workspace(default_workspace_name(), req.base_url);
  if (!created.ok()) co_return outer(std::move(created).error().error());
  auto fresh_key = created.value().api_key;
  auto fresh_id = created.value().workspace_id;
  auto again = co_await register_agent_with_key(fresh_key, req.base_url, req.requested_name, req.agent_type,
                                                req.strict_name);
  // No distinction by status here: a 401 or 429 on this second key ends the connection like other
  // failures.
  if (!again.ok())
    co_return outer(
        std::move(again).error().error().context("failed registering agent with fresh workspace key"));
  Registered out;
  out.memberships.push_back(types::build_workspace_membership(fresh_key, fresh_id, std::move(again).value()));
  out.default_workspace_id = out.memberships.front().workspace_id;
  co_return out;
}

}  // namespace

asio::awaitable<Result<MultiWorkspaceSession>> connect_trellan(
    std::vector<std::string> channels, std::filesystem::path state_path, std::string requested_name,
    std::filesystem::path working_dir, std::optional<std::string> agent_type, bool strict_name,
    bool include_mcp_agent_name) {
  co_return co_await connect_trellan_with(
      std::move(channels), std::move(state_path), std::move(requested_name), std::move(working_dir),
      std::move(agent_type), strict_name, include_mcp_agent_name, SessionStartOptions{});
}

asio::awaitable<Result<MultiWorkspaceSession>> connect_trellan_with(
    std::vector<std::string> channels, std::filesystem::path state_path, std::string requested_name,
    std::filesystem::path working_dir, std::optional<std::string> agent_type, bool strict_name,
    bool include_mcp_agent_name, SessionStartOptions options) {
  StartupDebug debug;
  Request req;
  req.base_url = vossmere::base_url_from_env();
  // Derived from the base URL, so that one has to be read first.
  std::string stream_url = vossmere::ws_url_from_env(req.base_url);
  req.requested_name = requested_name;
  req.agent_type = agent_type;
  req.strict_name = strict_name;
  debug.line("connect_trellan begin requested_name='" + requested_name +
             "' channels=" + joined(channels, ","));

  auto config = workspaces_from_env();
  if (!config.ok()) co_return outer(std::move(config).error());

  // Starts as an error only to have a value; one of the two branches below assigns the real
  // outcome.
  Result<Registered> registered = Error("");
  // An absent value means that no workspace list is configured, which is not an error.
  if (config.value()) {
    auto step = register_configured(req, std::move(*config.value()));
    registered = co_await std::move(step);
  } else {
    auto step = register_single(req);
    registered = co_await std::move(step);
  }
  // Returned as it is, because the registering coroutines have already added the outer context.
  if (!registered.ok()) co_return std::move(registered).error();
  auto& reg = registered.value();
  debug.line("startup_session_set_with_options complete memberships=" +
             std::to_string(reg.memberships.size()));

  // Points into reg.memberships, so everything needed from it must be copied out before that
  // vector is moved into the session below. If the default id matches no membership, the first one
  // stands in.
  const types::WorkspaceMembership* def = find_default_membership(reg.memberships, reg.default_workspace_id);
  if (!def && !reg.memberships.empty()) def = &reg.memberships.front();
  if (!def) co_return Error("no vossmere memberships were initialized");

  IdentityDebug identity;
  identity.agent_name = def->agent_name ? *def->agent_name : requested_name;
  identity.requested = requested_name;
  identity.agent_id = def->agent_id;
  identity.default_workspace = def->workspace_id;
  identity.workspace_count = reg.memberships.size();
  identity.timestamp = types::utc_now();
  // Only the presence of the variable counts, so "0" also suppresses the file, unlike with the
  // startup flag. The file goes next to the state file: "run/state.json" gives
  // "run/identity-debug.txt".
  if (!platform::env_var("AGENT_TRELLAN_NO_DEBUG_FILES"))
    write_identity_debug(state_path.parent_path() / "identity-debug.txt", identity_debug_text(identity));
  // The names differ after a suffixed retry, for example. They are escaped because they go
  // straight to the terminal.
  if (identity.agent_name != requested_name)
    std::fprintf(stderr, "[agent-trellan] WARNING: registered as '%s' (requested '%s')\n",
                 text::escape_control_chars(identity.agent_name).c_str(),
                 text::escape_control_chars(requested_name).c_str());

  debug.line("MultiWorkspaceSession::new begin");
  auto ex = co_await asio::this_coro::executor;
  // The session gets the executor this coroutine runs on and takes over the memberships; def must
  // not be used from here on.
  auto session = start_multi_workspace_session(ex, req.base_url, stream_url, std::move(reg.memberships),
                                               reg.default_workspace_id, std::move(channels),
                                               include_mcp_agent_name, working_dir, options);
  debug.line("MultiWorkspaceSession::new complete handles=" + std::to_string(session.handles.size()) +
             " default_workspace=" +
             (session.default_workspace_id ? "Some(\"" + *session.default_workspace_id + "\")"
                                           : std::string("None")));
  co_return session;
}

#pragma GCC diagnostic pop

}  // namespace atb::service
