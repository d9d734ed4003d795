// Restarts by the tick on real PTY workers: scheduling, carrying out, the
// shutdown hold, registration blocks, failures that end the agent, and
// messages that wait for the restarted worker (an unconfirmed initial task
// among them, and one sent during the cooldown).
#include "tick_harness.hpp"
#include "vossmere/client/registration.hpp"

namespace atb_test {
namespace {

using atb::types::RestartPolicy;

// The failure limit is exceeded, not reached: a worker's death already counts as one, so with a
// limit of 1 the agent survives the kill and is given up at the next counted failure.
RestartPolicy cooldown(std::uint64_t ms, std::uint32_t max_failures = 3) {
  RestartPolicy p;
  p.cooldown_ms = ms;
  p.max_consecutive_failures = max_failures;
  return p;
}

// A killed worker stays in the table until a tick handles its exit, so tests tick until this holds
// before they look at the outcome.
bool gone(TickHarness& h, const std::string& name) {
  return !atb::worker::worker_exists(h.state->workers, name);
}
void kill_worker(TickHarness& h, const std::string& name) {
  h.signal_worker(name, SIGKILL);
}
// Makes the entry's delay pass without waiting for it.
void pass_cooldown(TickHarness& h, const std::string& name) {
  // Needs the entry to exist, as `at` throws otherwise. The stored times move back and the clock
  // stays, so other deadlines are untouched; 24 hours is far beyond the 600000 ms (ten minutes)
  // the tests use.
  auto& entry = h.state->restart_states.at(name);
  ASSERT_TRUE(entry.last_restart_at);
  *entry.last_restart_at -= 24h;
  // A failed attempt sets this second time, which can hold a restart back on its own, so it has to
  // move as well.
  if (entry.retry_not_before) *entry.retry_not_before -= 24h;
}

// Walks one agent through death, cooldown, shutdown hold, restart and a second death. Each step
// leaves a single reason for the worker to be absent, so the order of the steps matters.
TEST(RestartTick, ScheduledThenCarriedOutWithTheTaskWaitingAgain) {
  TickHarness h;
  h.spawn_agent("phoenix", cooldown(600000), std::nullopt, "write the report");
  // Taken before the kill, to prove later that another process runs under the same name.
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

  // Set before the cooldown passes; otherwise the next tick would restart the agent and the hold
  // would not be tested.
  h.state->shutdown_requested = true;
  pass_cooldown(h, "phoenix");
  h.tick();
  EXPECT_TRUE(gone(h, "phoenix")) << "restarts wait while shutting down";

  // Clearing the flag is enough: the restart that fell due during the hold is not lost and happens
  // in the next tick.
  h.state->shutdown_requested = false;
  h.tick();
  ASSERT_FALSE(gone(h, "phoenix"));
  EXPECT_NE(atb::worker::worker_pid(h.state->workers, "phoenix"), first_pid);
  auto restarted = h.events_of("agent_restarted");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].dump(), R"({"kind":"agent_restarted","name":"phoenix","restart_count":1})");
  // `take_states` hands out what was gathered since its last call, so "restarting" from above does
  // not show up again.
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"phoenix", "spawned", "restarted"}}));
  // The first worker died before the task was confirmed and no delivery holds it, so it is queued
  // afresh for the new worker.
  EXPECT_EQ(h.state->workers.initial_tasks.at("phoenix"), "write the report");
  const auto& record = h.state->broker_state.agents.at("phoenix");
  // The persisted record must follow the new process; the task, parent and policy are carried over
  // unchanged.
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
  // `events_of` keeps earlier events, unlike `take_states`, so the second death is at index 1 and
  // its count goes on from 1 to 2.
  ASSERT_EQ(restarting.size(), 2u);
  EXPECT_EQ(restarting[1]["restart_count"], 2);
}

// The tick that notices the death also starts the new worker. The test therefore waits for the
// event and not for `gone`, which may not be true between two ticks.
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
  // With 0 restarts allowed the first death is already refused, so neither a cooldown nor a
  // restart attempt follows.
  never.max_restarts = 0;
  h.spawn_agent("once", never);
  kill_worker(h, "once");
  h.tick_until([&] { return gone(h, "once"); });
  auto dead = h.events_of("agent_permanently_dead");
  ASSERT_EQ(dead.size(), 1u);
  // The delimiter `j` is needed because the text contains `)"` after the 0, which would end a
  // plain raw string too early.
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

