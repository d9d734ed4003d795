#pragma once
// Record-to-value conversions: the field writers that put one typed member
// into a JSON object value (members kept in ascending byte order of their
// keys), and the records of the local API's metrics and threads answers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/protocol/trellan_delivery.hpp"
#include "broker/protocol/value_enums.hpp"
#include "json/record.hpp"

namespace atb::protocol {

// Each puts `key` into `obj` (an object value), replacing an existing member.
// An absent optional value is put as null; a caller that leaves a key out
// does not call these at all.
void put_value_field(nlohmann::json& obj, std::string_view key, bool value);
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint8_t value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::uint8_t>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint16_t value);
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint32_t value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::uint32_t>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, std::uint64_t value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::uint64_t>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, std::int64_t value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::int64_t>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, std::string_view value);
void put_value_field(nlohmann::json& obj, std::string_view key, const char* value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::string& value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::vector<std::string>& value);
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<std::map<std::string, std::string>>& value);
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<std::map<std::string, nlohmann::json>>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, MessageInjectionMode value);
void put_value_field(nlohmann::json& obj, std::string_view key,
                     const std::optional<MessageInjectionMode>& value);
void put_value_field(nlohmann::json& obj, std::string_view key, const std::optional<HeadlessProvider>& value);
// A value already converted (a nested record's object, a copied JSON value).
void put_json_field(nlohmann::json& obj, std::string_view key, nlohmann::json value);

struct BrokerStats {
  std::uint64_t uptime_secs = 0;  // since the broker started
  std::uint32_t total_agents_spawned = 0;
  std::uint32_t total_crashes = 0;
  std::uint32_t total_restarts = 0;
  std::uint64_t active_agents = 0;  // workers registered now
  bool operator==(const BrokerStats&) const = default;
};

struct AgentMetrics {
  std::string name;
  std::uint32_t pid = 0;  // 0 when no process id is available
  std::uint64_t memory_bytes = 0;
  std::uint64_t uptime_secs = 0;
  bool operator==(const AgentMetrics&) const = default;
};

struct ThreadSummary {
  std::string thread_id;
  std::string name;
  std::uint64_t unread_count = 0;
  std::optional<std::string> last_message;
  std::optional<std::string> last_message_at;
  bool operator==(const ThreadSummary&) const = default;
};

constexpr auto json_record(const BrokerStats*) {
  using json::field;
  using R = BrokerStats;
  return json::record<R>(
      "BrokerStats", field("uptime_secs", &R::uptime_secs),
      field("total_agents_spawned", &R::total_agents_spawned), field("total_crashes", &R::total_crashes),
      field("total_restarts", &R::total_restarts), field("active_agents", &R::active_agents));
}
constexpr auto json_record(const AgentMetrics*) {
  using json::field;
  using R = AgentMetrics;
  return json::record<R>("AgentMetrics", field("name", &R::name), field("pid", &R::pid),
                         field("memory_bytes", &R::memory_bytes), field("uptime_secs", &R::uptime_secs));
}
constexpr auto json_record(const ThreadSummary*) {
  using json::field;
  using R = ThreadSummary;
  return json::record<R>("ThreadSummary", field("threadId", &R::thread_id), field("name", &R::name),
                         field("unreadCount", &R::unread_count),
                         field("lastMessage", &R::last_message).omit_if_absent(),
                         field("lastMessageAt", &R::last_message_at).omit_if_absent());
}

nlohmann::json broker_stats_to_value(const BrokerStats& stats);
nlohmann::json agent_metrics_to_value(const AgentMetrics& metrics);
// "lastMessage" and "lastMessageAt" are left out when absent.
nlohmann::json thread_summary_to_value(const ThreadSummary& summary);

}  // namespace atb::protocol
