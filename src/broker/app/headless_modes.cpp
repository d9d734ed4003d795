// The entries of the two workers that reach their agents without a terminal.

#include "broker/app/modes.hpp"
#include "broker/app_server/worker.hpp"
#include "broker/headless/worker.hpp"

namespace atb::app {

void run_headless_worker(cli::HeadlessCommand command) {
  headless::run_headless_worker(command);
}

Result<void> run_app_server_worker(cli::HeadlessAppServerCommand command) {
  return app_server::run_app_server_worker(command);
}

}  // namespace atb::app
