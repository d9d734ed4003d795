#include "broker/runtime/loop_state.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/runtime/pending_file.hpp"
#include "common/log.hpp"

namespace atb::runtime::maintenance {

// Written every tick, changed or not; a failure is retried by the next tick.
void save_pending_file(BrokerLoopState& state) {
  const auto& paths = state.runtime_paths;
  if (!paths.persist || paths.pending_path.empty()) return;
  auto saved = save_pending_deliveries(paths.pending_path, state.pending_deliveries);
  if (!saved.ok())
    log::warn(
        kTarget, "failed to persist pending deliveries",
        {log::field("path", paths.pending_path.string()), log::field("error", saved.error().chain_text())});
}

}  // namespace atb::runtime::maintenance
