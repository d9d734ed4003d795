// Restarts by the tick on real PTY workers: scheduling, carrying out, the
// shutdown hold, registration blocks, failures that end the agent, and
// messages that wait for the restarted worker.
#include "tick_harness.hpp"
#include "vossmere/client/registration.hpp"

namespace atb_test {
namespace {

using atb::types::RestartPolicy;

RestartPolicy cooldown(std::uint64_t ms, std::uint32_t max_failures = 3) {
  RestartPolicy p;
  p.cooldown_ms = ms;
  p.max_consecutive_failures = max_failures;
  return p;
}

bool gone(TickHarness& h, const std::string& name) {
  return !atb::worker::worker_exists(h.state->workers, name);
}
void kill_worker(TickHarness& h, const std::string& name) {
  h.signal_worker(name, SIGKILL);
}
// Makes the entry's delay pass without waiting for it.
void pass_cooldown(TickHarness& h, const std::string& name) {
  auto& entry = h.state->restart_states.at(name);
  ASSERT_TRUE(entry.last_restart_at);
  *entry.last_restart_at -= 24h;
  if (entry.retry_not_before) *entry.retry_not_before -= 24h;
}

TEST(RestartTick, ScheduledThenCarriedOutWithTheTaskWaitingAgain) {
  TickHarness h;
  h.spawn_agent("phoenix", cooldown(600000), std::nullopt, "write the report");
  const auto first_pid = atb::worker::worker_pid(h.state->workers, "phoenix");
  kill_worker(h, "phoenix");
  h.tick_until([&] { return gone(h, "phoenix"); });

  auto restarting = h.events_of("agent_restarting");
  ASSERT_EQ(restarting.size(), 1u);
  EXPECT_EQ(
      restarting[0].dump(),
      R"({"code":null,"delay_ms":600000,"kind":"agent_restarting","name":"phoenix","restart_count":1,"signal":"9"})");
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"phoenix", "stuck", "restarting"}}));
  EXPECT_EQ(h.state->agent_stats.entries.at("phoenix").crashes, 1u);
  EXPECT_EQ(h.release_calls(), 0u) << "an agent awaiting its restart stays known to the service";
  ASSERT_EQ(h.state->crash_insights.records.size(), 1u);
  EXPECT_TRUE(h.events_of("agent_exited").empty());

  h.tick();
  EXPECT_TRUE(gone(h, "phoenix")) << "not before the cooldown";

  h.state->shutdown_requested = true;
  pass_cooldown(h, "phoenix");
  h.tick();
  EXPECT_TRUE(gone(h, "phoenix")) << "restarts wait while shutting down";

  h.state->shutdown_requested = false;
  h.tick();
  ASSERT_FALSE(gone(h, "phoenix"));
  EXPECT_NE(atb::worker::worker_pid(h.state->workers, "phoenix"), first_pid);
  auto restarted = h.events_of("agent_restarted");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].dump(), R"({"kind":"agent_restarted","name":"phoenix","restart_count":1})");
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"phoenix", "spawned", "restarted"}}));
  EXPECT_EQ(h.state->workers.initial_tasks.at("phoenix"), "write the report");
  const auto& record = h.state->broker_state.agents.at("phoenix");
  EXPECT_EQ(record.pid, atb::worker::worker_pid(h.state->workers, "phoenix"));
  EXPECT_EQ(record.initial_task, "write the report");
  EXPECT_EQ(record.parent, "Dashboard");
  EXPECT_EQ(record.restart_policy, cooldown(600000));
  const auto& stats = h.state->agent_stats.entries.at("phoenix");
  EXPECT_EQ(stats.restarts, 1u);
  EXPECT_EQ(stats.status, atb::runtime::AgentLifecycle::Running);

  h.tick();
  EXPECT_EQ(h.events_of("agent_restarted").size(), 1u) << "a success is not repeated";

  kill_worker(h, "phoenix");
  h.tick_until([&] { return gone(h, "phoenix"); });
  restarting = h.events_of("agent_restarting");
  ASSERT_EQ(restarting.size(), 2u);
  EXPECT_EQ(restarting[1]["restart_count"], 2);
}

