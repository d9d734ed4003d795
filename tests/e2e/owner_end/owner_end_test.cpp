// No process outlives its owner: an agent that ignores the hang-up and the
// termination signal still ends with its killed or released pty worker, and a broker
// killed outright takes its workers and their agents along (a pty agent and
// a headless run alike); the next broker on its folder reaps the dead
// agents' records. Processes are checked by their ids.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/broker/process_stop.hpp"
#include "e2e/headless/headless_support.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

// The owner's end is followed by its processes' end within this.
constexpr auto kOwnerBound = 10s;

// The worker killed outright, alone or with its group, or ended by SIGTERM
// (which it does not catch): the agent, in a session of its own and deaf to
// both signals, is ended all the same.
TEST(OwnerEnd, AStubbornAgentEndsWithItsKilledPtyWorker) {
  struct Way {
    const char* what;
    bool whole_group;
    int signal;
  };
  for (const Way& way : {Way{"SIGKILL to the worker", false, SIGKILL}, Way{"SIGKILL to its group", true, SIGKILL},
                         Way{"SIGTERM to the worker", false, SIGTERM}}) {
    SCOPED_TRACE(way.what);
    MaintenanceRun run(std::map<std::string, std::string>{{"FAKE_STUBBORN", "1"}});
    ASSERT_TRUE(run.ready()) << run.process().stderr_text();
    run.spawn("stubborn");
    const auto agent = run.agent_pid("stubborn");
    const auto worker = run.worker_pid("stubborn");
    ASSERT_TRUE(agent && worker);
    ASSERT_EQ(::kill(way.whole_group ? -*worker : *worker, way.signal), 0);
    EXPECT_TRUE(wait_gone(*worker, kOwnerBound));
    EXPECT_TRUE(wait_gone(*agent, kOwnerBound)) << "agent " << *agent;
  }
}

// A stopped worker is killed by its release after the grace; its stubborn
// agent goes with it.
TEST(OwnerEnd, AStubbornAgentEndsWithItsStoppedWorkersRelease) {
  MaintenanceRun run(std::map<std::string, std::string>{{"FAKE_STUBBORN", "1"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("frozen");
  const auto agent = run.agent_pid("frozen");
  const auto worker = run.worker_pid("frozen");
  ASSERT_TRUE(agent && worker);
  ASSERT_TRUE(stop_process(*worker));
  auto released = run.api().call("DELETE", "/api/spawned/frozen");
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(wait_gone(*worker, kOwnerBound));
  EXPECT_TRUE(wait_gone(*agent, kOwnerBound)) << "agent " << *agent;
}

TEST(OwnerEnd, WorkersAndAgentsEndWithAKilledBroker) {
  AgentFolder agents;
  const std::string agent_pid_file = agents.path("headless.pid");
  MaintenanceRun run(std::map<std::string, std::string>{{"FAKE_STUBBORN", "1"},
                                                       {"PATH", agents.search_path()},
                                                       {"FAKE_HEADLESS_PID_FILE", agent_pid_file},
                                                       {"FAKE_HEADLESS_HOLD", agents.path("never")}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("terminal");
  auto spawned = run.api().spawn("quiet", nlohmann::json{{"cli", "claude"}, {"transport", "headless"}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "quiet")) << run.process().stderr_text();
  auto sent = run.send("quiet", "work on this");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const pid_t headless_agent = read_pid(agent_pid_file);
  ASSERT_GT(headless_agent, 0) << run.process().stderr_text();
  const auto headless_worker = parent_of(headless_agent);
  const auto agent = run.agent_pid("terminal");
  const auto worker = run.worker_pid("terminal");
  ASSERT_TRUE(agent && worker && headless_worker);

  run.process().signal(SIGKILL);
  ASSERT_TRUE(run.process().wait_exit(30s));
  for (pid_t pid : {*worker, *agent, *headless_worker, headless_agent})
    EXPECT_TRUE(wait_gone(pid, kOwnerBound)) << "process " << pid;
}

TEST(OwnerEnd, TheNextBrokerReapsTheRecordsOfAKilledBrokersAgents) {
  TempDir shared;
  const std::string state_dir = shared.path() + "/state";
  const std::vector<std::string> args = {"--persist", "--state-dir", state_dir, "--name", "hub"};
  const std::string state_file = state_dir + "/state-hub.json";
  auto recorded_pid = [&]() -> std::optional<pid_t> {
    auto st = nlohmann::json::parse(file_text(state_file), nullptr, false);
    if (!st.is_object() || !st["agents"].contains("left") || !st["agents"]["left"]["pid"].is_number())
      return std::nullopt;
    return st["agents"]["left"]["pid"].get<pid_t>();
  };
  std::optional<pid_t> worker;
  {
    ApiBroker first(args);
    ASSERT_TRUE(first.started()) << first.process().stderr_text();
    auto spawned = first.spawn("left", nlohmann::json{{"cli", kEchoAgentPath}});
    ASSERT_EQ(spawned.status, 200) << spawned.body;
    ASSERT_TRUE(holds_within([&] { return (worker = recorded_pid()).has_value(); }))
        << file_text(state_file);
    first.process().signal(SIGKILL);
    ASSERT_TRUE(first.process().wait_exit(30s));
  }
  ASSERT_TRUE(wait_gone(*worker, kOwnerBound)) << "worker " << *worker;
  ASSERT_TRUE(recorded_pid()) << "a killed broker leaves its record";

  ApiBroker second(args);
  ASSERT_TRUE(second.started()) << second.process().stderr_text();
  EXPECT_TRUE(second.process().wait_stderr("reaped 1 dead agent(s) from previous session"))
      << second.process().stderr_text();
  auto listed = second.call("GET", "/api/spawned").json();
  EXPECT_TRUE(listed["agents"].empty()) << listed.dump();
  EXPECT_FALSE(recorded_pid()) << file_text(state_file);
}

}  // namespace
}  // namespace atb_test
