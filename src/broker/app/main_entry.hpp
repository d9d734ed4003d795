#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace atb::app {

class Runtime;

// Process entry: builds the runtime, runs the main task and returns the exit status.
int main_entry(int argc, char** argv);

// What the main task ended with: the status the command line chose (help,
// version, usage error; its text is written already), or the mode's result.
struct CommandOutcome {
  std::optional<int> parser_status;
  Result<void> result;
};

// The main task: parse, name the process, set up logging and telemetry, record
// the command and run its mode. `args` are the process arguments.
CommandOutcome run_command(const std::vector<std::string>& args);

// main_entry with the runtime's construction given (tests make it fail).
using RuntimeFactory = std::function<Result<std::unique_ptr<Runtime>>()>;
int run_process(const std::vector<std::string>& args, const RuntimeFactory& make_runtime);

}  // namespace atb::app
