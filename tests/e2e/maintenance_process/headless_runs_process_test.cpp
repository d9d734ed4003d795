// A whole broker serving a headless agent: each message runs the agent
// program once, in a worker of its own; messages that come during a run
// wait for it and run after it in order; the agent stays listed and idle
// between runs, and the normal end of a run is no crash. Its worker log
// has one line per line the agent printed, long lines whole.
#include <fstream>

#include "broker/loop_state/state_file.hpp"
#include "e2e/headless/headless_support.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

const json kHeadless = {{"runtime", "headless"}, {"provider", "claude"}};

// The agent's entry in the listing, or null.
json listed(ApiBroker& api, const std::string& name) {
  auto list = api.call("GET", "/api/spawned").json();
  if (!list.is_object() || !list["agents"].is_array()) return nullptr;
  for (const auto& a : list["agents"])
    if (a.value("name", "") == name) return a;
  return nullptr;
}

bool between_runs(ApiBroker& api, const std::string& name) {
  auto a = listed(api, name);
  return a.is_object() && a["workerPid"].is_null() && a.value("current_state", "") == "idle";
}

// One JSON text per line of the file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(json::parse(text.substr(start, nl - start)).get<std::string>());
  return out;
}

class HeadlessRunsProcess : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["PATH"] = agents.search_path();
    extra["FAKE_HEADLESS_RUNS_LOG"] = agents.path("runs.log");
    return extra;
  }
  void spawn(MaintenanceRun& run, const std::string& name) {
    auto reply = run.api().spawn(name, kHeadless);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(run.wait_event("worker_ready", name)) << run.process().stderr_text();
  }
  void send(MaintenanceRun& run, const std::string& name, const std::string& text) {
    auto reply = run.send(name, text);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // A broker whose agent runs wait for `hold` to exist before they end, with `name` spawned.
  void start_held(const std::string& name) {
    held = std::make_unique<MaintenanceRun>(env({{"FAKE_HEADLESS_HOLD", hold}}));
    ASSERT_TRUE(held->ready()) << held->process().stderr_text();
    spawn(*held, name);
  }
  // Sends the first message and waits for its run to be going.
  void send_first(const std::string& name, const std::string& text) {
    send(*held, name, text);
    ASSERT_TRUE(held->wait_event("delivery_active", name)) << held->process().stderr_text();
  }

  AgentFolder agents;
  const std::string hold = agents.path("hold");
  std::unique_ptr<MaintenanceRun> held;
};

