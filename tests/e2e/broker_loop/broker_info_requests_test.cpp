// The requests that report the broker's state: agent list, status, metrics
// and crash summary, answered from the loop state on real worker processes.
#include <gtest/gtest.h>

#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/runtime_utils.hpp"
#include "loop_harness.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {
namespace {

namespace api = atb::runtime::api_request;
using atb::runtime::ApiErrorText;
using atb::runtime::ApiReply;

// Each test builds a fresh harness, puts workers, counters, deliveries or crash records into its
// loop state, sends a request through the real dispatch and compares the JSON that comes back. The
// helper here turns a missing reply or an error text into an exception, so a test can index the
// result at once; the test of a refused name calls h.request itself. Whole replies are compared as
// text where the full shape matters, which works because the JSON library keeps object keys
// sorted.
Json answer(LoopHarness& h, auto kind) {
  auto reply = h.request<ApiReply>(std::move(kind));
  if (!reply || !std::holds_alternative<Json>(*reply)) throw std::runtime_error("no JSON reply");
  return std::get<Json>(*reply);
}

TEST(BrokerInfoRequests, EmptyBroker) {
  LoopHarness h;
  EXPECT_EQ(answer(h, api::ListAgents{}).dump(), R"({"agents":[]})");
  auto status = answer(h, api::Status{});
  EXPECT_EQ(status.dump(),
            R"({"agent_count":0,"agents":[],"auth":{"authenticated":false,"default_workspace_id":null,)"
            R"("workspace_count":0,"workspaces":[]},"pending_deliveries":[],"pending_delivery_count":0})");
  // Checked field by field, since the broker object also carries uptime_secs, whose value depends
  // on when the test runs.
  auto metrics = answer(h, api::Metrics{});
  EXPECT_EQ(metrics["agents"], Json::array());
  EXPECT_EQ(metrics["broker"]["active_agents"], 0);
  EXPECT_EQ(metrics["broker"]["total_agents_spawned"], 0);
  EXPECT_EQ(answer(h, api::GetCrashInsights{}).dump(),
            R"({"health_score":100,"patterns":[],"recent":[],"total_crashes":0})");
}

TEST(BrokerInfoRequests, MetricsListsWorkersByNameAndRefusesUnknownNames) {
  LoopHarness h;
  // Added out of order, with two names that differ only in case, so insertion order cannot pass
  // for sorted order.
  for (const char* name : {"b", "a", "B"}) h.add_recorder(name);
  auto metrics = answer(h, api::Metrics{});
  ASSERT_EQ(metrics["agents"].size(), 3u);
  std::vector<std::string> names;
  for (const auto& a : metrics["agents"]) {
    names.push_back(a["name"]);
    EXPECT_EQ(a["memory_bytes"], 0);
    EXPECT_GT(a["pid"].get<std::uint32_t>(), 0u);
  }
  // Names sort by byte value: 'B' is 0x42 and comes before 'a' at 0x61, so a sort that ignores
  // case would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(metrics["broker"]["active_agents"], 3);

  auto one = answer(h, api::Metrics{.agent = "a"});
  ASSERT_EQ(one["agents"].size(), 1u);
  EXPECT_EQ(one["agents"][0]["name"], "a");

  // Differs from "a" in case and by a trailing blank. The blank survives in the quoted name of the
  // error, so the name is neither trimmed nor folded before the lookup.
  auto refused = h.request<ApiReply>(api::Metrics{.agent = "A "});
  ASSERT_TRUE(refused && std::holds_alternative<ApiErrorText>(*refused));
  EXPECT_EQ(std::get<ApiErrorText>(*refused).message, "unknown worker 'A '");
}

TEST(BrokerInfoRequests, TotalsKeepCountsOfAgentsThatAreGone) {
  LoopHarness h;
  auto& stats = h.state->agent_stats;
  // Two spawn calls, one here and one for "other", give the total of 2; the restart of "gone" adds
  // to the crash and restart totals but not to the spawns. No worker is registered, so
  // active_agents stays 0.
  atb::runtime::stats_on_spawned(stats, "gone");
  atb::runtime::stats_on_restart_scheduled(stats, "gone");
  atb::runtime::stats_on_restarted(stats, "gone", SteadyClock::now());
  atb::runtime::upsert_agent_stats(stats, "gone");
  atb::runtime::stats_on_spawned(stats, "other");
  auto broker = answer(h, api::Metrics{})["broker"];
  EXPECT_EQ(broker["total_agents_spawned"], 2);
  EXPECT_EQ(broker["total_crashes"], 1);
  EXPECT_EQ(broker["total_restarts"], 1);
  EXPECT_EQ(broker["active_agents"], 0);
  EXPECT_TRUE(broker["uptime_secs"].is_number_unsigned());
}

TEST(BrokerInfoRequests, StatusSummarisesPendingDeliveriesAndWorkspaces) {
  LoopHarness h;
  h.add_recorder("w");
  atb::service::WorkspaceHandle first, second;
  first.workspace_id = "ws_1";
  first.agent_name = "Broker";
  first.agent_id = "ag_1";
  second.workspace_id = "ws_2";
  second.agent_name = "Broker-2";
  second.agent_id = "ag_2";
  second.workspace_alias = "side";
  h.state->memberships = {first, second};
  // Names the second membership, so the default flag has to follow the id and not the position in
  // the list.
  h.state->default_workspace_id = "ws_2";
  atb::runtime::PendingDelivery record;
  record.worker_name = "w";
  record.delivery.delivery_id = "del_1";
  record.delivery.event_id = "evt_1";
  record.delivery.from = "Lead";
  record.delivery.target = "#ops";
  record.attempts = 2;
  record.queued_at_ms = atb::runtime::now_unix_ms() + 3'600'000;  // the clock moved back
  h.state->pending_deliveries.emplace("del_1", record);

  auto status = answer(h, api::Status{});
  EXPECT_EQ(status["agent_count"], 1);
  EXPECT_EQ(status["agents"].size(), 1u);
  EXPECT_EQ(status["agents"][0]["name"], "w");
  EXPECT_EQ(status["pending_delivery_count"], 1);
  auto pending = status["pending_deliveries"][0];
  // The record was queued 3,600,000 ms ahead of the present, so plain subtraction would give a
  // negative or wrapped age. It is reported as 0.
  EXPECT_EQ(pending["age_ms"], 0);
  EXPECT_EQ(pending["attempts"], 2);
  EXPECT_EQ(pending["to"], "#ops");
  EXPECT_EQ(pending["worker_name"], "w");
  EXPECT_TRUE(pending["last_error"].is_null());
  auto auth = status["auth"];
  EXPECT_EQ(auth["authenticated"], true);
  EXPECT_EQ(auth["default_workspace_id"], "ws_2");
  EXPECT_EQ(auth["workspace_count"], 2);
  ASSERT_EQ(auth["workspaces"].size(), 2u);
  EXPECT_EQ(auth["workspaces"][0]["default"], false);
  EXPECT_EQ(auth["workspaces"][1]["default"], true);
  EXPECT_EQ(auth["workspaces"][1]["workspace_alias"], "side");
  EXPECT_EQ(auth["workspaces"][1]["self_name"], "Broker-2");
}

TEST(BrokerInfoRequests, CrashSummaryOfTheHistory) {
  LoopHarness h;
  for (int i = 1; i <= 25; ++i) {
    atb::types::CrashRecord r;
    r.agent_name = "agent" + std::to_string(i);
    r.description = "Exited with code 1";
    r.category = atb::types::CrashCategory::Error;
    r.exit_code = 1;
    h.state->crash_insights.records.push_back(r);
  }
  auto summary = answer(h, api::GetCrashInsights{});
  EXPECT_EQ(summary["total_crashes"], 25);
  ASSERT_EQ(summary["recent"].size(), 20u);
  // Of 25 records the newest 20 are listed, oldest first: 25 - 20 = 5 are left out, so the list
  // starts at agent6. The total still counts them all.
  EXPECT_EQ(summary["recent"][0]["agent_name"], "agent6");
  // The records share category, description and exit code and differ only in agent name, so they
  // form one pattern.
  EXPECT_EQ(summary["patterns"].size(), 1u);
}

}  // namespace
}  // namespace atb_test
