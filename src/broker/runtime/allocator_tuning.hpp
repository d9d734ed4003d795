#pragma once
// How the broker's allocator treats large blocks, set once at the start of
// `init`: a burst of large messages is handed back to the system once it has
// been delivered instead of staying with the process.

namespace atb::runtime {

void tune_allocator_for_bursts();

}  // namespace atb::runtime
