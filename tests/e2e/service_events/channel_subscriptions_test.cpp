// Agents hear the channels they are started on, and keep hearing the
// broker's own: a spawned agent's channels are made, joined and carried by
// the stream, and agents leaving a channel give back only what they asked
// for. Messages are posted to the service as another agent would, so only
// the stream's real subscriptions bring them to the broker.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>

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

// The status of a channel post by that agent (404 while the channel does not exist).
int post(ServiceRun& run, const std::string& token, const std::string& channel, const std::string& text) {
  const std::string body = json{{"text", text}}.dump();
  const std::string req = "POST /v1/channels/" + channel +
                          "/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n"
                          "authorization: Bearer " +
                          token + "\r\ncontent-type: application/json\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  auto answer = http_exchange(run.fake().port(), req);
  return answer && answer->size() >= 12 ? std::stoi(answer->substr(9, 3)) : -1;
}

// The channels of the broker's open stream connections.
// The state is kept in a local: a range over a member of the temporary
// would outlive it.
std::vector<std::string> subscriptions(ServiceRun& run) {
  std::vector<std::string> out;
  const json state = run.fake().state();
  for (const auto& s : state["streams"])
    if (s["open"] == true)
      for (const auto& c : s["subscriptions"]) out.push_back(c.get<std::string>());
  return out;
}

bool subscribed(ServiceRun& run, const std::string& channel) {
  auto subs = subscriptions(run);
  return std::find(subs.begin(), subs.end(), channel) != subs.end();
}

bool member(ServiceRun& run, const std::string& channel, const std::string& agent) {
  const json state = run.fake().state();
  for (const auto& c : state["workspaces"][0]["channels"])
    if (c["name"] == channel) {
      auto names = c["members"].get<std::vector<std::string>>();
      return std::find(names.begin(), names.end(), agent) != names.end();
    }
  return false;
}

void api_spawn(ServiceRun& run, const std::string& name, const json& channels) {
  auto [status, body] = run.api(
      "POST", "/api/spawn",
      json{{"name", name}, {"cli", run.echo_agent()}, {"channels", channels}});
  ASSERT_EQ(status, 200) << body.dump() << run.broker().stderr_text();
}

void change_channels(ServiceRun& run, const std::string& name, const std::string& how, const json& channels) {
  auto [status, body] = run.api("POST", "/api/spawned/" + name + "/" + how, json{{"channels", channels}});
  ASSERT_EQ(status, 200) << how << " " << body.dump();
}

void release(ServiceRun& run, const std::string& name) {
  auto [status, body] = run.api("DELETE", "/api/spawned/" + name);
  ASSERT_EQ(status, 200) << body.dump();
}

