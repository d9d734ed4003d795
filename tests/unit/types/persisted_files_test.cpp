/*
 * Pins the formats of the files kept between runs: broker state, pending deliveries, crash history
 * and telemetry preferences. For each one, damaged or odd input must give an exact message or a
 * known default, and the written text must match the expected layout down to indentation and null
 * members. Round trips then write records and read them back, so reader and writer cannot drift
 * apart unnoticed. Records may also be stored as arrays, which makes the order of their fields
 * part of the format.
 */
#include "broker/types/broker_state.hpp"
#include "broker/types/crash_insights.hpp"
#include "broker/types/pending_delivery.hpp"

#include <gtest/gtest.h>

namespace atb::types {
namespace {

// A template because each file's reader has its own result type. Only the message is returned,
// without the position, and "ok" stands for a successful read.
template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("ok") : r.error().message;
}

// A blank file is an error, not an empty state. In a persisted agent, runtime and channels are
// required and the rest may be missing, so an array needs three elements: with two, channels at
// position 2 is absent. Numbers must be written as integers, so a pid of 12.0 is refused, and a
// repeated field is refused even if its first value was null.
TEST(BrokerStateFile, ReadCases) {
  struct Case {
    const char* in;
    const char* result;
  } cases[] = {
      {"  ", "EOF while parsing a value"},
      {"{}", "missing field `agents`"},
      {"[]", "invalid length 0, expected struct BrokerState with 1 element"},
      {R"({"agents":[]})", "invalid type: sequence, expected a map"},
      {R"({"agents":{"a":{"runtime":"pty"}}})", "missing field `channels`"},
      {R"({"agents":{"a":{"Runtime":"pty"}}})", "missing field `runtime`"},
      {R"({"agents":{"a":["headless",null]}})",
       "invalid length 2, expected struct PersistedAgent with 8 elements"},
      {R"({"agents":{"a":{"runtime":"pty","channels":[],"pid":-1}}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"agents":{"a":{"runtime":"pty","channels":[],"pid":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"agents":{"a":{"runtime":"pty","channels":[],"pid":12.0}}})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"agents":{"a":{"runtime":"pty","channels":[],"started_at":-5}}})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"agents":{"a":{"runtime":"pty","channels":null}}})", "invalid type: null, expected a sequence"},
      {R"({"agents":{"a":{"runtime":"pty","channels":[],"parent":null,"parent":"x"}}})",
       "duplicate field `parent`"},
      {R"({"agents":{}} x)", "trailing characters"},
      {R"({"agents":{"a":["headless",null,["c"]]}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(broker_state_from_slice(c.in)), c.result) << c.in;
}

TEST(BrokerStateFile, TextAndRoundTrip) {
  EXPECT_EQ(broker_state_to_text(BrokerState{}), "{\n  \"agents\": {}\n}");
  // Agent names are map keys, where a repeat is allowed and the later entry replaces the earlier
  // one, unlike repeated fields within a record. The three entries therefore leave two agents: "a"
  // as headless, and one whose name is empty.
  auto r = broker_state_from_slice(
      R"({"agents":{"a":{"runtime":"pty","channels":[]},"a":{"runtime":"headless","channels":["x"],"parent":null,)"
      R"("started_at":18446744073709551615,"spec":null,"restart_policy":{}},"":{"runtime":"pty","channels":[]}}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->agents.size(), 2u);
  const PersistedAgent& a = r->agents.at("a");
  EXPECT_EQ(a.runtime, AgentRuntime::Headless);
  EXPECT_EQ(a.started_at, 18446744073709551615ull);
  EXPECT_FALSE(a.spec);
  EXPECT_EQ(a.restart_policy, RestartPolicy{});
  // Parent, channels, pid and started_at are written even when unset, while spec, restart_policy
  // and initial_task are left out.
  EXPECT_EQ(json::to_json_text_pretty(r->agents.at("")),
            "{\n  \"runtime\": \"pty\",\n  \"parent\": null,\n  \"channels\": [],\n  \"pid\": null,\n"
            "  \"started_at\": null\n}");

  BrokerState full;
  PersistedAgent agent;
  agent.runtime = AgentRuntime::Headless;
  agent.channels = {"general"};
  agent.pid = 42;
  agent.started_at = 1700000000;
  agent.initial_task = "do it";
  // The first three values differ from the defaults true, 5 and 2000, so losing one of them in the
  // file would show in the final comparison.
  agent.restart_policy = RestartPolicy{false, 1, 2, 3};
  AgentSpec spec;
  spec.name = "w";
  spec.runtime = AgentRuntime::Headless;
  spec.provider = HeadlessProvider::Opencode;
  HeadlessHarnessConfig h;
  h.protocol = "p";
  h.endpoint = "http://x";
  h.session_id = "s";
  // The members are type, token and two unset ones. The token is the part that must not reach the
  // file.
  h.auth = AppServerHarnessAuth{AppServerAuthType::Bearer, "SECRET", std::nullopt, std::nullopt};
  spec.harness_config = ResolvedHarnessConfig{h};
  agent.spec = spec;
  full.agents["w"] = agent;
  std::string text = broker_state_to_text(full);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  auto back = broker_state_from_slice(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Everything but the credential survives the file.
  full.agents["w"].spec->harness_config = ResolvedHarnessConfig{[&] {
    // Only the token is cleared. The auth object itself stays, because the file still records its
    // type.
    auto copy = h;
    copy.auth->token.reset();
    return copy;
  }()};
  EXPECT_EQ(*back, full);
}

// An absent queued_at_ms is allowed, but a null one is refused. The delivery array ["d","e"] is
// reported as length 4: positions 2 and 3, the workspace id and alias, may be missing, and the
// sender at position 4 is the first that may not. The injection mode is matched with its exact
// case, and a priority must fit in 0 to 255.
TEST(PendingDeliveriesFile, ReadCases) {
  // Holds just the five required members, so a row using it can fail only because of the entry
  // around it.
  const std::string d = R"({"delivery_id":"d","event_id":"e","from":"f","target":"t","body":"b"})";
  struct Case {
    std::string in;
    std::string result;
  } cases[] = {
      {"[]", "ok"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"worker_name":"w","delivery":)" + d + "}]", "missing field `attempts`"},
      {R"([["w",)" + d + "]]", "invalid length 2, expected struct PersistedPendingDelivery with 5 elements"},
      {R"([{"worker_name":"w","attempts":1,"queued_at_ms":null,"delivery":)" + d + "}]",
       "invalid type: null, expected u64"},
      {R"([["w",{"delivery_id":"d","event_id":"e","from":"f","target":"t"},1]])", "missing field `body`"},
      {R"([["w",{"delivery_id":"d","from":"f","target":"t"},1]])", "missing field `event_id`"},
      {R"([["w",["d","e"],1]])", "invalid length 4, expected struct TrellanDelivery with 10 elements"},
      {R"([["w",{"delivery_id":"d","event_id":"e","from":"f","target":"t","body":"b","priority":256},1]])",
       "invalid value: integer `256`, expected u8"},
      {R"([["w",{"delivery_id":"d","event_id":"e","from":"f","target":"t","body":"b","injection_mode":"STEER"},1]])",
       "unknown variant `STEER`, expected `wait` or `steer`"},
      {R"([["w",{"delivery_id":"d","event_id":"e","from":"f","target":"t","body":"b","injection_mode":null},1]])",
       "expected value"},
      {R"([["w",{"delivery_id":null,"event_id":"e","from":"f","target":"t","body":"b"},1]])",
       "invalid type: null, expected a string"},
      {"5", "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(pending_deliveries_from_slice(c.in)), c.result) << c.in;
}

TEST(PendingDeliveriesFile, DefaultsAndTextForm) {
  // The first entry uses arrays for both the entry and its delivery and stops after the required
  // elements. The second uses objects, with workspaceAlias, which is not an accepted spelling, and
  // the one-key map form of the injection mode.
  auto r = pending_deliveries_from_slice(
      R"([["w",["d","e","ws","alias","f","t","b"],3],)"
      R"({"worker_name":"v","attempts":0,"last_error":null,"delivery":{"delivery_id":"d2","event_id":"e",)"
      R"("from":"f","target":"#c","body":"b","workspaceAlias":"x","priority":255,"injection_mode":{"steer":null}}}])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& list = *r;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].delivery.workspace_id, "ws");
  EXPECT_EQ(list[0].delivery.workspace_alias, "alias");
  // Elements left off the arrays take defaults: no priority, the wait mode and a queue time of 0.
  EXPECT_FALSE(list[0].delivery.priority);
  EXPECT_EQ(list[0].delivery.injection_mode, MessageInjectionMode::Wait);
  EXPECT_EQ(list[0].queued_at_ms, 0u);
  // workspaceAlias was skipped as an unknown key, so the alias stays unset instead of becoming
  // "x".
  EXPECT_FALSE(list[1].delivery.workspace_alias);
  EXPECT_EQ(list[1].delivery.priority, 255);
  EXPECT_EQ(list[1].delivery.injection_mode, MessageInjectionMode::Steer);
  EXPECT_EQ(pending_deliveries_to_text({}), "[]");
  std::string text = pending_deliveries_to_text({list[1]});
  // Unset members are written as null and not left out, and the map form of the mode comes back as
  // the plain string "steer".
  EXPECT_EQ(text,
            "[\n  {\n    \"worker_name\": \"v\",\n    \"delivery\": {\n      \"delivery_id\": \"d2\",\n"
            "      \"event_id\": \"e\",\n      \"workspace_id\": null,\n      \"workspace_alias\": null,\n"
            "      \"from\": \"f\",\n      \"target\": \"#c\",\n      \"body\": \"b\",\n      \"thread_id\": "
            "null,\n"
            "      \"priority\": 255,\n      \"injection_mode\": \"steer\"\n    },\n    \"attempts\": 0,\n"
            "    \"queued_at_ms\": 0,\n    \"last_error\": null\n  }\n]");
  // Uses both entries, so values that came from array form must survive being written as objects.
  auto back = pending_deliveries_from_slice(pending_deliveries_to_text(list));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
}

TEST(CrashHistoryFile, ReadCasesAndText) {
  // The closing brace is left off on purpose: each use appends further members, or just the brace,
  // to complete the record.
  const std::string rec =
      R"({"agent_name":"a","timestamp":1,"uptime_secs":2,"category":"oom","description":"d")";
  // A signal must be a string and not a number, and exit_code is an i32, so 2147483648 is one too
  // many. The six-element array lacks the description at position 6.
  struct Case {
    std::string in;
    std::string result;
  } cases[] = {
      {R"({"max_records":3})", "missing field `records`"},
      {R"({"records":[)" + rec + R"(,"signal":9}]})", "invalid type: integer `9`, expected a string"},
      {R"({"records":[)" + rec + R"(,"exit_code":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"records":[{"agent_name":"a","timestamp":-1,"uptime_secs":2,"category":"oom","description":"d"}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"records":[["a",null,null,1,2,"oom"]]})",
       "invalid length 6, expected struct CrashRecord with 7 elements"},
      {R"({"records":[{"agent_name":"a","timestamp":1,"uptime_secs":2,"category":"OOM","description":"d"}]})",
       "unknown variant `OOM`, expected one of `oom`, `segfault`, `error`, `signal`, `unknown`"},
      {"[]", "invalid length 0, expected struct CrashInsights with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(crash_insights_from_slice(c.in)), c.result) << c.in;

  // In array form the second element is the record limit, here 7 with no records.
  auto arr = crash_insights_from_slice("[[],7]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->max_records, 7u);
  // Without a stored limit it becomes 500, and that number is then written out explicitly.
  auto empty = crash_insights_from_slice(R"({"records":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->max_records, 500u);
  EXPECT_EQ(crash_insights_to_text(*empty), "{\n  \"records\": [],\n  \"max_records\": 500\n}");

  // The array lists name, exit code, signal, timestamp, uptime, category and description in that
  // order. The object after it adds a negative exit code and an unknown pid.
  auto r = crash_insights_from_slice(R"({"records":[["a",null,null,1,2,{"oom":null},"d"],)" + rec +
                                     R"(,"exit_code":-1,"pid":5}]})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->records[1].exit_code, -1);
  EXPECT_EQ(
      json::record_to_json_value(r->records[0]).dump(),
      R"({"agent_name":"a","category":"oom","description":"d","exit_code":null,"signal":null,"timestamp":1,"uptime_secs":2})");
  std::string text = crash_insights_to_text(*r);
  EXPECT_NE(text.find("      \"exit_code\": null,\n      \"signal\": null,"), std::string::npos) << text;
  // Unknown members are not carried along, so reading and rewriting the file drops pid.
  EXPECT_EQ(text.find("pid"), std::string::npos);
}

// An empty object, an empty array and an explicit null all mean that no choice was stored. This is
// kept apart from false, so enabled has three states and is written as null when unset.
TEST(TelemetryPrefsFile, Forms) {
  for (const char* in : {"{}", "[]", R"({"enabled":null})"}) {
    auto r = telemetry_prefs_from_slice(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, TelemetryPrefs{}) << in;
  }
  auto off = telemetry_prefs_from_slice(R"([false,"2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->enabled, false);
  EXPECT_EQ(telemetry_prefs_to_text(*off),
            "{\n  \"enabled\": false,\n  \"notified_at\": \"2024-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(telemetry_prefs_to_text({}), "{\n  \"enabled\": null,\n  \"notified_at\": null\n}");
  // Two elements are the whole record, so a third is refused with the same wording as other extra
  // elements read from text.
  EXPECT_EQ(err(telemetry_prefs_from_slice("[true,null,1]")), "trailing characters");
}

}  // namespace
}  // namespace atb::types
