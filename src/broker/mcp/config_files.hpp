#pragma once
// The MCP configuration files of the agent programs that read them:
// .cursor/mcp.json and opencode.json in the working folder, and Gemini CLI's
// trusted folders in the home folder. The user's own content is kept; a file
// whose content cannot be kept is first copied to "<name>.bak". Every file is
// replaced through a temporary file, keeping its mode; new files that hold a
// key or token are readable by the user only.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broker/mcp/server_command.hpp"
#include "common/error.hpp"

namespace vossmere {
class RegistrationError;
}

namespace atb::mcp {

Result<void> write_cursor_mcp_config(const std::filesystem::path& cwd, const McpIdentity& identity);
Result<void> write_opencode_config(const std::filesystem::path& cwd, const McpIdentity& identity);
// Never fails; logs one info line when it marks the folder.
void trust_gemini_folder(const std::filesystem::path& cwd);

// Gemini CLI's server entry lives in the user's settings (home/.gemini/settings.json),
// never in the project. Its identity values are references ("${TRELLAN_API_KEY}")
// that Gemini CLI fills from the agent's own environment when it loads them, so
// the file holds no key or token and every agent started from it keeps its own
// identity. Entries of ours left in <cwd>/.gemini/settings.json (project scope,
// which would win over the user's) are taken out. Writes only what changes.
Result<void> write_gemini_mcp_settings(const std::filesystem::path& cwd, const McpIdentity& identity);
// The files `write_gemini_mcp_settings` may write (the project's only when it exists).
std::vector<std::filesystem::path> gemini_settings_paths(const std::filesystem::path& cwd);
// The server entry written there: the command and references to the present rows.
nlohmann::json gemini_server_entry(const McpIdentity& identity);

// Two-space pretty JSON, members in byte order.
std::string pretty_json(const nlohmann::json& value);
// Pretty JSON and a line feed; `secret` makes a new file 0600.
Result<void> write_json_pretty(const std::filesystem::path& path, const nlohmann::json& value,
                               bool secret = false);

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);
Result<std::filesystem::path> resolve_mcp_args_cwd(const std::optional<std::filesystem::path>& cwd);
Result<std::vector<std::string>> parse_existing_args(const std::optional<std::string>& text);
Error register_error_message(const vossmere::RegistrationError& error);

// $HOME, else $USERPROFILE; an empty one counts as unset, a relative one is
// an error (the files would land in the current folder).
Result<std::optional<std::filesystem::path>> mcp_home_dir();

}  // namespace atb::mcp
