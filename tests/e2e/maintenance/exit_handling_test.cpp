// The tick on workers that end: time-outs, crash records, events, agent
// states and the service call for agents without a restart entry.
#include "tick_harness.hpp"

namespace atb_test {
namespace {

using atb::runtime::WorkerCallError;
using atb::runtime::WorkerReply;
using atb::types::CrashCategory;

// The deadline is inclusive. The test hands the tick the very instant it stored as the first
// deadline, so `now` counts as expired while `now + 1ms` does not. Fixing both values this way
// keeps the result free of real waiting time.
TEST(MaintenanceTick, RequestWhoseDeadlineIsNowTimesOut) {
  TickHarness h;
  const auto now = SteadyClock::now();
  auto due = atb::net::make_oneshot<WorkerReply>();
  auto later = atb::net::make_oneshot<WorkerReply>();
  // The sender moves into the table entry and the test keeps the receiver, so whatever the tick
  // answers can be read here afterwards.
  h.state->pending_worker_requests.emplace(
      "req_due", atb::runtime::PendingWorkerRequest{"w1", "snapshot_pty", now, std::move(due.sender)});
  h.state->pending_worker_requests.emplace(
      "req_later",
      atb::runtime::PendingWorkerRequest{"w1", "snapshot_pty", now + 1ms, std::move(later.sender)});
  h.tick(now);
  auto answer = due.receiver.try_take().value;
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<WorkerCallError>(*answer).to_string(), "worker_timeout: worker did not respond in time");
  EXPECT_FALSE(later.receiver.ready());
  EXPECT_EQ(h.state->pending_worker_requests.count("req_later"), 1u);
  bool logged = false;
  // One log line has to carry all four fields together; the flag gathers over the matching lines,
  // so further lines with the same message do no harm.
  for (const auto& e : h.logs("worker request timed out before worker responded"))
    logged |= e.field("request_id") == "req_due" && e.field("worker") == "w1" &&
              e.field("kind") == "snapshot_pty" && e.field("target") == "agent_trellan::broker";
  EXPECT_TRUE(logged);
}

// Follows an agent without a restart entry: exit code 0 still leaves a crash record, and the agent
// is then reported, dropped from the broker state and released at the service.
TEST(MaintenanceTick, CleanExitWithoutEntryIsRecordedReportedAndReleased) {
  TickHarness h;
  h.add_worker("quiet", "exit 0");
  // Seeds the persisted record, so that the count of 0 checked further down proves a removal and
  // not just an absence.
  h.state->broker_state.agents["quiet"] = atb::types::PersistedAgent{};
  h.tick_until([&] { return !atb::worker::worker_exists(h.state->workers, "quiet"); });

  ASSERT_EQ(h.state->crash_insights.records.size(), 1u);
  const auto& record = h.state->crash_insights.records[0];
  EXPECT_EQ(record.agent_name, "quiet");
  EXPECT_EQ(record.exit_code, 0);
  EXPECT_EQ(record.signal, std::nullopt);
  // Code 0 gets no category of its own: it falls to Unknown, and the description calls it
  // unexpected.
  EXPECT_EQ(record.category, CrashCategory::Unknown);
  EXPECT_EQ(record.description, "Exited with unexpected code 0");
  // Uptime is kept in whole seconds, so a worker that ends within its first second records 0.
  EXPECT_EQ(record.uptime_secs, 0u);
  EXPECT_GT(record.timestamp, 1'600'000'000u);

  auto exited = h.events_of("agent_exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].dump(),
            R"({"code":0,"kind":"agent_exited","name":"quiet","reason":"worker_exited","signal":null})");
  EXPECT_TRUE(h.events_of("delivery_dropped").empty()) << "nothing was pending";
  EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{"quiet", "exited", "worker_exited"}}));
  // The offline notice goes beside the loop.
  h.wait_until([&] { return h.release_calls() >= 1; });
  EXPECT_EQ(h.release_calls(), 1u);
  EXPECT_EQ(h.state->broker_state.agents.count("quiet"), 0u);
  EXPECT_TRUE(h.state->agent_stats.entries.empty()) << "an exit without an entry changes no statistics";
  // The harness is built without the persistent flag here, so the removal above must stay in
  // memory and leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(h.dir() / "state.json"));
  EXPECT_FALSE(std::filesystem::exists(h.dir() / "pending.json"));
}

