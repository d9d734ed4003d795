#pragma once
// The `headless` worker: answers ping and init_worker, takes one delivery,
// runs the agent program once for it and ends.

#include "broker/cli/cli.hpp"

namespace atb::headless {

inline constexpr size_t kOutboundCapacity = 512;

// Runs to its end; the process then ends with status 0 whatever happened.
void run_headless_worker(const cli::HeadlessCommand& command);

}  // namespace atb::headless