// A block known in advance stops the restart before any request is sent, and the agent comes back
// once the block has run out.
TEST(RestartTick, RegistrationBlockDefersTheRestart) {
  TickHarness h;
  // The registration client on a clock of the test's own.
  auto clock = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  // A copy of the client takes the place of the harness's own, so that its clock can be replaced.
  // The lambda shares ownership of the time point, and the test moves it by hand.
  auto client = std::make_shared<vossmere::TrellanClient>(*h.state->service_client.registration);
  client->now = [clock] { return *clock; };
  h.state->service_client.registration = client;

  h.spawn_agent("blocked", cooldown(600000), std::nullopt, std::nullopt, false);
  kill_worker(h, "blocked");
  h.tick_until([&] { return gone(h, "blocked"); });
  vossmere::registration_block_store(*client, "blocked", 400ms);
  // With the cooldown out of the way, the registration block is the one thing left to hold the
  // restart.
  pass_cooldown(h, "blocked");
  h.tick();
  EXPECT_TRUE(gone(h, "blocked"));
  bool logged = false;
  for (const auto& e : h.logs("skipping restart while vossmere registration is rate-limited"))
    logged |= e.field("worker") == "blocked" && e.field("retry_after_secs") == "1";
  EXPECT_TRUE(logged);
  // The 1 stems from the kill itself; the skipped attempt adds nothing.
  EXPECT_EQ(h.state->restart_states.at("blocked").consecutive_failures, 1u) << "a block is no failure";

  *clock += 500ms;
  // The client's clock is now 500 ms on, past the 400 ms block, so this tick may register and
  // restart.
  h.tick();
  ASSERT_FALSE(gone(h, "blocked"));
  EXPECT_EQ(h.events_of("agent_restarted").size(), 1u);
  auto registered = h.fake.requests_to("POST", "/v1/agents/spawn");
  // A single request in the whole test: neither the first spawn nor the blocked tick sent one.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_NE(registered[0].body.find("\"blocked\""), std::string::npos);
}

// Here the service itself refuses. The limit of 1 makes the test sharp: the kill counts as one
// failure, so counting the refusal too would make two and end the agent.
TEST(RestartTick, RateLimitedRegistrationWarnsAndIsNotCounted) {
  TickHarness h;
  h.fake.script("POST", "/v1/agents/spawn", {FakeResponse::api_error(429, "rate_limited", "slow down")});
  h.spawn_agent("limited", cooldown(0, 1), std::nullopt, std::nullopt, false);
  kill_worker(h, "limited");
  // With no cooldown the attempt runs in the tick that handles the death, and since it fails the
  // worker stays gone.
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
  // The cooldown is 0, so `retry_not_before` is what keeps this tick from sending a second
  // request.
  EXPECT_EQ(h.fake.requests_to("POST", "/v1/agents/spawn").size(), 1u) << "not retried within the hold";
}

// In contrast to a rate limit, a failed start is counted: the kill makes one, the missing folder
// makes two, and two exceeds the limit of 1.
TEST(RestartTick, RestartIntoADeletedFolderIsCountedAndEndsTheAgent) {
  TickHarness h;
  const auto work = h.dir() / "work";
  std::filesystem::create_directories(work);
  h.spawn_agent("homeless", cooldown(0, 1), work.string());
  kill_worker(h, "homeless");
  // The folder must exist for the first spawn and be missing before the next tick, which already
  // tries the restart.
  std::filesystem::remove_all(work);
  // Waits for the final event, because `gone` would also be true for an agent that still awaits
  // another try.
  h.tick_until([&] { return !h.events_of("agent_permanently_dead").empty(); });
  auto dead = h.events_of("agent_permanently_dead");
  EXPECT_EQ(dead[0]["reason"], "exceeded max consecutive failures (1)");
  bool logged = false;
  for (const auto& e : h.logs("restart failed")) logged |= e.field("name") == "homeless";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(gone(h, "homeless"));
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"homeless", "stuck", "restarting"},
                                                          {"homeless", "stuck", "permanently_dead"}}));
  // The retry time is still set after the agent is given up, so its presence alone does not mean
  // that another restart will come.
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
  // Taken after the record's retry time, so the delivery is due in this tick and really goes
  // through the retry step.
  const auto now = SteadyClock::now();
  h.tick(now);
  ASSERT_EQ(h.state->pending_deliveries.size(), 1u) << "not given up while the restart is awaited";
  // A reference into the table: valid while the entry exists, so it must not be read after the
  // delivery is acknowledged below.
  const auto& held = h.state->pending_deliveries.begin()->second;
  // Holding only moves the retry time on by one interval from the tick's time; no attempt is used
  // up, however long the cooldown lasts.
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
  // An empty table could also mean that the delivery was dropped, so the acknowledgement is looked
  // up by its id.
  bool acked = false;
  for (const auto& e : h.events_of("delivery_ack"))
    acked |= e.value("delivery_id", "") == record.delivery.delivery_id;
  EXPECT_TRUE(acked);
}

