#pragma once
// What each agent program needs to find the MCP server: command-line
// arguments (Claude Code, Codex, opencode), its own `mcp add` subcommand
// (Gemini CLI, droid) or a configuration file (Cursor, opencode).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/mcp/server_command.hpp"
#include "common/error.hpp"

namespace atb::mcp {

enum class AgentProgramKind { Claude, Codex, Gemini, Droid, Cursor, Opencode, Other };

// The first shell word of `cli` (or `cli` trimmed), reduced to its file name.
std::string cli_program_name(std::string_view cli);
AgentProgramKind agent_program_kind(std::string_view cli);

struct McpSetup {
  std::string cli;
  std::string agent_name;
  std::vector<std::string> existing_args;
  std::filesystem::path cwd;
  McpIdentity identity;  // agent_name is ignored: `agent_name` above counts
  std::optional<AgentResultEndpoint> result;
};

struct McpCommandLimits {
  std::chrono::milliseconds add{15000};
  // `mcp remove` gets the same bound.
  std::chrono::milliseconds remove{15000};
};

boost::asio::awaitable<Result<std::vector<std::string>>> configure_agent_mcp_for_cli(
    McpSetup setup, McpCommandLimits limits = {});
// The same without a result endpoint.
boost::asio::awaitable<Result<std::vector<std::string>>> configure_agent_mcp(McpSetup setup,
                                                                             McpCommandLimits limits = {});

std::string escape_override_value(std::string_view value);
std::string quote_override_value(std::string_view value);
void codex_mcp_overrides(const McpServerCommand& command, std::vector<std::string>& out);
// Every Codex argument for the server, the update check first.
std::vector<std::string> codex_mcp_args(const std::string& agent_name, const McpIdentity& identity,
                                        const std::optional<AgentResultEndpoint>& result,
                                        const std::vector<std::string>& existing_args);

// `references`: the values that differ per agent or are secret as "${NAME}",
// which the program fills from the agent's own environment when it starts
// the server, so its user-wide file holds no one agent's identity.
std::vector<std::string> mcp_add_args(const McpIdentity& identity, bool short_env_flag, bool references = false);
std::string manual_mcp_add_hint(std::string_view program, bool short_env_flag);

std::vector<std::filesystem::path> mcp_config_paths(std::string_view cli,
                                                    const std::vector<std::string>& existing_args,
                                                    const std::filesystem::path& cwd);

}  // namespace atb::mcp
