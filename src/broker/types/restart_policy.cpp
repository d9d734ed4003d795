#include "broker/types/restart_policy.hpp"

namespace atb::types {

namespace {
const RecordDesc<RestartPolicy>& desc() {
  static const RecordDesc<RestartPolicy> d{
      "RestartPolicy",
      {
          {"enabled", {}, Presence::Defaulted, [](In& in, RestartPolicy& p) { return read_bool(in, p.enabled); }},
          {"max_restarts", {}, Presence::Defaulted,
           [](In& in, RestartPolicy& p) { return read_u32(in, p.max_restarts); }},
          {"cooldown_ms", {}, Presence::Defaulted,
           [](In& in, RestartPolicy& p) { return read_u64(in, p.cooldown_ms); }},
          {"max_consecutive_failures", {}, Presence::Defaulted,
           [](In& in, RestartPolicy& p) { return read_u32(in, p.max_consecutive_failures); }},
      }};
  return d;
}
}  // namespace

bool read_restart_policy(In& in, RestartPolicy& out) { return read_record(in, desc(), out); }

ReadResult<RestartPolicy> restart_policy_from_value(const JsonValue& value) {
  return read_value<RestartPolicy>(value, read_restart_policy);
}

JsonValue restart_policy_to_value(const RestartPolicy& p) {
  JsonValue v = JsonValue::object();
  v["enabled"] = p.enabled;
  v["max_restarts"] = p.max_restarts;
  v["cooldown_ms"] = p.cooldown_ms;
  v["max_consecutive_failures"] = p.max_consecutive_failures;
  return v;
}

OrderedJson restart_policy_text(const RestartPolicy& p) {
  OrderedJson v = OrderedJson::object();
  v["enabled"] = p.enabled;
  v["max_restarts"] = p.max_restarts;
  v["cooldown_ms"] = p.cooldown_ms;
  v["max_consecutive_failures"] = p.max_consecutive_failures;
  return v;
}

}  // namespace atb::types
