/*
 * Stores typed values as members of a JSON object and converts three record types to JSON values.
 * Every overload ends in put, which does the assignment; most optional ones go through
 * put_optional, which unwraps the value and calls the overload for the plain type. Formatting
 * rules therefore live in the plain overloads and hold for the optional ones too. The record
 * conversions at the end take their keys from json_record instead.
 */
#include "broker/protocol/value_fields.hpp"

#include "json/json.hpp"

namespace atb::protocol {

namespace {

// operator[] inserts a missing key and overwrites an existing one, so the last write for a key
// wins.
template <class T>
void put(nlohmann::json& obj, std::string_view key, T&& value) {
  obj[std::string(key)] = std::forward<T>(value);
}

// T needs a put_value_field overload of its own. Without one, the plain value could convert back
// to the optional and call the same overload without end.
template <class T>
void put_optional(nlohmann::json& obj, std::string_view key, const std::optional<T>& value) {
  if (value) {
    put_value_field(obj, key, *value);
  } else {
    put(obj, key, nullptr);
  }
}

}  // namespace

void put_value_field(nlohmann::json& obj, std::string_view key, bool value) {
  put(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint8_t value) {
  // Widened so that small integers are stored as ordinary 64-bit unsigned numbers: 200 is written
  // as the number 200.
  put(obj, key, static_cast<std::uint64_t>(value));
}
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::uint8_t>& value) {
  put_optional(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint16_t value) {
  put(obj, key, static_cast<std::uint64_t>(value));
}
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint32_t value) {
  put(obj, key, static_cast<std::uint64_t>(value));
}
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::uint32_t>& value) {
  put_optional(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint64_t value) {
  put(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::uint64_t>& value) {
  put_optional(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, std::int64_t value) {
  put(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::int64_t>& value) {
  put_optional(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, std::string_view value) {
  put(obj, key, std::string(value));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the user-defined one to string_view. The pointer must not be null.
void put_value_field(nlohmann::json& obj, std::string_view key, const char* value) {
  put(obj, key, std::string(value));
}
// An exact match for std::string, which could otherwise convert equally well to string_view or to
// the optional string and make the call ambiguous.
void put_value_field(nlohmann::json& obj, std::string_view key, const std::string& value) {
  put(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& value) {
  put_optional(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key, const std::vector<std::string>& value) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : value) arr.push_back(s);
  put(obj, key, std::move(arr));
}
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<std::map<std::string, std::string>>& value) {
  // Handled here and not by put_optional, as there is no overload for a bare map. An absent map
  // gives null, an empty one {}.
  if (!value) return put(obj, key, nullptr);
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [k, v] : *value) map[k] = v;
  put(obj, key, std::move(map));
}
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<std::map<std::string, nlohmann::json>>& value) {
  if (!value) return put(obj, key, nullptr);
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [k, v] : *value) map[k] = v;
  put(obj, key, std::move(map));
}
void put_value_field(nlohmann::json& obj, std::string_view key, MessageInjectionMode value) {
  put(obj, key, std::string(message_injection_mode_text(value)));
}
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<MessageInjectionMode>& value) {
  put_optional(obj, key, value);
}
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<HeadlessProvider>& value) {
  // Unwrapped here for the same reason: no overload takes a plain HeadlessProvider.
  if (!value) return put(obj, key, nullptr);
  put(obj, key, std::string(headless_provider_text(*value)));
}
void put_json_field(nlohmann::json& obj, std::string_view key, nlohmann::json value) {
  put(obj, key, std::move(value));
}

nlohmann::json broker_stats_to_value(const BrokerStats& s) {
  // A field added to the struct appears here only once its json_record lists it.
  return json::record_to_json_value(s);
}
nlohmann::json agent_metrics_to_value(const AgentMetrics& m) {
  return json::record_to_json_value(m);
}
nlohmann::json thread_summary_to_value(const ThreadSummary& t) {
  return json::record_to_json_value(t);
}

}  // namespace atb::protocol
