#include "broker/types/agent_spec.hpp"

namespace atb::types {

nlohmann::json agent_spec_to_value(const AgentSpec& spec) {
  return json::record_to_json_value(spec);
}

nlohmann::json headless_provider_to_value(const std::optional<HeadlessProvider>& provider) {
  return json::Codec<std::optional<HeadlessProvider>>::to_value(provider);
}

}  // namespace atb::types
