// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The mcp-args command: the MCP arguments and configuration files an
// outside launcher needs for one agent program, printed as one document.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <future>

#include "broker/app/mcp_args.hpp"
#include "broker/app/modes.hpp"
#include "broker/app/runtime.hpp"
#include "broker/mcp/agent_mcp.hpp"
#include "broker/mcp/config_files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "vossmere/client/spawn.hpp"
#include "net/strand.hpp"

namespace atb::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Returns the text quoted and escaped, with non-ASCII characters left as they are. Bytes that
// aren't valid UTF-8 become the replacement character, where the library's default handler would
// throw.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes one key and its array without a separator after it, so the caller adds the comma. The
// items "a" and "b" give a line each, with a comma after "a" only; an empty list stays on the
// key's line as [].
void put_list(std::string& out, const char* key, const std::vector<std::string>& items) {
  out += "  ";
  out += json_string(key);
  out += ": ";
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    " + json_string(items[i]);
    if (i + 1 < items.size()) out += ",";
    out += "\n";
  }
  out += "  ]";
}

// An option that was given wins even when it is empty: the variable is read only when the option
// is absent.
std::optional<std::string> option_or_env(const std::optional<std::string>& option, const char* var) {
  if (option) return option;
  return platform::env_var(var);
}

// Races the registration against a timer; the operator || cancels the loser and resumes once both
// have ended. The name and the program are held by value in this coroutine's frame, so they
// outlast the spawn.
asio::awaitable<Result<std::string>> spawn_with_limit(vossmere::TrellanClient client, std::string name,
                                                      std::string program, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto spawning = vossmere::spawn_agent(std::move(client), name, program);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto both = std::move(spawning) || std::move(expiry);
  auto outcome = co_await std::move(both);
  // Index 0 is the registration and index 1 the timer, in the order of the operands above.
  if (outcome.index() == 1) co_return Error("register timed out after 10s: deadline has elapsed");
  auto& result = std::get<0>(outcome);
  if (!result.ok()) co_return mcp::register_error_message(result.error());
  co_return result.token();
}

}  // namespace

// The text is put together by hand because the JSON library's default object sorts its keys, which
// would move agentToken ahead of args.
std::string mcp_args_document(const McpArgsOutput& output) {
  std::string out = "{\n";
  put_list(out, "args", output.args);
  out += ",\n";
  put_list(out, "sideEffectFiles", output.side_effect_files);
  out += ",\n  " + json_string("agentToken") + ": ";
  // The key is present in every document: without a token its value is a bare null, not an empty
  // string.
  out += output.agent_token ? json_string(*output.agent_token) : "null";
  out += "\n}";
  return out;
}

// Settles the key and the URL first, so a missing or blank one ends the command before a client
// exists. The result carries the values actually used, whether from option or environment, so that
// the configuration written later names the same service as the token.
asio::awaitable<Result<McpArgsRegistration>> register_mcp_agent(std::string cli, std::string agent_name,
                                                                std::optional<std::string> api_key,
                                                                std::optional<std::string> base_url,
                                                                std::chrono::milliseconds limit) {
  auto key = option_or_env(api_key, "TRELLAN_API_KEY");
  if (!key || unicode::is_blank(*key))
    co_return Error("--register requires an API key (pass --api-key or set TRELLAN_API_KEY)");
  auto url = option_or_env(base_url, "TRELLAN_BASE_URL");
  if (!url || unicode::is_blank(*url))
    co_return Error("--register requires a base URL (pass --base-url or set TRELLAN_BASE_URL)");
  const std::string program = unicode::to_lower(mcp::cli_program_name(cli));
  auto rest = vossmere::new_vossmere_client(*key, *url);
  if (!rest.ok()) co_return Error("register transport error: SDK trellan client not initialized");
  vossmere::TrellanClient client(std::move(rest).value(), program);
  auto registering = spawn_with_limit(std::move(client), agent_name, program, limit);
  auto token = co_await std::move(registering);
  if (!token.ok()) co_return std::move(token).error();
  co_return McpArgsRegistration{*key, *url, std::move(token).value()};
}

