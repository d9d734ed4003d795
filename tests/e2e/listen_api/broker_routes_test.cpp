// The local API's key check, broker-wide routes, delivery modes, sending,
// model changes, preflight, subscriptions and agent results on a whole broker.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;

// The refusal is compared as a whole body, so each protected route has to answer with the same
// error object and not just the same status.
const Json kUnauthorized = Json::parse(
    R"({"error":{"code":"unauthorized","message":"Missing or invalid API key","retryable":false,"statusCode":401}})");

// Calls each protected route twice, first without the key and then with it. The shutdown comes
// last because it ends the broker that the other calls need.
TEST(BrokerRoutes, KeyTableThenShutdown) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  };
  // No agent named x is ever spawned, and many bodies are empty or invalid, so the calls with the
  // key get past the check without starting or changing an agent. The last entry has no route
  // behind it: even there the missing key is reported first.
  const Route protected_routes[] = {
      {"GET", "/api/session", nullptr},
      {"POST", "/api/session/renew", nullptr},
      {"POST", "/api/spawn", "{}"},
      {"GET", "/api/spawned", nullptr},
      {"POST", "/api/spawned/x/model", R"({"model":" "})"},
      {"GET", "/api/threads", nullptr},
      {"GET", "/api/events/replay", nullptr},
      {"DELETE", "/api/spawned/x", nullptr},
      {"POST", "/api/agents/by-name/x/interrupt", nullptr},
      {"POST", "/api/send", "{}"},
      {"POST", "/api/input/x", R"({"data":""})"},
      {"GET", "/api/input/x/stream", nullptr},
      {"POST", "/api/resize/x", R"({"rows":0,"cols":0})"},
      {"GET", "/api/spawned/x/snapshot", nullptr},
      {"GET", "/api/spawned/x/delivery-mode", nullptr},
      {"PUT", "/api/spawned/x/delivery-mode", R"({"mode":"bad"})"},
      {"GET", "/api/spawned/x/pending", nullptr},
      {"POST", "/api/spawned/x/flush", nullptr},
      {"GET", "/api/metrics", nullptr},
      {"GET", "/api/status", nullptr},
      {"GET", "/api/crash-insights", nullptr},
      {"POST", "/api/preflight", R"({"agents":[]})"},
      {"POST", "/api/spawned/x/subscribe", R"({"channels":[]})"},
      {"POST", "/api/spawned/x/unsubscribe", R"({"channels":[]})"},
      {"GET", "/api/history/stats", nullptr},
      {"GET", "/api/config", nullptr},
      {"GET", "/ws", nullptr},
      {"GET", "/api/no-such-route", nullptr},
  };
  for (const auto& r : protected_routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    std::optional<std::string> body;
    // A null body must stay an empty optional, because building a std::string from a null pointer
    // is undefined behaviour.
    if (r.body) body = r.body;
    // The key is checked before the body and the agent name: a spawn with "{}" or a mode of "bad"
    // still gets 401 here, not an error about its content.
    auto refused = broker.call(r.method, r.target, body, false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json(), kUnauthorized);
    auto passed = broker.call(r.method, r.target, body, true);
    // Any answer but 401 will do, since most of these requests are then refused for their unknown
    // agent or their content.
    EXPECT_NE(passed.status, 401) << passed.body;
    // ApiBroker::call reports a failed connection as status -1, which would satisfy the check
    // above.
    EXPECT_GT(passed.status, 0);
  }
  // The two public routes never ask for the key.
  EXPECT_EQ(broker.call("GET", "/health", std::nullopt, false).status, 200);
  // This 401 is not the one of the key check: the route asks for its own result token, so the body
  // tells the two apart.
  auto result = broker.call("POST", "/api/agent-result", R"({"data":1})", false);
  EXPECT_EQ(result.status, 401);
  EXPECT_EQ(result.json(), (Json{{"error", "missing_result_token"}, {"success", false}}));

  auto shutdown = broker.call("POST", "/api/shutdown", std::nullopt, false);
  EXPECT_EQ(shutdown.status, 401);
  // The refused request must have left the broker running, or this second one would get no answer.
  shutdown = broker.call("POST", "/api/shutdown");
  EXPECT_EQ(shutdown.status, 200);
  EXPECT_EQ(broker.process().wait_exit(), 0);
}

