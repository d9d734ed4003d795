/*
 * Turns optional or loosely typed input into values the caller can use directly. The helpers keep
 * absent, empty and blank apart, and they differ in which of these they replace, so swapping one
 * for another changes behaviour. Default channels come from the environment and are then extended
 * by default_channels_with, while the JSON readers answer with nullopt or skip an item when a type
 * does not fit.
 */
#include "broker/util/main_helpers.hpp"

#include <limits>

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb {

bool names_equal_ignore_case(std::string_view a, std::string_view b) {
  return unicode::equals_ignore_ascii_case(a, b);
}

std::optional<std::string> find_named_entry(const NameValueList& entries, std::string_view name) {
  for (const auto& [key, value] : entries)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> default_channels_from_env() {
  std::vector<std::string> channels;
  if (auto raw = platform::env_var("TRELLAN_DEFAULT_CHANNELS")) {
    std::string_view text = *raw;
    size_t start = 0;
    // `<=` admits a start just past a trailing comma; that last piece is empty and is dropped. "a,
    // ,b," gives "a" and "b".
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      auto piece = unicode::trim(
          text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!piece.empty()) channels.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Applies also when the variable is set but holds only commas and blanks.
  if (channels.empty()) channels = {"general", "engineering"};
  return channels;
}

// Walks the whole set because its ordering is case-sensitive: a plain find for "Lead" would miss a
// stored "lead". An absent name is in no set.
bool string_set_contains(const std::optional<std::string>& name, const std::set<std::string>& names) {
  if (!name) return false;
  for (const auto& member : names)
    if (names_equal_ignore_case(*name, member)) return true;
  return false;
}

// Only an absent name is replaced; an empty one is passed on as it is.
std::string worker_name_or_default(std::optional<std::string> name) {
  return name ? std::move(*name) : std::string("pty-worker");
}

std::string value_or_random_id(std::optional<std::string> value) {
  // The "br_" prefix goes on generated ids only; a given value is returned unchanged.
  return value ? std::move(*value) : "br_" + platform::random_uuid_hex();
}

// Three answers: nullopt for an absent value, false for "  ", true for "x".
std::optional<bool> option_str_nonblank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return !unicode::is_blank(*value);
}

// An absent list gives nullopt, while an empty list, or one whose messages are all skipped, gives
// an empty string. Lines are joined by '\n' with none at the end.
std::optional<std::string> join_strings_opt(const std::optional<std::vector<nlohmann::json>>& messages,
                                            MessageLineForm form) {
  if (!messages) return std::nullopt;
  std::string out;
  bool first = true;
  auto add_line = [&](const std::string& line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (const auto& message : *messages) {
    // Returns null for a message that is not an object or lacks the key, so the code below needs a
    // single null test. The pointer refers into `messages` and copies nothing.
    auto member = [&](const char* key) -> const nlohmann::json* {
      if (!message.is_object()) return nullptr;
      auto it = message.find(key);
      return it == message.end() ? nullptr : &*it;
    };
    const nlohmann::json* from = member("from");
    // The plain form tolerates a missing sender but not an empty text: {"text":"hi"} becomes "  ?:
    // hi".
    if (form == MessageLineForm::Plain) {
      std::string sender = from != nullptr && from->is_string() ? from->get<std::string>() : "?";
      const nlohmann::json* text = member("text");
      if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
      add_line("  " + sender + ": " + text->get<std::string>());
    } else {
      if (from == nullptr || !from->is_string()) continue;
      const nlohmann::json* body = member("text");
      // "body" is consulted only when "text" is absent. A "text" of another type skips the
      // message, and an empty string still makes a line here.
      if (body == nullptr) body = member("body");
      if (body == nullptr || !body->is_string()) continue;
      add_line("  - " + from->get<std::string>() + ": " + body->get<std::string>());
    }
  }
  return out;
}

std::optional<AgentResultEndpoint> agent_result_endpoint(std::optional<nlohmann::json> schema,
                                                         const NameValueList& entries) {
  // A schema holding JSON null is present, so it still produces an endpoint; only an absent
  // optional does not.
  if (!schema) return std::nullopt;
  AgentResultEndpoint endpoint;
  endpoint.url = find_named_entry(entries, "AGENT_TRELLAN_RESULT_URL")
                     .value_or("http://127.0.0.1:3889/api/agent-result");
  endpoint.token = "arr_" + platform::random_uuid_hex();
  endpoint.schema = std::move(*schema);
  return endpoint;
}

std::optional<std::string> option_str_to_owned(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

// A blank value becomes a present empty string, where nonblank_string would give nullopt.
std::optional<std::string> trim_owned(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  return std::string(unicode::trim(*value));
}

// The comparison is exact, so "General" is appended after an existing "general".
std::optional<std::vector<std::string>> default_channels_with(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto channels = default_channels_from_env();
  bool present = false;
  for (const auto& c : channels) present = present || c == *name;
  if (!present) channels.push_back(*name);
  return channels;
}

// Blankness is only tested: " x " comes back with its spaces.
std::optional<std::string> nonblank_string(std::optional<std::string> value) {
  if (!value || unicode::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> nonempty_string(std::optional<std::string> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A given name wins even when empty. Otherwise {"agent":{"name":"x"}} yields "x", and a wrong type
// at any level yields nullopt.
std::optional<std::string> agent_name_or_from_json(std::optional<std::string> name,
                                                   const nlohmann::json& payload) {
  if (name) return name;
  if (!payload.is_object()) return std::nullopt;
  auto agent = payload.find("agent");
  if (agent == payload.end() || !agent->is_object()) return std::nullopt;
  auto agent_name = agent->find("name");
  if (agent_name == agent->end() || !agent_name->is_string()) return std::nullopt;
  return agent_name->get<std::string>();
}

std::optional<int64_t> json_as_integer(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Must come first, because is_number_integer is also true for unsigned values and would let one
  // above the int64_t maximum wrap. 9223372036854775808 gives nullopt, as does a float such as
  // 3.0.
  if (value->is_number_unsigned()) {
    auto v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

// Returns the text whole: no comma splitting or trimming, and an empty value is kept.
std::string channels_or_default(std::optional<std::string> env_value) {
  return env_value ? std::move(*env_value) : std::string("general");
}

}  // namespace atb
