/*
 * Pins the exact text that records are written as, since readers see key order, spacing and absent
 * values. The delivery is written in two forms, a pretty text in declaration order and a generic
 * JSON value in byte order, and then read back from the text. The swarm report is built from its
 * helper functions and compared as a whole, once with most parts filled and once nearly empty. The
 * telemetry body is checked as compact text.
 */
#include <gtest/gtest.h>

#include "broker/protocol/swarm_report.hpp"
#include "broker/protocol/trellan_delivery.hpp"
#include "json/json.hpp"

namespace atb::protocol {
namespace {

TEST(TextForms, DeliveryTextKeepsDeclarationOrderValueKeepsByteOrder) {
  TrellanDelivery d{"d1",
                    "e1",
                    std::nullopt,
                    "team",
                    "alice",
                    "bob",
                    "tab\there \"q\" \\ \x01 /\xC3\xA9",
                    std::nullopt,
                    0,
                    MessageInjectionMode::Wait};
  EXPECT_EQ(trellan_delivery_to_text_pretty(d),
            "{\n"
            "  \"delivery_id\": \"d1\",\n"
            "  \"event_id\": \"e1\",\n"
            "  \"workspace_id\": null,\n"
            "  \"workspace_alias\": \"team\",\n"
            "  \"from\": \"alice\",\n"
            "  \"target\": \"bob\",\n"
            "  \"body\": \"tab\\there \\\"q\\\" \\\\ \\u0001 /\xC3\xA9\",\n"
            "  \"thread_id\": null,\n"
            "  \"priority\": 0,\n"
            "  \"injection_mode\": \"wait\"\n"
            "}");
  // The generic value of the same record lists its keys in byte order.
  std::vector<std::string> keys;
  // Kept in a named variable because items() refers to the value; called on a temporary, the loop
  // would run over a destroyed object.
  const auto value = trellan_delivery_to_value(d);
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"body", "delivery_id", "event_id", "from", "injection_mode", "priority",
                                      "target", "thread_id", "workspace_alias", "workspace_id"}));
  // Both forms carry the same content.
  EXPECT_EQ(nlohmann::json::parse(trellan_delivery_to_text_pretty(d)), trellan_delivery_to_value(d));
  EXPECT_EQ(json::record_to_json_value(d), trellan_delivery_to_value(d));
  // The file text reads back as the record.
  auto back = json::record_from_json_bytes<TrellanDelivery>(trellan_delivery_to_text_pretty(d));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, d);
}

TEST(TextForms, SwarmReportPartialWithEveryPart) {
  SwarmReport r;
  r.run_id = "run-1";
  r.mode = "sync";
  r.status = "partial";
  r.pattern = "fan-out";
  r.started_at = "2026-01-05T09:30:00Z";
  r.finished_at = "2026-01-05T09:31:00Z";
  // The helper uses the worker name as both unitId and agent and estimates the output tokens from
  // the text: eight characters give 2.
  r.results = {swarm_unit_result("swarm-team-1-abc", "done!!!!")};
  r.errors = {swarm_timeout_error("swarm-team-2-abc")};
  r.continuation = SwarmContinuation{swarm_continuation_hint(30)};
  // Depth 0, then used and limit. The used count is set by hand here to the same 2 tokens as the
  // single result.
  r.governance = {0, {2, kSwarmBudgetLimit}};
  r.solutions = {swarm_team_result("swarm-team-1-abc", "done!!!!"), swarm_team_timed_out("swarm-team-2-abc")};
  // Two kinds of absence show up here: an unset summary is written as null, while an unset winner
  // has no key at all.
  EXPECT_EQ(swarm_report_text(r),
            R"({
  "runId": "run-1",
  "mode": "sync",
  "status": "partial",
  "pattern": "fan-out",
  "startedAt": "2026-01-05T09:30:00Z",
  "finishedAt": "2026-01-05T09:31:00Z",
  "summary": null,
  "results": [
    {
      "unitId": "swarm-team-1-abc",
      "agent": "swarm-team-1-abc",
      "status": "completed",
      "output": "done!!!!",
      "tokens": {
        "input": 0,
        "output": 2
      }
    }
  ],
  "errors": [
    {
      "unitId": "swarm-team-2-abc",
      "code": "timeout",
      "message": "Team 'swarm-team-2-abc' exceeded swarm timeout",
      "retryable": true
    }
  ],
  "continuation": {
    "hint": "Re-run with a larger --timeout (current 30s) to collect all team outputs."
  },
  "governance": {
    "depth": 0,
    "budgets": {
      "used": 2,
      "limit": 120000
    }
  },
  "solutions": [
    {
      "team": "swarm-team-1-abc",
      "status": "completed",
      "output": "done!!!!"
    },
    {
      "team": "swarm-team-2-abc",
      "status": "timed_out",
      "output": ""
    }
  ]
})");
}

TEST(TextForms, SwarmReportCompletedLeavesOutAbsentKeys) {
  // Values are positional, so a new or moved field shifts them. The unset continuation and the
  // unset optional after the winner leave no key, while empty lists are still written as [].
  SwarmReport r{"r", "sync", "completed",  "p", "a", "b",          "sum",
                {},  {},     std::nullopt, {},  "w", std::nullopt, {}};
  EXPECT_EQ(
      swarm_report_text(r),
      "{\n  \"runId\": \"r\",\n  \"mode\": \"sync\",\n  \"status\": \"completed\",\n  \"pattern\": \"p\",\n"
      "  \"startedAt\": \"a\",\n  \"finishedAt\": \"b\",\n  \"summary\": \"sum\",\n  \"results\": [],\n"
      "  \"errors\": [],\n  \"governance\": {\n    \"depth\": 0,\n    \"budgets\": {\n      \"used\": 0,\n"
      "      \"limit\": 0\n    }\n  },\n  \"winner\": \"w\",\n  \"solutions\": []\n}");
}

TEST(TextForms, TokenEstimate) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  // Three characters divided by four would be 0, but text that is not empty counts as at least one
  // token.
  EXPECT_EQ(estimate_tokens("abc"), 1u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2u);
  // Characters are counted, not bytes: 5 / 4 rounds down to 1, where ten bytes would have given 2.
  EXPECT_EQ(estimate_tokens("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 1u);  // five characters, ten bytes
}

TEST(TextForms, TelemetryCaptureBodyIsCompactWithSortedProperties) {
  TelemetryCapture c{"key", "cli_command_run", "0123abcd", nlohmann::json::object()};
  // Properties are set out of order and one is nested. The output sorts keys at both levels, while
  // the outer members stay in the order api_key, event, distinct_id.
  c.properties["zeta"] = 1;
  c.properties["command_name"] = "init";
  c.properties["alpha"] = nlohmann::json{{"y", true}, {"b", nullptr}};
  EXPECT_EQ(telemetry_capture_body(c),
            R"({"api_key":"key","event":"cli_command_run","distinct_id":"0123abcd",)"
            R"("properties":{"alpha":{"b":null,"y":true},"command_name":"init","zeta":1}})");
}

}  // namespace
}  // namespace atb::protocol
