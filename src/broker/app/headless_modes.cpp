// The entries of the two workers that reach their agents without a terminal.

#include "broker/app/modes.hpp"
#include "broker/headless/worker.hpp"

namespace atb::app {

void run_headless_worker(cli::HeadlessCommand command) {
  headless::run_headless_worker(command);
}

}  // namespace atb::app