TEST(BrokerRoutes, LocalAnswersAndRenewal) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  auto session = broker.call("GET", "/api/session").json();
  EXPECT_EQ(session["broker_version"], "8.1.1");
  EXPECT_EQ(session["mode"], "ephemeral");
  EXPECT_EQ(session["protocol_version"], 2);
  // An unsigned number rules out a negative value, a fraction and a string.
  EXPECT_TRUE(session["uptime_secs"].is_number_unsigned());
  EXPECT_TRUE(session["default_workspace_id"].is_string());
  auto config = broker.call("GET", "/api/config").json();
  EXPECT_EQ(config["defaultWorkspaceId"], session["default_workspace_id"]);
  ASSERT_EQ(config["memberships"].size(), 1u);
  EXPECT_EQ(config["memberships"][0]["is_default"], true);
  auto stats = broker.call("GET", "/api/history/stats");
  // The raw text is compared, not the parsed JSON, so the order of the keys and the absence of
  // blanks are part of what is checked.
  EXPECT_EQ(
      stats.body,
      R"({"activeSessions":0,"messageCount":0,"oldestMessageDate":null,"sessionCount":0,"uniqueAgents":0})");
  auto interrupt = broker.call("POST", "/api/agents/by-name/x/interrupt");
  // The route answers 501 and repeats the name from the path, although no agent x exists.
  EXPECT_EQ(interrupt.status, 501);
  EXPECT_EQ(interrupt.json()["name"], "x");
  auto renewed = broker.call("POST", "/api/session/renew");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // A broker without --persist is renewed for 120 seconds at a time; the next test shows the
  // persistent one, which answers 0.
  EXPECT_EQ(renewed.json(), (Json{{"expires_in_secs", 120}, {"persist", false}, {"renewed", true}}));
}

TEST(BrokerRoutes, RenewalOfAPersistentBroker) {
  ApiBroker broker({"--persist"});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  EXPECT_EQ(broker.call("GET", "/api/session").json()["mode"], "persist");
  auto renewed = broker.call("POST", "/api/session/renew");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // With --persist a renewal still succeeds, but it reports 0 seconds and persist true.
  EXPECT_EQ(renewed.json(), (Json{{"expires_in_secs", 0}, {"persist", true}, {"renewed", true}}));
}

