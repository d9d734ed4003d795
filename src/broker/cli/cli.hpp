#pragma once
// The parsed command line of agent-trellan-broker: one record per subcommand,
// and parse_cli, which turns the process arguments into a Cli or into the
// text and exit status with which the run ends (help, version, usage error).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace atb::cli {

enum class HeadlessProvider { claude, opencode };
enum class SnapshotFormat { plain, ansi };

// "claude" / "opencode", "plain" / "ansi": the one text form used everywhere.
std::string_view to_string(HeadlessProvider provider);
std::string_view to_string(SnapshotFormat format);

struct InitCommand {
  std::string name;
  std::string channels;
  uint16_t api_port = 0;
  std::string api_bind;
  bool persist = false;
  std::optional<std::string> state_dir;
};

struct PtyCommand {
  std::string cli;
  std::vector<std::string> args;
  std::optional<std::string> agent_name;
  bool progress = false;
  uint64_t idle_threshold_secs = 0;
};

struct HeadlessCommand {
  HeadlessProvider provider = HeadlessProvider::claude;
  std::vector<std::string> args;
  std::optional<std::string> agent_name;
};

struct HeadlessAppServerCommand {
  std::string protocol;
  std::string endpoint;
  std::string session_id;
  std::optional<uint32_t> host_pid;
  std::string release;
  std::optional<std::string> agent_name;
};

struct McpArgsCommand {
  std::string cli;
  std::string agent_name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> agent_token;
  bool register_ = false;  // `--register`; the name itself is reserved in C++
  std::optional<std::string> workspaces_json;
  std::optional<std::string> default_workspace;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> existing_args;
};

struct SwarmArgs {
  std::string pattern;
  std::optional<std::string> task;
  uint64_t teams = 0;
  std::string timeout;
  bool list = false;
  std::string cli;
  std::string broker_bin;
  std::string broker_name;
  std::string channels;
  std::optional<std::string> project_dir;
  std::optional<std::string> broker_runtime_dir;
};

struct DumpPtyCommand {
  std::string name;
  SnapshotFormat format = SnapshotFormat::plain;
  std::optional<std::string> broker_url;
  std::optional<std::string> api_key;
  std::optional<std::filesystem::path> state_dir;
};

struct Wrap {
  std::string cli;
  std::vector<std::string> args;
};

// Variant order is the subcommand order: init, pty, headless, app-server,
// mcp-args, swarm, dump-pty, wrap.
using CliCommand = std::variant<InitCommand, PtyCommand, HeadlessCommand, HeadlessAppServerCommand,
                                McpArgsCommand, SwarmArgs, DumpPtyCommand, Wrap>;

struct Cli {
  CliCommand command;
};

// The name recorded for usage telemetry: "init", "pty", "headless",
// "app_server", "mcp_args", "swarm", "dump_pty", "wrap".
std::string_view cli_command_name(const CliCommand& command);

// How a run ends inside the parser: the text, the stream it goes to and the
// exit status (0 for help and version, 2 for usage errors and a bare run).
struct CliExit {
  std::string text;
  bool to_stderr = false;
  int status = 0;
};

using CliParse = std::variant<Cli, CliExit>;

// `args` are the process arguments, the program path first (it names the
// program in usage lines). Never fails: every problem becomes a CliExit.
CliParse parse_cli(const std::vector<std::string>& args);
CliParse parse_cli(int argc, char** argv);

// The full path of the running executable when known and valid UTF-8, else
// "agent-trellan-broker"; the default of swarm's --broker-bin.
std::string default_broker_binary();

}  // namespace atb::cli
