// Swarm stopped by a signal while its teams work: a SIGTERM to swarm, or a
// terminal's Ctrl-C to swarm's process group (which the child broker, in a
// group of its own, never sees). Swarm releases what it spawned, stops its
// child broker and ends with the usual status for the signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "e2e/broker/broker_process.hpp"
#include "e2e/broker/polling.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> child_log(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> request_types(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : child_log(path))
    if (e.contains("in")) out.push_back(json::parse(e["in"].get<std::string>()).value("type", ""));
  return out;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(SwarmSignal, AStopSignalReleasesTheTeamsStopsTheChildAndEndsWithItsStatus) {
  struct Row {
    std::string label;
    int signo;
    bool to_group;
  };
  for (const auto& row : {Row{"SIGTERM to swarm", SIGTERM, false}, Row{"Ctrl-C to the group", SIGINT, true}}) {
    SCOPED_TRACE(row.label);
    const std::string dir = make_temp_dir("atb-swarm-signal");
    const std::string log = dir + "/child.log";
    fs::create_directories(dir + "/project");
    BrokerProcess::Options o;
    o.subcommand = "swarm";
    o.own_group = true;
    o.args = {"--broker-bin", std::string(ATB_FAKES_DIR) + "/fake-child-broker", "--project-dir", dir + "/project",
              "--task", "t", "--teams", "2", "--timeout", "1h"};
    o.env = {{"FAKE_CHILD_SCRIPT", "{}"}, {"FAKE_CHILD_LOG", log}, {"HOME", dir}};
    o.unset = {"AGENT_TRELLAN_TELEMETRY_KEY"};
    BrokerProcess swarm(std::move(o), ATB_BINARY);
    ASSERT_TRUE(swarm.wait_stderr("waiting for results", 60s)) << swarm.stderr_text();
    pid_t child = 0;
    for (const auto& e : child_log(log))
      if (e.contains("pid")) child = e["pid"];
    ASSERT_GT(child, 0);

    ASSERT_EQ(::kill(row.to_group ? -swarm.pid() : swarm.pid(), row.signo), 0);
    auto status = swarm.wait_exit(60s);
    ASSERT_TRUE(status) << swarm.stderr_text();
    EXPECT_EQ(*status, 128 + row.signo) << swarm.stderr_text();
    auto types = request_types(log);
    EXPECT_EQ(std::count(types.begin(), types.end(), "release_agent"), 2) << swarm.stderr_text();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "shutdown") << swarm.stderr_text();
    EXPECT_TRUE(holds_within([&] { return gone(child); }, 10s)) << "child " << child;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// A child broker that holds its answer to the greeting or to a spawn (and
// reads nothing meanwhile) must not hold a stopped swarm: that wait ends
// with the signal, the clean-up's requests wait a bounded time, and the
// child is killed.
TEST(SwarmSignal, CtrlCWhileTheChildHoldsAnAnswerEndsSoonAndLeavesNothing) {
  struct Row {
    std::string held;  // the request type whose answer is held
    json answers;
    std::vector<std::string> err_parts;
  };
  // Far longer than the bound below: a swarm that waits for the answer fails.
  const Row rows[] = {
      {"hello",
       {{"hello", {{{"type", "hello_ack"}, {"hold_ms", 300000}}}}},
       {"[swarm] stopped by SIGINT; released 0 worker(s)"}},
      {"spawn_agent",
       {{"spawn_agent", {{{"type", "ok"}}, {{"type", "ok"}, {"hold_ms", 300000}}}}},
       // The first team's release found the child still holding.
       {"[swarm] warning: failed to release swarm-team-1-", "[swarm] stopped by SIGINT; released 0 worker(s)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.held);
    const std::string dir = make_temp_dir("atb-swarm-signal");
    const std::string log = dir + "/child.log";
    fs::create_directories(dir + "/project");
    BrokerProcess::Options o;
    o.subcommand = "swarm";
    o.own_group = true;
    o.args = {"--broker-bin", std::string(ATB_FAKES_DIR) + "/fake-child-broker", "--project-dir",
              dir + "/project", "--task", "t", "--teams", "2", "--timeout", "1h"};
    o.env = {{"FAKE_CHILD_SCRIPT", json({{"answers", row.answers}}).dump()}, {"FAKE_CHILD_LOG", log}, {"HOME", dir}};
    o.unset = {"AGENT_TRELLAN_TELEMETRY_KEY"};
    BrokerProcess swarm(std::move(o), ATB_BINARY);
    auto holding = [&] {
      for (const auto& e : child_log(log))
        if (e.value("holding", "") == row.held) return true;
      return false;
    };
    ASSERT_TRUE(holds_within(holding, 60s)) << swarm.stderr_text();
    pid_t child = 0;
    for (const auto& e : child_log(log))
      if (e.contains("pid")) child = e["pid"];
    ASSERT_GT(child, 0);

    ASSERT_EQ(::kill(-swarm.pid(), SIGINT), 0);
    auto status = swarm.wait_exit(30s);
    ASSERT_TRUE(status) << "swarm still waits on the held answer\n" << swarm.stderr_text();
    EXPECT_EQ(*status, 128 + SIGINT) << swarm.stderr_text();
    const std::string err = swarm.stderr_text();
    for (const auto& part : row.err_parts) EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_TRUE(holds_within([&] { return gone(child); }, 10s)) << "child " << child;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace atb_test
