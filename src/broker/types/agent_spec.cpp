#include "broker/types/agent_spec.hpp"

#include "common/control_chars.hpp"

namespace atb::types {

nlohmann::json agent_spec_to_value(const AgentSpec& spec) {
  return json::record_to_json_value(spec);
}

nlohmann::json headless_provider_to_value(const std::optional<HeadlessProvider>& provider) {
  return json::Codec<std::optional<HeadlessProvider>>::to_value(provider);
}

std::optional<std::string> agent_name_refusal(std::string_view name) {
  if (text::has_control_chars(name))
    return std::string("agent name must not contain control characters (NUL, line breaks, tabs, escapes)");
  return std::nullopt;
}

}  // namespace atb::types
