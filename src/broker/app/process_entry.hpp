#pragma once
// What every program of the broker does around its mode: build the runtime,
// parse the command line, set up logging and telemetry, record the command,
// run the mode and turn its outcome into the exit status.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/cli/cli.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "common/error.hpp"

namespace atb::app {

class Runtime;

// What the main task ended with: the status the command line chose (help,
// version, usage error; its text is written already), or the mode's result.
struct CommandOutcome {
  std::optional<int> parser_status;
  Result<void> result;
};

// Runs the parsed command's mode. A program passes only the modes it links.
using ModeRunner = Result<void> (*)(cli::CliCommand command, telemetry::TelemetryClient telemetry);

// The main task: parse, name the process, set up logging and telemetry, record
// the command and run its mode. `args` are the process arguments.
CommandOutcome run_command(const std::vector<std::string>& args, ModeRunner run_mode);

using RuntimeFactory = std::function<Result<std::unique_ptr<Runtime>>()>;
int run_process(const std::vector<std::string>& args, const RuntimeFactory& make_runtime, ModeRunner run_mode);

}  // namespace atb::app
