// `init` driven by a parent over its standard streams: silent until a
// greeting, then an answer line for each request line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

std::string request(const std::string& type, const std::string& id, const json& payload) {
  return json{{"v", 2}, {"type", type}, {"request_id", id}, {"payload", payload}}.dump();
}

TEST(InitParent, AnswersAGreetingParentAndEndsOnItsShutdown) {
  FakeServiceProcess fake;
  TempDir dir;
  auto o = broker_options(dir, fake.base_url());
  o.args = {"--name", "child", "--channels", "general"};
  BrokerProcess broker(std::move(o));
  ASSERT_TRUE(broker.wait_listening());

  // Before the greeting every line is dropped, a shutdown request among them:
  // the greeting's answer below shows the broker still ran its loop after it.
  broker.send_line(request("shutdown", "early", json::object()));
  broker.send_line(R"({"v":2,"type":"hello","request_id":1,"payload":{}})");
  broker.send_line("plain text");
  broker.send_line(request("hello", "swarm_req_1", {{"client_name", "broker-swarm"}}));
  auto ack = broker.wait_stdout("swarm_req_1");
  ASSERT_TRUE(ack) << broker.stderr_text();
  EXPECT_EQ(*ack, R"({"v":2,"type":"hello_ack","request_id":"swarm_req_1","payload":{}})");

  broker.send_line(request("send_message", "swarm_req_2", {{"to", "a"}}));
  broker.send_line(request("spawn_agent", "swarm_req_3", {{"agent", {{"cli", "codex"}}}}));
  broker.send_line(
      request("release_agent", "swarm_req_4", {{"name", "nobody"}, {"reason", "swarm complete"}}));
  broker.send_line(request("shutdown", "swarm_req_5", json::object()));
  auto last = broker.wait_stdout("swarm_req_5");
  ASSERT_TRUE(last) << broker.stderr_text();
  EXPECT_EQ(
      *last,
      R"({"v":2,"type":"ok","request_id":"swarm_req_5","payload":{"result":{"status":"shutting_down"}}})");
  ASSERT_EQ(broker.wait_exit(), 0) << broker.stderr_text();

  std::map<std::string, json> answers;
  auto lines = broker.stdout_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[agent-trellan] API listening on http://127.0.0.1:", 0), 0u);
  for (size_t i = 1; i < lines.size(); ++i) {
    json frame = json::parse(lines[i]);
    if (frame["type"] == "event") continue;
    answers[frame["request_id"].get<std::string>()] = frame;
  }
  EXPECT_FALSE(answers.count("early"));
  EXPECT_EQ(answers["swarm_req_2"]["type"], "error");
  EXPECT_EQ(answers["swarm_req_2"]["payload"]["code"], "unknown_type");
  EXPECT_EQ(answers["swarm_req_3"]["payload"],
            (json{{"code", "invalid_request"}, {"message", "Missing required field: name"}}));
  // Releasing a name the broker does not run counts as done.
  EXPECT_EQ(answers["swarm_req_4"]["type"], "ok");
  EXPECT_EQ(answers["swarm_req_4"]["payload"], (json{{"result", {{"name", "nobody"}, {"success", true}}}}));
  EXPECT_EQ(answers.size(), 5u);
}

}  // namespace
}  // namespace atb_test
