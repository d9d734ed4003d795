// The service's offline notice for an agent that ended on its own is sent
// beside the loop: while the service holds it, the local API answers, and
// the agent's name stays taken until the notice is through.
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

std::size_t recorded(FakeServiceProcess& fake, const std::string& method, const std::string& path) {
  return fake.recorded(method, path);
}

bool notice_ended(BrokerProcess& broker) {
  const std::string text = broker.stderr_text();
  return text.find("marked agent offline") != std::string::npos ||
         text.find("failed to mark agent offline") != std::string::npos;
}

TEST(MaintenanceProcess, HeldOfflineNoticeOfAnEndedAgentLeavesTheApiAnswering) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("brief", json{{"restart_policy", {{"max_restarts", 0}}}});
  const auto agent = run.agent_pid("brief");
  ASSERT_TRUE(agent);
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/release"})");

  ASSERT_EQ(::kill(*agent, SIGKILL), 0);
  ASSERT_TRUE(run.wait_event("agent_permanently_dead", "brief")) << run.process().stderr_text();
  ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/v1/agents/release") == 1; }))
      << run.process().stderr_text();

  auto status = run.api().call("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_FALSE(notice_ended(run.process())) << "the status was answered only after the notice";
  auto listed = run.api().call("GET", "/api/spawned");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["agents"], json::array()) << listed.body;
  // A new agent of that name would be marked offline by the old notice.
  auto again = run.api().spawn("brief", json{{"cli", kEchoAgentPath}});
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(again.json().value("error", ""), "agent 'brief' already exists") << again.body;
  EXPECT_FALSE(notice_ended(run.process())) << "the spawn was answered only after the notice";

  fake.control("POST", "/_fake/release");
  ASSERT_TRUE(holds_within([&] { return notice_ended(run.process()); })) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] {
    return run.api().spawn("brief", json{{"cli", kEchoAgentPath}}).status == 200;
  })) << run.process().stderr_text();
  EXPECT_TRUE(run.wait_event("worker_ready", "brief", 2)) << run.process().stderr_text();
}

}  // namespace
}  // namespace atb_test
