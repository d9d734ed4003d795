// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/mcp/agent_mcp.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "broker/mcp/config_files.hpp"
#include "broker/terminal/command_parse.hpp"
#include "common/child_process.hpp"
#include "common/unicode.hpp"

namespace atb::mcp {

namespace asio = boost::asio;

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Turns blank into absent, so later code need only ask whether a value is there.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = unicode::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first shell word, or the text trimmed when it cannot be split.
std::string first_word(std::string_view cli) {
  auto words = terminal::split_shell_words(cli);
  if (words && !words->empty()) return words->front();
  return std::string(unicode::trim(cli));
}

// Callers pass `middle` without a final full stop, as one is added here. The hint goes on a line
// of its own, ready to copy.
std::string failure(std::string_view cli, const std::string& middle, const std::string& hint) {
  return "failed to configure Agent Trellan MCP for " + std::string(cli) + ": " + middle +
         ". Please configure the Agent Trellan MCP server manually:\n  " + hint;
}

// The `mcp remove` runs and `mcp add`, each on the null device.
asio::awaitable<Result<std::vector<std::string>>> run_mcp_add(const McpSetup& setup,
                                                              const McpIdentity& identity,
                                                              bool short_env_flag, McpCommandLimits limits) {
  const std::string program = first_word(setup.cli);
  const std::string hint = manual_mcp_add_hint(program, short_env_flag);
  // Entries under the current and the older name are removed before adding. A failed removal is no
  // obstacle, as there may have been no such entry.
  for (std::string_view name : {kServerEntryName, kLegacyEntryName}) {
    child::ChildCommand remove{program, {"mcp", "remove", std::string(name)}};
    // A helper never outlives the broker, however the broker ends.
    remove.kill_with_parent = true;
    auto run = child::run_bounded(std::move(remove), limits.remove);
    (void)co_await std::move(run);  // outcome ignored
  }
  auto ex = co_await asio::this_coro::executor;
  // droid keeps its servers user-wide: one agent's name and token there
  // would be every droid agent's.
  child::ChildCommand add{program, mcp_add_args(identity, short_env_flag, true)};
  add.kill_with_parent = true;
  auto started = child::ChildProcess::spawn(ex, std::move(add));
  // The program could not be started at all, for instance because it is not installed.
  if (!started.ok()) {
    co_return Error(failure(
        setup.cli, "could not run `" + setup.cli + " mcp add`: " + started.error().chain_text(), hint));
  }
  child::ChildProcess proc = std::move(started).value();
  auto waiting = proc.wait_for(limits.add);
  auto status = co_await std::move(waiting);
  // No status means the time limit passed with the program still running. Its whole process group
  // is killed, so children it started go too, and a second wait of at most 5 seconds collects the
  // ended process.
  if (!status) {
    proc.signal_group(SIGKILL);
    auto reap = proc.wait_for(std::chrono::seconds(5));
    (void)co_await std::move(reap);
    co_return Error(failure(
        setup.cli, "`" + setup.cli + " mcp add` timed out after " + child::seconds_text(limits.add), hint));
  }
  // The server is now registered with the program itself, so the agent's command line needs no
  // extra arguments.
  if (status->success()) co_return std::vector<std::string>{};
  // "None" stands for an end without an exit code.
  std::string code = status->code ? "Some(" + std::to_string(*status->code) + ")" : "None";
  co_return Error(failure(setup.cli, "`" + setup.cli + " mcp add` exited with code " + code, hint));
}

// The hint with Gemini CLI's user scope, so the key stays out of the project.
std::string user_scope_hint(std::string hint) {
  // The searched text is 9 characters long, so the option lands right behind it: "gemini mcp add
  // -e ..." becomes "gemini mcp add --scope user -e ...". A hint without that text is returned
  // unchanged.
  auto at = hint.find(" mcp add ");
  if (at != std::string::npos) hint.insert(at + 9, "--scope user ");
  return hint;
}

}  // namespace

std::string cli_program_name(std::string_view cli) {
  return terminal::command_file_name(first_word(cli));
}

// Decides from the program's file name alone, in lower case, so its folder and its options play no
// part. The match is on the whole name, except that "claude:" may be followed by anything. Both
// configure_agent_mcp_for_cli and mcp_config_paths choose by this result, so a new kind needs a
// look at each of them.
AgentProgramKind agent_program_kind(std::string_view cli) {
  auto name = unicode::to_lower(cli_program_name(cli));
  if (name == "claude" || name.rfind("claude:", 0) == 0) return AgentProgramKind::Claude;
  if (name == "codex") return AgentProgramKind::Codex;
  if (name == "gemini") return AgentProgramKind::Gemini;
  if (name == "droid") return AgentProgramKind::Droid;
  if (name == "cursor" || name == "agent" || name == "cursor-agent") return AgentProgramKind::Cursor;
  if (name == "opencode") return AgentProgramKind::Opencode;
  return AgentProgramKind::Other;
}

