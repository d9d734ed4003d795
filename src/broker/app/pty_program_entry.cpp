/*
 * Both sides of the terminal worker's hand-over: the main program replaces itself by the small one
 * where it can, and the small one parses the same words and runs the worker.
 */
#include "broker/app/pty_program_entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "broker/app/modes.hpp"
#include "broker/app/runtime_threads.hpp"
#include "broker/app/small_program_command.hpp"
#include "broker/cli/cli.hpp"
#include "common/program_files.hpp"

namespace atb::app {

void hand_pty_worker_to_its_program(const std::vector<std::string>& args) {
  // The usage event is sent by the main program, which links what sending takes.
  if (args.size() < 2 || args[1] != "pty" || usage_telemetry_possible()) return;
  auto beside = programs::beside_this_program(programs::kPtyWorkerProgram);
  if (!beside || ::access(beside->c_str(), X_OK) != 0) return;
  // Drops the program's path and "pty", which pty_main_entry's parsing puts back. If the exec
  // fails, control returns and the main program runs the worker itself.
  programs::exec_program(*beside, std::vector<std::string>(args.begin() + 2, args.end()));
}

int pty_main_entry(int argc, char** argv) {
  auto command = small_program_command("pty", argc, argv);
  if (auto* status = std::get_if<int>(&command)) return *status;
  auto result = run_pty_worker(std::move(std::get<cli::PtyCommand>(std::get<cli::CliCommand>(command))));
  return small_program_exit(result);
}

}  // namespace atb::app
