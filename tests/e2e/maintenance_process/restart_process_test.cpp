// A whole broker keeping its agents alive: a killed agent is restarted by its
// policy and given up past its limit, the crash history outlives the run, a
// stopped worker's request times out and its late answer is dropped, an
// agent's continuity notes reach it again after a restart, and a message
// sent while it waits to restart (or right after its worker was killed) is
// typed into it once it is back.
#include "e2e/maintenance_process/maintenance_run.hpp"
#include "e2e/broker/process_stop.hpp"
#include "e2e/headless/headless_support.hpp"

#include <filesystem>
#include <iterator>

namespace atb_test {
namespace {

using nlohmann::json;

const json kPolicy = {{"restart_policy", {{"cooldown_ms", 300}, {"max_restarts", 1}}}};

// Kills the agent program (not its worker) and returns the killed pid.
std::optional<pid_t> kill_agent(MaintenanceRun& run, const std::string& name) {
  auto pid = run.agent_pid(name);
  if (!pid) return std::nullopt;
  if (::kill(*pid, SIGKILL) != 0) return std::nullopt;
  return pid;
}

// Gone, or a zombie its parent can collect: a killed process with threads
// shows as a zombie while its other threads still end, and its parent cannot
// collect it before they have.
bool collectable(pid_t pid) {
  if (!process_gone(pid)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return true;
  return std::distance(tasks, std::filesystem::directory_iterator{}) <= 1;
}

std::vector<std::string> names_listed(ApiBroker& api) {
  std::vector<std::string> names;
  auto list = api.call("GET", "/api/spawned").json();
  for (const auto& a : list["agents"]) names.push_back(a.value("name", ""));
  return names;
}

TEST(MaintenanceProcess, KilledAgentIsRestartedOnceThenGivenUpAndItsCrashesAreKept) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("phoenix", kPolicy);
  const auto first_worker = run.worker_pid("phoenix");
  ASSERT_TRUE(first_worker);

  ASSERT_TRUE(kill_agent(run, "phoenix"));
  auto restarting = run.wait_event("agent_restarting", "phoenix");
  ASSERT_TRUE(restarting) << run.process().stderr_text();
  // The worker reports how its agent ended: killed, no exit code.
  EXPECT_EQ((*restarting)["code"], json(nullptr));
  EXPECT_EQ((*restarting)["signal"], "SIGKILL");
  EXPECT_EQ((*restarting)["delay_ms"], 300);
  EXPECT_EQ((*restarting)["restart_count"], 1);
  auto restarted = run.wait_event("agent_restarted", "phoenix");
  ASSERT_TRUE(restarted) << run.process().stderr_text();
  EXPECT_EQ((*restarted)["restart_count"], 1);
  ASSERT_TRUE(run.wait_event("worker_ready", "phoenix", 2));
  const auto second_worker = run.worker_pid("phoenix");
  ASSERT_TRUE(second_worker);
  EXPECT_NE(*second_worker, *first_worker);
  EXPECT_EQ(names_listed(run.api()), std::vector<std::string>{"phoenix"});

  ASSERT_TRUE(kill_agent(run, "phoenix"));
  auto dead = run.wait_event("agent_permanently_dead", "phoenix");
  ASSERT_TRUE(dead) << run.process().stderr_text();
  EXPECT_EQ((*dead)["reason"], "exceeded max restarts (1)");
  EXPECT_EQ(run.events("agent_restarting", "phoenix").size(), 1u);
  EXPECT_TRUE(holds_within([&] { return names_listed(run.api()).empty(); }));

  const std::vector<std::string> expected = {"spawned/http_api_spawn", "stuck/restarting",
                                             "spawned/restarted", "stuck/permanently_dead"};
  std::vector<std::string> states;
  EXPECT_TRUE(holds_within([&] {
    states = run.published_states("phoenix");
    std::erase_if(states, [](const std::string& s) { return s.rfind("idle/", 0) == 0; });
    return states.size() >= expected.size();
  }));
  EXPECT_EQ(states, expected);

  auto shutdown = run.api().call("POST", "/api/shutdown");
  EXPECT_EQ(shutdown.status, 200) << shutdown.body;
  ASSERT_EQ(run.process().wait_exit(), 0) << run.process().stderr_text();
  auto history = json::parse(file_text(run.state_dir() / "crash-insights.json"), nullptr, false);
  ASSERT_TRUE(history.is_object()) << file_text(run.state_dir() / "crash-insights.json");
  ASSERT_EQ(history["records"].size(), 2u) << history.dump(2);
  for (const auto& record : history["records"]) {
    EXPECT_EQ(record["agent_name"], "phoenix");
    EXPECT_EQ(record["exit_code"], json(nullptr));
    EXPECT_EQ(record["signal"], "SIGKILL");
    EXPECT_EQ(record["category"], "oom");
  }
}

TEST(MaintenanceProcess, StoppedWorkerTimesOutAndItsLateAnswerIsDropped) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("sleeper");
  const auto worker = run.worker_pid("sleeper");
  ASSERT_TRUE(worker);
  ASSERT_EQ(run.api().call("GET", "/api/spawned/sleeper/snapshot").status, 200);

