/*
 * Checks the restart rules and the agent counters with made-up time points instead of a running
 * clock, so cooldowns and hours pass without waiting. The restart tests share one table of
 * entries: an entry is remembered, a decision arms it, collection hands it out once its cooldown
 * is over, and a recorded success or failure closes or re-arms it. That order matters, because an
 * entry that no decision has armed is not due however late it is asked. The last test feeds agent
 * events to a statistics table and compares the per-agent counts with the broker totals.
 */
#include <gtest/gtest.h>

#include "broker/loop_state/restart.hpp"

namespace {

using namespace atb::runtime;
using namespace std::chrono_literals;
using atb::types::RestartPolicy;

// Well above the clock's zero, so tests can also ask about times a few seconds earlier.
const RestartClock::time_point kT0 = RestartClock::time_point{} + 1000h;

// The two limits have the same type, so swapping them compiles silently; the restart limit comes
// before the cooldown and the failure limit after it.
RestartPolicy policy(bool enabled, std::uint32_t max_restarts, std::uint64_t cooldown_ms,
                     std::uint32_t max_failures) {
  return RestartPolicy{enabled, max_restarts, cooldown_ms, max_failures};
}

// The entry starts idle, with no decision taken and no restart counted. The token is filled in so
// that a later test can show that a due restart does not carry it.
RestartStates one_entry(const RestartPolicy& p, const std::string& name = "alice") {
  RestartStates entries;
  RestartSpawnInputs inputs;
  inputs.spawn.spec.name = name;
  inputs.spawn.agent_token = "secret";
  inputs.initial_task = "build it";
  remember_restart_state(entries, name, inputs, false, p);
  return entries;
}

// An unknown name and a granted restart both give an empty string here, so tests that must tell
// them apart look at the variant itself.
std::string refusal(const RestartDecision& d) {
  if (auto* r = std::get_if<RestartRefused>(&d)) return r->reason;
  return "";
}

TEST(RestartPolicyDecisions, FirstDecisionTable) {
  struct Case {
    const char* label;
    RestartPolicy policy;
    std::string refused;  // empty: a restart after the cooldown
    std::uint32_t failures_after;
    bool decided_after;
  };
  // A disabled policy refuses before anything is counted. A refusal by a limit still records the
  // decision: with a failure limit of 0 the count first becomes 1, which is above 0, and the entry
  // is refused with that 1 left in place.
  const std::vector<Case> cases = {
      {"defaults", RestartPolicy{}, "", 1, true},
      {"disabled leaves the counts", policy(false, 5, 2000, 3), "restart policy disabled", 0, false},
      {"max_restarts 0", policy(true, 0, 2000, 3), "exceeded max restarts (0)", 1, true},
      {"max_consecutive_failures 0", policy(true, 5, 2000, 0), "exceeded max consecutive failures (0)", 1,
       true},
      {"both limits 0: restarts checked first", policy(true, 0, 2000, 0), "exceeded max restarts (0)", 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entries = one_entry(c.policy);
    auto decision = decide_restart(entries, "alice", kT0);
    EXPECT_EQ(refusal(decision), c.refused);
    if (c.refused.empty()) {
      // Must stop the test on a mismatch, since std::get on another alternative throws.
      ASSERT_TRUE(std::holds_alternative<RestartAfter>(decision));
      EXPECT_EQ(std::get<RestartAfter>(decision).delay, std::chrono::milliseconds(c.policy.cooldown_ms));
    }
    EXPECT_EQ(entries.at("alice").consecutive_failures, c.failures_after);
    EXPECT_EQ(entries.at("alice").last_restart_at.has_value(), c.decided_after);
    // A refused entry is never due.
    if (!c.refused.empty()) {
      // An hour is far beyond the 2000 ms cooldown of these rows, so the empty result comes from
      // the refusal and not from the time.
      EXPECT_TRUE(collect_due_restarts(entries, kT0 + 1h).empty());
    }
  }
}

TEST(RestartPolicyDecisions, UnknownNames) {
  RestartStates entries;
  EXPECT_TRUE(std::holds_alternative<NoRestartEntry>(decide_restart(entries, "ghost", kT0)));
  EXPECT_EQ(restart_count_of(entries, "ghost"), 0u);
  // Neither call may create an entry for a name it does not know; the emptiness check below would
  // catch it.
  record_restart_success(entries, "ghost");
  forget_restart_state(entries, "ghost");
  EXPECT_FALSE(record_restart_failure(entries, "ghost", kT0, true).has_value());
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(awaits_restart(entries, "ghost"));
}

// Each decision raises the failure count and each success sets it back to 0. Without that reset
// the default limit of 3 in a row would end the loop before its fifth round.
TEST(RestartPolicyDecisions, FiveDefaultCyclesThenRefused) {
  auto entries = one_entry(RestartPolicy{});
  auto t = kT0;
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto decision = decide_restart(entries, "alice", t);
    ASSERT_TRUE(std::holds_alternative<RestartAfter>(decision));
    EXPECT_EQ(std::get<RestartAfter>(decision).delay, 2000ms);
    EXPECT_TRUE(awaits_restart(entries, "alice"));
    auto due = collect_due_restarts(entries, t + 2000ms);
    ASSERT_EQ(due.size(), 1u);
    // The attempt is the number of the restart about to happen: 1 while the restart count is still
    // 0, and the count catches up once success is recorded.
    EXPECT_EQ(due[0].attempt, attempt);
    EXPECT_EQ(due[0].name, "alice");
    EXPECT_EQ(due[0].inputs.initial_task, "build it");
    EXPECT_FALSE(due[0].inputs.spawn.agent_token.has_value());
    record_restart_success(entries, "alice");
    EXPECT_FALSE(awaits_restart(entries, "alice"));
    EXPECT_EQ(restart_count_of(entries, "alice"), attempt);
    t += 1h;
  }
  // Five restarts are complete and the limit is 5, so a sixth is refused although the last one
  // succeeded.
  EXPECT_EQ(refusal(decide_restart(entries, "alice", t)), "exceeded max restarts (5)");
}

TEST(RestartPolicyDecisions, DueOnlyAfterTheCooldown) {
  struct Case {
    std::uint64_t cooldown_ms;
    std::chrono::milliseconds elapsed;
    bool due;
  };
  // The cooldown's end is inclusive: with 2000 ms, 1999 is too early and 2000 is due. A reading 5
  // s before the decision counts as 0 ms, which satisfies a cooldown of 0 but not one of 2000.
  const std::vector<Case> cases = {
      {0, 0ms, true},
      {2000, 1999ms, false},
      {2000, 2000ms, true},
      {2000, 5000ms, true},
      // A clock reading before the decision counts as no time elapsed.
      {2000, -5000ms, false},
      {0, -5000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cooldown_ms << " after " << c.elapsed.count());
    auto entries = one_entry(policy(true, 5, c.cooldown_ms, 3));
    EXPECT_TRUE(collect_due_restarts(entries, kT0 + 1h).empty()) << "idle entries are never due";
    decide_restart(entries, "alice", kT0);
    EXPECT_EQ(collect_due_restarts(entries, kT0 + c.elapsed).size(), c.due ? 1u : 0u);
  }
}

TEST(RestartPolicyDecisions, NotDueAgainAfterSuccess) {
  // With a cooldown of 0 the entry would be due at once, so the empty lists below can only come
  // from the recorded success.
  auto entries = one_entry(policy(true, 5, 0, 3));
  decide_restart(entries, "alice", kT0);
  record_restart_success(entries, "alice");
  EXPECT_TRUE(collect_due_restarts(entries, kT0).empty());
  EXPECT_TRUE(collect_due_restarts(entries, kT0 + 24h).empty());
  EXPECT_EQ(entries.at("alice").consecutive_failures, 0u);
}

TEST(RestartPolicyDecisions, FailedRestartWaitsItsCooldown) {
  struct Case {
    std::uint64_t cooldown_ms;
    std::chrono::milliseconds not_yet;
    std::chrono::milliseconds again;
  };
  // The hold is the cooldown, at least one second.
  const std::vector<Case> cases = {{0, 999ms, 1000ms}, {300, 999ms, 1000ms}, {2000, 1999ms, 2000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cooldown_ms);
    auto entries = one_entry(policy(true, 5, c.cooldown_ms, 3));
    decide_restart(entries, "alice", kT0);
    // The hold runs from the failure, not from the decision. For the 2000 ms row the first
    // cooldown ended at kT0 + 2s, before this moment, yet the entry must wait until kT0 + 7s.
    const auto failed_at = kT0 + 5s;
    EXPECT_FALSE(record_restart_failure(entries, "alice", failed_at, false).has_value());
    EXPECT_TRUE(collect_due_restarts(entries, failed_at + c.not_yet).empty());
    EXPECT_EQ(collect_due_restarts(entries, failed_at + c.again).size(), 1u);
    EXPECT_EQ(entries.at("alice").consecutive_failures, 1u) << "an uncounted failure keeps the count";
    EXPECT_TRUE(awaits_restart(entries, "alice"));
  }
}

TEST(RestartPolicyDecisions, CountedFailuresEndInRefusal) {
  // The decision makes the count 1 and the counted failures make it 2, 3 and 4. Reaching 3 is
  // still allowed; 4 is the first value above the limit and brings the refusal.
  auto entries = one_entry(RestartPolicy{});  // at most 3 in a row
  decide_restart(entries, "alice", kT0);
  EXPECT_FALSE(record_restart_failure(entries, "alice", kT0 + 2s, true).has_value());
  EXPECT_FALSE(record_restart_failure(entries, "alice", kT0 + 4s, true).has_value());
  EXPECT_EQ(record_restart_failure(entries, "alice", kT0 + 6s, true),
            "exceeded max consecutive failures (3)");
  EXPECT_FALSE(awaits_restart(entries, "alice"));
  EXPECT_TRUE(collect_due_restarts(entries, kT0 + 1h).empty());
}

TEST(RestartPolicyDecisions, RememberReplacesAndForgetRemoves) {
  auto entries = one_entry(RestartPolicy{});
  decide_restart(entries, "alice", kT0);
  record_restart_success(entries, "alice");
  // Remembering a known name starts it afresh: the restart counted above is gone, and the new
  // policy and prompt flag take the place of the old ones.
  remember_restart_state(entries, "alice", RestartSpawnInputs{}, true, policy(true, 1, 10, 1));
  EXPECT_EQ(restart_count_of(entries, "alice"), 0u);
  EXPECT_TRUE(entries.at("alice").skip_trellan_prompt);
  EXPECT_EQ(entries.at("alice").policy.max_restarts, 1u);
  forget_restart_state(entries, "alice");
  EXPECT_TRUE(entries.empty());
}

TEST(AgentStatistics, TotalsKeepCountsOfGoneAgents) {
  AgentStatsTable stats;
  stats.created_at = kT0;
  stats_on_spawned(stats, "a");
  stats_on_spawned(stats, "b");
  stats_on_restart_scheduled(stats, "a");
  stats_on_restarted(stats, "a", kT0 + 3s);
  // Scheduling a restart is what counts a crash. Agent "a" is scheduled twice and ends with 2
  // crashes, so the permanent death after the second adds none.
  stats_on_restart_scheduled(stats, "a");
  stats_on_permanently_dead(stats, "a");
  upsert_agent_stats(stats, "b");
  // Recording a release for an agent never seen creates its row with 0 spawns, so the spawn total
  // stays at 2.
  upsert_agent_stats(stats, "never-spawned");

  EXPECT_EQ(stats.entries.at("a").crashes, 2u);
  EXPECT_EQ(stats.entries.at("a").restarts, 1u);
  EXPECT_EQ(stats.entries.at("a").status, AgentLifecycle::PermanentlyDead);
  EXPECT_EQ(stats.entries.at("a").last_restart_at, kT0 + 3s);
  EXPECT_EQ(stats.entries.at("b").releases, 1u);
  EXPECT_EQ(stats.entries.at("b").status, AgentLifecycle::Released);
  EXPECT_EQ(stats.entries.at("never-spawned").spawns, 0u);

  // Uptime is cut to whole seconds, 90.5 to 90. A time before the table's creation gives 0 and not
  // a huge unsigned number.
  auto totals = broker_stats_totals(stats, 0, kT0 + 90500ms);
  EXPECT_EQ(totals.total_agents_spawned, 2u);
  EXPECT_EQ(totals.total_crashes, 2u);
  EXPECT_EQ(totals.total_restarts, 1u);
  EXPECT_EQ(totals.active_agents, 0u);
  EXPECT_EQ(totals.uptime_secs, 90u);
  EXPECT_EQ(broker_stats_totals(stats, 3, kT0 - 1s).uptime_secs, 0u);
}

}  // namespace
