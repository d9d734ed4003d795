#pragma once
// The command definition the parser reads: one table of arguments per
// command, and the parse result the record builders take values from.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/cli/cli.hpp"
#include "common/error.hpp"

namespace atb::cli {

enum class ArgKind { Option, Flag, Positional, Help, Version };
enum class ValueType { Text, Path, U16, U32, U64, Choice };

struct ArgDef {
  std::string id;
  ArgKind kind = ArgKind::Option;
  char short_name = 0;    // only the parser's -h and -V have one
  std::string long_name;  // empty for positionals
  std::string value_name;
  ValueType type = ValueType::Text;
  std::vector<std::string> choices;
  std::optional<std::string> default_value;
  std::string help;
  bool required = false;
  bool hidden = false;
  bool multiple = false;             // a positional that collects every value
  bool optional_values = false;      // a list that may stay empty even when required
  bool last = false;                 // values only after "--"
  bool trailing_var_arg = false;     // the first value starts the trailing list
  bool allow_hyphen_values = false;  // "-x" words are values here
  size_t index = 0;                  // 1-based position of a positional
  size_t display_order = 999;

  bool is_positional() const { return kind == ArgKind::Positional; }
  bool takes_value() const { return kind == ArgKind::Option || kind == ArgKind::Positional; }
};

struct CommandDef {
  std::string name;
  std::string about;
  std::optional<std::string> version;
  bool hidden = false;
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool is_help_command = false;  // the parser's own `help` subcommand
  size_t display_order = 999;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  std::string usage_name;  // the program name followed by the subcommand names

  CommandDef& arg(ArgDef def);
  const ArgDef* find_arg(std::string_view id) const;
  const ArgDef* find_long(std::string_view long_name) const;
  const ArgDef* find_short(char c) const;
  const ArgDef* positional_at(size_t index) const;
  const CommandDef* find_subcommand(std::string_view name) const;
  size_t positional_count() const;
  bool has_positionals() const { return positional_count() > 0; }
  bool has_visible_subcommands() const;
};

// What one command's words gave: each argument met (in order of first
// appearance, defaults after them) and the subcommand chosen, if any.
struct MatchedArg {
  std::string id;
  std::vector<std::string> values;
  bool from_command_line = false;
};

struct Matches {
  std::vector<MatchedArg> args;
  std::optional<std::string> subcommand_name;
  std::unique_ptr<Matches> subcommand;

  const MatchedArg* get(std::string_view id) const;
  MatchedArg* get(std::string_view id);
  bool present(std::string_view id) const;  // given on the command line
  std::optional<std::string> value(std::string_view id) const;
  std::vector<std::string> values(std::string_view id) const;
};

// The complete definition; built at every start whichever subcommand runs.
CommandDef build_cli_command(std::string bin_name);
void define_cli_subcommands(CommandDef& cmd);
void define_init_command(CommandDef& cmd);
void define_pty_command(CommandDef& cmd);
void define_headless_command(CommandDef& cmd);
void define_app_server_command(CommandDef& cmd);
void define_mcp_args_command(CommandDef& cmd);
void define_swarm_args(CommandDef& cmd);
void define_dump_pty_command(CommandDef& cmd);

// The record builders: each takes its values field by field, in declaration
// order; a non-optional field without a value is a missing-argument error.
Result<Cli> cli_from_matches(const Matches& matches);
Result<CliCommand> cli_command_from_matches(const Matches& matches);
Result<InitCommand> init_command_from_matches(const Matches& m);
Result<PtyCommand> pty_command_from_matches(const Matches& m);
Result<HeadlessCommand> headless_command_from_matches(const Matches& m);
Result<HeadlessAppServerCommand> app_server_command_from_matches(const Matches& m);
Result<McpArgsCommand> mcp_args_command_from_matches(const Matches& m);
Result<SwarmArgs> swarm_args_from_matches(const Matches& m);
Result<DumpPtyCommand> dump_pty_command_from_matches(const Matches& m);

// The outcome of reading the words against a definition: matches, or the
// finished help, version or error text.
struct ParseFailure {
  std::string text;
  bool to_stderr = true;
  int status = 2;
};

struct ParseResult {
  std::optional<Matches> matches;
  std::optional<ParseFailure> failure;
};

// `words` exclude the program path.
ParseResult parse_words(const CommandDef& root, const std::vector<std::string>& words);

// A builder error ("the following required argument was not provided: x")
// rendered as the parser renders its own errors.
ParseFailure builder_failure(const CommandDef& root, const Error& error);

// Help text as `--help` prints it (exposed for tests).
std::string render_help(const CommandDef& cmd);

// Jaro similarity of two texts, compared by Unicode scalar values.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace atb::cli