// The three roads a spawn comes by: the local API, the service's stream and
// a parent broker's line protocol. Each agent names a channel nobody has
// made yet; the broker's agent makes and joins it, the stream carries it,
// and a post to it is typed into that agent only.
TEST(ChannelSubscriptions, AnAgentHearsTheChannelItIsSpawnedOn) {
  ServiceRun run;
  const auto token = poster_token(run, "alice");
  run.broker().send_line(R"({"v":2,"type":"hello","request_id":"p1","payload":{}})");
  ASSERT_TRUE(run.broker().wait_stdout("\"p1\"")) << run.broker().stderr_text();

  struct Road {
    std::string agent;
    std::string channel;
    std::function<void()> spawn;
  };
  const std::vector<Road> roads = {
      {"w-api", "ops", [&] { api_spawn(run, "w-api", json::array({"ops"})); }},
      {"w-svc", "qa", [&] { run.spawn("w-svc", "qa"); }},
      {"w-parent", "dev",
       [&] {
         run.broker().send_line(json{{"v", 2},
                                     {"type", "spawn_agent"},
                                     {"request_id", "p2"},
                                     {"payload",
                                      {{"agent",
                                        {{"name", "w-parent"},
                                         {"cli", run.echo_agent()},
                                         {"channels", {"dev"}}}}}}}
                                    .dump());
         auto answer = run.broker().wait_stdout("\"p2\"");
         ASSERT_TRUE(answer) << run.broker().stderr_text();
         ASSERT_NE(answer->find("\"type\":\"ok\""), std::string::npos) << *answer;
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.agent);
    road.spawn();
    EXPECT_TRUE(member(run, road.channel, run.own_name())) << run.fake().state().dump();
    ASSERT_TRUE(eventually([&] { return subscribed(run, road.channel); })) << json(subscriptions(run)).dump();
    ASSERT_EQ(post(run, token, road.channel, road.channel + " call"), 201);
    EXPECT_TRUE(run.wait_typed(road.agent, road.channel + " call"))
        << "typed: " << run.typed(road.agent) << "\nenv: " << run.agent_env(road.agent);
  }
  for (const auto& road : roads) {
    for (const auto& other : roads) {
      if (other.agent == road.agent) continue;
      EXPECT_EQ(run.typed(road.agent).find(other.channel + " call"), std::string::npos) << road.agent;
    }
  }
}

// Waits until the stream has taken every change sent for this agent so far:
// the bridge and the stream keep their order, so once a channel subscribed
// and left after them is through, they are too.
void wait_stream_settled(ServiceRun& run, const std::string& agent) {
  change_channels(run, agent, "subscribe", json::array({"mark"}));
  ASSERT_TRUE(eventually([&] { return subscribed(run, "mark"); })) << json(subscriptions(run)).dump();
  change_channels(run, agent, "unsubscribe", json::array({"mark"}));
  ASSERT_TRUE(eventually([&] { return !subscribed(run, "mark"); })) << json(subscriptions(run)).dump();
}

// The broker runs with --channels general. Agents on general, one after the
// other, leave it and are released: the broker's own subscription stays. A
// channel only agents asked for is carried while one of them holds it, a
// release gives back what the agent held, and an agent started later hears
// #general.
TEST(ChannelSubscriptions, AgentsLeavingAChannelGiveBackOnlyTheirOwn) {
  ServiceRun run;
  const auto token = poster_token(run, "alice");
  for (const std::string name : {"w1", "w2"}) {
    api_spawn(run, name, json::array({"general"}));
    change_channels(run, name, "unsubscribe", json::array({"general"}));
    wait_stream_settled(run, name);
    release(run, name);
  }
  EXPECT_TRUE(subscribed(run, "general")) << json(subscriptions(run)).dump();

  api_spawn(run, "w3", json::array({"general"}));
  api_spawn(run, "w4", json::array({"general"}));
  change_channels(run, "w3", "subscribe", json::array({"ops"}));
  ASSERT_TRUE(eventually([&] { return subscribed(run, "ops"); }));
  change_channels(run, "w4", "subscribe", json::array({"ops"}));
  change_channels(run, "w3", "unsubscribe", json::array({"ops"}));
  wait_stream_settled(run, "w3");
  EXPECT_TRUE(subscribed(run, "ops")) << "w4 still holds it";
  release(run, "w4");
  EXPECT_TRUE(eventually([&] { return !subscribed(run, "ops"); })) << json(subscriptions(run)).dump();

  ASSERT_EQ(post(run, token, "general", "still here"), 201);
  EXPECT_TRUE(run.wait_typed("w3", "still here")) << run.typed("w3") << run.broker().stderr_text();
}

// An agent's end changes its holds as a release does: one given up after
// its crash gives back the channel it alone held, and one restarted holds
// its channel again, so a post made after its restart reaches it.
TEST(ChannelSubscriptions, ACrashedAgentGivesBackItsChannelsAndARestartedOneTakesThemAgain) {
  ServiceRun run;
  const auto token = poster_token(run, "alice");
  struct Agent {
    std::string name;
    std::string channel;
    int max_restarts;
  };
  const std::vector<Agent> agents = {{"w-gone", "solo", 0}, {"w-back", "again", 1}};
  std::map<std::string, int> killed;
  for (const auto& a : agents) {
    auto [status, body] =
        run.api("POST", "/api/spawn",
                json{{"name", a.name},
                     {"cli", run.echo_agent()},
                     {"channels", {a.channel}},
                     {"restart_policy", {{"cooldown_ms", 300}, {"max_restarts", a.max_restarts}}}});
    ASSERT_EQ(status, 200) << body.dump() << run.broker().stderr_text();
    ASSERT_TRUE(eventually([&] { return subscribed(run, a.channel); })) << json(subscriptions(run)).dump();
    auto pid = run.agent_pid(a.name);
    ASSERT_TRUE(pid);
    killed[a.name] = *pid;
  }
  for (const auto& [name, pid] : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0) << name;

  EXPECT_TRUE(eventually([&] { return !subscribed(run, "solo"); })) << json(subscriptions(run)).dump();
  ASSERT_TRUE(eventually([&] {
    auto pid = run.agent_pid("w-back");
    return pid && *pid != killed["w-back"];
  })) << run.broker().stderr_text();
  ASSERT_TRUE(eventually([&] { return subscribed(run, "again"); })) << json(subscriptions(run)).dump();
  ASSERT_EQ(post(run, token, "again", "welcome back"), 201);
  EXPECT_TRUE(run.wait_typed("w-back", "welcome back")) << run.typed("w-back") << run.broker().stderr_text();
  EXPECT_FALSE(subscribed(run, "solo")) << json(subscriptions(run)).dump();
}

}  // namespace
}  // namespace atb_test
