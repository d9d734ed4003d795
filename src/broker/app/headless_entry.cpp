#include "broker/app/headless_entry.hpp"

#include "broker/app/small_program_command.hpp"
#include "broker/cli/cli.hpp"
#include "broker/headless/worker.hpp"

namespace atb::app {

int headless_main_entry(int argc, char** argv) {
  // The main program records usage telemetry for each run; where it may send
  // any, the run is left to it, so nothing is lost.
  auto command = small_program_command("headless", argc, argv);
  if (auto* status = std::get_if<int>(&command)) return *status;
  headless::run_headless_worker(std::get<cli::HeadlessCommand>(std::get<cli::CliCommand>(command)));
  return 0;
}

}  // namespace atb::app