// Everything that can be checked locally comes before the registration, so a blank name, a bad
// directory or unreadable existing arguments don't leave a newly registered agent behind. The
// order after that is fixed too: the token must be known before the configuration is made.
asio::awaitable<Result<std::string>> mcp_args_output(cli::McpArgsCommand command, McpArgsLimits limits) {
  std::string cli(unicode::trim(command.cli));
  if (cli.empty()) co_return Error("--cli must not be empty");
  std::string agent_name(unicode::trim(command.agent_name));
  if (agent_name.empty()) co_return Error("--agent-name must not be empty");
  // Only the option conflicts: a token in TRELLAN_AGENT_TOKEN is passed over when --register is
  // given.
  if (command.register_ && command.agent_token)
    co_return Error("--register and --agent-token are mutually exclusive; pass one or the other");
  auto cwd = mcp::resolve_mcp_args_cwd(command.cwd);
  if (!cwd.ok()) co_return std::move(cwd).error();
  auto existing = mcp::parse_existing_args(command.existing_args);
  if (!existing.ok()) co_return std::move(existing).error();

  std::optional<McpArgsRegistration> registration;
  if (command.register_) {
    auto registering =
        register_mcp_agent(cli, agent_name, command.api_key, command.base_url, limits.register_limit);
    auto registered = co_await std::move(registering);
    if (!registered.ok()) co_return std::move(registered).error();
    registration = std::move(registered).value();
  }
  mcp::McpSetup setup;
  setup.cli = cli;
  setup.agent_name = agent_name;
  setup.existing_args = *existing;
  setup.cwd = *cwd;
  // A registration supplies all three values together. Without one, each is looked up by itself
  // and may stay absent, which is no error at this point.
  if (registration) {
    setup.identity.api_key = registration->api_key;
    setup.identity.base_url = registration->base_url;
    setup.identity.agent_token = registration->agent_token;
  } else {
    setup.identity.api_key = option_or_env(command.api_key, "TRELLAN_API_KEY");
    setup.identity.base_url = option_or_env(command.base_url, "TRELLAN_BASE_URL");
    setup.identity.agent_token = option_or_env(command.agent_token, "TRELLAN_AGENT_TOKEN");
  }
  setup.identity.workspaces_json = option_or_env(command.workspaces_json, "TRELLAN_WORKSPACES_JSON");
  setup.identity.default_workspace = option_or_env(command.default_workspace, "TRELLAN_DEFAULT_WORKSPACE");
  // The setup is moved away here; the paths below are worked out from the locals it was copied
  // from, which are still whole.
  auto configuring = mcp::configure_agent_mcp(std::move(setup), limits.mcp);
  auto args = co_await std::move(configuring);
  if (!args.ok()) co_return std::move(args).error();

  McpArgsOutput output;
  output.args = std::move(args).value();
  for (const auto& p : mcp::mcp_config_paths(cli, *existing, *cwd))
    output.side_effect_files.push_back(p.string());
  // Set only for a token this run obtained. One passed in by option or environment leaves
  // agentToken null, as the caller has it already.
  if (registration) output.agent_token = registration->agent_token;
  co_return mcp_args_document(output);
}

// Blocks the calling thread while the runtime's pool runs the coroutine. The runtime therefore
// needs at least one thread, and the caller must not be the pool thread the coroutine depends on,
// or the wait would not end.
Result<void> run_mcp_args(cli::McpArgsCommand command) {
  // A closed standard output is an error of this command (status 1), not its end by signal.
  platform::ignore_sigpipe();
  auto& context = current_runtime().context();
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  // The command moves into the coroutine's frame, while the promise stays a local of the caller,
  // which remains in place because it waits for the value.
  auto body = [](cli::McpArgsCommand c, std::promise<Result<std::string>>& p) -> asio::awaitable<void> {
    auto running = mcp_args_output(std::move(c), McpArgsLimits{});
    try {
      p.set_value(co_await std::move(running));
    } catch (const std::exception& e) {
      // An exception that left the coroutine would be dropped by the detached handler, with the
      // promise unset and the caller waiting for ever.
      p.set_value(Error(e.what()));
    }
  };
  asio::co_spawn(net::own_strand(context), body(std::move(command), promise), asio::detached);
  Result<std::string> document = future.get();
  if (!document.ok()) return std::move(document).error();
  std::string text = std::move(document).value() + "\n";
  std::string_view rest = text;
  // A write to a pipe may take only part of the text: if 4096 of 5000 bytes go out, the next round
  // starts at the remaining 904. An interrupted call is repeated with nothing removed.
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it instead of a stale value.
      int err = n < 0 ? errno : EIO;
      auto failed = Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")")
                        .context("failed to write mcp-args output");
      // Noted in the log too: the caller may have closed standard error as well.
      log::warn("trellan_broker::mcp_args", "failed to write mcp-args output",
                {log::field("error", failed.chain_text())});
      return failed;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace atb::app