// Escapes backslash and double quote for a double-quoted TOML string: a\"b becomes a\\\"b. One
// pass over the input means the added backslashes are not escaped again.
std::string escape_override_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string quote_override_value(std::string_view value) {
  return "\"" + escape_override_value(value) + "\"";
}

// Appends two "--config" pairs to `out`, one for the command and one for its arguments as a TOML
// array: the arguments -y and x give ["-y", "x"].
void codex_mcp_overrides(const McpServerCommand& command, std::vector<std::string>& out) {
  out.push_back("--config");
  out.push_back("mcp_servers.agent-trellan.command=" + quote_override_value(command.command));
  std::string list;
  for (size_t i = 0; i < command.args.size(); ++i) {
    if (i) list += ", ";
    list += quote_override_value(command.args[i]);
  }
  out.push_back("--config");
  out.push_back("mcp_servers.agent-trellan.args=[" + list + "]");
}

// Returns only what has to be added to `existing_args`, not the joined list. Settings the caller
// already passes are recognised by substring, wherever they stand in an argument, and are then not
// set a second time.
std::vector<std::string> codex_mcp_args(const std::string& agent_name, const McpIdentity& identity,
                                        const std::optional<AgentResultEndpoint>& result,
                                        const std::vector<std::string>& existing_args) {
  std::vector<std::string> out;
  bool has_update = false, has_server = false;
  for (const auto& a : existing_args) {
    if (contains(a, "check_for_update_on_startup")) has_update = true;
    if (contains(a, "mcp_servers.agent-trellan") || contains(a, "mcp_servers.vossmere")) has_server = true;
  }
  if (!has_update) {
    out.push_back("--config");
    out.push_back("check_for_update_on_startup=false");
  }
  // A server given by the caller is left as it is: it gets no command, no environment rows and no
  // result endpoint from here.
  if (has_server) return out;
  codex_mcp_overrides(mcp_server_command(), out);
  auto env = [&](std::string_view name, std::string_view value) {
    out.push_back("--config");
    out.push_back("mcp_servers.agent-trellan.env." + std::string(name) + "=" + quote_override_value(value));
  };
  // The name is taken out of the copy because the loop below writes it from `agent_name`, just
  // ahead of the TRELLAN_AGENT_TYPE row. That row must therefore stay among the rows of
  // server_env_rows; without it no name would be passed.
  McpIdentity rows = identity;
  rows.agent_name.reset();
  for (auto& [k, v] : server_env_rows(rows, true)) {
    if (k == "TRELLAN_AGENT_TYPE") env("TRELLAN_AGENT_NAME", agent_name);  // always, as passed
    env(k, v);
  }
  if (result)
    for (auto& [k, v] : result_env_vars(*result)) env(k, v);
  return out;
}

// Builds the arguments after the program name: "mcp add", one flag and KEY=value pair per row, the
// entry name, then the server's command. With `references` the values are "${...}" references
// instead of the real ones, which keeps the key out of the process arguments.
std::vector<std::string> mcp_add_args(const McpIdentity& identity, bool short_env_flag, bool references) {
  const std::string flag = short_env_flag ? "-e" : "--env";
  std::vector<std::string> out{"mcp", "add"};
  for (auto& [k, v] : references ? server_env_references(identity, "${", "}") : server_env_rows(identity, true)) {
    out.push_back(flag);
    out.push_back(k + "=" + v);
  }
  out.push_back(std::string(kServerEntryName));
  // Ends the options, so flags in the server's own command are not read as options of `mcp add`.
  // The short form goes without it.
  if (!short_env_flag) out.push_back("--");
  auto command = mcp_server_command();
  out.push_back(command.command);
  for (auto& a : command.args) out.push_back(a);
  return out;
}

// Shows placeholders for key and address and takes no identity, so error texts built from it
// cannot reveal the real key. Flag style and "--" follow mcp_add_args, and the two have to change
// together.
std::string manual_mcp_add_hint(std::string_view program, bool short_env_flag) {
  const std::string flag = short_env_flag ? "-e" : "--env";
  auto command = mcp_server_command();
  std::string cmd = command.command;
  for (auto& a : command.args) cmd += " " + a;
  return std::string(program) + " mcp add " + flag + " TRELLAN_API_KEY=<key> " + flag +
         " TRELLAN_BASE_URL=<url> " + std::string(kServerEntryName) + (short_env_flag ? "" : " --") + " " +
         cmd;
}