TEST_F(HeadlessRunsProcess, EveryMessageRunsOnceInOrderAndTheEndOfARunIsNoCrash) {
  ASSERT_NO_FATAL_FAILURE(start_held("solo"));
  auto& run = *held;
  ASSERT_NO_FATAL_FAILURE(send_first("solo", "first"));
  // Two more while the first run is held: they wait for it.
  send(run, "solo", "second");
  send(run, "solo", "third");
  EXPECT_TRUE(listed(run.api(), "solo").is_object());
  touch(hold);
  ASSERT_TRUE(run.wait_event("delivery_verified", "solo", 3)) << run.process().stderr_text();
  // Idle between runs, then a fourth message starts a run of its own.
  ASSERT_TRUE(holds_within([&] { return between_runs(run.api(), "solo"); }));
  send(run, "solo", "fourth");
  ASSERT_TRUE(run.wait_event("delivery_verified", "solo", 4)) << run.process().stderr_text();

  EXPECT_EQ(lines_of(file_text(agents.path("runs.log"))),
            (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(run.events("delivery_queued", "solo").size(), 4u);
  EXPECT_EQ(run.events("worker_ready", "solo").size(), 1u) << "ready once, for the spawn";

  ASSERT_TRUE(holds_within([&] { return between_runs(run.api(), "solo"); }));
  auto status = run.api().call("GET", "/api/status").json();
  EXPECT_EQ(status["agent_count"], 1) << status.dump();
  auto released = run.api().call("DELETE", "/api/spawned/solo");
  EXPECT_EQ(released.status, 200) << released.body;
  ASSERT_TRUE(run.wait_event("agent_released", "solo")) << run.process().stderr_text();
  for (const char* kind : {"agent_exited", "agent_restarting", "agent_permanently_dead", "delivery_dropped"})
    EXPECT_TRUE(run.events(kind, "solo").empty()) << kind;

  ASSERT_EQ(run.api().call("POST", "/api/shutdown").status, 200);
  ASSERT_EQ(run.process().wait_exit(), 0) << run.process().stderr_text();
  auto history = json::parse(file_text(run.state_dir() / "crash-insights.json"), nullptr, false);
  if (history.is_object()) {
    EXPECT_TRUE(history["records"].empty()) << history.dump(2);
  }
}

// The state file's record of the agent, or null.
json recorded(MaintenanceRun& run, const std::string& name) {
  auto state = json::parse(file_text(run.state_dir() / "state-hub.json"), nullptr, false);
  if (!state.is_object() || !state["agents"].is_object() || !state["agents"].contains(name)) return nullptr;
  return state["agents"][name];
}

// Whether the agent survives the reaping a broker started on this state file does.
bool kept_by_reaping(MaintenanceRun& run, const std::string& name) {
  auto loaded = atb::runtime::load_broker_state(run.state_dir() / "state-hub.json");
  if (!loaded.ok()) return false;
  auto state = std::move(loaded).value();
  atb::runtime::reap_dead_agents(state);
  return state.agents.count(name) == 1;
}

// The state file names the process that holds the agent: its running
// worker during a run, the broker between runs; so a restart's reaping
// keeps an agent whose broker lives and drops it once the broker is gone.
TEST_F(HeadlessRunsProcess, TheStateFileNamesALiveProcessDuringAndBetweenRuns) {
  ASSERT_NO_FATAL_FAILURE(start_held("keeper"));
  auto& run = *held;
  for (const std::string message : {"first", "second"}) {
    SCOPED_TRACE(message);
    std::filesystem::remove(hold);
    send(run, "keeper", message);
    json worker;
    ASSERT_TRUE(holds_within([&] {
      worker = listed(run.api(), "keeper");
      return worker.is_object() && worker["workerPid"].is_number() &&
             recorded(run, "keeper")["pid"] == worker["workerPid"];
    })) << worker.dump() << " " << recorded(run, "keeper").dump();
    EXPECT_TRUE(kept_by_reaping(run, "keeper"));
    touch(hold);
    ASSERT_TRUE(holds_within([&] { return between_runs(run.api(), "keeper"); }));
    const pid_t ended = worker["workerPid"].get<pid_t>();
    ASSERT_TRUE(holds_within([&] {
      auto record = recorded(run, "keeper");
      return record.is_object() && record["pid"].is_number() && record["pid"] != json(ended);
    })) << recorded(run, "keeper").dump();
    EXPECT_TRUE(kept_by_reaping(run, "keeper")) << recorded(run, "keeper").dump();
  }
  run.process().signal(SIGKILL);
  ASSERT_TRUE(run.process().wait_exit());
  EXPECT_TRUE(holds_within([&] { return !kept_by_reaping(run, "keeper"); }))
      << recorded(run, "keeper").dump();
}

// A run's worker is the small headless program beside the broker, not the
// broker's own executable started again.
TEST_F(HeadlessRunsProcess, EachRunStartsTheSmallHeadlessProgram) {
  ASSERT_NO_FATAL_FAILURE(start_held("light"));
  auto& run = *held;
  ASSERT_NO_FATAL_FAILURE(send_first("light", "hello"));
  auto entry = listed(run.api(), "light");
  ASSERT_TRUE(entry["workerPid"].is_number()) << entry.dump();
  const auto exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(entry["workerPid"].get<pid_t>()) + "/exe");
  EXPECT_EQ(exe, std::filesystem::canonical(ATB_HEADLESS_BINARY));
  touch(hold);
  ASSERT_TRUE(holds_within([&] { return between_runs(run.api(), "light"); }));
}

// A worker that dies before finishing its delivery is a crash as before,
// and its message, never run to its end, is reported failed.
TEST_F(HeadlessRunsProcess, AWorkerKilledDuringItsRunIsACrash) {
  ASSERT_NO_FATAL_FAILURE(start_held("brittle"));
  auto& run = *held;
  ASSERT_NO_FATAL_FAILURE(send_first("brittle", "doomed"));
  auto entry = listed(run.api(), "brittle");
  ASSERT_TRUE(entry["workerPid"].is_number()) << entry.dump();
  ASSERT_EQ(::kill(entry["workerPid"].get<pid_t>(), SIGKILL), 0);
  auto exited = run.wait_event("agent_exited", "brittle");
  ASSERT_TRUE(exited) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return listed(run.api(), "brittle").is_null(); }));
  auto failed = run.events("message_delivery_failed", "brittle");
  ASSERT_EQ(failed.size(), 1u) << run.process().stderr_text();
  EXPECT_EQ(failed[0]["lastError"], "worker_exited");
  EXPECT_TRUE(run.events("message_delivery_confirmed", "brittle").empty());
  touch(hold);
}

