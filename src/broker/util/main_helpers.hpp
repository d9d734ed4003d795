#pragma once
// Small shared helpers of the main task: defaults for absent values,
// normalising optional texts, reading numbers and names out of payloads,
// default channels, generated keys and result endpoints, message histories.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atb {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

struct AgentResultEndpoint {
  std::string url;
  std::string token;
  std::optional<nlohmann::json> schema;  // present also when it is JSON null
};

enum class MessageLineForm { Plain, Listed };

// Same byte length, equal when ASCII letters are compared without case.
bool names_equal_ignore_case(std::string_view a, std::string_view b);
// The value of the first pair whose name equals `name` byte for byte.
std::optional<std::string> find_named_entry(const NameValueList& entries, std::string_view name);
// TRELLAN_DEFAULT_CHANNELS cut at commas and trimmed; "general", "engineering" when that leaves nothing.
std::vector<std::string> default_channels_from_env();

bool string_set_contains(const std::optional<std::string>& name, const std::set<std::string>& names);
std::string worker_name_or_default(std::optional<std::string> name);
std::string value_or_random_id(std::optional<std::string> value);
std::optional<bool> option_str_nonblank(const std::optional<std::string>& value);
std::optional<std::string> join_strings_opt(const std::optional<std::vector<nlohmann::json>>& messages,
                                            MessageLineForm form);
std::optional<AgentResultEndpoint> agent_result_endpoint(std::optional<nlohmann::json> schema,
                                                         const NameValueList& entries);
std::optional<std::string> option_str_to_owned(std::optional<std::string_view> value);
std::optional<std::string> trim_owned(std::optional<std::string> value);
std::optional<std::vector<std::string>> default_channels_with(const std::optional<std::string>& name);
std::optional<std::string> nonblank_string(std::optional<std::string> value);
std::optional<std::string> nonempty_string(std::optional<std::string> value);
std::optional<std::string> agent_name_or_from_json(std::optional<std::string> name,
                                                   const nlohmann::json& payload);
std::optional<int64_t> json_as_integer(const nlohmann::json* value);
// The value of an environment variable read as absent-or-text.
std::string channels_or_default(std::optional<std::string> env_value);

}  // namespace atb
