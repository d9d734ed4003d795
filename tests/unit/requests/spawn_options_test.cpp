// The `AgentSpec` built from a spawn request's options, the text of
// a failed pre-registration, and the continuity preamble of a first task.
#include <gtest/gtest.h>

#include <map>

#include "broker/delivery/agent_records.hpp"
#include "broker/requests/spawn_options.hpp"

namespace {

using atb::requests::parse_spawn_request_options;
using atb::types::AgentRuntime;
using atb::types::HeadlessProvider;
using nlohmann::json;
using Spawn = atb::runtime::api_request::Spawn;

// The session ids of the two harness configs differ, so a row shows which config its session came
// from.
const json kHeadlessHarness = {{"runtime", "headless"},
                               {"protocol", "codex-app-server"},
                               {"endpoint", "ws://127.0.0.1:1"},
                               {"sessionId", "sess-h"}};
const json kPtyHarness = {{"runtime", "pty"}, {"command", "claude"}, {"sessionId", "sess-p"}};

// The harness config and restart policy stay raw JSON here, which lets a row pass a malformed
// policy and see the parser refuse it.
Spawn request(std::optional<std::string> cli, std::optional<std::string> transport,
              std::optional<json> harness = std::nullopt, std::optional<json> policy = std::nullopt) {
  Spawn s;
  s.name = "w1";
  s.cli = std::move(cli);
  s.transport = std::move(transport);
  s.harness_config = std::move(harness);
  s.restart_policy = std::move(policy);
  return s;
}

// Several rows carry two faults at once to pin the order of the checks: transport, then harness
// mismatch, then restart policy, then headless provider. Moving a check changes which message the
// caller gets.
TEST(SpawnOptions, ChecksInOrderWithExactTexts) {
  struct Row {
    const char* what;
    Spawn in;
    // When set, the message alone is compared and the fields below are ignored, which is why error
    // rows leave them out.
    std::optional<std::string> error;
    AgentRuntime runtime = AgentRuntime::Pty;
    std::optional<std::string> cli;
    std::optional<HeadlessProvider> provider;
    std::optional<std::string> session;
  };
  std::vector<Row> rows;
  rows.push_back({"default", request("claude", std::nullopt), std::nullopt, AgentRuntime::Pty, "claude"});
  // The blank text is trimmed to nothing and then treated like a missing transport, so the runtime
  // falls back to Pty instead of failing as unsupported.
  rows.push_back({"blank transport counts as absent", request("codex", std::string("  ")), std::nullopt,
                  AgentRuntime::Pty, "codex"});
  // A headless request without a harness config turns the cli into a provider: "Claude" is matched
  // ignoring case, provider is set and cli stays empty.
  rows.push_back({"headless, mixed case and spaces", request("Claude", std::string(" HEADLESS ")),
                  std::nullopt, AgentRuntime::Headless, std::nullopt, HeadlessProvider::Claude});
  rows.push_back({"opencode headless", request(" opencode", std::string("headless")), std::nullopt,
                  AgentRuntime::Headless, std::nullopt, HeadlessProvider::Opencode});
  // The message quotes the transport after trimming and lowering, unlike the provider error
  // further down, which quotes the cli untouched.
  rows.push_back({"unknown transport, trimmed and lowered", request("claude", std::string(" WebSocket ")),
                  "unsupported transport 'websocket' (expected 'pty' or 'headless')"});
  rows.push_back({"transport checked before the policy",
                  request("claude", std::string("tcp"), std::nullopt, json("bad")),
                  "unsupported transport 'tcp' (expected 'pty' or 'headless')"});
  rows.push_back({"pty transport, headless harness", request("claude", std::string("pty"), kHeadlessHarness),
                  "harnessConfig runtime 'headless' does not match requested transport 'pty'"});
  rows.push_back({"headless transport, pty harness", request("claude", std::string("headless"), kPtyHarness),
                  "harnessConfig runtime 'pty' does not match requested transport 'headless'"});
  rows.push_back({"mismatch checked before the policy",
                  request("claude", std::string("pty"), kHeadlessHarness, json(3)),
                  "harnessConfig runtime 'headless' does not match requested transport 'pty'"});
  // The harness config alone decides the runtime here. The provider check does not apply, so codex
  // is accepted although a plain headless request for it is refused; cli is kept and provider
  // stays empty.
  rows.push_back({"headless harness without transport keeps the cli",
                  request("codex", std::nullopt, kHeadlessHarness), std::nullopt, AgentRuntime::Headless,
                  "codex", std::nullopt, "sess-h"});
  rows.push_back({"pty harness gives its session", request("claude", std::nullopt, kPtyHarness), std::nullopt,
                  AgentRuntime::Pty, "claude", std::nullopt, "sess-p"});
  rows.push_back(
      {"bad policy", request("claude", std::nullopt, std::nullopt, json("soon")), "invalid restart_policy"});
  // codex is also an unsupported headless provider, so getting the policy message proves the
  // policy is checked first.
  rows.push_back({"policy checked before the provider",
                  request("codex", std::string("headless"), std::nullopt, json(true)),
                  "invalid restart_policy"});
  // The trailing blank in 'Codex ' must survive into the message.
  rows.push_back({"unsupported headless provider names the cli as given",
                  request("Codex ", std::string("headless")),
                  "provider 'Codex ' does not support headless transport (supported: claude, opencode)"});
  rows.push_back(
      {"no cli is claude", request(std::nullopt, std::nullopt), std::nullopt, AgentRuntime::Pty, "claude"});
  for (const auto& row : rows) {
    // The second argument is the default channel list; the next test covers its use.
    auto got = parse_spawn_request_options(row.in, {"general", "engineering"});
    if (row.error) {
      ASSERT_FALSE(got.ok()) << row.what;
      EXPECT_EQ(got.error().to_string(), *row.error) << row.what;
      // A failed result holds no spec, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << row.what << ": " << got.error().chain_text();
    EXPECT_EQ(got->runtime, row.runtime) << row.what;
    EXPECT_EQ(got->cli, row.cli) << row.what;
    EXPECT_EQ(got->provider, row.provider) << row.what;
    EXPECT_EQ(got->session_id, row.session) << row.what;
    EXPECT_EQ(got->name, "w1") << row.what;
  }
}

TEST(SpawnOptions, CopiesFieldsAndDefaultsChannels) {
  // An empty object is a policy that was given but sets nothing. It must parse to the default
  // RestartPolicy, which differs from having no policy at all.
  Spawn s = request("claude", std::nullopt, std::nullopt, json::object());
  s.model = "opus";
  s.cwd = "/tmp";
  s.team = "t";
  s.shadow_of = "lead";
  s.shadow_mode = "watch";
  s.args = {"--x"};
  auto got = parse_spawn_request_options(s, {"general", "engineering"});
  ASSERT_TRUE(got.ok());
  // s.channels is still empty at this point, so the defaults passed in are used.
  EXPECT_EQ(got->channels, (std::vector<std::string>{"general", "engineering"}));
  EXPECT_EQ(got->model, "opus");
  EXPECT_EQ(got->cwd, "/tmp");
  EXPECT_EQ(got->team, "t");
  EXPECT_EQ(got->shadow_of, "lead");
  EXPECT_EQ(got->shadow_mode, "watch");
  EXPECT_EQ(got->args, std::vector<std::string>{"--x"});
  ASSERT_TRUE(got->restart_policy);
  EXPECT_EQ(*got->restart_policy, atb::types::RestartPolicy{});

  // An explicit list replaces the defaults instead of being merged with them: the result is "ops"
  // without "general".
  s.channels = {"ops"};
  EXPECT_EQ(parse_spawn_request_options(s, {"general"})->channels, std::vector<std::string>{"ops"});
}

TEST(SpawnOptions, RegistrationErrorNamesThePreRegistration) {
  // The reason text contains "register agent" on purpose, so the test can see that phrase reworded
  // to "pre-register worker" inside the message as well as in its prefix.
  auto error = vossmere::RegistrationError::failed("w1", 409, "name taken by register agent flow");
  auto text = atb::requests::registration_error_context("w1", error);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind("failed to pre-register worker 'w1': ", 0), 0u) << text;
  EXPECT_EQ(text.find("register agent"), std::string::npos) << text;
  EXPECT_NE(text.find("pre-register worker flow"), std::string::npos) << text;
}

TEST(SpawnOptions, ContinuityTextTable) {
  struct Row {
    json record;
    std::optional<std::string> task;
    std::string expected;
  };
  // The name in this heading must agree with the one passed to continuity_text in the loop below.
  const std::string head = "## Continuity Context (from previous session as 'old')\n";
  // Missing or wrongly typed fields fall back to fixed texts instead of failing: the summary 5
  // reads as "no summary available", and a history that is not a list drops the "Recent messages"
  // part. In the third row, b has no text and c an empty one, so both are skipped, while a message
  // without a sender is shown as "?".
  const std::vector<Row> rows = {
      {json{{"summary", "did things"}}, std::string("next"),
       head + "Previous task: unknown\nSession summary: did things\n\n\n## Current Task\nnext"},
      {json::object(), std::nullopt,
       head + "Previous task: unknown\nSession summary: no summary available\n"},
      {json{{"initial_task", "build"},
            {"summary", 5},
            {"message_history", json::array({json{{"from", "a"}, {"text", "hi"}}, json{{"from", "b"}},
                                             json{{"text", "anon"}}, json{{"from", "c"}, {"text", ""}}})}},
       std::nullopt,
       head + "Previous task: build\nSession summary: no summary available\nRecent messages:\n  a: hi\n  ?: "
              "anon\n"},
      {json{{"message_history", "not a list"}}, std::string("t"),
       head + "Previous task: unknown\nSession summary: no summary available\n\n\n## Current Task\nt"},
  };
  for (const auto& row : rows) {
    auto preamble = atb::requests::continuity_text("old", row.record);
    // With a task, a "Current Task" section follows the preamble; with nullopt the preamble stands
    // alone, with no empty heading.
    EXPECT_EQ(atb::requests::task_with_continuity(preamble, row.task), row.expected) << row.record.dump();
  }
}

TEST(SpawnOptions, PlainFileNames) {
  // Both kinds of slash are refused on whatever platform the test runs, as are the two directory
  // names "." and "..". Three dots form an ordinary name and pass.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "/abs"})
    EXPECT_FALSE(atb::requests::is_plain_file_name(bad)) << bad;
  for (const char* good : {"agent", "a.b", "...", "w-1"})
    EXPECT_TRUE(atb::requests::is_plain_file_name(good)) << good;
}

TEST(PersistedAgentRecords, StoreKeepsStartAndTaskOfAnExistingRecord) {
  std::map<std::string, atb::types::PersistedAgent> agents;
  atb::types::AgentSpec spec;
  spec.name = "w";
  // The spec starts with a different list to show that the channels passed to store_agent_record
  // win, both in the record and in the spec stored inside it.
  spec.channels = {"old"};
  atb::requests::store_agent_record(agents, "w", std::string("Dashboard"), spec, 7u, {"a", "b"});
  auto& first = agents.at("w");
  ASSERT_TRUE(first.started_at);
  // The exact start time cannot be known in advance, so a lower bound shows that a real clock
  // value was stored.
  EXPECT_GT(*first.started_at, 1600000000u);
  EXPECT_EQ(first.channels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.spec->channels, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(first.initial_task);
  EXPECT_FALSE(first.restart_policy);

  // These values are set by hand so the second store can be seen to keep them; a start time of 42
  // could not come from the clock.
  first.started_at = 42;
  first.initial_task = "task";
  spec.runtime = AgentRuntime::Headless;
  // Storing under the same name updates the record. The start time and task survive, but the rest
  // follows the new arguments: a nullopt parent and pid clear "Dashboard" and 7, and the channels
  // become "c" alone.
  atb::requests::store_agent_record(agents, "w", std::nullopt, spec, std::nullopt, {"c"});
  auto& second = agents.at("w");
  EXPECT_EQ(second.started_at, 42u);
  EXPECT_EQ(second.initial_task, "task");
  EXPECT_EQ(second.runtime, AgentRuntime::Headless);
  EXPECT_FALSE(second.parent);
  EXPECT_FALSE(second.pid);
  EXPECT_EQ(second.channels, std::vector<std::string>{"c"});
}

// The first name wins when the map has it, then the second, then the fallback. An absent name is
// passed over, and keys compare with case, so "A" does not find "a" and yields 9.
TEST(PersistedAgentRecords, LookupEitherNameTable) {
  const std::map<std::string, int> map = {{"a", 1}, {"b", 2}};
  const std::map<std::string, int> empty;
  const int fallback = 9;
  using O = std::optional<std::string>;
  EXPECT_EQ(atb::requests::lookup_either_name(map, O("a"), O("b"), fallback), 1);
  EXPECT_EQ(atb::requests::lookup_either_name(map, O("x"), O("b"), fallback), 2);
  EXPECT_EQ(atb::requests::lookup_either_name(map, std::nullopt, O("b"), fallback), 2);
  EXPECT_EQ(atb::requests::lookup_either_name(map, O("A"), std::nullopt, fallback), 9);
  EXPECT_EQ(atb::requests::lookup_either_name(empty, O("a"), O("b"), fallback), 9);
}

}  // namespace
