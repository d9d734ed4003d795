#include "broker/loop_state/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"

namespace atb::runtime::maintenance {

// Every tick looks; only a table that changed since the last save (or whose
// last write failed) is handed to the writer's thread, which makes the text
// and writes it, so a large backlog costs the loop a walk of small fields.
void save_pending_file(BrokerLoopState& state) {
  const auto& paths = state.runtime_paths;
  if (!paths.persist || paths.pending_path.empty()) return;
  (void)state.pending_file_writer.save(paths.pending_path, state.pending_deliveries);
}

}  // namespace atb::runtime::maintenance
