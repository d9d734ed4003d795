#pragma once
// The short name a process gives itself for its log file, taken from its
// subcommand and options.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "broker/cli/cli.hpp"

namespace atb::logging {

// Uses the current process id and working folder.
std::string default_instance_name(const cli::CliCommand& command);

// The same rules with the process id and working folder given; an absent
// folder stands for one that could not be read.
std::string instance_name_for(const cli::CliCommand& command, uint32_t pid,
                              const std::optional<std::filesystem::path>& cwd);

}  // namespace atb::logging
