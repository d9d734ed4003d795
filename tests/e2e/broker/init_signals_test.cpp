// The stop signals of `init` at any moment: a hang-up of a running broker
// ends it in the orderly shutdown, and a stop signal while start-up waits on
// the service ends it with the clean-up of what start-up made.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/polling.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t recorded(FakeServiceProcess& fake, const std::string& method, const std::string& path) {
  return fake.recorded(method, path);
}

TEST(InitSignals, HangUpEndsARunningBrokerInTheOrderlyShutdown) {
  FakeServiceProcess fake;
  TempDir dir;
  auto state_dir = fs::path(dir.path()) / "state";
  auto o = broker_options(dir, fake.base_url());
  o.args = {"--persist", "--state-dir", state_dir.string(), "--name", "hung"};
  BrokerProcess broker(std::move(o));
  ASSERT_TRUE(broker.wait_listening());
  ASSERT_TRUE(holds_within([&] {
    auto st = fake.state();
    return st.is_object() && !st["streams"].empty() && st["streams"][0]["open"] == true;
  })) << broker.stderr_text();
  ASSERT_TRUE(fs::exists(state_dir / "connection.json"));

  broker.signal(SIGHUP);
  ASSERT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
  EXPECT_FALSE(fs::exists(state_dir / "connection.json"));
  EXPECT_FALSE(fs::exists(state_dir / "state-hung.json"));
  EXPECT_TRUE(holds_within([&] {
    auto st = fake.state();
    return st["workspaces"][0]["agents"][0]["status"] == "offline";
  })) << fake.state().dump();
}

TEST(InitSignals, StopSignalWhileStartUpWaitsOnTheServiceCleansUp) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signo));
    FakeServiceProcess fake;
    fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents"})");
    TempDir dir;
    auto state_dir = fs::path(dir.path()) / "state";
    auto o = broker_options(dir, fake.base_url());
    o.args = {"--persist", "--state-dir", state_dir.string(), "--name", "early"};
    auto again = o;
    BrokerProcess broker(std::move(o));
    ASSERT_TRUE(broker.wait_listening());
    // Written right after the listening line.
    ASSERT_TRUE(holds_within([&] { return fs::exists(state_dir / "connection.json"); }));
    // Registration is on its way and held there.
    ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/v1/agents") >= 1; }))
        << broker.stderr_text();

    broker.signal(signo);
    ASSERT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
    EXPECT_FALSE(fs::exists(state_dir / "connection.json"));
    // The lock went with it: the next broker of that name starts.
    fake.control("POST", "/_fake/release");
    BrokerProcess next(std::move(again));
    EXPECT_TRUE(next.wait_listening()) << next.stderr_text();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(), 0) << next.stderr_text();
  }
}

// A stop signal once the broker's agent is registered (or about to be) ends
// start-up promptly with that agent offline at the service: while the
// default channels are still being made (the service holding them), and
// while the registration's answer is still on its way.
struct LateStopCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> holds;  // method, path
  bool release_after_signal;                               // the held answer comes after the signal
};

void PrintTo(const LateStopCase& c, std::ostream* os) {
  *os << c.name;
}

class LateStartUpStop : public testing::TestWithParam<LateStopCase> {};

TEST_P(LateStartUpStop, EndsWithTheAgentOfflineAtTheService) {
  const auto& c = GetParam();
  FakeServiceProcess fake;
  for (const auto& [method, path] : c.holds)
    fake.control("POST", "/_fake/hold", json{{"method", method}, {"path", path}}.dump());
  TempDir dir;
  auto state_dir = fs::path(dir.path()) / "state";
  auto o = broker_options(dir, fake.base_url());
  o.args = {"--persist", "--state-dir", state_dir.string(), "--name", "late"};
  BrokerProcess broker(std::move(o));
  ASSERT_TRUE(broker.wait_listening());
  ASSERT_TRUE(holds_within([&] {
    for (const auto& [method, path] : c.holds)
      if (recorded(fake, method, path) >= 1) return true;
    return false;
  })) << broker.stderr_text();

  broker.signal(SIGTERM);
  if (c.release_after_signal) fake.control("POST", "/_fake/release");
  // A hang guard only: the held service calls would take far longer.
  ASSERT_EQ(broker.wait_exit(20s), 0) << broker.stderr_text();
  EXPECT_FALSE(fs::exists(state_dir / "connection.json"));
  if (!c.release_after_signal) fake.control("POST", "/_fake/release");
  auto st = fake.state();
  ASSERT_FALSE(st["workspaces"].empty()) << st.dump();
  ASSERT_FALSE(st["workspaces"][0]["agents"].empty()) << st.dump();
  EXPECT_EQ(st["workspaces"][0]["agents"][0]["status"], "offline") << st.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateStartUpStop,
    testing::Values(LateStopCase{"WhileTheDefaultChannelsAreHeld",
                                 {{"POST", "/v1/channels"}, {"POST", "/v1/channels/{name}/join"}},
                                 false},
                    LateStopCase{"WhileTheRegistrationAnswerIsOnItsWay", {{"POST", "/v1/agents"}}, true}),
    [](const testing::TestParamInfo<LateStopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace atb_test
