/*
 * Turns agent descriptions into JSON values and decides whether agent and channel names are
 * acceptable. The name checks return the text of a refusal, or nothing when the name may be used,
 * so callers test the optional and pass its text on.
 */
#include "broker/types/agent_spec.hpp"

#include "common/control_chars.hpp"
#include "common/unicode.hpp"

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

std::optional<std::string> channel_name_refusal(std::string_view name) {
  // Control characters are tested first because the name is quoted in the refusals: here it is
  // escaped, and the later message can then quote it raw.
  if (text::has_control_chars(name))
    return "channel name '" + text::escape_control_chars(name) +
           "' must not contain control characters (NUL, line breaks, tabs, escapes)";
  std::string_view bare = unicode::trim(name);
  // "#ops" is judged as "ops", while a lone "#" becomes empty and is refused below.
  if (!bare.empty() && bare.front() == '#') bare.remove_prefix(1);
  if (unicode::is_blank(bare)) return std::string("channel name must not be empty");
  if (bare.find('/') != std::string_view::npos || bare == "." || bare == "..")
    return "channel name '" + std::string(name) + "' must not contain '/' or be '.' or '..'";
  return std::nullopt;
}

std::optional<std::string> channel_list_refusal(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (auto refusal = channel_name_refusal(name)) return refusal;
  return std::nullopt;
}

}  // namespace atb::types
