/*
 * Gives the small programs their command line: the words are parsed as if the main program had
 * been called with the subcommand, and the process is handed to that program when telemetry or the
 * command calls for it. A hand-over that succeeds doesn't return; one that fails lets the small
 * program carry on.
 */
#include "broker/app/small_program_command.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "broker/app/runtime_threads.hpp"
#include "broker/logging/init_logging.hpp"
#include "broker/logging/instance_name.hpp"
#include "common/program_files.hpp"

namespace atb::app {

namespace {

// Returns only when there is no main program or it cannot be started.
void hand_to_main_program(const char* subcommand, const std::vector<std::string>& rest) {
  if (auto main_program = programs::beside_this_program(programs::kMainProgram)) {
    std::vector<std::string> handed = {subcommand};
    handed.insert(handed.end(), rest.begin(), rest.end());
    programs::exec_program(*main_program, std::move(handed));
  }
}

}  // namespace

std::variant<cli::CliCommand, int> small_program_command(const char* subcommand, int argc, char** argv,
                                                         bool (*needs_main_program)(const cli::CliCommand&)) {
  programs::prepare_process();
  // Skips the program's own path, so argc must be at least 1.
  std::vector<std::string> rest(argv + 1, argv + argc);
  // Comes before parsing, so the main program also answers help and usage errors and nothing is
  // printed twice.
  if (usage_telemetry_possible()) hand_to_main_program(subcommand, rest);
  std::vector<std::string> args = {programs::kMainProgram, subcommand};
  args.insert(args.end(), rest.begin(), rest.end());
  cli::CliParse parsed = cli::parse_cli(args);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  cli::CliCommand command = std::move(std::get<cli::Cli>(parsed).command);
  // Needs the parsed command, but passes on the original words for the main program to parse
  // afresh.
  if (needs_main_program && needs_main_program(command)) hand_to_main_program(subcommand, rest);
  logging::init_logging(logging::default_instance_name(command));
  return command;
}

int small_program_exit(const Result<void>& result) {
  if (result.ok()) return 0;
  std::string text = "Error: " + result.error().report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace atb::app
