// What a whole broker's children are handed: a pty worker, a headless
// worker, and the agent programs they start hold their standard streams and
// nothing of the broker's (its service connections, its pipes, its files).
#include <fstream>
#include <set>

#include "e2e/headless/headless_support.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// One report line of the fakes (descriptor_report.hpp), once it is there.
std::optional<json> wait_report(const fs::path& log, std::size_t count = 1) {
  std::optional<json> found;
  holds_within(
      [&] {
        std::istringstream lines(file_text(log));
        std::vector<json> seen;
        for (std::string line; std::getline(lines, line);)
          if (auto j = json::parse(line, nullptr, false); j.is_object()) seen.push_back(j);
        if (seen.size() < count) return false;
        found = seen[count - 1];
        return true;
      },
      30s);
  return found;
}

std::set<std::string> names_of(const json& table) {
  std::set<std::string> out;
  for (const auto& [k, v] : table.items()) out.insert(k);
  return out;
}

// What the broker's own descriptors name, now.
std::set<std::string> broker_targets(pid_t broker) {
  std::set<std::string> out;
  const fs::path dir = "/proc/" + std::to_string(broker) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

// The worker's descriptors above the standard three that it shares with the
// broker or that are sockets (a worker opens none of its own). Nameless kernel
// objects (an epoll, an eventfd) and devices carry no identity to compare.
std::vector<std::string> leaked_into(const json& worker, const std::set<std::string>& broker) {
  std::vector<std::string> out;
  for (const auto& [fd, target_value] : worker.items()) {
    if (std::stoi(fd) <= 2) continue;
    const std::string target = target_value.get<std::string>();
    const bool socket = target.rfind("socket:", 0) == 0;
    const bool identified = target.rfind("anon_inode:", 0) != 0 && target.rfind("/dev/", 0) != 0;
    if (socket || (identified && broker.count(target))) out.push_back(fd + " -> " + target);
  }
  return out;
}

class ChildDescriptors : public ::testing::Test {
 protected:
  AgentFolder agents;
  const fs::path fd_log = agents.path("fds.log");
};

TEST_F(ChildDescriptors, APtyWorkerAndItsAgentHoldNothingOfTheBrokers) {
  MaintenanceRun run({{"FAKE_FD_LOG", fd_log.string()}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  // The service connection is up before the agent starts: it is there to leak.
  auto reply = run.api().spawn("ptyone", json{{"cli", std::string(ATB_FAKES_DIR) + "/fake-agent"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto report = wait_report(fd_log);
  ASSERT_TRUE(report) << run.process().stderr_text();
  const auto broker = broker_targets(run.process().pid());
  EXPECT_EQ(names_of((*report)["self"]), (std::set<std::string>{"0", "1", "2"})) << report->dump(2);
  EXPECT_EQ(parent_of((*report)["parent_pid"].get<pid_t>()), run.process().pid()) << "the worker's parent";
  EXPECT_EQ(leaked_into((*report)["parent"], broker), std::vector<std::string>{}) << report->dump(2);
}

TEST_F(ChildDescriptors, AHeadlessWorkerAndItsAgentHoldNothingOfTheBrokers) {
  // The run is held until the worker has been looked at.
  const fs::path hold = agents.path("hold");
  MaintenanceRun run({{"FAKE_FD_LOG", fd_log.string()},
                      {"PATH", agents.search_path()},
                      {"FAKE_HEADLESS_HOLD", hold.string()}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto reply = run.api().spawn("quiet", json{{"runtime", "headless"}, {"provider", "claude"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "quiet")) << run.process().stderr_text();
  ASSERT_EQ(run.send("quiet", "hello").status, 200);
  auto report = wait_report(fd_log);
  ASSERT_TRUE(report) << run.process().stderr_text();
  const auto broker = broker_targets(run.process().pid());
  EXPECT_EQ(names_of((*report)["self"]), (std::set<std::string>{"0", "1", "2"})) << report->dump(2);
  EXPECT_EQ(parent_of((*report)["parent_pid"].get<pid_t>()), run.process().pid()) << "the worker's parent";
  EXPECT_EQ(leaked_into((*report)["parent"], broker), std::vector<std::string>{}) << report->dump(2);
  touch(hold);
  EXPECT_TRUE(run.wait_event("delivery_verified", "quiet")) << run.process().stderr_text();
}

}  // namespace
}  // namespace atb_test
