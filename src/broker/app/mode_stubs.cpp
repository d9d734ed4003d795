// Modes not built yet. Each is replaced by its real entry when that mode lands.

#include "broker/app/modes.hpp"

namespace atb::app {

void run_headless_worker(cli::HeadlessCommand) {}

Result<void> run_app_server_worker(cli::HeadlessAppServerCommand) {
  return Error("the app-server mode is not available in this build");
}

Result<void> run_swarm(cli::SwarmArgs) {
  return Error("the swarm mode is not available in this build");
}

Result<void> run_dump_pty(cli::DumpPtyCommand) {
  return Error("the dump-pty command is not available in this build");
}

}  // namespace atb::app
