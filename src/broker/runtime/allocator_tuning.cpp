#include "broker/runtime/allocator_tuning.hpp"

#include <malloc.h>

namespace atb::runtime {

namespace {
// A message's text, its frame and its event are blocks of this size or more:
// each comes from the system and goes straight back when freed. glibc would
// otherwise raise its own threshold at the first such free and keep every
// later block in its heaps, where freed ones mostly stay.
constexpr int kOwnMappingFrom = 256 * 1024;
// Free memory at the top of a heap beyond this goes back at once.
constexpr int kTrimFrom = 1024 * 1024;
// Few arenas: a block freed by one thread is reused by the others rather than
// held in an arena of its own (a thread per core would otherwise mean up to
// eight arenas per core).
constexpr int kArenas = 2;
}  // namespace

void tune_allocator_for_bursts() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimFrom);
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace atb::runtime
