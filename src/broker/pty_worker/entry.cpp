// The `pty` subcommand's entry.
#include "broker/app/modes.hpp"
#include "broker/pty_worker/loop.hpp"

namespace atb::app {

// Takes the command by value so that its fields can be moved into the worker's own command type,
// then returns the worker's result unchanged.
Result<void> run_pty_worker(cli::PtyCommand command) {
  pty_worker::WorkerCommand worker;
  worker.cli = std::move(command.cli);
  worker.args = std::move(command.args);
  worker.agent_name = std::move(command.agent_name);
  worker.progress = command.progress;
  worker.idle_threshold_secs = command.idle_threshold_secs;
  return pty_worker::run_pty_worker(std::move(worker));
}

}  // namespace atb::app