TEST(RestartTick, CooldownZeroRestartsInTheSameTick) {
  TickHarness h;
  h.spawn_agent("quick", cooldown(0));
  kill_worker(h, "quick");
  h.tick_until([&] { return !h.events_of("agent_restarting").empty(); });
  EXPECT_EQ(h.events_of("agent_restarted").size(), 1u);
  EXPECT_FALSE(gone(h, "quick"));
}

TEST(RestartTick, RefusedRestartEndsTheAgent) {
  TickHarness h;
  RestartPolicy never;
  never.max_restarts = 0;
  h.spawn_agent("once", never);
  kill_worker(h, "once");
  h.tick_until([&] { return gone(h, "once"); });
  auto dead = h.events_of("agent_permanently_dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].dump(),
            R"j({"kind":"agent_permanently_dead","name":"once","reason":"exceeded max restarts (0)"})j");
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"once", "stuck", "permanently_dead"}}));
  EXPECT_EQ(h.state->agent_stats.entries.at("once").status, atb::runtime::AgentLifecycle::PermanentlyDead);
  EXPECT_EQ(h.state->agent_stats.entries.at("once").crashes, 0u) << "a refusal is no crash";
  // The offline notice goes beside the loop.
  h.wait_until([&] { return h.release_calls() >= 1; });
  EXPECT_EQ(h.release_calls(), 1u);
  EXPECT_EQ(h.state->restart_states.count("once"), 1u) << "the exhausted entry stays";
}

TEST(RestartTick, RegistrationBlockDefersTheRestart) {
  TickHarness h;
  // The registration client on a clock of the test's own.
  auto clock = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  auto client = std::make_shared<vossmere::TrellanClient>(*h.state->service_client.registration);
  client->now = [clock] { return *clock; };
  h.state->service_client.registration = client;

  h.spawn_agent("blocked", cooldown(600000), std::nullopt, std::nullopt, false);
  kill_worker(h, "blocked");
  h.tick_until([&] { return gone(h, "blocked"); });
  vossmere::registration_block_store(*client, "blocked", 400ms);
  pass_cooldown(h, "blocked");
  h.tick();
  EXPECT_TRUE(gone(h, "blocked"));
  bool logged = false;
  for (const auto& e : h.logs("skipping restart while vossmere registration is rate-limited"))
    logged |= e.field("worker") == "blocked" && e.field("retry_after_secs") == "1";
  EXPECT_TRUE(logged);
  EXPECT_EQ(h.state->restart_states.at("blocked").consecutive_failures, 1u) << "a block is no failure";

  *clock += 500ms;
  h.tick();
  ASSERT_FALSE(gone(h, "blocked"));
  EXPECT_EQ(h.events_of("agent_restarted").size(), 1u);
  auto registered = h.fake.requests_to("POST", "/v1/agents/spawn");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_NE(registered[0].body.find("\"blocked\""), std::string::npos);
}

TEST(RestartTick, RateLimitedRegistrationWarnsAndIsNotCounted) {
  TickHarness h;
  h.fake.script("POST", "/v1/agents/spawn", {FakeResponse::api_error(429, "rate_limited", "slow down")});
  h.spawn_agent("limited", cooldown(0, 1), std::nullopt, std::nullopt, false);
  kill_worker(h, "limited");
  h.tick_until([&] { return gone(h, "limited"); });
  bool warned = false;
  for (const auto& e : h.logs("restart blocked by vossmere registration rate limit"))
    warned |= e.field("worker") == "limited";
  EXPECT_TRUE(warned);
  const auto& entry = h.state->restart_states.at("limited");
  EXPECT_EQ(entry.consecutive_failures, 1u);
  EXPECT_TRUE(entry.retry_not_before.has_value()) << "the next try waits";
  EXPECT_TRUE(h.events_of("agent_permanently_dead").empty());
  h.tick();
  EXPECT_EQ(h.fake.requests_to("POST", "/v1/agents/spawn").size(), 1u) << "not retried within the hold";
}

