/*
 * Converts a RestartPolicy from and to JSON values by delegating to the record helpers, which use
 * its json_record description.
 */
#include "broker/types/restart_policy.hpp"

namespace atb::types {

json::JsonResult<RestartPolicy> restart_policy_from_value(nlohmann::json value) {
  return json::record_from_json_value<RestartPolicy>(std::move(value));
}

nlohmann::json restart_policy_to_value(const RestartPolicy& policy) {
  return json::record_to_json_value(policy);
}

}  // namespace atb::types
