#pragma once
// The agent program's command line for one headless run.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/protocol/value_enums.hpp"

namespace atb::headless {

// Given to opencode so that it never stops to ask for a permission.
inline constexpr std::string_view kOpencodePermission = R"({"*":"allow","external_directory":{"*":"allow"}})";

struct HeadlessCommandLine {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set over the worker's own
};

// The message is always the last argument, exactly as received, after "--"
// for Claude Code and for any message that begins with "-", so the agent never
// reads it as an option or as the value of one.
HeadlessCommandLine build_headless_command(protocol::HeadlessProvider provider, std::string_view message,
                                           const std::vector<std::string>& extra_args);

// Why the line cannot reach the agent whole, or nothing: an argument or
// environment value holding NUL would be cut short there by the system.
std::optional<std::string> unpassable_command_reason(const HeadlessCommandLine& line);

}  // namespace atb::headless
