// Agents hear the channels they are started on and keep hearing the
// broker's own: a spawn's channels are made, joined and carried by the
// stream, and agents that leave a channel give back only what they asked
// for. Messages are posted to the service as another agent would, so only
// the stream's real subscriptions bring them to the broker.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// An agent of the workspace that is not the broker's, to post as.
std::string poster_token(ServiceRun& run, const std::string& name) {
  auto agent = run.fake().control("POST", "/_fake/agents",
                                  json{{"workspace_id", run.workspace_id()}, {"name", name}}.dump());
  return agent.value("token", "");
}

// The answer's status of a channel post by that agent.
int post(ServiceRun& run, const std::string& token, const std::string& channel, const std::string& text) {
  const std::string body = json{{"text", text}}.dump();
  std::string req = "POST /v1/channels/" + channel +
                    "/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " +
                    token +
                    "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  auto answer = http_exchange(run.fake().port(), req);
  return answer && answer->size() >= 12 ? std::stoi(answer->substr(9, 3)) : -1;
}

std::vector<std::string> subscriptions(ServiceRun& run) {
  std::vector<std::string> out;
  for (const auto& s : run.fake().state()["streams"])
    if (s["open"] == true)
      for (const auto& c : s["subscriptions"]) out.push_back(c.get<std::string>());
  return out;
}

bool subscribed(ServiceRun& run, const std::string& channel) {
  auto subs = subscriptions(run);
  return std::find(subs.begin(), subs.end(), channel) != subs.end();
}

std::vector<std::string> members(ServiceRun& run, const std::string& channel) {
  for (const auto& c : run.fake().state()["workspaces"][0]["channels"])
    if (c["name"] == channel) return c["members"].get<std::vector<std::string>>();
  return {};
}

void api_spawn(ServiceRun& run, const std::string& name, const json& channels) {
  auto [status, body] = run.api(
      "POST", "/api/spawn",
      json{{"name", name}, {"cli", run.echo_agent()}, {"channels", channels}, {"skip_trellan_prompt", true}});
  ASSERT_EQ(status, 200) << body.dump() << run.broker().stderr_text();
}

// A spawn from the local API, one from the service: each names a channel
// nobody has made yet, and each agent hears a post to it.
TEST(ChannelSubscriptions, SpawnedAgentsHearTheChannelsTheyAreStartedOn) {
  ServiceRun run;
  const auto token = poster_token(run, "alice");
  api_spawn(run, "w-api", json::array({"ops"}));
  run.spawn("w-svc", "qa");

  for (const std::string channel : {"ops", "qa"}) {
    auto joined = members(run, channel);
    EXPECT_NE(std::find(joined.begin(), joined.end(), run.own_name()), joined.end()) << channel;
    ASSERT_TRUE(eventually([&] { return subscribed(run, channel); })) << channel;
  }
  ASSERT_EQ(post(run, token, "ops", "ops call"), 201);
  ASSERT_EQ(post(run, token, "qa", "qa call"), 201);
  EXPECT_TRUE(run.wait_typed("w-api", "ops call")) << run.typed("w-api");
  EXPECT_TRUE(run.wait_typed("w-svc", "qa call")) << run.typed("w-svc");
  EXPECT_EQ(run.typed("w-api").find("qa call"), std::string::npos);
  EXPECT_EQ(run.typed("w-svc").find("ops call"), std::string::npos);
}

// The broker runs with --channels general. Agents on general, one after
// the other, leave it and are released; the broker's own subscription
// stays, so an agent started later still hears #general. A channel only an
// agent asked for is given back when that agent leaves it.
TEST(ChannelSubscriptions, AgentsLeavingAChannelGiveBackOnlyTheirOwnHold) {
  ServiceRun run;
  const auto token = poster_token(run, "alice");
  for (const std::string name : {"w1", "w2"}) {
    api_spawn(run, name, json::array({"general"}));
    auto [sub_status, sub] =
        run.api("POST", "/api/spawned/" + name + "/subscribe", json{{"channels", {"ops"}}});
    ASSERT_EQ(sub_status, 200) << sub.dump();
    ASSERT_TRUE(eventually([&] { return subscribed(run, "ops"); }));
    auto [status, body] =
        run.api("POST", "/api/spawned/" + name + "/unsubscribe", json{{"channels", {"general", "ops"}}});
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_TRUE(eventually([&] { return !subscribed(run, "ops"); })) << json(subscriptions(run)).dump();
    auto [released, rbody] = run.api("DELETE", "/api/spawned/" + name);
    ASSERT_EQ(released, 200) << rbody.dump();
  }
  EXPECT_TRUE(subscribed(run, "general")) << json(subscriptions(run)).dump();

  api_spawn(run, "w3", json::array({"general"}));
  ASSERT_EQ(post(run, token, "general", "still here"), 201);
  EXPECT_TRUE(run.wait_typed("w3", "still here")) << run.typed("w3") << run.broker().stderr_text();
}

}  // namespace
}  // namespace atb_test