// Each case compares the whole event text, so an added or renamed field fails as well. A signal is
// reported as its number in a string with a null code, and a plain exit the other way round.
TEST(MaintenanceTick, ExitReasonAndKillSignalAreReported) {
  struct Case {
    std::string name;
    int signal;  // 0: exit with code 3
    std::optional<std::string> reason;
    std::string event;
    CrashCategory category;
  };
  const std::vector<Case> cases = {
      {"killed", SIGKILL, std::nullopt,
       R"({"code":null,"kind":"agent_exited","name":"killed","reason":"worker_exited","signal":"9"})",
       CrashCategory::Oom},
      {"segv", SIGSEGV, std::nullopt,
       R"({"code":null,"kind":"agent_exited","name":"segv","reason":"worker_exited","signal":"11"})",
       CrashCategory::Segfault},
      {"told", 0, "released_by_owner",
       R"({"code":3,"kind":"agent_exited","name":"told","reason":"released_by_owner","signal":null})",
       CrashCategory::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickHarness h;
    // `exec` replaces the shell with the sleep, so the signal hits the process the broker watches
    // and not a shell with a child of its own.
    h.add_worker(c.name, c.signal ? "exec sleep 600" : "exit 3");
    // Set before the first tick, because the exit is handled there. Even if "told" has already
    // ended, its entry stays in the table until a tick removes it, so `at` finds it.
    h.state->workers.workers.at(c.name).exit_reason = c.reason;
    if (c.signal) h.signal_worker(c.name, c.signal);
    h.tick_until([&] { return !atb::worker::worker_exists(h.state->workers, c.name); });
    auto exited = h.events_of("agent_exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0].dump(), c.event);
    // The state change keeps the fixed reason "worker_exited" even for "told", whose event carries
    // "released_by_owner".
    EXPECT_EQ(h.take_states(), (std::vector<AgentStateSeen>{{c.name, "exited", "worker_exited"}}));
    ASSERT_EQ(h.state->crash_insights.records.size(), 1u);
    EXPECT_EQ(h.state->crash_insights.records[0].category, c.category);
  }
}

// A PTY worker ends with 0 after its agent ended; the record and the event
// carry how the agent itself ended, as the worker reported it.
TEST(MaintenanceTick, TheAgentsOwnEndIsRecordedNotTheWorkers) {
  struct Case {
    std::string env_name, env_value;
    // Held as JSON so that a missing code or signal can be compared as null. The worker reports a
    // signal by name, "SIGTERM" for 15, unlike the bare number the broker gives when the worker
    // itself is killed.
    Json code, signal;
    CrashCategory category;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"FAKE_EXIT", "3", 3, nullptr, CrashCategory::Error, "Exited with code 3"},
      {"FAKE_SIGNAL", "15", nullptr, "SIGTERM", CrashCategory::Signal, "Killed by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env_name);
    TickHarness h;
    // Has to come before the spawn, since a running process does not see later changes to the base
    // environment.
    h.state->workers.base_env.emplace_back(c.env_name, c.env_value);
    h.spawn_agent("short", std::nullopt);
    h.tick_until([&] { return !atb::worker::worker_exists(h.state->workers, "short"); });
    auto exited = h.events_of("agent_exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["code"], c.code);
    EXPECT_EQ(exited[0]["signal"], c.signal);
    // The reason the worker gave for its agent's end.
    EXPECT_NE(exited[0]["reason"], "worker_exited");
    ASSERT_EQ(h.state->crash_insights.records.size(), 1u);
    EXPECT_EQ(h.state->crash_insights.records[0].category, c.category);
    EXPECT_EQ(h.state->crash_insights.records[0].description, c.description);
  }
}

// Fills each table that can still refer to the worker, then lets it exit. Two pending deliveries
// give one "delivery_dropped" event with count 2, but one "message_delivery_failed" event apiece.
TEST(MaintenanceTick, PendingWorkOfAnExitedWorkerIsDroppedAndAnswered) {
  TickHarness h;
  h.add_worker("gone", "exit 1");
  for (const char* id : {"del_a", "del_b"}) {
    atb::runtime::PendingDelivery record;
    record.worker_name = "gone";
    record.delivery.delivery_id = id;
    record.delivery.event_id = std::string("evt_") + id;
    record.delivery.target = "gone";
    record.attempts = 1;
    record.next_retry_at = SteadyClock::now() + 1h;  // not due: only the exit removes it
    h.state->pending_deliveries.emplace(id, record);
  }
  auto waiting = atb::net::make_oneshot<WorkerReply>();
  // The deadline is an hour away, so the answer must come from the exit; a time-out would give the
  // code "worker_timeout" instead.
  h.state->pending_worker_requests.emplace(
      "req_1", atb::runtime::PendingWorkerRequest{"gone", "snapshot_pty", SteadyClock::now() + 1h,
                                                  std::move(waiting.sender)});
  // Indexing alone creates an empty queue, which is enough to show that the entry itself is
  // erased.
  h.state->inbound_queues["gone"];
  h.state->text_map["gone"] = "token";
  // The token is the key and the agent name the value, so the clean-up has to select by value:
  // "arr_gone" goes and "arr_other" stays.
  h.state->result_tokens["arr_gone"] = "gone";
  h.state->result_tokens["arr_other"] = "other";
  h.tick_until([&] { return !atb::worker::worker_exists(h.state->workers, "gone"); });

  auto dropped = h.events_of("delivery_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].dump(),
            R"({"count":2,"kind":"delivery_dropped","name":"gone","reason":"worker_exited"})");
  auto failed = h.events_of("message_delivery_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["lastError"], "worker_exited");
  EXPECT_TRUE(h.state->pending_deliveries.empty());
  auto answer = waiting.receiver.try_take().value;
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<WorkerCallError>(*answer).code, "worker_disappeared");
  EXPECT_EQ(h.state->inbound_queues.count("gone"), 0u);
  EXPECT_EQ(h.state->text_map.count("gone"), 0u);
  EXPECT_EQ(h.state->result_tokens.count("arr_gone"), 0u);
  EXPECT_EQ(h.state->result_tokens.count("arr_other"), 1u);
  EXPECT_EQ(h.events_of("agent_exited").size(), 1u);
}

// The counterpart of the runs without files: with the persistent flag, the pending list is written
// even when it is empty, as "[]".
TEST(MaintenanceTick, PersistentRunWritesStateAndPendingFiles) {
  TickHarness h(true);
  h.add_worker("keeper", "exec sleep 600");
  h.tick();
  h.state->pending_file_writer.flush();  // written off the loop
  const auto pending_path = h.state->runtime_paths.pending_path;
  ASSERT_TRUE(std::filesystem::exists(pending_path));
  EXPECT_EQ(spawn_test::read_file(pending_path), "[]");
  h.add_worker("leaver", "exit 0");
  h.state->broker_state.agents["leaver"] = atb::types::PersistedAgent{};
  h.state->broker_state.agents["keeper"] = atb::types::PersistedAgent{};
  h.tick_until([&] { return !atb::worker::worker_exists(h.state->workers, "leaver"); });
  // Read as soon as the worker has left the table, so the state must be saved by the tick that
  // handles the exit. "keeper" is still running and must stay in the file.
  auto saved = spawn_test::read_file(h.state->runtime_paths.state_path);
  EXPECT_NE(saved.find("keeper"), std::string::npos);
  EXPECT_EQ(saved.find("leaver"), std::string::npos);
}

}  // namespace
}  // namespace atb_test