// Under a restart policy the message its killed run never finished goes to
// the restarted agent, as every message it never confirmed does: it runs
// again, to its end, and is confirmed once.
TEST_F(HeadlessRunsProcess, AMessageWhoseRunWasKilledRunsAgainAfterTheRestart) {
  MaintenanceRun run(env({{"FAKE_HEADLESS_HOLD", hold}}));
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  json spec = kHeadless;
  spec["restart_policy"] = {{"cooldown_ms", 300}, {"max_restarts", 1}};
  auto reply = run.api().spawn("phoenix", spec);
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "phoenix")) << run.process().stderr_text();
  send(run, "phoenix", "again");
  ASSERT_TRUE(run.wait_event("delivery_active", "phoenix")) << run.process().stderr_text();
  auto entry = listed(run.api(), "phoenix");
  ASSERT_TRUE(entry["workerPid"].is_number()) << entry.dump();
  ASSERT_EQ(::kill(entry["workerPid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(run.wait_event("agent_restarted", "phoenix")) << run.process().stderr_text();
  touch(hold);
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "phoenix", 1, 60s)) << run.process().stderr_text();
  EXPECT_EQ(lines_of(file_text(agents.path("runs.log"))), std::vector<std::string>{"again"});
  EXPECT_EQ(run.events("delivery_active", "phoenix").size(), 2u);
  EXPECT_TRUE(run.events("message_delivery_failed", "phoenix").empty());
}

// After the restart the message whose run was killed runs first: the ones
// sent after it, waiting for it, keep their place behind it.
TEST_F(HeadlessRunsProcess, AKilledRunRunsBeforeTheMessagesSentAfterIt) {
  MaintenanceRun run(env({{"FAKE_HEADLESS_HOLD", hold}}));
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  json spec = kHeadless;
  spec["restart_policy"] = {{"cooldown_ms", 300}, {"max_restarts", 1}};
  auto reply = run.api().spawn("keeper", spec);
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "keeper")) << run.process().stderr_text();
  send(run, "keeper", "hang");
  auto first = run.wait_event("delivery_active", "keeper");
  ASSERT_TRUE(first) << run.process().stderr_text();
  send(run, "keeper", "second");
  send(run, "keeper", "third");
  auto entry = listed(run.api(), "keeper");
  ASSERT_TRUE(entry["workerPid"].is_number()) << entry.dump();
  ASSERT_EQ(::kill(entry["workerPid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(run.wait_event("agent_restarted", "keeper")) << run.process().stderr_text();
  // The run after the restart is the killed one's, still held.
  auto rerun = run.wait_event("delivery_active", "keeper", 2, 60s);
  ASSERT_TRUE(rerun) << run.process().stderr_text();
  EXPECT_EQ((*rerun)["delivery_id"], (*first)["delivery_id"]) << rerun->dump();
  touch(hold);
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "keeper", 3, 60s)) << run.process().stderr_text();
  EXPECT_EQ(lines_of(file_text(agents.path("runs.log"))), (std::vector<std::string>{"hang", "second", "third"}));
  EXPECT_TRUE(run.events("message_delivery_failed", "keeper").empty());
}

