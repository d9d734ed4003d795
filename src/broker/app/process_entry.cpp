/*
 * Carries one command from its words to the exit status. The runtime is made current before
 * run_command, because telemetry setup takes its context, and is cleared only after shutdown. A
 * failed build gives 101 and a failed mode 1, while a status chosen by the parser is returned as
 * it is.
 */
#include "broker/app/process_entry.hpp"

#include <cstdio>

#include "broker/app/runtime.hpp"
#include "broker/logging/init_logging.hpp"
#include "broker/logging/instance_name.hpp"
#include "broker/telemetry/sender.hpp"

namespace atb::app {

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

CommandOutcome run_command(const std::vector<std::string>& args, ModeRunner run_mode) {
  cli::CliParse parsed = cli::parse_cli(args);
  // Help and usage errors end here, before logging and telemetry are set up, so no usage event is
  // recorded for them.
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    write_all(exit->to_stderr ? stderr : stdout, exit->text);
    return CommandOutcome{exit->status, ok()};
  }
  cli::CliCommand command = std::move(std::get<cli::Cli>(parsed).command);
  {
    // The name is taken from the command while it is whole; the mode runner receives it by move
    // below.
    std::string instance_name = logging::default_instance_name(command);
    logging::init_logging(instance_name);
  }
  telemetry::TelemetryClient telemetry = telemetry::init_telemetry(current_runtime().context());
  telemetry::track_event(telemetry, telemetry::CliCommandRun{std::string(cli::cli_command_name(command))});
  return CommandOutcome{std::nullopt, run_mode(std::move(command), std::move(telemetry))};
}

int run_process(const std::vector<std::string>& args, const RuntimeFactory& make_runtime, ModeRunner run_mode) {
  auto runtime = make_runtime();
  if (!runtime.ok()) {
    write_all(stderr, "fatal: Failed building the Runtime: " + runtime.error().chain_text() + "\n");
    return 101;
  }
  set_current_runtime(runtime->get());
  CommandOutcome outcome = run_command(args, run_mode);
  // The last usage events (a stop among them) go out before the runtime
  // stops, for a short while at most.
  telemetry::wait_for_senders(runtime.value()->context(), std::chrono::seconds(2));
  runtime.value()->shutdown();
  set_current_runtime(nullptr);
  if (outcome.parser_status) return *outcome.parser_status;
  if (!outcome.result.ok()) {
    write_all(stderr, "Error: " + outcome.result.error().report() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace atb::app
