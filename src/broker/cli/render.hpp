#pragma once
// How arguments, usage lines and errors are written (shared by the parser and
// the help writer).

#include <optional>
#include <string>
#include <vector>

#include "broker/cli/command_def.hpp"

namespace atb::cli {

// <NAME>, [NAME] or [NAME]... for a value; `required` absent means the argument's own setting.
std::string render_val(const ArgDef& a, bool required);
std::string arg_suffix(const ArgDef& a, std::optional<bool> required);
// "--name <NAME>", "--persist", "<CLI>", "[ARGS]...".
std::string arg_stylized(const ArgDef& a, std::optional<bool> required);
std::string arg_display(const ArgDef& a);

// The argument part of a usage line: required options, the `incls` ids, then
// every positional in order.
std::vector<std::string> usage_args(const CommandDef& cmd, const std::vector<std::string>& incls);
bool needs_options_tag(const CommandDef& cmd);
std::string help_usage(const CommandDef& cmd);
std::string smart_usage(const CommandDef& cmd, const std::vector<std::string>& used);
// "Usage: " and the full usage when `used` is empty, else the usage built from `used`.
std::string usage_with_title(const CommandDef& cmd, const std::vector<std::string>& used);

// "error: <message>", the tips, the usage and the closing hint.
std::string format_error(const CommandDef& cmd, const std::string& message,
                         const std::vector<std::string>& tips, const std::optional<std::string>& usage);

}  // namespace atb::cli
