/*
 * Checks what a telemetry event looks like when it is sent, and the settings around it. An event
 * and an identity are turned into one JSON body, with the event's own properties merged into the
 * common ones. The remaining tests cover the off switch, the harness label, the machine id, the
 * capture address and the preferences text. Whole texts are compared where possible, so a renamed,
 * added or reordered member fails a test.
 */
#include "broker/telemetry/capture.hpp"

#include <gtest/gtest.h>

#include "broker/telemetry/settings.hpp"
#include "broker/telemetry/setup.hpp"

namespace atb::telemetry {
namespace {

// Smallest identity the tests use: the optional versions stay unset, so the common properties are
// only those that are always written.
TelemetryIdentity bare_identity() {
  TelemetryIdentity id;
  id.distinct_id = "d1";
  id.orchestrator_harness = "unknown";
  return id;
}

TEST(TelemetryCapture, EveryEventWithItsPropertiesInByteOrder) {
  // Stops before "surface" because uptime_seconds sorts after it, while agent_spawn_count sorts
  // before this whole run. The crash case spells everything out, since its cli, exit_code and
  // lifetime_seconds fall in the middle.
  const std::string common_tail =
      R"("agent_trellan_version":"8.1.1","app":"broker","arch":"x86_64","broker_version":"8.1.1",)"
      R"("orchestrator_harness":"unknown","os":"linux",)";
  struct Case {
    TelemetryEvent event;
    std::string body;
  };
  // Only the properties are in byte order; the outer members keep a fixed order, with event before
  // distinct_id. An unknown exit code is written as null rather than left out.
  const Case cases[] = {
      {BrokerStart{}, R"({"api_key":"k","event":"broker_start","distinct_id":"d1","properties":{)" +
                          common_tail + R"("surface":"broker"}})"},
      {BrokerStop{42, 3},
       R"({"api_key":"k","event":"broker_stop","distinct_id":"d1","properties":{"agent_spawn_count":3,)" +
           common_tail + R"("surface":"broker","uptime_seconds":42}})"},
      {AgentCrash{"codex", std::nullopt, 7},
       R"({"api_key":"k","event":"agent_crash","distinct_id":"d1","properties":{)"
       R"("agent_trellan_version":"8.1.1","app":"broker","arch":"x86_64","broker_version":"8.1.1","cli":"codex",)"
       R"("exit_code":null,"lifetime_seconds":7,"orchestrator_harness":"unknown","os":"linux","surface":"broker"}})"},
  };
  // The exact texts hold the x86-64 spelling of the build's architecture.
#if defined(__x86_64__)
  for (const auto& c : cases) EXPECT_EQ(capture_body("k", bare_identity(), c.event), c.body);
#endif
}

TEST(TelemetryCapture, EventNamesSourcesAndFields) {
  nlohmann::json p = nlohmann::json::object();
  add_event_properties(AgentSpawn{"claude", "pty", TelemetrySource::Agent, true, false}, p);
  EXPECT_EQ(p.dump(),
            R"({"cli":"claude","has_task":true,"is_shadow":false,"runtime":"pty","spawn_source":"agent"})");
  // Properties are added to whatever the object already holds, so it is emptied before each event.
  p = nlohmann::json::object();
  // The largest unsigned 64-bit lifetime must come out digit for digit, which a detour through a
  // floating-point number would not allow.
  add_event_properties(
      AgentRelease{"codex", "swarm complete", 18446744073709551615u, TelemetrySource::HumanDashboard}, p);
  EXPECT_EQ(p.dump(),
            R"({"cli":"codex","lifetime_seconds":18446744073709551615,"release_reason":"swarm complete",)"
            R"("release_source":"human_dashboard"})");
  p = nlohmann::json::object();
  add_event_properties(AgentCrash{"x", -9, 0}, p);
  EXPECT_EQ(p["exit_code"], -9);
  p = nlohmann::json::object();
  add_event_properties(MessageSend{true, false}, p);
  EXPECT_EQ(p.dump(), R"({"has_thread":false,"is_broadcast":true})");

  // The name depends on the event's type alone, so default values will do, and the "wrap" command
  // does not show up in its event's name.
  const std::pair<TelemetryEvent, const char*> names[] = {{BrokerStart{}, "broker_start"},
                                                          {BrokerStop{}, "broker_stop"},
                                                          {AgentSpawn{}, "agent_spawn"},
                                                          {AgentRelease{}, "agent_release"},
                                                          {AgentCrash{}, "agent_crash"},
                                                          {MessageSend{}, "message_send"},
                                                          {CliCommandRun{"wrap"}, "cli_command_run"}};
  for (const auto& [event, name] : names) EXPECT_EQ(telemetry_event_name(event), name);
  EXPECT_EQ(telemetry_source_text(TelemetrySource::HumanCli), "human_cli");
  EXPECT_EQ(telemetry_source_text(TelemetrySource::Protocol), "protocol");
}

TEST(TelemetryCapture, OptionalCommonValuesOnlyWhenKnown) {
  TelemetryIdentity id = bare_identity();
  id.cli_version = "1.0";
  id.os_version = "6.1.0";
  nlohmann::json p = nlohmann::json::object();
  add_common_properties(id, p);
  EXPECT_EQ(p["cli_version"], "1.0");
  EXPECT_EQ(p["os_version"], "6.1.0");
  EXPECT_FALSE(p.contains("sdk_version"));
  // Seven properties are always present and the two versions set here make nine. The unset
  // sdk_version is left out, not written as null.
  EXPECT_EQ(p.size(), 9u);
}

TEST(TelemetrySetup, SwitchValues) {
  // Only "1" and "true" in any letter case switch telemetry off. The value is not trimmed, so " 1"
  // and "true " leave it on, as does "yes".
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"true", true},   {"TRUE", true}, {"TrUe", true}, {" 1", false},
      {"1 ", false}, {"true ", false}, {"yes", false}, {"0", false},   {"", false},
      {"11", false}, {"truee", false}, {"on", false}};
  for (const auto& [value, off] : cases) EXPECT_EQ(switch_value_disables(value), off) << "[" << value << "]";
}

