#pragma once
// How Claude Code turns a command line down before it starts, for the stand-ins
// that play it: an option that takes several values (`--mcp-config <configs...>`)
// takes every word after it up to the next option or "--", so a prompt placed
// there is read as a config file; and its permission bypass is refused as root
// unless IS_SANDBOX=1.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace fake_claude {

inline bool takes_several(const std::string& a) {
  for (const char* o : {"--mcp-config", "--allowedTools", "--allowed-tools", "--disallowedTools",
                        "--disallowed-tools", "--add-dir", "--betas", "--tools", "--file"})
    if (a == o) return true;
  return false;
}

// The program's error text and exit code 1, or nothing when it would start.
inline std::optional<std::string> refusal(const std::vector<std::string>& args) {
  bool bypass = false;
  for (const auto& a : args)
    if (a == "--dangerously-skip-permissions") bypass = true;
  const char* sandbox = std::getenv("IS_SANDBOX");
  if (bypass && (::getuid() == 0 || ::geteuid() == 0) && !(sandbox && std::strcmp(sandbox, "1") == 0))
    return std::string(
        "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n");
  const std::string* open = nullptr;
  for (const auto& a : args) {
    if (a == "--") break;
    if (!a.empty() && a[0] == '-') {
      open = takes_several(a) ? &a : nullptr;
      continue;
    }
    if (!open || *open != "--mcp-config") continue;
    if (!a.empty() && a[0] == '{') continue;  // an inline config
    if (::access(a.c_str(), R_OK) == 0) continue;
    return "Error: Invalid MCP configuration:\nMCP config file not found: " + a + "\n\"" + a +
           "\" was read as a value of --mcp-config, not as a prompt · put a prompt before --mcp-config or "
           "after --\n";
  }
  return std::nullopt;
}

}  // namespace fake_claude