TEST(RestartTick, GivenUpAgentDropsItsHeldDeliveries) {
  TickHarness h;
  RestartPolicy p = cooldown(600000);
  // One restart is allowed: the first kill uses it up and the second is refused.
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
  // Not due for an hour, so nothing is sent to the second worker and giving up the agent is what
  // removes the record.
  record.next_retry_at = SteadyClock::now() + 1h;
  h.state->pending_deliveries.emplace(record.delivery.delivery_id, record);
  kill_worker(h, "tired");
  h.tick_until([&] { return gone(h, "tired"); });
  auto dropped = h.events_of("delivery_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "worker_permanently_dead");
  EXPECT_EQ(h.events_of("agent_permanently_dead").at(0)["reason"], "exceeded max restarts (1)");
}

// A pending delivery of the agent, as a killed worker leaves it: written
// once, never confirmed.
atb::runtime::PendingDelivery unconfirmed(const std::string& name, std::string delivery_id, std::string event_id,
                                          std::string body) {
  atb::runtime::PendingDelivery record;
  record.worker_name = name;
  record.delivery.delivery_id = std::move(delivery_id);
  record.delivery.event_id = std::move(event_id);
  record.delivery.from = "broker";
  record.delivery.target = name;
  record.delivery.body = std::move(body);
  record.attempts = 1;
  // Due at once, so the record needs no further waiting when the new worker is there.
  record.next_retry_at = SteadyClock::now();
  return record;
}

bool acked(TickHarness& h, const std::string& delivery_id) {
  for (const auto& e : h.events_of("delivery_ack"))
    if (e.value("delivery_id", "") == delivery_id) return true;
  return false;
}

// The task exists twice, as the spawn's initial task and as a pending delivery with the same text.
// The restart must pick the pending one, or the agent would do the work twice.
TEST(RestartTick, AnUnconfirmedInitialTaskReachesTheRestartedAgentOnce) {
  TickHarness h;
  h.spawn_agent("tasked", cooldown(600000), std::nullopt, "write the report");
  kill_worker(h, "tasked");
  h.tick_until([&] { return gone(h, "tasked"); });
  const std::string id = "del_00000000000000000000000000000003";
  h.state->pending_deliveries.emplace(
      id, unconfirmed("tasked", id, "init_00000000000000000000000000000003", "write the report"));

  pass_cooldown(h, "tasked");
  h.tick();
  ASSERT_FALSE(gone(h, "tasked"));
  EXPECT_EQ(h.state->workers.initial_tasks.count("tasked"), 0u) << "the held task is the one it gets";
  // The held one goes to the new worker, and no second copy is queued once it is ready.
  h.tick_until([&] { return acked(h, id) && !h.events_of("worker_ready").empty(); });
  for (const auto& [pending_id, record] : h.state->pending_deliveries)
    EXPECT_NE(record.delivery.body, "write the report") << pending_id;
  EXPECT_EQ(h.events_of("delivery_ack").size(), 1u);
}

// Sends through the API while no worker exists. The message becomes a pending delivery in place of
// an error, survives a tick during the cooldown and reaches the next worker.
TEST(RestartTick, MessageSentDuringTheCooldownIsHeldForTheRestartedAgent) {
  TickHarness h;
  atb::service::WorkspaceHandle membership;
  membership.workspace_id = h.workspace.workspace_id;
  membership.agent_name = "Broker";
  h.state->memberships.push_back(membership);
  h.spawn_agent("napping", cooldown(600000));
  kill_worker(h, "napping");
  h.tick_until([&] { return gone(h, "napping"); });

  namespace api = atb::runtime::api_request;
  auto reply = h.request<atb::runtime::ApiReply>(api::Send{.to = "napping", .text = "are you back"});
  // Checked first because the reply may be absent or hold something other than JSON, and
  // `std::get` would then throw.
  ASSERT_TRUE(reply && std::holds_alternative<Json>(*reply));
  const Json answer = std::get<Json>(*reply);
  EXPECT_EQ(answer["local"], true) << answer.dump();
  // The sender is told 1 although the message is merely queued; the "delivery_queued" event with
  // the same event id shows the difference.
  EXPECT_EQ(answer["delivered"], 1) << answer.dump();
  auto queued = h.events_of("delivery_queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["reason"], "agent_restarting");
  EXPECT_EQ(queued[0]["event_id"], answer["event_id"]);
  ASSERT_EQ(h.state->pending_deliveries.size(), 1u);
  // Copied, not referenced, since the entry is gone from the table by the time the acknowledgement
  // is looked up.
  const std::string id = h.state->pending_deliveries.begin()->first;
  EXPECT_EQ(h.state->pending_deliveries.begin()->second.delivery.body, "are you back");

  h.tick();
  EXPECT_EQ(h.state->pending_deliveries.size(), 1u) << "held while the restart is awaited";
  pass_cooldown(h, "napping");
  h.tick();
  ASSERT_FALSE(gone(h, "napping"));
  h.tick_until([&] { return acked(h, id); });
  EXPECT_TRUE(h.events_of("message_delivery_failed").empty());
}

}  // namespace
}  // namespace atb_test