TEST(TelemetrySetup, HarnessLabels) {
  const std::string long_value(200, 'A');
  // Labels are trimmed and lowercased. One character outside the accepted set, such as a bar, an
  // inner tab or an accented letter, rejects the whole value, whereas excess length is merely cut:
  // 200 characters become 120.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Claude Code (CLI) ", "claude code (cli)"},
      {"a+b,c-d.e/f:g;h=i_j 0", "a+b,c-d.e/f:g;h=i_j 0"},
      {"bad|bar", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"tab\there", std::nullopt},
      {long_value, std::string(120, 'a')},
  };
  for (const auto& [value, label] : cases) EXPECT_EQ(harness_label_from(value), label) << value;
}

TEST(TelemetrySetup, NotifiedAtUsesTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const types::UtcTime base = sys_days{2025y / January / 31} + 8h + 9min + 10s;
  // Digits come in groups of three: none for a whole second, then 3, 6 or 9. So 120ms is .120 and
  // not .12, 1000ns needs six digits and 5ns needs nine.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "2025-01-31T08:09:10+00:00"},
      {120ms, "2025-01-31T08:09:10.120+00:00"},
      {123456us, "2025-01-31T08:09:10.123456+00:00"},
      {5ns, "2025-01-31T08:09:10.000000005+00:00"},
      {1000ns, "2025-01-31T08:09:10.000001+00:00"},
  };
  for (const auto& [frac, text] : cases) EXPECT_EQ(notified_at_text(base + frac), text);
}

TEST(TelemetrySetup, DigestIdAndUrl) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string id = new_machine_id(std::nullopt);
  EXPECT_EQ(id.rfind("unknown-", 0), 0u);
  // Eight characters for "unknown-", which stands in for the absent host name, and 32 after it.
  EXPECT_EQ(id.size(), 8u + 32u);
  // The same host gives a different id each time, so an id has to be stored to remain stable.
  EXPECT_NE(new_machine_id("h"), new_machine_id("h"));
  EXPECT_EQ(capture_url("https://h.example"), "https://h.example/capture/");
  // All trailing slashes are removed before the path is added, so the address never gets a doubled
  // one.
  EXPECT_EQ(capture_url("http://127.0.0.1:9//"), "http://127.0.0.1:9/capture/");
  EXPECT_EQ(capture_url(kDefaultCaptureBaseUrl), std::string(kDefaultCaptureBaseUrl) + "/capture/");
}

TEST(TelemetrySetup, PreferencesFileText) {
  // A choice not yet made is written as null, distinct from true. The text is indented by two
  // spaces and has no line break at the end.
  EXPECT_EQ(telemetry_prefs_file_text({std::nullopt, "2025-01-31T08:09:10+00:00"}),
            "{\n  \"enabled\": null,\n  \"notified_at\": \"2025-01-31T08:09:10+00:00\"\n}");
  EXPECT_EQ(telemetry_prefs_file_text({true, "t"}), "{\n  \"enabled\": true,\n  \"notified_at\": \"t\"\n}");
}

}  // namespace
}  // namespace atb::telemetry
