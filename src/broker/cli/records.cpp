// Turning the parse result into the subcommand records.

#include <filesystem>
#include <string>

#include "broker/cli/cli.hpp"
#include "broker/cli/command_def.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::cli {

// Any provider other than claude reads as "opencode", so a new enumerator needs its own case here.
std::string_view to_string(HeadlessProvider provider) {
  return provider == HeadlessProvider::claude ? "claude" : "opencode";
}

std::string_view to_string(SnapshotFormat format) {
  return format == SnapshotFormat::plain ? "plain" : "ansi";
}

// The variant's index picks the name, so kNames has to follow the order of CliCommand's
// alternatives. These names use underscores ("app_server"), while the words matched in
// cli_command_from_matches use hyphens ("app-server"), so the two sets are not interchangeable.
std::string_view cli_command_name(const CliCommand& command) {
  static constexpr std::string_view kNames[] = {"init",     "pty",   "headless", "app_server",
                                                "mcp_args", "swarm", "dump_pty", "wrap"};
  return kNames[command.index()];
}

// An unknown path and an empty one are treated alike: both give the bare program name.
std::string default_broker_binary() {
  if (auto path = platform::current_executable_path(); path && !path->empty()) return *path;
  return "agent-trellan-broker";
}

namespace {

Error missing(std::string_view id) {
  return Error("the following required argument was not provided: " + std::string(id));
}

// Reads fields one by one; the first non-optional field without a value stops it.
class FieldReader {
 public:
  explicit FieldReader(const Matches& m) : m_(m) {}

  // The return value tells whether the field was present, which lets callers chain required reads
  // with && and stop at the first gap. On failure `out` keeps its old value.
  bool text(std::string_view id, std::string& out) {
    if (auto v = m_.value(id)) {
      out = *v;
      return true;
    }
    return fail(id);
  }
  // An absent value resets `out` to empty and records no error, so this read never affects ok().
  void optional_text(std::string_view id, std::optional<std::string>& out) { out = m_.value(id); }
  void optional_path(std::string_view id, std::optional<std::filesystem::path>& out) {
    if (auto v = m_.value(id)) out = std::filesystem::path(*v);
  }
  void list(std::string_view id, std::vector<std::string>& out) { out = m_.values(id); }
  // Returns presence, not the flag's value: "false" still returns true and sets `out` to false.
  // Any text other than exactly "true" counts as false.
  bool flag(std::string_view id, bool& out) {
    if (auto v = m_.value(id)) {
      out = *v == "true";
      return true;
    }
    return fail(id);
  }
  // The text has to be a number within N's range before it gets here, because neither std::stoull
  // nor the cast turns a bad one into the missing-argument error.
  template <class N>
  bool number(std::string_view id, N& out) {
    if (auto v = m_.value(id)) {
      out = static_cast<N>(std::stoull(*v));
      return true;
    }
    return fail(id);
  }
  template <class N>
  void optional_number(std::string_view id, std::optional<N>& out) {
    if (auto v = m_.value(id)) out = static_cast<N>(std::stoull(*v));
  }

  bool ok() const { return !error_; }
  // Call only when ok() is false, as it dereferences the stored error.
  Error error() const { return *error_; }

 private:
  // The first failure is kept and later ones are ignored, so the message names the earliest
  // missing field in reading order.
  bool fail(std::string_view id) {
    if (!error_) error_ = missing(id);
    return false;
  }
  // Held by reference: the Matches object must outlive the reader.
  const Matches& m_;
  std::optional<Error> error_;
};

// The last step of each conversion. A recorded error wins over the value, so a half-filled record
// never leaves its converter, and converters may go on reading after a failed field.
template <class T>
Result<T> finish(FieldReader& r, T value) {
  if (!r.ok()) return r.error();
  return value;
}

}  // namespace

