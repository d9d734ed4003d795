#pragma once
// Splitting an agent command line into program and arguments by POSIX shell
// word rules (no shell is ever run), and the name a program is known by.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace atb::terminal {

struct ParsedCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ParsedCommand&, const ParsedCommand&) = default;
};

// Errors: "CLI command cannot be empty", "invalid CLI command syntax (check quoting)".
Result<ParsedCommand> parse_cli_command(std::string_view command);

// Nothing when quoting is left open (or the text ends in a lone backslash).
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

// The last component of `program` read as a path ("/" and "\" both separate),
// when it is a plain name; otherwise `program` unchanged.
std::string command_file_name(std::string_view program);

}  // namespace atb::terminal
