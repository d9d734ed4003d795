// The argument tables of every subcommand.

#include <string>

#include "broker/cli/cli.hpp"
#include "broker/cli/command_def.hpp"

namespace atb::cli {

namespace {

// The id is the one source for all three names: "api_port" gives the long name "api-port" and the
// value name "API_PORT". Only ASCII letters are raised, and underscores stay in the value name.
ArgDef option(std::string id, std::string help = {}) {
  ArgDef def;
  def.kind = ArgKind::Option;
  def.long_name = id;
  for (char& c : def.long_name)
    if (c == '_') c = '-';
  def.value_name = id;
  for (char& c : def.value_name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The id is moved last because both names above are copied from it.
  def.id = std::move(id);
  def.help = std::move(help);
  return def;
}

// Starts from an option to get the long name, then drops the value name, since a flag takes no
// value. The "false" default gives an absent flag a value too; help does not print it, because
// spec_vals lists defaults only for arguments that take values.
ArgDef flag(std::string id, std::string help = {}) {
  ArgDef def = option(std::move(id), std::move(help));
  def.kind = ArgKind::Flag;
  def.value_name.clear();
  def.default_value = "false";
  return def;
}

ArgDef positional(std::string id, std::string help = {}) {
  ArgDef def = option(std::move(id), std::move(help));
  def.kind = ArgKind::Positional;
  // Positionals are shown by their value name alone, so the long name must be empty or help would
  // print "--" in front. The index is still 0 here; CommandDef::arg assigns it when the argument
  // is added.
  def.long_name.clear();
  return def;
}

// This and the next three helpers take the definition by value and hand it back, so they can be
// nested in one expression around option, flag or positional.
ArgDef with_default(ArgDef def, std::string value) {
  def.default_value = std::move(value);
  return def;
}

ArgDef required(ArgDef def) {
  def.required = true;
  return def;
}

ArgDef typed(ArgDef def, ValueType type) {
  def.type = type;
  return def;
}

ArgDef hidden(ArgDef def) {
  def.hidden = true;
  return def;
}

// A list that takes values only after "--".
ArgDef last_list(std::string id) {
  ArgDef def = positional(std::move(id));
  def.multiple = true;
  // With this set, usage_args puts "--" before the list, as in "[-- <ARGS>...]".
  def.last = true;
  return def;
}

// The computed defaults are made once per process, on first use.
const std::string& persist_default() {
  static const std::string value = "false";
  return value;
}

const std::string& teams_default() {
  // Defaults are held as text even for numeric arguments; the ValueType set beside them says how
  // the text is to be read.
  static const std::string value = std::to_string(2);
  return value;
}

const std::string& broker_bin_default() {
  // Later calls reuse the first result, so the executable's path is looked up at most once per
  // process. The returned reference stays valid because the string is static.
  static const std::string value = default_broker_binary();
  return value;
}

CommandDef subcommand(std::string name, std::string about = {}) {
  CommandDef cmd;
  cmd.name = std::move(name);
  cmd.about = std::move(about);
  return cmd;
}

void add_help_arg(CommandDef& cmd) {
  ArgDef help;
  help.id = "help";
  help.kind = ArgKind::Help;
  help.short_name = 'h';
  help.long_name = "help";
  help.help = "Print help";
  // Pushed directly instead of through arg(), so display_order keeps its initial 999 and the entry
  // sorts behind the command's own options, which are numbered from 0.
  cmd.args.push_back(std::move(help));
}

// Also skips arg(), so it ties with help at order 999. write_args breaks the tie on the short
// letter without regard to case, which puts -h before -V.
void add_version_arg(CommandDef& cmd) {
  ArgDef version;
  version.id = "version";
  version.kind = ArgKind::Version;
  version.short_name = 'V';
  version.long_name = "version";
  version.help = "Print version";
  cmd.args.push_back(std::move(version));
}

CommandDef help_subcommand() {
  CommandDef help = subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Makes format_error leave out the "try '--help'" hint, as this command is given no --help
  // argument.
  help.is_help_command = true;
  ArgDef names = positional("subcommand", "Print help for the subcommand(s)");
  names.value_name = "COMMAND";
  names.multiple = true;
  // Makes render_val use square brackets even where usage asks for the required form, so the list
  // reads "[COMMAND]...".
  names.optional_values = true;
  help.arg(std::move(names));
  return help;
}

// Works from the top down: a subcommand's full name is set first and then serves as the prefix for
// its own children. With the prefix "broker", init becomes "broker init"; with an empty prefix it
// is just "init".
void set_usage_names(CommandDef& cmd, const std::string& prefix) {
  for (auto& sub : cmd.subcommands) {
    sub.usage_name = prefix.empty() ? sub.name : prefix + " " + sub.name;
    set_usage_names(sub, sub.usage_name);
  }
}

}  // namespace

CommandDef build_cli_command(std::string bin_name) {
  CommandDef root;
  root.name = "agent-trellan-broker";
  root.about = "Agent trellan broker and worker runtime";
  root.version = "8.1.1";
  root.subcommand_required = true;
  root.arg_required_else_help = true;
  // The order of the next steps matters. The subcommands must exist before the loop can give each
  // its --help, and the help command is appended only after the loop so that it gets none.
  define_cli_subcommands(root);
  for (auto& sub : root.subcommands) add_help_arg(sub);
  root.subcommands.push_back(help_subcommand());
  add_help_arg(root);
  add_version_arg(root);
  // Only the root falls back to its fixed name when no program name is known. The subcommands
  // receive the empty prefix on the next line and then show their own names alone.
  root.usage_name = bin_name.empty() ? root.name : bin_name;
  // Runs after the last subcommand is appended, because it fills usage_name only for those already
  // in the tree. Pushing to root.subcommands later would leave the new one without a usage name.
  set_usage_names(root, bin_name);
  return root;
}

// Each command is filled in as a local and moved into the table at the end, so the order of the
// final list, not the order of these blocks, decides how help lists them.
void define_cli_subcommands(CommandDef& cmd) {
  CommandDef init = subcommand("init");
  define_init_command(init);
  CommandDef pty = subcommand("pty");
  define_pty_command(pty);
  CommandDef headless = subcommand("headless");
  define_headless_command(headless);
  CommandDef app_server =
      subcommand("app-server", "Internal: headless worker shim for app-server-backed harnesses");
  // Hiding affects only the listing: write_subcommands skips the command, while find_subcommand
  // still finds it by name.
  app_server.hidden = true;
  define_app_server_command(app_server);
  CommandDef mcp_args =
      subcommand("mcp-args",
                 "Compute MCP injection args and side-effect config file paths for a CLI without "
                 "spawning it. Outputs JSON to stdout");
  define_mcp_args_command(mcp_args);
  CommandDef swarm = subcommand("swarm");
  define_swarm_args(swarm);
  CommandDef dump_pty =
      subcommand("dump-pty",
                 "Capture the current visible PTY screen of a running worker and print it. Talks "
                 "to the broker over its listen API");
  define_dump_pty_command(dump_pty);
  CommandDef wrap =
      subcommand("wrap",
                 "Internal: wraps a CLI in a PTY with interactive passthrough. Used by the SDK \xE2\x80\x94 "
                 "not for direct user invocation. Usage: agent-trellan-broker wrap codex -- --full-auto");
  wrap.hidden = true;
  wrap.arg(required(positional("cli", "The CLI to wrap (e.g. \"codex\", \"claude\")")));
  ArgDef wrap_args = positional("args", "Additional arguments passed to the wrapped CLI");
  wrap_args.multiple = true;
  // Together with the next line this lets the wrapped program's own switches through: after "wrap
  // codex", a word such as "--full-auto" is meant as a value, not as an option of this program.
  wrap_args.trailing_var_arg = true;
  wrap_args.allow_hyphen_values = true;
  wrap.arg(std::move(wrap_args));

  // Moves from the locals, so every definition must be complete by now and none may be used
  // afterwards. The list follows the order of the CliCommand variant and gives display orders 0 to
  // 7; the help command, added later with 999, comes last.
  for (CommandDef* sub : {&init, &pty, &headless, &app_server, &mcp_args, &swarm, &dump_pty, &wrap}) {
    sub->display_order = cmd.subcommands.size();
    cmd.subcommands.push_back(std::move(*sub));
  }
}

void define_init_command(CommandDef& cmd) {
  cmd.arg(with_default(option("name"), ""));
  cmd.arg(with_default(option("channels"), "general"));
  // U16 matches the uint16_t field in InitCommand, so the type and the field have to change
  // together. The same holds for the other numeric arguments below.
  cmd.arg(typed(
      with_default(option("api_port", "Optional HTTP API port for dashboard proxy (0 = disabled)"), "0"),
      ValueType::U16));
  cmd.arg(with_default(
      option("api_bind",
             "Bind address for the HTTP API (default: 127.0.0.1). Use 0.0.0.0 to accept connections "
             "from outside the host (e.g. in remote sandboxes where a client connects via a preview "
             "URL)"),
      "127.0.0.1"));
  cmd.arg(with_default(
      flag("persist",
           "Enable persistence: write state, pending-deliveries, lock, and PID files to `.orlimbe/trellan/` "
           "in the "
           "working directory. MCP configuration is given to spawned agents at launch time (on their command "
           "line, or in Gemini CLI's user settings, which hold no key or token); only Cursor's agent and "
           "opencode, which read it from the working directory alone, get `.cursor/mcp.json` or "
           "`opencode.json` written there. When omitted (the default), runtime files are written to a "
           "deterministic temp directory and cleaned up opportunistically; identity registration is "
           "non-strict to "
           "avoid stale-name collisions across short-lived sessions"),
      persist_default()));
  // Has no default, so an omitted directory stays distinguishable from a given one, as the
  // optional field in InitCommand requires.
  cmd.arg(option(
      "state_dir",
      "Override the directory used for broker state files (connection.json, locks, state, "
      "pending-deliveries). Defaults to `.orlimbe/trellan/` in the working directory when `--persist` is "
      "set, or a temp directory otherwise"));
}

void define_pty_command(CommandDef& cmd) {
  // Must be added before the list below: the order of the arg calls makes this positional 1 and
  // the list positional 2. The usage line then reads "<CLI> [-- <ARGS>...]".
  cmd.arg(required(positional("cli")));
  cmd.arg(last_list("args"));
  cmd.arg(option("agent_name"));
  cmd.arg(flag("progress", "Emit delivery_active events when output matches progress patterns"));
  cmd.arg(typed(with_default(option("idle_threshold_secs",
                                    "Silence duration in seconds before emitting agent_idle (0 = disabled)"),
                             "30"),
                ValueType::U64));
}

void define_headless_command(CommandDef& cmd) {
  // Kept in a local because none of the helpers sets choices. The accepted words are also what
  // spec_vals prints under "possible values".
  ArgDef provider = required(typed(positional("provider"), ValueType::Choice));
  provider.choices = {std::string(to_string(HeadlessProvider::Claude)),
                      std::string(to_string(HeadlessProvider::Opencode))};
  cmd.arg(std::move(provider));
  cmd.arg(last_list("args"));
  cmd.arg(option("agent_name"));
}

void define_app_server_command(CommandDef& cmd) {
  // The three required options are spelled out in the usage line, for example "--session-id
  // <SESSION_ID>", and so do not count towards the "[OPTIONS]" tag.
  cmd.arg(required(option("protocol")));
  cmd.arg(required(option("endpoint")));
  cmd.arg(required(option("session_id")));
  cmd.arg(typed(option("host_pid"), ValueType::U32));
  // The default lets the plain string field in the record have a value when the option is omitted;
  // host_pid and agent_name have none and are optional there.
  cmd.arg(with_default(option("release"), "detach"));
  cmd.arg(option("agent_name"));
}

void define_mcp_args_command(CommandDef& cmd) {
  cmd.arg(required(option("cli", "CLI name or command to compute MCP args for")));
  cmd.arg(required(option("agent_name", "Vossmere agent name to inject into the MCP configuration")));
  // The fallback named in the help is not a default in this table, so the omitted case reaches the
  // record as an empty optional. The same goes for the base URL.
  cmd.arg(option("api_key", "Vossmere API key. Falls back to TRELLAN_API_KEY when omitted"));
  cmd.arg(option("base_url", "Vossmere base URL. Falls back to TRELLAN_BASE_URL when omitted"));
  cmd.arg(option("agent_token", "Pre-registered agent token to pass to the child MCP server"));
  // The id has no trailing underscore, unlike the record's field: option() would turn "register_"
  // into the long name "register-".
  cmd.arg(flag("register", "Register a fresh Vossmere agent token and inject it into the child MCP server"));
  cmd.arg(option("workspaces_json", "Multi-workspace context JSON to pass to the child MCP server"));
  cmd.arg(option("default_workspace", "Default workspace ID/name to pass to the child MCP server"));
  cmd.arg(typed(option("cwd", "Working directory used by CLIs that need local MCP config files"),
                ValueType::Path));
  cmd.arg(option("existing_args", "Existing CLI args as a JSON string array, e.g. '[\"--foo\",\"--bar\"]'"));
}

void define_swarm_args(CommandDef& cmd) {
  // Sets the description here, as this command is created without one.
  cmd.about = "Run ad-hoc swarm execution via the trellan broker";
  cmd.arg(with_default(option("pattern", "Swarm pattern (e.g. competitive, pipeline, fan-out)"), "fan-out"));
  cmd.arg(option("task", "Task description for the swarm"));
  cmd.arg(
      typed(with_default(option("teams", "Number of teams/stages to run"), teams_default()), ValueType::U64));
  cmd.arg(with_default(
      option("timeout", "Overall timeout for synchronous execution (seconds or suffixed: 30s, 5m, 1h)"),
      "300s"));
  cmd.arg(flag("list", "List available swarm patterns and exit"));
  cmd.arg(with_default(option("cli", "CLI used when spawning team workers"), "codex"));
  // Hidden arguments remain in the table and can be found by name, but they are left out of the
  // help listing and do not by themselves cause an "[OPTIONS]" tag.
  cmd.arg(hidden(with_default(option("broker_bin", "Broker binary path"), broker_bin_default())));
  cmd.arg(hidden(with_default(option("broker_name", "Broker identity name"), "swarm-orchestrator")));
  cmd.arg(hidden(with_default(option("channels", "Channels the broker should join on startup"), "general")));
  cmd.arg(
      hidden(option("project_dir", "Working directory for spawned worker agents (defaults to current dir)")));
  cmd.arg(hidden(
      option("broker_runtime_dir", "Runtime directory for broker lock/state (defaults to project dir)")));
}

void define_dump_pty_command(CommandDef& cmd) {
  cmd.arg(required(positional("name", "Worker name to snapshot")));
  ArgDef format = typed(
      with_default(
          option("format",
                 "Snapshot format. `plain` is one-line-per-row UTF-8; `ansi` is the reproduction byte stream "
                 "(control characters + SGR + cursor commands) suitable for piping into a terminal"),
          std::string(to_string(SnapshotFormat::Plain))),
      ValueType::Choice);
  format.choices = {std::string(to_string(SnapshotFormat::Plain)),
                    std::string(to_string(SnapshotFormat::Ansi))};
  cmd.arg(std::move(format));
  cmd.arg(option("broker_url",
                 "Override the broker base URL. Falls back to TRELLAN_BROKER_URL, then to reading "
                 "`.orlimbe/trellan/connection.json` in the current directory"));
  // The id also appears in the mcp-args table. That causes no clash, since lookups search a single
  // command's arguments; ids need to be unique only within one command.
  cmd.arg(option("api_key",
                 "Override the broker API key. Falls back to TRELLAN_BROKER_API_KEY, then to reading "
                 "`.orlimbe/trellan/connection.json` in the current directory"));
  // Typed as a path to fit the filesystem path in DumpPtyCommand, while init's argument of the
  // same name is plain text for a string field.
  cmd.arg(typed(
      option("state_dir",
             "Override the directory containing `.orlimbe/trellan/connection.json` when auto-discovering "
             "the broker"),
      ValueType::Path));
}

}  // namespace atb::cli