  ASSERT_TRUE(stop_process(*worker));
  auto shot = run.api().call("GET", "/api/spawned/sleeper/snapshot");
  ::kill(*worker, SIGCONT);
  EXPECT_EQ(shot.status, 504) << shot.body;
  EXPECT_EQ(shot.json(), json({{"code", "worker_timeout"},
                               {"message", "worker_timeout: worker did not respond in time"}}));
  // Woken, the worker answers the request nobody waits for any more.
  EXPECT_TRUE(run.process().wait_stderr("worker response with no pending caller \xE2\x80\x94 dropping"))
      << run.process().stderr_text();
  EXPECT_EQ(run.api().call("GET", "/api/spawned/sleeper/snapshot").status, 200);
}

TEST(MaintenanceProcess, ContinuityNotesPrintedBeforeACrashAreTypedIntoTheRestartedAgent) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("keeper", kPolicy);

  run.type("keeper",
           "say kind: continuity\\r\\naction: save\\r\\n\\r\\nremember the plan\\r\\nstep two\\r\\n\r");
  const auto notes_path = run.state_dir() / "continuity" / "keeper.json";
  json notes;
  ASSERT_TRUE(holds_within([&] {
    notes = json::parse(file_text(notes_path), nullptr, false);
    return notes.is_object();
  })) << run.process().stderr_text();
  EXPECT_EQ(notes["agent_name"], "keeper");
  EXPECT_EQ(notes["summary"], "remember the plan\nstep two");

  ASSERT_TRUE(kill_agent(run, "keeper"));
  ASSERT_TRUE(run.wait_event("agent_restarted", "keeper")) << run.process().stderr_text();
  ASSERT_TRUE(run.wait_event("worker_ready", "keeper", 2)) << run.process().stderr_text();
  run.type("keeper", "say kind: continuity\\r\\naction: load\\r\\n\r");
  const std::string context =
      "## Continuity Context (from previous session as 'keeper')\nPrevious task: unknown\n"
      "Session summary: remember the plan\nstep two";
  EXPECT_TRUE(holds_within([&] { return run.typed().find(context) != std::string::npos; }))
      << run.typed() << "\n"
      << run.process().stderr_text();
}

TEST(MaintenanceProcess, MessageSentWhileTheAgentWaitsToRestartIsTypedIntoTheRestartedAgent) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("napper", json{{"restart_policy", {{"cooldown_ms", 3000}, {"max_restarts", 1}}}});
  ASSERT_TRUE(kill_agent(run, "napper"));
  ASSERT_TRUE(run.wait_event("agent_restarting", "napper")) << run.process().stderr_text();

  auto sent = run.send("napper", "while you were out");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["local"], true) << sent.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "napper", 2)) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return run.typed().find("while you were out") != std::string::npos; }))
      << run.typed() << "\n"
      << run.process().stderr_text();
}

// Sent right after its worker was killed, before the broker's tick has seen
// it go: the message waits for the restarted agent as in the cooldown.
TEST(MaintenanceProcess, MessageSentRightAfterItsWorkerIsKilledIsTypedIntoTheRestartedAgent) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  // A cooldown longer than a slow send takes: should the tick reap the
  // worker first, the send still lands in the cooldown and is held the same.
  run.spawn("dropped", json{{"restart_policy", {{"cooldown_ms", 3000}, {"max_restarts", 1}}}});
  const auto worker = run.worker_pid("dropped");
  ASSERT_TRUE(worker);
  ASSERT_EQ(::kill(*worker, SIGKILL), 0);
  // Dead; the broker reaps it at its next tick (or has just done so).
  ASSERT_TRUE(holds_within([&] { return collectable(*worker); }));

  auto sent = run.send("dropped", "right after the kill");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json()["local"], true) << sent.body;
  auto queued = run.wait_event("delivery_queued", "dropped");
  ASSERT_TRUE(queued) << run.process().stderr_text();
  EXPECT_EQ((*queued)["reason"], "agent_restarting") << queued->dump();
  ASSERT_TRUE(run.wait_event("agent_restarting", "dropped")) << run.process().stderr_text();
  ASSERT_TRUE(run.wait_event("worker_ready", "dropped", 2)) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return run.typed().find("right after the kill") != std::string::npos; }))
      << run.typed() << "\n"
      << run.process().stderr_text();
}

}  // namespace
}  // namespace atb_test
