/*
 * Puts the main program's name and `wrap` before the caller's own words, and gives run_process
 * that line, a function that builds the runtime from the same words, and run_wrap_only, which
 * passes the parsed wrap command on to run_wrap.
 */
#include "broker/app/wrap_program_entry.hpp"

#include <string>
#include <variant>
#include <vector>

#include "broker/app/modes.hpp"
#include "broker/app/process_entry.hpp"
#include "broker/app/runtime.hpp"
#include "broker/app/runtime_threads.hpp"
#include "common/program_files.hpp"

namespace atb::app {

namespace {

Result<void> run_wrap_only(cli::CliCommand command, telemetry::TelemetryClient telemetry) {
  auto* wrap = std::get_if<cli::Wrap>(&command);
  if (!wrap) return Error("this program runs only the wrap subcommand");
  return run_wrap(std::move(wrap->cli), std::move(wrap->args), std::move(telemetry));
}

}  // namespace

int wrap_main_entry(int argc, char** argv) {
  programs::prepare_process();
  // Parsed as the main program parses its `wrap` subcommand: the same
  // options, help and errors.
  std::vector<std::string> args = {programs::kMainProgram, "wrap"};
  // Starts at 1 because argv[0] is this program's own name, which the two words above stand in
  // for.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_process(args, [&args] { return Runtime::build(runtime_threads_for(args)); }, run_wrap_only);
}

}  // namespace atb::app