TEST(RestartTick, RestartIntoADeletedFolderIsCountedAndEndsTheAgent) {
  TickHarness h;
  const auto work = h.dir() / "work";
  std::filesystem::create_directories(work);
  h.spawn_agent("homeless", cooldown(0, 1), work.string());
  kill_worker(h, "homeless");
  std::filesystem::remove_all(work);
  h.tick_until([&] { return !h.events_of("agent_permanently_dead").empty(); });
  auto dead = h.events_of("agent_permanently_dead");
  EXPECT_EQ(dead[0]["reason"], "exceeded max consecutive failures (1)");
  bool logged = false;
  for (const auto& e : h.logs("restart failed")) logged |= e.field("name") == "homeless";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(gone(h, "homeless"));
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"homeless", "stuck", "restarting"},
                                                          {"homeless", "stuck", "permanently_dead"}}));
  EXPECT_TRUE(h.state->restart_states.at("homeless").retry_not_before.has_value());
  const auto before = h.events_of("agent_restarting").size();
  h.tick();
  EXPECT_EQ(h.events_of("agent_restarting").size(), before) << "given up for good";
}

TEST(RestartTick, DeliveryWaitsForTheRestartedWorker) {
  TickHarness h;
  h.spawn_agent("mailbox", cooldown(600000));
  kill_worker(h, "mailbox");
  h.tick_until([&] { return gone(h, "mailbox"); });

  atb::runtime::PendingDelivery record;
  record.worker_name = "mailbox";
  record.delivery.delivery_id = "del_00000000000000000000000000000001";
  record.delivery.event_id = "evt_held";
  record.delivery.from = "Lead";
  record.delivery.target = "mailbox";
  record.delivery.body = "are you back";
  record.next_retry_at = SteadyClock::now();
  h.state->pending_deliveries.emplace(record.delivery.delivery_id, record);
  const auto now = SteadyClock::now();
  h.tick(now);
  ASSERT_EQ(h.state->pending_deliveries.size(), 1u) << "not given up while the restart is awaited";
  const auto& held = h.state->pending_deliveries.begin()->second;
  EXPECT_EQ(held.attempts, 0u);
  EXPECT_EQ(held.next_retry_at, now + h.state->delivery_retry_interval);
  EXPECT_TRUE(h.events_of("message_delivery_failed").empty());
  EXPECT_TRUE(h.events_of("delivery_retry").empty());

  pass_cooldown(h, "mailbox");
  h.tick(now + 2s);
  ASSERT_FALSE(gone(h, "mailbox"));
  // Due again: the new worker gets it and acknowledges it.
  h.tick_until([&] { return h.state->pending_deliveries.empty(); });
  EXPECT_TRUE(h.events_of("message_delivery_failed").empty());
  bool acked = false;
  for (const auto& e : h.events_of("delivery_ack"))
    acked |= e.value("delivery_id", "") == record.delivery.delivery_id;
  EXPECT_TRUE(acked);
}

TEST(RestartTick, GivenUpAgentDropsItsHeldDeliveries) {
  TickHarness h;
  RestartPolicy p = cooldown(600000);
  p.max_restarts = 1;
  h.spawn_agent("tired", p);
  kill_worker(h, "tired");
  h.tick_until([&] { return gone(h, "tired"); });
  pass_cooldown(h, "tired");
  h.tick();
  ASSERT_FALSE(gone(h, "tired"));
  atb::runtime::PendingDelivery record;
  record.worker_name = "tired";
  record.delivery.delivery_id = "del_00000000000000000000000000000002";
  record.delivery.event_id = "evt_late";
  record.next_retry_at = SteadyClock::now() + 1h;
  h.state->pending_deliveries.emplace(record.delivery.delivery_id, record);
  kill_worker(h, "tired");
  h.tick_until([&] { return gone(h, "tired"); });
  auto dropped = h.events_of("delivery_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "worker_permanently_dead");
  EXPECT_EQ(h.events_of("agent_permanently_dead").at(0)["reason"], "exceeded max restarts (1)");
}

}  // namespace
}  // namespace atb_test
