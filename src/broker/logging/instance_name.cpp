/*
 * Picks a process's log name from its parsed subcommand. A name given by the user wins where the
 * subcommand has one; otherwise a fixed word and the process id keep concurrent processes apart.
 * The rules take the process id and folder as arguments, and one thin wrapper supplies the real
 * ones.
 */
#include "broker/logging/instance_name.hpp"

#include <system_error>
#include <type_traits>

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::logging {

namespace {

// A name made only of whitespace counts as absent, so the caller's fallback applies.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = unicode::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Tries the given name, then the last part of the working folder, then the process id. With pid
// 4242, "/work/api" gives "api", while "/" has no last part and gives "broker-4242".
std::string broker_name(const cli::InitCommand& c, uint32_t pid,
                        const std::optional<std::filesystem::path>& cwd) {
  if (auto name = trimmed_nonempty(c.name)) return *name;
  if (cwd) {
    std::string last = cwd->filename().string();
    if (!last.empty() && unicode::is_valid_utf8(last)) return last;
  }
  return "broker-" + std::to_string(pid);
}

}  // namespace

std::string instance_name_for(const cli::CliCommand& command, uint32_t pid,
                              const std::optional<std::filesystem::path>& cwd) {
  const std::string id = std::to_string(pid);
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::InitCommand>) {
          return broker_name(c, pid, cwd);
        } else if constexpr (std::is_same_v<T, cli::PtyCommand>) {
          return trimmed_nonempty(c.agent_name).value_or("pty-" + id);
        } else if constexpr (std::is_same_v<T, cli::HeadlessCommand>) {
          return trimmed_nonempty(c.agent_name).value_or("headless-" + id);
        } else if constexpr (std::is_same_v<T, cli::HeadlessAppServerCommand>) {
          return trimmed_nonempty(c.agent_name).value_or("headless-app-server-" + id);
        } else if constexpr (std::is_same_v<T, cli::McpArgsCommand>) {
          return "mcp_args-" + id;
        } else if constexpr (std::is_same_v<T, cli::SwarmArgs>) {
          return "swarm-" + id;
        } else if constexpr (std::is_same_v<T, cli::DumpPtyCommand>) {
          return "dump_pty-" + c.name + "-" + id;
        } else {
          // Every command type not listed above lands here, so it must have a `cli` member to
          // compile. A new type that has one is named "wrap-..." unless it gets its own branch.
          return "wrap-" + c.cli + "-" + id;
        }
      },
      command);
}

std::string default_instance_name(const cli::CliCommand& command) {
  std::error_code ec;
  // The error_code overload reports a deleted or unreadable folder instead of throwing; the name
  // then falls back to the process id.
  std::optional<std::filesystem::path> cwd = std::filesystem::current_path(ec);
  if (ec) cwd.reset();
  return instance_name_for(command, platform::process_id(), cwd);
}

}  // namespace atb::logging