Result<InitCommand> init_command_from_matches(const Matches& m) {
  FieldReader r(m);
  InitCommand c;
  // The order of the chain decides which argument is reported: with both "channels" and "api_port"
  // absent, the error names "channels" and "api_port" is not read at all.
  r.text("name", c.name) && r.text("channels", c.channels) && r.number("api_port", c.api_port) &&
      r.text("api_bind", c.api_bind) && r.flag("persist", c.persist);
  // This runs even after the chain has failed, which does no harm because finish then drops the
  // whole record.
  r.optional_text("state_dir", c.state_dir);
  return finish(r, std::move(c));
}

Result<PtyCommand> pty_command_from_matches(const Matches& m) {
  FieldReader r(m);
  PtyCommand c;
  if (r.text("cli", c.cli)) {
    r.list("args", c.args);
    r.optional_text("agent_name", c.agent_name);
    // When "progress" has no value the threshold is skipped, so the error names "progress".
    r.flag("progress", c.progress) && r.number("idle_threshold_secs", c.idle_threshold_secs);
  }
  return finish(r, std::move(c));
}

Result<HeadlessCommand> headless_command_from_matches(const Matches& m) {
  FieldReader r(m);
  HeadlessCommand c;
  std::string provider;
  if (r.text("provider", provider)) {
    // Only the exact word "opencode" selects that provider; any other text present becomes claude.
    // A missing provider is an error and never gets this far.
    c.provider = provider == "opencode" ? HeadlessProvider::opencode : HeadlessProvider::claude;
    r.list("args", c.args);
    r.optional_text("agent_name", c.agent_name);
  }
  return finish(r, std::move(c));
}

Result<HeadlessAppServerCommand> app_server_command_from_matches(const Matches& m) {
  FieldReader r(m);
  HeadlessAppServerCommand c;
  if (r.text("protocol", c.protocol) && r.text("endpoint", c.endpoint) &&
      r.text("session_id", c.session_id)) {
    // The host pid may be absent without stopping the reads that follow, unlike "release" below,
    // which is required.
    r.optional_number("host_pid", c.host_pid);
    if (r.text("release", c.release)) r.optional_text("agent_name", c.agent_name);
  }
  return finish(r, std::move(c));
}

Result<McpArgsCommand> mcp_args_command_from_matches(const Matches& m) {
  FieldReader r(m);
  McpArgsCommand c;
  if (r.text("cli", c.cli) && r.text("agent_name", c.agent_name)) {
    r.optional_text("api_key", c.api_key);
    r.optional_text("base_url", c.base_url);
    r.optional_text("agent_token", c.agent_token);
    // The block is entered whenever "register" has a value, even "false", because flag() reports
    // presence. The optional fields inside are therefore filled in either case.
    if (r.flag("register", c.register_)) {
      r.optional_text("workspaces_json", c.workspaces_json);
      r.optional_text("default_workspace", c.default_workspace);
      r.optional_path("cwd", c.cwd);
      r.optional_text("existing_args", c.existing_args);
    }
  }
  return finish(r, std::move(c));
}

Result<SwarmArgs> swarm_args_from_matches(const Matches& m) {
  FieldReader r(m);
  SwarmArgs c;
  if (r.text("pattern", c.pattern)) {
    r.optional_text("task", c.task);
    // One required chain: the first absent field ends it and leaves the later ones at their
    // defaults. The error is already recorded by then, so finish returns it instead of the partly
    // filled arguments.
    r.number("teams", c.teams) && r.text("timeout", c.timeout) && r.flag("list", c.list) &&
        r.text("cli", c.cli) && r.text("broker_bin", c.broker_bin) && r.text("broker_name", c.broker_name) &&
        r.text("channels", c.channels);
    r.optional_text("project_dir", c.project_dir);
    r.optional_text("broker_runtime_dir", c.broker_runtime_dir);
  }
  return finish(r, std::move(c));
}

