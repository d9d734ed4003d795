#include "broker/app/headless_entry.hpp"


#include <cstdio>
#include <string>
#include <vector>

#include "broker/app/runtime_threads.hpp"
#include "broker/cli/cli.hpp"
#include "broker/headless/worker.hpp"
#include "broker/logging/init_logging.hpp"
#include "broker/logging/instance_name.hpp"
#include "common/program_files.hpp"

namespace atb::app {

namespace {

// Replaces this process by `agent-trellan-broker headless ...` beside it;
// returns only when that fails.
void hand_over_to_main_program(int argc, char** argv) {
  auto main_program = programs::beside_this_program(programs::kMainProgram);
  if (!main_program) return;
  std::vector<std::string> args = {"headless"};
  args.insert(args.end(), argv + 1, argv + argc);
  programs::exec_program(*main_program, std::move(args));
}

}  // namespace

int headless_main_entry(int argc, char** argv) {
  programs::prepare_process();
  // The main program records usage telemetry for each run; where it may send
  // any, the run is left to it, so nothing is lost.
  if (usage_telemetry_possible()) hand_over_to_main_program(argc, argv);
  // Parsed as the main program parses its `headless` subcommand: the same
  // options, help and errors.
  std::vector<std::string> args = {programs::kMainProgram, "headless"};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  cli::CliParse parsed = cli::parse_cli(args);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  cli::CliCommand command = std::move(std::get<cli::Cli>(parsed).command);
  logging::init_logging(logging::default_instance_name(command));
  headless::run_headless_worker(std::get<cli::HeadlessCommand>(command));
  return 0;
}

}  // namespace atb::app