// A message is confirmed by how its run ends, not by the start of its
// program: a run that ends with code 0 is confirmed after it has ended; one
// that fails is published as failed, with the program's end as its error,
// and never confirmed; the log tells of the run, not of an echo.
TEST_F(HeadlessRunsProcess, AMessageIsConfirmedOrFailedByTheEndOfItsRun) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::optional<std::string> error;  // none: the run ends well
  };
  const std::vector<Case> cases = {
      {"exit 0", {}, std::nullopt},
      {"exit 3", {{"FAKE_HEADLESS_EXIT", "3"}}, "claude exited with code 3"},
      {"signal", {{"FAKE_HEADLESS_SIGNAL", "15"}}, "claude was ended by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MaintenanceRun run(env(c.env));
    ASSERT_TRUE(run.ready()) << run.process().stderr_text();
    spawn(run, "runner");
    send(run, "runner", "a task");
    const std::string outcome = c.error ? "message_delivery_failed" : "message_delivery_confirmed";
    auto told = run.wait_event(outcome, "runner", 1, 60s);
    ASSERT_TRUE(told) << run.process().stderr_text();
    const std::string ended = c.error ? "delivery_failed" : "delivery_verified";
    auto end = run.events(ended, "runner");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_GT((*told)["seq"].get<std::uint64_t>(), end[0]["seq"].get<std::uint64_t>()) << "told after the run ended";
    EXPECT_EQ(run.events("delivery_ack", "runner").size(), 1u);
    if (c.error) {
      EXPECT_EQ((*told)["lastError"], *c.error);
      EXPECT_EQ((*told)["attempts"], 1);
      // The worker ends after its run; the failure stays the only word of the message.
      ASSERT_TRUE(holds_within([&] { return between_runs(run.api(), "runner"); }));
      EXPECT_TRUE(run.events("message_delivery_confirmed", "runner").empty());
      // The log is written by its own thread: wait for the line, then read it all.
      EXPECT_TRUE(run.process().wait_stderr("its headless run did not end well")) << run.process().stderr_text();
      const std::string log = run.process().stderr_text();
      EXPECT_EQ(log.find("echo not detected"), std::string::npos) << log;
    } else {
      EXPECT_EQ(run.events("message_delivery_confirmed", "runner").size(), 1u);
      EXPECT_TRUE(run.events("message_delivery_failed", "runner").empty());
    }
  }
}

// The processes the broker started that still run, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// A release while messages wait ends the running worker and the one
// started ahead for the next run: the broker is left with no process.
TEST_F(HeadlessRunsProcess, AReleaseWhileMessagesWaitLeavesNoWorker) {
  ASSERT_NO_FATAL_FAILURE(start_held("busy"));
  auto& run = *held;
  ASSERT_NO_FATAL_FAILURE(send_first("busy", "first"));
  send(run, "busy", "second");
  send(run, "busy", "third");
  const pid_t broker = run.process().pid();
  // The running worker and the next run's.
  ASSERT_TRUE(holds_within([&] { return children_of(broker).size() >= 2; }));
  auto released = run.api().call("DELETE", "/api/spawned/busy");
  ASSERT_EQ(released.status, 200) << released.body;
  ASSERT_TRUE(run.wait_event("agent_released", "busy")) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return children_of(broker).empty(); }))
      << children_of(broker).size() << " left";
  EXPECT_TRUE(file_text(agents.path("runs.log")).empty());
  touch(hold);
}

// Each line the agent prints is a line of the worker log; a line longer
// than a worker frame may be reaches listeners that keep up and the log whole.
TEST_F(HeadlessRunsProcess, TheWorkerLogHoldsEveryLineWhole) {
  constexpr size_t kLong = 20u * 1024 * 1024;
  MaintenanceRun run(env({{"FAKE_HEADLESS_STDOUT", "line 1\\nline 2\\n"},
                          {"FAKE_HEADLESS_LINES", "1"},
                          {"FAKE_HEADLESS_LINE_BYTES", std::to_string(kLong + 1)}}));
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  spawn(run, "scribe");
  send(run, "scribe", "write");
  ASSERT_TRUE(run.wait_event("delivery_verified", "scribe", 1, 60s)) << run.process().stderr_text();
  size_t streamed = 0;
  for (const auto& e : run.events("worker_stream", "scribe"))
    if (e["chunk"].is_string()) streamed += e["chunk"].get<std::string>().size();
  // A listener hears every chunk, unless it fell further behind than the
  // broadcast holds (8 MiB, less than this line): then it is told it missed some.
  if (run.events("live_gap", "").empty())
    EXPECT_EQ(streamed, std::string("line 1line 2").size() + kLong);
  else
    EXPECT_LT(streamed, std::string("line 1line 2").size() + kLong);

  std::string long_line = "line 0 " + std::string(kLong - 7, 'x');
  const std::string want = "line 1\nline 2\n" + long_line + "\n";
  std::string log;
  EXPECT_TRUE(holds_within([&] {
    log = file_text(run.state_dir() / "team" / "worker-logs" / "scribe.log");
    return log.find(want) != std::string::npos;
  })) << log.substr(0, 200) << " (" << log.size() << " bytes)";
}

}  // namespace
}  // namespace atb_test
