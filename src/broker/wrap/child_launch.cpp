// Starting one child agent: another wrap session of this program for the
// child's agent program, registered at the service under the child's name.
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <set>

#include "broker/mcp/agent_mcp.hpp"
#include "broker/terminal/command_parse.hpp"
#include "broker/worker/wrap_env.hpp"
#include "broker/wrap/actions.hpp"
#include "common/log.hpp"
#include "common/program_files.hpp"
#include "vossmere/client/spawn.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::wrap {

namespace asio = boost::asio;

namespace {

// Turns a spawn request into a running child process that is recorded in the session's children.
// launch_wrap_child registers the name for a token, prepares the MCP arguments, has
// wrap_child_command build the command line and environment, then starts the process and stores it
// with its owner. Registration is optional: when it fails, the launch goes on without a token.
// Errors in the later steps end the launch and are returned to the caller.
asio::awaitable<std::optional<std::string>> preregister(const service::WorkspaceHandle& membership,
                                                        const std::string& name, const std::string& cli) {
  vossmere::SpawnOutcome outcome;
  if (membership.client.registration) {
    auto spawning = vossmere::spawn_agent_with_retries(*membership.client.registration, name, cli);
    outcome = co_await std::move(spawning);
  } else {
    outcome = vossmere::spawn_without_client(name);
  }
  // The two failure kinds differ only in what is logged. Both read outcome.error, so it must be
  // set for them, and both end in an empty token.
  switch (outcome.kind) {
    case vossmere::SpawnOutcome::Kind::Registered:
      co_return outcome.token;
    case vossmere::SpawnOutcome::Kind::RetriesExhausted:
      log::warn(kWrapLogTarget, "pre-registration failed after retries, spawning without token",
                {log::field("child", name),
                 log::field("error", "failed after retries: " + outcome.error->to_string())});
      break;
    case vossmere::SpawnOutcome::Kind::Fatal:
      log::warn(kWrapLogTarget, "pre-registration fatal error, spawning without token",
                {log::field("child", name), log::field("error", outcome.error->to_string())});
      break;
  }
  co_return std::nullopt;
}

// Returns the first match, or none when the list lacks the name, so a missing setting stays
// distinct from an empty one.
std::optional<std::string> env_value(const NameValueList& list, std::string_view name) {
  for (const auto& [k, v] : list)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

bool is_known_agent_program(std::string_view cli) {
  return mcp::agent_program_kind(cli) != mcp::AgentProgramKind::Other;
}

// Builds the command from its inputs alone, without reading the session or the live environment.
// The MCP arguments go before the child's own, directly after the program name.
child::ChildCommand wrap_child_command(const WrapChildCommandInputs& in) {
  child::ChildCommand cmd;
  cmd.program = in.executable;
  cmd.args.push_back("wrap");
  cmd.args.push_back(in.program);
  cmd.args.insert(cmd.args.end(), in.mcp_args.begin(), in.mcp_args.end());
  cmd.args.insert(cmd.args.end(), in.child_args.begin(), in.child_args.end());
  // Gathers what this launch sets before the parent's environment is filtered, because the names
  // in this list decide what is left out.
  child::EnvList own = in.identity_env;
  if (in.agent_token) own.emplace_back("TRELLAN_AGENT_TOKEN", *in.agent_token);
  own.emplace_back("CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION", "false");
  own.emplace_back("DISABLE_AUTOUPDATER", "1");
  std::set<std::string> replaced;
  for (const auto& [k, v] : own) replaced.insert(k);
  // A token of this session's own agent must never pass to a child as its identity.
  replaced.insert("TRELLAN_AGENT_TOKEN");
  // Filtering first keeps a parent's value from standing beside the new one. A parent with PATH
  // and DISABLE_AUTOUPDATER=0 gives PATH, then the list above with DISABLE_AUTOUPDATER=1.
  child::EnvList env;
  for (const auto& [k, v] : in.parent_env)
    if (!replaced.count(k)) env.emplace_back(k, v);
  env.insert(env.end(), own.begin(), own.end());
  cmd.env = std::move(env);
  // The child gets no console input, so it cannot take keystrokes meant for this session's agent;
  // its output still goes where this session's does.
  cmd.stdin_mode = child::Stdio::Null;
  cmd.stdout_mode = child::Stdio::Inherit;
  cmd.stderr_mode = child::Stdio::Inherit;
  return cmd;
}

asio::awaitable<Result<std::uint32_t>> launch_wrap_child(WrapLoopState& state, types::SpawnParams params,
                                                         std::string owner,
                                                         const service::WorkspaceHandle& membership) {
  // Any member of the workspace may invoke this: only known agent programs are run.
  if (!is_known_agent_program(params.cli))
    co_return Error("unsupported agent program '" + mcp::cli_program_name(params.cli) + "'");
  // 1.
  NameValueList identity =
      worker::spawned_agent_env(params.name, membership.api_key, state.session.base_url, state.channel_text,
                                state.workspaces_json, state.session.default_workspace_id);
  // 2.
  auto registering = preregister(membership, params.name, params.cli);
  std::optional<std::string> token = co_await std::move(registering);
  // 3.
  if (state.children.count(params.name)) co_return Error("child " + params.name + " already exists");
  // 4.
  std::string executable = programs::main_program_path().value_or(programs::kMainProgram);
  // 5.
  auto parsed = terminal::parse_cli_command(params.cli);
  if (!parsed.ok()) co_return std::move(parsed).error().context("invalid CLI command '" + params.cli + "'");
  // Arguments inside the cli text come before those passed separately: "claude --model x" with
  // args ["-v"] gives --model, x, -v.
  std::vector<std::string> child_args = parsed.value().args;
  child_args.insert(child_args.end(), params.args.begin(), params.args.end());
  // 6.
  std::error_code cwd_ec;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_ec);
  // An unknown working directory is not an error; the setup then receives an empty path.
  if (cwd_ec) cwd.clear();
  // 7.
  mcp::McpSetup setup;
  setup.cli = params.cli;
  setup.agent_name = params.name;
  // Copied, as is the token below, because both are moved into the command inputs later.
  setup.existing_args = child_args;
  setup.cwd = cwd;
  // Read back from the identity list, so the MCP setup and the child's environment carry the same
  // values.
  setup.identity.api_key = env_value(identity, "TRELLAN_API_KEY");
  setup.identity.base_url = env_value(identity, "TRELLAN_BASE_URL");
  setup.identity.agent_token = token;
  setup.identity.workspaces_json = env_value(identity, "TRELLAN_WORKSPACES_JSON");
  setup.identity.default_workspace = env_value(identity, "TRELLAN_DEFAULT_WORKSPACE");
  auto configuring = mcp::configure_agent_mcp(std::move(setup));
  auto mcp_args = co_await std::move(configuring);
  // A failure here returns before any process exists, so there is no child to clean up.
  if (!mcp_args.ok()) co_return std::move(mcp_args).error();
  // 8-9.
  WrapChildCommandInputs inputs;
  inputs.executable = std::move(executable);
  // Only the parsed program name goes here; arguments from the cli text are already in child_args.
  inputs.program = parsed.value().program;
  inputs.mcp_args = std::move(mcp_args).value();
  inputs.child_args = std::move(child_args);
  inputs.identity_env = std::move(identity);
  inputs.agent_token = std::move(token);
  inputs.parent_env = child::current_environment();
  // 10.
  auto ex = co_await asio::this_coro::executor;
  auto started = child::ChildProcess::spawn(ex, wrap_child_command(inputs));
  if (!started.ok()) co_return std::move(started).error().context("failed to spawn wrap-mode child");
  // 11.
  auto pid = started.value().id();
  // The pid is taken while started still holds the process, since the handle is moved into the
  // entry next.
  if (!pid) co_return Error("spawned child missing pid");
  // 12.
  worker::OwnedChild entry{std::move(started).value(), std::move(owner)};
  // From here the map owns the process handle: reaping and release find the child by this name,
  // and run_release compares its caller with the stored owner.
  state.children.emplace(params.name, std::move(entry));
  co_return *pid;
}

}  // namespace atb::wrap
