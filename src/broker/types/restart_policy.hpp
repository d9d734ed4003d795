#pragma once
// Whether and how the broker restarts an agent whose worker ended unexpectedly.

#include <nlohmann/json.hpp>

#include <cstdint>

#include "json/json.hpp"

namespace atb::types {

struct RestartPolicy {
  bool enabled = true;
  std::uint32_t max_restarts = 5;
  std::uint64_t cooldown_ms = 2000;
  std::uint32_t max_consecutive_failures = 3;

  bool operator==(const RestartPolicy&) const = default;
};

// Every field defaulted: an empty object or array is the default policy.
constexpr auto json_record(const RestartPolicy*) {
  using json::field;
  using R = RestartPolicy;
  return json::record<R>("RestartPolicy", field("enabled", &R::enabled).defaulted(),
                         field("max_restarts", &R::max_restarts).defaulted(),
                         field("cooldown_ms", &R::cooldown_ms).defaulted(),
                         field("max_consecutive_failures", &R::max_consecutive_failures).defaulted());
}

// An object as the object form, an array as the array form; anything else
// (null included) fails expecting "struct RestartPolicy".
json::JsonResult<RestartPolicy> restart_policy_from_value(nlohmann::json value);
nlohmann::json restart_policy_to_value(const RestartPolicy& policy);

}  // namespace atb::types
