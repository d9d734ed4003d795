/*
 * Masks credentials in a deep copy of an event, judging members by name alone, so the event itself
 * keeps its values for its real use.
 */
#include "broker/service/event_log_copy.hpp"

#include <string>

#include "net/redact.hpp"

namespace atb::service {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void redact_in_place(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A match is replaced whole, even an object or array: {"agent_token":{"a":1}} becomes
      // {"agent_token":"REDACTED"}.
      if (is_credential_member_name(it.key()))
        it.value() = "REDACTED";
      else
        redact_in_place(it.value());
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact_in_place(element);
  }
}

}  // namespace

bool is_credential_member_name(std::string_view name) {
  if (net::is_secret_query_key(name)) return true;
  const std::string lower = ascii_lower(name);
  // The underscore counts: "Agent_Token" matches once lowered, while "monkey" passes these suffix
  // tests unmatched.
  return lower == "trellan_key" || lower.ends_with("_token") || lower.ends_with("_key");
}

nlohmann::json redacted_event_copy(const nlohmann::json& event) {
  nlohmann::json copy = event;
  redact_in_place(copy);
  return copy;
}

}  // namespace atb::service
