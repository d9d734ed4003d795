#include "broker/runtime/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"

namespace atb::runtime::maintenance {

// Written every tick, changed or not; the writer's thread warns of a failure,
// and the next tick writes again.
void save_pending_file(BrokerLoopState& state) {
  const auto& paths = state.runtime_paths;
  if (!paths.persist || paths.pending_path.empty()) return;
  state.pending_file_writer.save(paths.pending_path, state.pending_deliveries);
}

}  // namespace atb::runtime::maintenance