// Prepares one agent's program and returns the arguments to add to its command line, which may be
// none. Depending on the program the server is described in those arguments, in a settings file,
// or through the program's own `mcp add`. `setup` is taken by value because the coroutine may
// outlive the caller's expression while it is suspended.
asio::awaitable<Result<std::vector<std::string>>> configure_agent_mcp_for_cli(McpSetup setup,
                                                                              McpCommandLimits limits) {
  const auto kind = agent_program_kind(setup.cli);
  McpIdentity id = setup.identity;
  // The name in `setup` replaces whatever name the identity carried.
  id.agent_name = setup.agent_name;
  id.api_key = trimmed_nonblank(id.api_key);
  id.base_url = trimmed_nonblank(id.base_url);
  std::vector<std::string> out;
  switch (kind) {
    case AgentProgramKind::Claude: {
      // Both spellings count, "--mcp-config x" and "--mcp-config=x"; with either, the caller's own
      // configuration stands and nothing is added.
      bool given = false;
      for (const auto& a : setup.existing_args)
        if (a == "--mcp-config" || a.rfind("--mcp-config=", 0) == 0) given = true;
      if (!given) {
        // The key is taken out before the server JSON is built and handed over separately, so
        // mcp_servers_json does not receive it.
        McpIdentity without_key = id;
        without_key.api_key.reset();
        // `--mcp-config` takes any number of values: its "=" form ends at its own
        // argument, so a prompt or an option's value after it stays what it is.
        out.push_back("--mcp-config=" +
                      mcp_config_with_api_key(mcp_servers_json(without_key, setup.result), id.api_key));
      }
      break;
    }
    case AgentProgramKind::Codex:
      out = codex_mcp_args(setup.agent_name, id, setup.result, setup.existing_args);
      break;
    case AgentProgramKind::Gemini: {
      // Written here rather than through `gemini mcp add`: the program takes
      // seconds per run, and its default (project) scope would put the key in
      // the project folder.
      trust_gemini_folder(setup.cwd);
      // A failed write ends the setup with a command the user can run by hand; no arguments are
      // returned in that case.
      auto written = write_gemini_mcp_settings(setup.cwd, id);
      if (!written.ok()) {
        const std::string program = first_word(setup.cli);
        co_return Error(failure(setup.cli,
                                "could not write Gemini CLI's settings: " + written.error().chain_text(),
                                user_scope_hint(manual_mcp_add_hint(program, true))));
      }
      break;
    }
    case AgentProgramKind::Droid: {
      // run_mcp_add holds references to `setup` and `id`. Both live in this coroutine's frame,
      // which stays in place until the await below is done.
      auto added = run_mcp_add(setup, id, false, limits);
      auto r = co_await std::move(added);
      if (!r.ok()) co_return std::move(r).error();
      break;
    }
    case AgentProgramKind::Opencode: {
      bool has_agent = false;
      for (const auto& a : setup.existing_args)
        if (a == "--agent") has_agent = true;
      // An agent chosen by the caller is kept, and opencode.json is not touched; mcp_config_paths
      // repeats this condition.
      if (has_agent) break;
      auto written = write_opencode_config(setup.cwd, id);
      if (!written.ok()) {
        co_return std::move(written).error().context(
            "failed to write opencode.json for Agent Trellan MCP. Please configure the Agent Trellan MCP "
            "server "
            "manually in opencode.json");
      }
      // Added only once the configuration has been written, so a failed write does not leave the
      // program started with this choice.
      out.push_back("--agent");
      out.push_back(std::string(kServerEntryName));
      break;
    }
    case AgentProgramKind::Cursor: {
      auto written = write_cursor_mcp_config(setup.cwd, id);
      if (!written.ok()) {
        co_return std::move(written).error().context(
            "failed to write .cursor/mcp.json for Agent Trellan MCP. Please configure the Agent Trellan MCP "
            "server manually in .cursor/mcp.json");
      }
      break;
    }
    // An unknown program is no error: it gets an empty list and runs without the server.
    case AgentProgramKind::Other:
      break;
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> configure_agent_mcp(McpSetup setup,
                                                                      McpCommandLimits limits) {
  // Same setup with no result endpoint, so no result variables reach the server's environment
  // through it.
  setup.result.reset();
  auto inner = configure_agent_mcp_for_cli(std::move(setup), limits);
  auto r = co_await std::move(inner);
  co_return r;
}

// Names the configuration files that configure_agent_mcp_for_cli works on for the same command and
// arguments, so the two must be changed together. Programs set up through arguments or their own
// `mcp add` have none listed.
std::vector<std::filesystem::path> mcp_config_paths(std::string_view cli,
                                                    const std::vector<std::string>& existing_args,
                                                    const std::filesystem::path& cwd) {
  switch (agent_program_kind(cli)) {
    case AgentProgramKind::Cursor:
      return {cwd / ".cursor" / "mcp.json"};
    case AgentProgramKind::Gemini:
      return gemini_settings_paths(cwd);
    case AgentProgramKind::Opencode:
      // With "--agent" given no file is written, so none is reported.
      for (const auto& a : existing_args)
        if (a == "--agent") return {};
      return {cwd / "opencode.json"};
    default:
      return {};
  }
}

}  // namespace atb::mcp
