// Modes not built yet. Each is replaced by its real entry when that mode lands.

#include "broker/app/modes.hpp"

namespace atb::app {

Result<void> run_dump_pty(cli::DumpPtyCommand) {
  return Error("the dump-pty command is not available in this build");
}

}  // namespace atb::app
