// Channel names from outside are checked where they enter: the spawn body,
// subscribe and unsubscribe, a parent broker's spawn line and the service's
// spawn request. A refused name creates nothing at the service and is
// never subscribed; valid names, with or without '#', keep working.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// What no channel at the service, in a stream subscription or in a
// worker's list may look like.
bool bad_channel(const std::string& name) {
  std::string bare = name;
  if (!bare.empty() && bare.front() == '#') bare.erase(0, 1);
  if (bare.find_first_not_of(' ') == std::string::npos) return true;
  if (bare.find('/') != std::string::npos || bare == "." || bare == "..") return true;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    const auto c = static_cast<unsigned char>(bare[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < bare.size() && static_cast<unsigned char>(bare[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// Every channel name the service and the broker know of.
std::vector<std::string> known_channels(ServiceRun& run) {
  std::vector<std::string> out;
  const json state = run.fake().state();
  for (const auto& w : state["workspaces"])
    for (const auto& c : w["channels"]) out.push_back(c["name"].get<std::string>());
  for (const auto& s : state["streams"])
    for (const auto& c : s["subscriptions"]) out.push_back(c.get<std::string>());
  auto [status, spawned] = run.api("GET", "/api/spawned");
  EXPECT_EQ(status, 200);
  for (const auto& agent : spawned["agents"])
    for (const auto& c : agent["channels"]) out.push_back(c.get<std::string>());
  return out;
}

TEST(ChannelNames, RefusedAtEveryEntryAndNothingIsCreated) {
  ServiceRun run;
  run.broker().send_line(R"({"v":2,"type":"hello","request_id":"hello","payload":{}})");
  ASSERT_TRUE(run.broker().wait_stdout("\"hello\"")) << run.broker().stderr_text();
  const std::vector<std::string> bad = {
      "x\x1b[2Jy", "../../etc", "a\nb", "q\u009b2J", "del\x7f", "../x", "a/b", "..", "", "   ", "#",
  };

  // Valid names with and without '#' still work.
  auto [spawned, spawn_body] = run.api(
      "POST", "/api/spawn",
      json{{"name", "w-ok"}, {"cli", run.echo_agent()}, {"channels", {"#ops-ok", "dev-ok"}}});
  ASSERT_EQ(spawned, 200) << spawn_body.dump() << run.broker().stderr_text();
  auto [subscribed, sub_body] = run.api("POST", "/api/spawned/w-ok/subscribe", json{{"channels", {"#qa-ok"}}});
  ASSERT_EQ(subscribed, 200) << sub_body.dump();

  int n = 0;
  for (const auto& name : bad) {
    SCOPED_TRACE(json(name).dump());
    const std::string agent = "w-bad-" + std::to_string(++n);
    auto [status, body] = run.api("POST", "/api/spawn",
                                  json{{"name", agent}, {"cli", run.echo_agent()}, {"channels", {"ok", name}}});
    EXPECT_EQ(status, 400) << body.dump();
    EXPECT_NE(body.value("error", "").find("channel name"), std::string::npos) << body.dump();
    for (const std::string how : {"subscribe", "unsubscribe"}) {
      auto [changed, answer] = run.api("POST", "/api/spawned/w-ok/" + how, json{{"channels", {name}}});
      EXPECT_EQ(changed, 400) << how << " " << answer.dump();
      EXPECT_NE(answer.value("error", "").find("channel name"), std::string::npos) << answer.dump();
    }
    // A parent broker's spawn line.
    const std::string request_id = "line-" + std::to_string(n);
    run.broker().send_line(json{{"v", 2},
                                {"type", "spawn_agent"},
                                {"request_id", request_id},
                                {"payload", {{"agent", {{"name", agent}, {"cli", run.echo_agent()}, {"channels", {name}}}}}}}
                               .dump());
    auto answer = run.broker().wait_stdout("\"" + request_id + "\"");
    ASSERT_TRUE(answer) << run.broker().stderr_text();
    EXPECT_EQ(answer->find("\"type\":\"ok\""), std::string::npos) << *answer;
    EXPECT_NE(answer->find("channel name"), std::string::npos) << *answer;
  }

  // The service's spawn request names one channel; a blank one names none.
  for (const std::string name : {"x\x1b[2Jy", "../../etc", "q\u009b2J"}) {
    SCOPED_TRACE(json(name).dump());
    const std::string agent = "s-bad-" + std::to_string(++n);
    run.push(json{{"type", "agent.spawn_requested"},
                  {"id", "spawn-" + agent},
                  {"agent", {{"name", agent}, {"cli", run.echo_agent()}, {"channel", name}}}});
    EXPECT_TRUE(run.broker().wait_stderr("[agent-trellan] rejecting spawn request for '" + agent + "': channel name"))
        << run.broker().stderr_text();
  }

  auto [listed, agents] = run.api("GET", "/api/spawned");
  ASSERT_EQ(listed, 200);
  for (const auto& agent : agents["agents"]) EXPECT_EQ(agent["name"].get<std::string>().rfind("w-bad", 0), std::string::npos);
  for (const auto& agent : agents["agents"]) EXPECT_EQ(agent["name"].get<std::string>().rfind("s-bad", 0), std::string::npos);
  const auto known = known_channels(run);
  for (const auto& name : known) EXPECT_FALSE(bad_channel(name)) << json(name).dump();
  // The valid ones are there, so the look is no empty one.
  EXPECT_TRUE(std::any_of(known.begin(), known.end(),
                          [](const std::string& name) { return name.find("qa-ok") != std::string::npos; }))
      << json(known).dump();
  EXPECT_EQ(run.request_count("POST", "/v1/channels/..%2F..%2Fetc/join"), 0u);
}

}  // namespace
}  // namespace atb_test
