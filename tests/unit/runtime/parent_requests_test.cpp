// A parent's request lines read into local API requests, and the answer lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker/runtime/child_requests.hpp"

namespace {

using namespace atb::runtime;
using atb::protocol::ProtocolEnvelope;
using nlohmann::json;

// The default id "r1" is the one the expected answer lines repeat; passing std::nullopt makes a
// frame that names no request.
ProtocolEnvelope frame(const std::string& type, json payload, std::optional<std::string> id = "r1") {
  return ProtocolEnvelope{2, type, std::move(id), std::move(payload)};
}

TEST(ParentRequests, GreetingNeedsAHelloFrameWithATextId) {
  struct Case {
    const char* line;
    bool greeting;
  };
  // The payload does not matter, so null passes, and neither does the order of keys. The version
  // must be there, the type must match in exact case, and the id must be a string: a number, null
  // or a missing id is refused. Lines that are not JSON, the empty one included, give false
  // instead of throwing.
  const Case cases[] = {
      {R"({"payload":{},"request_id":"swarm_req_1","type":"hello","v":2})", true},
      {R"({"v":2,"type":"hello","request_id":"x","payload":null})", true},
      {R"({"v":2,"type":"hello","request_id":7,"payload":{}})", false},
      {R"({"v":2,"type":"hello","request_id":null,"payload":{}})", false},
      {R"({"v":2,"type":"hello","payload":{}})", false},
      {R"({"v":2,"type":"Hello","request_id":"x","payload":{}})", false},
      {R"({"v":2,"type":"shutdown","request_id":"x","payload":{}})", false},
      {R"({"type":"hello","request_id":"x","payload":{}})", false},
      {R"(hello)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_parent_greeting(c.line), c.greeting) << c.line;
}

TEST(ParentRequests, AnswersSplitErrorTextsAtTheFirstColonSpace) {
  struct Case {
    std::optional<ApiReply> reply;
    std::string line;
  };
  const std::vector<Case> cases = [] {
    std::vector<Case> v;
    // A successful reply is put under "result" as it is, so the null in the next case stays
    // visible as "result":null and is not left out.
    v.push_back({ApiReply(json{{"status", "shutting_down"}}),
                 R"({"v":2,"type":"ok","request_id":"r1","payload":{"result":{"status":"shutting_down"}}})"});
    v.push_back(
        {ApiReply(json(nullptr)), R"({"v":2,"type":"ok","request_id":"r1","payload":{"result":null}})"});
    // Only the first colon followed by a space splits. The second one, after 'a', stays in the
    // message.
    v.push_back({ApiReply(ApiErrorText{"agent_not_found: no agent 'a': gone"}),
                 R"({"v":2,"type":"error","request_id":"r1","payload":{"code":"agent_not_found",)"
                 R"("message":"no agent 'a': gone"}})"});
    // Without a colon and space there is no code to lift out, so the whole text becomes the
    // message under the general code "error".
    v.push_back({ApiReply(ApiErrorText{"unknown worker 'a'"}),
                 R"({"v":2,"type":"error","request_id":"r1","payload":{"code":"error",)"
                 R"("message":"unknown worker 'a'"}})"});
    // A colon alone does not split: "a:b: c" gives the code "a:b" and the message "c".
    v.push_back({ApiReply(ApiErrorText{"a:b: c"}),
                 R"({"v":2,"type":"error","request_id":"r1","payload":{"code":"a:b","message":"c"}})"});
    v.push_back({ApiReply(ApiErrorText{""}),
                 R"({"v":2,"type":"error","request_id":"r1","payload":{"code":"error","message":""}})"});
    // No reply at all, as when the sender goes away unused, still gets an answer line, so the
    // parent is not left waiting for this id.
    v.push_back({std::nullopt,
                 R"({"v":2,"type":"error","request_id":"r1","payload":{"code":"internal_error",)"
                 R"("message":"internal reply dropped"}})"});
    return v;
  }();
  for (const auto& c : cases) EXPECT_EQ(atb::protocol::encode_frame(parent_answer("r1", c.reply)), c.line);
}

TEST(ParentRequests, SpawnLiftsTheAgentAndTakesTheInitialTaskAsTask) {
  // Some fields sit inside "agent" and others beside it, and both must end up in one request. The
  // 3 among the args is there to be dropped.
  json payload = {{"agent",
                   {{"args", {"--fast", 3, "x"}},
                    {"channels", {"general"}},
                    {"cli", "codex"},
                    {"cwd", "/p"},
                    {"name", "swarm-1"},
                    {"runtime", "pty"}}},
                  {"idle_threshold_secs", 20},
                  {"initial_task", "do it"}};
  auto read = spawn_from_parent_payload(payload);
  ASSERT_TRUE(std::holds_alternative<api_request::Spawn>(read));
  auto& s = std::get<api_request::Spawn>(read);
  EXPECT_EQ(s.name, "swarm-1");
  EXPECT_EQ(s.cli, "codex");
  // Entries that are not strings are left out and the others keep their order.
  EXPECT_EQ(s.args, (std::vector<std::string>{"--fast", "x"}));
  EXPECT_EQ(s.channels, (std::vector<std::string>{"general"}));
  EXPECT_EQ(s.cwd, "/p");
  // The payload has no "transport", so the agent's "runtime" supplies it.
  EXPECT_EQ(s.transport, "pty");
  EXPECT_EQ(s.task, "do it");
  EXPECT_EQ(s.idle_threshold_secs, 20u);
  EXPECT_FALSE(s.model);
  // Either unset or false will do here; what matters is that the prompt is not skipped unasked.
  EXPECT_FALSE(s.skip_trellan_prompt.value_or(false));
  EXPECT_FALSE(s.harness_config);
  EXPECT_FALSE(s.agent_result_schema);
}

TEST(ParentRequests, SpawnFieldsFollowTheSpawnBodyRules) {
  struct Case {
    json payload;
    std::function<void(const api_request::Spawn&)> check;
  };
  // A value of the wrong type counts as not given, so a cli of 5 falls back to "claude", while an
  // empty string is a given value and stays. The fallback from transport to runtime looks at the
  // key, not its type: a transport of 1 beside runtime "pty" leaves the transport unset. An
  // initial_task wins over task. For the idle threshold, -1, 1.5 and "30" are refused, but 0 is a
  // real value and must not be taken for unset.
  const std::vector<Case> cases = {
      {{{"name", "a"}}, [](auto& s) { EXPECT_EQ(s.cli, "claude"); }},
      {{{"name", "a"}, {"agent", {{"cli", ""}}}}, [](auto& s) { EXPECT_EQ(s.cli, ""); }},
      {{{"name", "a"}, {"cli", 5}}, [](auto& s) { EXPECT_EQ(s.cli, "claude"); }},
      // A key inside `agent` replaces the same key beside it.
      {{{"name", "outer"}, {"agent", {{"name", "inner"}}}}, [](auto& s) { EXPECT_EQ(s.name, "inner"); }},
      {{{"name", "a"}, {"transport", "headless"}, {"runtime", "pty"}},
       [](auto& s) { EXPECT_EQ(s.transport, "headless"); }},
      {{{"name", "a"}, {"transport", 1}, {"runtime", "pty"}}, [](auto& s) { EXPECT_FALSE(s.transport); }},
      {{{"name", "a"}, {"task", "t"}, {"initial_task", "i"}}, [](auto& s) { EXPECT_EQ(s.task, "i"); }},
      {{{"name", "a"}, {"initial_task", 4}}, [](auto& s) { EXPECT_FALSE(s.task); }},
      {{{"name", "a"}, {"idle_threshold_secs", -1}}, [](auto& s) { EXPECT_FALSE(s.idle_threshold_secs); }},
      {{{"name", "a"}, {"idle_threshold_secs", 1.5}}, [](auto& s) { EXPECT_FALSE(s.idle_threshold_secs); }},
      {{{"name", "a"}, {"idle_threshold_secs", "30"}}, [](auto& s) { EXPECT_FALSE(s.idle_threshold_secs); }},
      {{{"name", "a"}, {"idleThresholdSecs", 0}}, [](auto& s) { EXPECT_EQ(s.idle_threshold_secs, 0u); }},
      {{{"name", "a"}, {"skipTrellanPrompt", true}}, [](auto& s) { EXPECT_EQ(s.skip_trellan_prompt, true); }},
      {{{"name", "a"}, {"agent_result_schema", nullptr}},
       [](auto& s) {
         // A schema given as null differs from none given: the optional is filled and holds a JSON
         // null.
         ASSERT_TRUE(s.agent_result_schema);
         EXPECT_TRUE(s.agent_result_schema->is_null());
       }},
  };
  for (const auto& c : cases) {
    auto read = spawn_from_parent_payload(c.payload);
    ASSERT_TRUE(std::holds_alternative<api_request::Spawn>(read)) << c.payload.dump();
    // The checks run inside lambdas shared by no other row, so the trace adds the payload that
    // tells which row failed.
    SCOPED_TRACE(c.payload.dump());
    c.check(std::get<api_request::Spawn>(read));
  }
  // The spawn route's own refusals hold for a parent too.
  for (const auto& [p, text] : std::vector<std::pair<json, std::string>>{
           {{{"name", "a"}, {"harnessId", "h"}},
            "harnessId is not supported by the broker API; send harnessConfig"},
           {{{"name", "a"}, {"harnessPlan", {{"runtime", "pty"}}}}, "Invalid harnessConfig"}}) {
    auto read = spawn_from_parent_payload(p);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << p.dump();
    // rfind from position 0 is a prefix test, so a refusal may go on with details after the
    // expected text.
    EXPECT_EQ(std::get<std::string>(read).rfind(text, 0), 0u) << std::get<std::string>(read);
  }
  // Payloads that are not objects are refused like a missing name and do not throw. In the last
  // one the 3 inside "agent" replaces the usable name beside it before the name is checked, so
  // there is no falling back to the outer one.
  for (const json& p : {json::object(), json(nullptr), json("a"), json{{"name", ""}}, json{{"name", 3}},
                        json{{"agent", {{"name", 3}}}, {"name", "kept?"}}}) {
    auto read = spawn_from_parent_payload(p);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << p.dump();
    EXPECT_EQ(std::get<std::string>(read), "Missing required field: name");
  }
}

TEST(ParentRequests, EachTypeBecomesItsRequestOrItsAnswer) {
  // A call yields either a request for the loop or a ready answer. A hello needs nothing from the
  // loop, so its answer is there at once.
  auto hello = read_parent_request(frame("hello", {{"client_name", "broker-swarm"}}));
  EXPECT_FALSE(hello.request);
  ASSERT_TRUE(hello.answer);
  EXPECT_EQ(atb::protocol::encode_frame(*hello.answer),
            R"({"v":2,"type":"hello_ack","request_id":"r1","payload":{}})");

  auto release = read_parent_request(frame("release_agent", {{"name", "w"}, {"reason", "swarm complete"}}));
  ASSERT_TRUE(release.request);
  auto& r = std::get<api_request::Release>(*release.request);
  EXPECT_EQ(r.name, "w");
  EXPECT_EQ(r.reason, "swarm complete");
  // The reply sender in the request reaches the call's receiver.
  ASSERT_TRUE(r.reply.send(ApiReply(json{{"released", true}})));
  // The receiver was kept beside the request when its sender went in, so an answer given through
  // the request can be picked up here.
  auto taken = release.reply.try_take();
  ASSERT_TRUE(taken.value);
  EXPECT_EQ(std::get<json>(*taken.value), (json{{"released", true}}));

  // A missing id does not stop a request from being read.
  auto shutdown = read_parent_request(frame("shutdown", json::object(), std::nullopt));
  ASSERT_TRUE(shutdown.request);
  EXPECT_TRUE(std::holds_alternative<api_request::Shutdown>(*shutdown.request));

  auto spawn = read_parent_request(frame("spawn_agent", {{"agent", {{"name", "w"}}}}));
  ASSERT_TRUE(spawn.request);
  EXPECT_EQ(std::get<api_request::Spawn>(*spawn.request).name, "w");

  // The refusal text from the spawn reader becomes the message, under the code "invalid_request"
  // and with the id of the frame.
  auto nameless = read_parent_request(frame("spawn_agent", json::object()));
  EXPECT_FALSE(nameless.request);
  ASSERT_TRUE(nameless.answer);
  EXPECT_EQ(atb::protocol::encode_frame(*nameless.answer),
            R"({"v":2,"type":"error","request_id":"r1","payload":{"code":"invalid_request",)"
            R"("message":"Missing required field: name"}})");

  // Types are matched whole and in exact case: "spawn" is not "spawn_agent", and "HELLO" is not
  // "hello". The answer keeps the id, so the parent can tell which request was refused.
  for (const char* type : {"send_message", "spawn", "", "HELLO"}) {
    auto other = read_parent_request(frame(type, json::object()));
    EXPECT_FALSE(other.request) << type;
    ASSERT_TRUE(other.answer) << type;
    EXPECT_EQ(other.answer->type, "error");
    EXPECT_EQ(other.answer->payload["code"], "unknown_type");
    EXPECT_EQ(other.answer->request_id, "r1");
  }
}

}  // namespace
