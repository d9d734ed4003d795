/*
 * Checks the exact JSON text that comes from the typed field writers and from the metrics records.
 * Values are written into an nlohmann object or converted as a record, then dumped and compared as
 * one string, so a changed key, type or null shows up at once. The tests share no state.
 */
#include "broker/protocol/value_fields.hpp"

#include <gtest/gtest.h>

namespace atb::protocol {
namespace {

using nlohmann::json;

TEST(ValueFields, FieldWritersByType) {
  json obj = json::object();
  put_value_field(obj, "b", true);
  put_value_field(obj, "u8", std::uint8_t{255});
  put_value_field(obj, "ou8", std::optional<std::uint8_t>{});
  put_value_field(obj, "u32", std::uint32_t{4294967295u});
  put_value_field(obj, "ou32", std::optional<std::uint32_t>{7});
  // Full-range 64-bit values must stay integers: passing through a double would turn
  // 18446744073709551615 into 18446744073709551616.
  put_value_field(obj, "u64", std::uint64_t{18446744073709551615u});
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  put_value_field(obj, "i64", std::int64_t{-9223372036854775807 - 1});
  put_value_field(obj, "s", "lit");
  put_value_field(obj, "os", std::optional<std::string>{});
  put_value_field(obj, "list", std::vector<std::string>{"z", "a"});
  // A present but empty map gives {}, while the absent one under "meta" gives null, so the two
  // stay distinct.
  put_value_field(obj, "env",
                  std::optional<std::map<std::string, std::string>>{std::map<std::string, std::string>{}});
  put_value_field(obj, "meta", std::optional<std::map<std::string, json>>{});
  put_value_field(obj, "mode", MessageInjectionMode::Steer);
  put_value_field(obj, "omode", std::optional<MessageInjectionMode>{});
  put_value_field(obj, "prov", std::optional<HeadlessProvider>{HeadlessProvider::Opencode});
  EXPECT_EQ(obj.dump(),
            R"({"b":true,"env":{},"i64":-9223372036854775808,"list":["z","a"],"meta":null,"mode":"steer",)"
            R"("omode":null,"os":null,"ou32":7,"ou8":null,"prov":"opencode","s":"lit","u32":4294967295,)"
            R"("u64":18446744073709551615,"u8":255})");
  // Putting a key again replaces its value.
  put_value_field(obj, "b", false);
  EXPECT_EQ(obj["b"], false);
}

TEST(ValueFields, GenericObjectsUseByteOrderOfKeys) {
  json obj = json::object();
  // 'I' is 0x49 and '_' is 0x5F, which puts sessionId before session_id; the last key starts with
  // byte 0xC3, above the ASCII range.
  for (auto key : {"session_id", "sessionId", "Zeta", "alpha", "_x", "\xC3\xA9"})
    put_value_field(obj, key, 1u);
  // Upper case before "_", "_" before lower case, non-ASCII last.
  EXPECT_EQ(obj.dump(), "{\"Zeta\":1,\"_x\":1,\"alpha\":1,\"sessionId\":1,\"session_id\":1,\"\xC3\xA9\":1}");
}

TEST(ValueFields, MetricsRecords) {
  EXPECT_EQ(
      broker_stats_to_value({12, 3, 1, 2, 5}).dump(),
      R"({"active_agents":5,"total_agents_spawned":3,"total_crashes":1,"total_restarts":2,"uptime_secs":12})");
  EXPECT_EQ(agent_metrics_to_value({"w", 0, 0, 9}).dump(),
            R"({"memory_bytes":0,"name":"w","pid":0,"uptime_secs":9})");
  // An absent optional drops its key here, unlike put_value_field, which writes null.
  EXPECT_EQ(thread_summary_to_value({"t1", "Topic", 0, std::nullopt, std::nullopt}).dump(),
            R"({"name":"Topic","threadId":"t1","unreadCount":0})");
  EXPECT_EQ(
      thread_summary_to_value({"t1", "Topic", 4, "hi", "2026-01-01T00:00:00Z"}).dump(),
      R"({"lastMessage":"hi","lastMessageAt":"2026-01-01T00:00:00Z","name":"Topic","threadId":"t1","unreadCount":4})");
}

}  // namespace
}  // namespace atb::protocol
