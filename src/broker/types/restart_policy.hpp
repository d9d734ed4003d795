#pragma once
// Whether and how the broker restarts an agent whose worker ended unexpectedly.

#include <cstdint>

namespace atb::types {

struct RestartPolicy {
  bool enabled = true;
  uint32_t max_restarts = 5;
  uint64_t cooldown_ms = 2000;
  uint32_t max_consecutive_failures = 3;

  bool operator==(const RestartPolicy&) const = default;
};

}  // namespace atb::types
