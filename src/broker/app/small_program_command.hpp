#pragma once
// The start shared by the small programs that run one worker subcommand of
// the main program.

#include <variant>

#include "broker/cli/cli.hpp"
#include "common/error.hpp"

namespace atb::app {

// Where a usage event may be sent, replaces this process by the main program
// beside it running `subcommand` (the main program links what sending takes).
// Otherwise parses the words after argv[0] as the main program parses its
// `subcommand`: the same options, help and errors; a command that
// `needs_main_program` says this program cannot serve is handed to the main
// program the same way. Gives the command, or the exit status once help or
// a usage error has been printed.
std::variant<cli::CliCommand, int> small_program_command(const char* subcommand, int argc, char** argv,
                                                         bool (*needs_main_program)(const cli::CliCommand&) = nullptr);

// The exit status of a worker's run: 0, or 1 once its error has been printed
// to standard error as the main program prints it.
int small_program_exit(const Result<void>& result);

}  // namespace atb::app
