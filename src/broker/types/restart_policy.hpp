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

#include "broker/types/record_io.hpp"

namespace atb::types {

bool read_restart_policy(In& in, RestartPolicy& out);
// An object as the object form, an array as the array form; anything else
// (null included) fails expecting "struct RestartPolicy".
ReadResult<RestartPolicy> restart_policy_from_value(const JsonValue& value);
JsonValue restart_policy_to_value(const RestartPolicy& policy);
// The text form: the four members in declaration order.
OrderedJson restart_policy_text(const RestartPolicy& policy);

}  // namespace atb::types
