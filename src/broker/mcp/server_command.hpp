#pragma once
// The MCP server every agent program is given: its entry name, the command
// that starts it, the environment that tells it who the agent is, and its
// JSON definition for Claude Code's command line and Cursor's file.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/util/main_helpers.hpp"

namespace atb::mcp {

inline constexpr std::string_view kServerEntryName = "agent-trellan";
inline constexpr std::string_view kLegacyEntryName = "vossmere";

struct McpServerCommand {
  std::string command;
  std::vector<std::string> args;
};

// AGENT_TRELLAN_MCP_COMMAND split at white space (no quoting), read at each
// call; else npx -y agent-trellan mcp.
McpServerCommand mcp_server_command();
McpServerCommand default_mcp_server_command();

// The identity values every rendering draws on.
struct McpIdentity {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_token;
  std::optional<std::string> workspaces_json;
  std::optional<std::string> default_workspace;
};

// The server's variables in their fixed order, trimmed, blank ones left out;
// the key (first) only with `with_api_key`.
NameValueList server_env_rows(const McpIdentity& identity, bool with_api_key);
// The same rows with every value that differs per agent or is secret given as
// a reference the program fills from the agent's own environment (`open`, the
// row's name, `close`); the fixed values as they are.
NameValueList server_env_references(const McpIdentity& id, std::string_view open, std::string_view close);

// AGENT_TRELLAN_RESULT_URL, _TOKEN, and _SCHEMA (compact JSON) when there is a schema.
NameValueList result_env_vars(const AgentResultEndpoint& endpoint);

// {"command", "args", "env"}; the key is never part of it.
nlohmann::json mcp_server_entry(const McpIdentity& identity,
                                const std::optional<AgentResultEndpoint>& result);
// {"mcpServers":{"agent-trellan": entry}}, compact.
std::string mcp_servers_json(const McpIdentity& identity, const std::optional<AgentResultEndpoint>& result);
// Adds TRELLAN_API_KEY to the entry's environment; unchanged text for a blank key or text that is not JSON.
std::string mcp_config_with_api_key(std::string_view json_text, const std::optional<std::string>& api_key);
// The same on a parsed document.
void put_api_key(nlohmann::json& document, std::string_view trimmed_key);

// Compact JSON with UTF-8 kept as it is.
std::string compact_json(const nlohmann::json& value);

}  // namespace atb::mcp
