// A whole broker under a low descriptor limit: a low soft limit is raised to
// the hard one, so a team larger than the soft limit allows starts and takes
// its messages; at a low hard limit the spawns past what it allows are
// refused with the limit named, leaving nothing of them behind, while the
// agents already running keep working and the API answers its clients.
#include <fstream>

#include "e2e/broker/polling.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// "Max open files  64  4096  files" of a process's limits: {soft, hard}.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> out;
    words >> out.first >> out.second;
    return out;
  }
  return std::nullopt;
}

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Each agent is typed a message of its own, and each message arrives.
void each_takes_a_delivery(MaintenanceRun& run, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto sent = run.send(name, "note for " + name + ".");
    ASSERT_EQ(sent.status, 200) << name << ": " << sent.body;
  }
  for (const auto& name : names)
    EXPECT_TRUE(holds_within([&] { return run.typed().find("note for " + name + ".") != std::string::npos; }))
        << name << "\n"
        << run.process().stderr_text();
}

// 40 agents hold more descriptors than a soft limit of 64 allows.
TEST(DescriptorLimit, ALowSoftLimitIsRaisedSoATeamBeyondItStartsAndTakesItsMessages) {
  MaintenanceRun run({}, std::make_pair(rlim_t{64}, rlim_t{4096}));
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  EXPECT_EQ(open_file_limits(run.process().pid()), std::make_pair(std::string("4096"), std::string("4096")));
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("crew" + std::to_string(i));
    run.spawn(names.back());
    if (HasFatalFailure()) return;
  }
  each_takes_a_delivery(run, names);
  // The raised limit is the broker's own: its children get the one it was given.
  auto agent = run.agent_pid("crew0");
  ASSERT_TRUE(agent);
  EXPECT_EQ(open_file_limits(*agent), std::make_pair(std::string("64"), std::string("4096")));
  // Three descriptors per quiet agent (its worker's pipes), none of them a
  // log file once the tick has found the agents quiet.
  EXPECT_TRUE(holds_within([&] { return descriptors_of(run.process().pid()) < 40u * 3 + 60; }))
      << descriptors_of(run.process().pid()) << "\n"
      << run.process().stderr_text();
}

TEST(DescriptorLimit, AtALowHardLimitSpawnsPastItAreRefusedAndTheTeamKeepsWorking) {
  constexpr rlim_t kLimit = 160;
  MaintenanceRun run({}, std::make_pair(kLimit, kLimit));
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  // Said at start, before any spawn meets it.
  ASSERT_TRUE(run.process().wait_stderr("the open-file limit (160) allows about", 10s))
      << run.process().stderr_text();

  std::vector<std::string> names;
  ApiReply refused;
  for (int i = 0; i < static_cast<int>(kLimit); ++i) {
    const std::string name = "crew" + std::to_string(i);
    auto reply = run.api().spawn(name, json{{"cli", kEchoAgentPath}});
    if (reply.status != 200) {
      refused = reply;
      break;
    }
    ASSERT_TRUE(run.wait_event("worker_ready", name)) << run.process().stderr_text();
    names.push_back(name);
  }
  ASSERT_GE(names.size(), 10u) << run.process().stderr_text();
  ASSERT_EQ(refused.status, 500) << refused.body;
  const std::string error = refused.json().value("error", "");
  EXPECT_NE(error.find("the open-file limit (160) leaves no room for another agent"), std::string::npos) << error;
  EXPECT_TRUE(run.process().wait_stderr("HTTP API: failed to spawn 'crew" + std::to_string(names.size()) + "'", 5s));

  // The API answers its own clients, however full the team.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(run.api().call("GET", "/health", std::nullopt, false).status, 200);
    EXPECT_EQ(run.api().call("GET", "/api/status").status, 200);
  }
  // Nothing of the refused spawn stays: it is not listed, and its name is free
  // once an agent makes room.
  const std::string refused_name = "crew" + std::to_string(names.size());
  EXPECT_EQ(run.api().call("GET", "/api/spawned").body.find("\"" + refused_name + "\""), std::string::npos);
  each_takes_a_delivery(run, names);

  ASSERT_EQ(run.api().call("DELETE", "/api/spawned/" + names.front()).status, 200);
  ASSERT_TRUE(holds_within([&] {
    return run.api().spawn(refused_name, json{{"cli", kEchoAgentPath}}).status == 200;
  }, 20s)) << run.process().stderr_text();
  ASSERT_TRUE(run.wait_event("worker_ready", refused_name)) << run.process().stderr_text();
  each_takes_a_delivery(run, {refused_name});
}

}  // namespace
}  // namespace atb_test