// The steps share the agent w1. Its mode goes from auto_inject to manual_flush and back, and the
// later parts on sending, models and subscriptions rely on it still running.
TEST(BrokerRoutes, DeliveryModesSendModelAndSubscriptions) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  ASSERT_EQ(broker.spawn("w1").status, 200);
  ASSERT_TRUE(broker.wait_screen("w1", "Fake agent")) << broker.screen("w1");

  EXPECT_EQ(broker.call("GET", "/api/spawned/w1/delivery-mode").json(), (Json{{"mode", "auto_inject"}}));
  // The mode is trimmed and folded to lower case, so " Manual_Flush " is accepted and comes back
  // as manual_flush. Nothing was waiting yet, hence 0 flushed.
  auto manual = broker.call("PUT", "/api/spawned/w1/delivery-mode", R"({"mode":" Manual_Flush "})");
  ASSERT_EQ(manual.status, 200) << manual.body;
  EXPECT_EQ(manual.json(), (Json{{"flushed", 0}, {"mode", "manual_flush"}}));
  for (const char* text : {"first", "second"}) {
    auto sent =
        broker.call("POST", "/api/send", Json{{"to", "w1"}, {"text", text}, {"from", "tester"}}.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    // A message counts as delivered once the local agent's queue has it, even though manual_flush
    // holds it back from the screen.
    EXPECT_EQ(sent.json()["delivered"], 1);
    EXPECT_EQ(sent.json()["local"], true);
  }
  auto pending = broker.call("GET", "/api/spawned/w1/pending").json();
  ASSERT_EQ(pending["pending"].size(), 2u) << pending;
  EXPECT_EQ(pending["pending"][0]["body"], "first");
  EXPECT_EQ(pending["pending"][1]["body"], "second");
  // Going back to auto_inject empties the queue by itself: the two held messages give flushed 2,
  // and the explicit flush after it finds 0.
  auto drained = broker.call("PUT", "/api/spawned/w1/delivery-mode", R"({"mode":"auto_inject"})");
  EXPECT_EQ(drained.json(), (Json{{"flushed", 2}, {"mode", "auto_inject"}}));
  EXPECT_EQ(broker.call("POST", "/api/spawned/w1/flush").json(), (Json{{"flushed", 0}}));
  // The two events in order, in the replay buffer.
  auto w1_kinds = [](const Json& replay) {
    std::vector<std::string> kinds;
    for (const auto& e : replay["events"])
      if (e.value("name", "") == "w1") kinds.push_back(e.value("kind", ""));
    return kinds;
  };
  // Waiting for the drain alone is enough, because the mode change is expected before it in the
  // buffer.
  auto replay = broker.wait_replay([&](const Json& r) {
    auto kinds = w1_kinds(r);
    return std::find(kinds.begin(), kinds.end(), "agent_pending_drained") != kinds.end();
  });
  std::vector<std::string> kinds = w1_kinds(replay);
  // The first mode change is looked up from the front and the last drain from the back, so
  // repeated events of either kind do not upset the comparison.
  auto changed = std::find(kinds.begin(), kinds.end(), "agent_inbound_delivery_mode_changed");
  auto drained_event = std::find(kinds.rbegin(), kinds.rend(), "agent_pending_drained");
  ASSERT_NE(changed, kinds.end()) << replay;
  ASSERT_NE(drained_event, kinds.rend()) << replay;
  // Turns the reverse iterator into an index from the front: with five kinds and the drain in the
  // last place, rend - drained_event is 5, and minus 1 gives index 4.
  EXPECT_LT(changed - kinds.begin(), kinds.rend() - drained_event - 1);

  // Both the agent and the mode are wrong here, and the 400 shows that the mode is judged before
  // the agent is looked up.
  auto bad_mode = broker.call("PUT", "/api/spawned/nope/delivery-mode", R"({"mode":"later"})");
  EXPECT_EQ(bad_mode.status, 400);
  EXPECT_EQ(bad_mode.json()["code"], "invalid_mode");
  auto unknown = broker.call("GET", "/api/spawned/nope/pending");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(),
            (Json{{"code", "agent_not_found"}, {"message", "agent_not_found: no worker named 'nope'"}}));

  // Sending: refusals, an unknown alias, and a name no local agent has.
  EXPECT_EQ(broker.call("POST", "/api/send", R"({"to":"w1"})").json(),
            (Json{{"error", "Missing required fields: to, message"}, {"success", false}}));
  EXPECT_EQ(broker.call("POST", "/api/send", R"({"to":"w1","text":"x","mode":"soon"})").status, 400);
  auto alias = broker.call("POST", "/api/send", R"({"to":"w1","text":"x","workspaceAlias":"zz"})");
  EXPECT_EQ(alias.status, 400);
  EXPECT_EQ(alias.json(),
            (Json{{"error", "workspace alias 'zz' is not attached"}, {"success", false}, {"to", "w1"}}));
  // A name that no local agent has is not an error: the message is published through the service,
  // and the answer says so with local false.
  auto remote = broker.call("POST", "/api/send", R"({"to":"elsewhere","text":"hello there"})");
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(remote.json()["local"], false);
  EXPECT_EQ(remote.json()["vossmere_published"], true);

  // Model changes.
  auto model = broker.call("POST", "/api/spawned/w1/model", R"({"model":"  opus  "})");
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(model.json(), (Json{{"model", "opus"}, {"name", "w1"}, {"success", true}}));
  // A model of blanks only is empty once trimmed and is refused. The \n of the next request is a
  // JSON escape, so the broker receives a real line break inside the name.
  EXPECT_EQ(broker.call("POST", "/api/spawned/w1/model", R"({"model":"  "})").status, 400);
  EXPECT_EQ(broker.call("POST", "/api/spawned/w1/model", R"({"model":"a\nb"})").json()["error"],
            "Invalid model: control characters are not allowed");
  auto no_worker = broker.call("POST", "/api/spawned/nope/model", R"({"model":"opus"})");
  // An unknown worker gives 500 with a success field on this route, unlike the 404 with a code
  // that the pending and subscribe routes answer.
  EXPECT_EQ(no_worker.status, 500);
  EXPECT_EQ(no_worker.json(),
            (Json{{"error", "unknown worker 'nope'"}, {"name", "nope"}, {"success", false}}));

  // Subscriptions fold letter case; an unknown worker is named in the message.
  auto sub = broker.call("POST", "/api/spawned/w1/subscribe", R"({"channels":["Ops","ops","dev"]})");
  ASSERT_EQ(sub.status, 200) << sub.body;
  auto channels = sub.json()["channels"];
  // "Ops" and "ops" are one channel and the first spelling is kept, so "Ops" is listed once and
  // "ops" not at all.
  EXPECT_EQ(std::count(channels.begin(), channels.end(), Json("Ops")), 1) << channels;
  EXPECT_EQ(std::count(channels.begin(), channels.end(), Json("ops")), 0) << channels;
  // Removal ignores case as well: "OPS" takes away the channel that is listed as "Ops".
  auto unsub = broker.call("POST", "/api/spawned/w1/unsubscribe", R"({"channels":["OPS"]})");
  ASSERT_EQ(unsub.status, 200) << unsub.body;
  auto after = unsub.json()["channels"];
  EXPECT_EQ(std::count(after.begin(), after.end(), Json("Ops")), 0) << after;
  auto sub_unknown = broker.call("POST", "/api/spawned/nope/subscribe", R"({"channels":["a"]})");
  EXPECT_EQ(sub_unknown.status, 404);
  EXPECT_EQ(sub_unknown.json(), (Json{{"code", "agent_not_found"}, {"message", "unknown worker 'nope'"}}));

  // Preflight: the service sees the trimmed name; an entry without cli is refused.
  auto queued = broker.call("POST", "/api/preflight", R"({"agents":[{"name":" pre1 ","cli":"claude"}]})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.json(), (Json{{"queued", 1}}));
  EXPECT_EQ(broker.call("POST", "/api/preflight", R"({"agents":[{"name":"x"}]})").status, 422);
  bool seen = false;
  // The answer only says that the agent was queued, so the service's state is polled: up to 300
  // rounds with pauses of 50 ms, about 15 seconds plus the time of the calls.
  for (int i = 0; i < 300 && !seen; ++i) {
    auto st = broker.service().state();
    for (const auto& w : st["workspaces"])
      for (const auto& a : w["agents"])
        if (a["name"] == "pre1") seen = true;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
}

// Follows a result token from the spawn to the recorded event: the agent prints the token from its
// environment, the test reads it off the screen, and the result is then posted with that token in
// place of the API key.
TEST(BrokerRoutes, AgentResultWithTheSpawnedToken) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  auto spawned = broker.spawn("r1", Json{{"agent_result_schema", {{"type", "object"}}}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(broker.wait_screen("r1", "Fake agent")) << broker.screen("r1");
  // The echo of this typed command has no "=" after the variable's name, so the search below
  // matches only the line the agent prints in answer.
  ASSERT_EQ(broker.call("POST", "/api/input/r1", R"({"data":"env AGENT_TRELLAN_RESULT_TOKEN\r"})").status,
            200);
  std::string token;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (token.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string screen = broker.screen("r1");
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find("AGENT_TRELLAN_RESULT_TOKEN=");
      if (eq != std::string::npos) {
        // 27 is the length of "AGENT_TRELLAN_RESULT_TOKEN=" with its equals sign, so the rest of
        // the line is the token. Blanks at the end of the screen line are cut off, as they would
        // spoil the Authorization header.
        token = line.substr(eq + 27);
        while (!token.empty() && token.back() == ' ') token.pop_back();
      }
    }
    if (token.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(token.empty()) << broker.screen("r1");

  // The token belongs to the agent it was made for: the same token that is accepted for r1 below
  // is refused under the name "other".
  auto refused = broker.call("POST", "/api/agent-result", R"({"data":{"x":1},"name":"other"})", false,
                             {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(refused.json(), (Json{{"error", "invalid_result_token"}, {"success", false}}));
  EXPECT_EQ(broker
                .call("POST", "/api/agent-result", R"({"name":"r1"})", false,
                      {{"Authorization", "Bearer " + token}})
                .json(),
            (Json{{"error", "Missing required field: data"}, {"success", false}}));
  // The value may come as "result" instead of "data"; the event below carries it as data either
  // way.
  auto accepted = broker.call("POST", "/api/agent-result", R"({"result":{"ok":true},"name":"r1"})", false,
                              {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["name"], "r1");
  std::string id = accepted.json()["result_id"];
  EXPECT_EQ(id.size(), 35u);
  // The event is matched by the id from the answer as well as by its kind, so another result could
  // not be taken for this one.
  auto is_result = [&](const Json& e) {
    return e.value("kind", "") == "agent_result" && e.value("result_id", "") == id;
  };
  auto replay = broker.wait_replay([&](const Json& r) {
    return std::any_of(r["events"].begin(), r["events"].end(), is_result);
  });
  // After its time limit wait_replay returns the last buffer it read, with or without the event,
  // so the loop has to record whether it found one.
  bool found = false;
  for (const auto& e : replay["events"])
    if (is_result(e)) {
      found = true;
      EXPECT_EQ(e["data"], (Json{{"ok", true}}));
      // The request did not mention final, so true is what a result gets by default.
      EXPECT_EQ(e["final"], true);
    }
  EXPECT_TRUE(found) << replay;
}

}  // namespace
