#include "broker/app/pty_program_entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "broker/app/modes.hpp"
#include "broker/app/runtime_threads.hpp"
#include "broker/cli/cli.hpp"
#include "broker/logging/init_logging.hpp"
#include "broker/logging/instance_name.hpp"
#include "common/program_files.hpp"

namespace atb::app {

void hand_pty_worker_to_its_program(const std::vector<std::string>& args) {
  // The usage event is sent by the main program, which links what sending takes.
  if (args.size() < 2 || args[1] != "pty" || usage_telemetry_possible()) return;
  auto beside = programs::beside_this_program(programs::kPtyWorkerProgram);
  if (!beside || ::access(beside->c_str(), X_OK) != 0) return;
  programs::exec_program(*beside, std::vector<std::string>(args.begin() + 2, args.end()));
}

int pty_main_entry(int argc, char** argv) {
  programs::prepare_process();
  std::vector<std::string> rest(argv + 1, argv + argc);
  if (usage_telemetry_possible()) {
    if (auto main_program = programs::beside_this_program(programs::kMainProgram)) {
      std::vector<std::string> handed = {"pty"};
      handed.insert(handed.end(), rest.begin(), rest.end());
      programs::exec_program(*main_program, std::move(handed));
    }
  }
  // Parsed as the main program parses its `pty` subcommand: the same
  // options, help and errors.
  std::vector<std::string> args = {programs::kMainProgram, "pty"};
  args.insert(args.end(), rest.begin(), rest.end());
  cli::CliParse parsed = cli::parse_cli(args);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  cli::CliCommand command = std::move(std::get<cli::Cli>(parsed).command);
  logging::init_logging(logging::default_instance_name(command));
  auto result = run_pty_worker(std::move(std::get<cli::PtyCommand>(command)));
  if (!result.ok()) {
    std::string text = "Error: " + result.error().report() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace atb::app