Result<DumpPtyCommand> dump_pty_command_from_matches(const Matches& m) {
  FieldReader r(m);
  DumpPtyCommand c;
  std::string format;
  if (r.text("name", c.name) && r.text("format", format)) {
    // Only "ansi" selects the ANSI format; any other text present means plain.
    c.format = format == "ansi" ? SnapshotFormat::ansi : SnapshotFormat::plain;
    r.optional_text("broker_url", c.broker_url);
    r.optional_text("api_key", c.api_key);
    r.optional_path("state_dir", c.state_dir);
  }
  return finish(r, std::move(c));
}

namespace {

// Lifts a single record into the variant: the type T chooses the alternative, and an error passes
// through unchanged.
template <class T>
Result<CliCommand> wrap_command(Result<T> record) {
  if (!record.ok()) return std::move(record).error();
  return CliCommand(std::move(record).value());
}

}  // namespace

Result<CliCommand> cli_command_from_matches(const Matches& matches) {
  // Both the name and the nested matches are needed, since each is dereferenced just below.
  if (!matches.subcommand_name || !matches.subcommand)
    return Error("a subcommand is required but one was not provided");
  const std::string& name = *matches.subcommand_name;
  const Matches& m = *matches.subcommand;
  if (name == "init") return wrap_command(init_command_from_matches(m));
  if (name == "pty") return wrap_command(pty_command_from_matches(m));
  if (name == "headless") return wrap_command(headless_command_from_matches(m));
  if (name == "app-server") return wrap_command(app_server_command_from_matches(m));
  if (name == "mcp-args") return wrap_command(mcp_args_command_from_matches(m));
  if (name == "swarm") return wrap_command(swarm_args_from_matches(m));
  if (name == "dump-pty") return wrap_command(dump_pty_command_from_matches(m));
  // The one subcommand without a converter of its own. Its fields are read in place, with "args"
  // looked at only once "cli" is present.
  if (name == "wrap") {
    FieldReader r(m);
    Wrap w;
    if (r.text("cli", w.cli)) r.list("args", w.args);
    return wrap_command(finish(r, std::move(w)));
  }
  return Error("the subcommand '" + name + "' wasn't recognized");
}

// Adds no checks of its own: a failed conversion is handed on as it is.
Result<Cli> cli_from_matches(const Matches& matches) {
  auto command = cli_command_from_matches(matches);
  if (!command.ok()) return std::move(command).error();
  return Cli{std::move(command).value()};
}

namespace {

// The program as the usage lines name it: the file name of the first process
// argument, when there is one and it is valid UTF-8.
std::string bin_name_from(const std::vector<std::string>& args) {
  // "/opt/tools/broker" gives "broker". No arguments, or a name that is not valid UTF-8, gives an
  // empty string, which parse_cli passes on to build_cli_command as the name.
  if (args.empty()) return {};
  std::string name = std::filesystem::path(args.front()).filename().string();
  if (!unicode::is_valid_utf8(name)) return {};
  return name;
}

}  // namespace

CliParse parse_cli(const std::vector<std::string>& args) {
  CommandDef root = build_cli_command(bin_name_from(args));
  // Drops the program name. The empty case needs its own branch because begin() + 1 would step
  // past the end of an empty vector.
  std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
  ParseResult parsed = parse_words(root, words);
  // The failure has to be ruled out before parsed.matches is dereferenced on the next line.
  if (parsed.failure) return CliExit{parsed.failure->text, parsed.failure->to_stderr, parsed.failure->status};
  auto cli = cli_from_matches(*parsed.matches);
  if (!cli.ok()) {
    // An error from building the record goes through builder_failure with the same root command,
    // so callers get it as a CliExit just like a parse failure.
    ParseFailure failure = builder_failure(root, cli.error());
    return CliExit{failure.text, failure.to_stderr, failure.status};
  }
  return std::move(cli).value();
}

CliParse parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  // A negative argc is taken as zero, because casting it to size_t would request an enormous
  // reservation. The loop below then copies nothing either.
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_cli(args);
}

}  // namespace atb::cli
