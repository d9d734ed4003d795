// The broker's conversation tools over the loopback fake: pre-registration
// outcomes, DM history (encoded ids, the limit, a failing conversation),
// marking an agent offline, DM participants without a client, and the log
// copy of stream events with credentials blanked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker/service/agent_offline.hpp"
#include "broker/service/dm_history.hpp"
#include "broker/service/dm_participants.hpp"
#include "broker/service/event_log_copy.hpp"
#include "broker/service/pre_registration.hpp"
#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/registration.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb::service::WorkspaceServiceClient;
using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using nlohmann::json;
using vossmere_test::run;

// A record whose clients point at the fake, with retry waits a hundredth long.
WorkspaceServiceClient record_for(const std::string& base_url) {
  // Both pointers are built from one client, so plain requests and registrations reach the same
  // fake with the same key. The tests that want a workspace without a client use a default
  // WorkspaceServiceClient instead, where these pointers stay null.
  WorkspaceServiceClient out;
  out.base_url = base_url;
  out.api_key = "vm_workspace_key";
  out.agent_name = "hub";
  auto client = vossmere_test::client_for(base_url, out.api_key, 0.01);
  out.sdk_client = std::make_shared<const vossmere::VossMere>(client);
  out.registration = std::make_shared<const vossmere::TrellanClient>(client, "claude");
  return out;
}

// Successful spawn reply in which only the token varies. An empty token still makes a well-formed
// success, which is how the missing-token case is reached without a service error.
FakeResponse spawned(const std::string& token) {
  return FakeResponse::ok_data(json{
      {"id", "agent_1"},
      {"name", "w1"},
      {"token", token},
      {"cli", "claude"},
      {"task", "t"},
      {"channel", nullptr},
      {"status", "online"},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"already_existed", false}}.dump());
}

// Turns a task without a result into one that yields true, so that run has a value to hand back.
// An awaitable can only be moved, hence the std::move before co_await.
boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The name goes in as " w1 " while the expected texts quote 'w1', so the table also checks that
// the name is trimmed before it is used in an error.
TEST(PreRegistration, EachServiceAnswerGivesItsOutcomeAfterTheRightNumberOfAttempts) {
  using Kind = atb::service::PreRegistration::Kind;
  struct Case {
    std::string label;
    std::vector<FakeResponse> answers;
    Kind kind;
    std::size_t attempts;
    std::string text;  // error text, or the token
  };
  // A 429 is a retryable answer, yet just one request is expected: the block it sets ends the
  // remaining attempts locally, and the outcome is RetriesExhausted rather than Fatal. A 409 or an
  // empty token is Fatal after the same single request.
  const std::vector<Case> cases = {
      {"token", {spawned("at_1")}, Kind::Registered, 1, "at_1"},
      {"conflict is fatal at once",
       {FakeResponse::api_error(409, "conflict", "taken")},
       Kind::Fatal,
       1,
       "registration failed for 'w1' (409): taken (code: conflict)"},
      {"rate limit blocks the later attempts",
       {FakeResponse::api_error(429, "rate_limited", "slow down")},
       Kind::RetriesExhausted,
       1,
       "registration for 'w1' is blocked for"},
      {"empty token", {spawned("")}, Kind::Fatal, 1, "registration response missing token for 'w1'"},
  };
  // Each case gets its own fake and its own record, so neither the request count nor a rate-limit
  // block carries over to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeVossmere fake;
    fake.script("POST", "/v1/agents/spawn", c.answers);
    auto outcome = run(atb::service::pre_register_agent(record_for(fake.base_url()), " w1 ", "claude"));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(fake.requests_to("POST", "/v1/agents/spawn").size(), c.attempts);
    // rfind with position 0 returns 0 just when the text begins with the expected part. A prefix
    // is enough because the rate-limit message goes on after "is blocked for".
    if (c.kind == Kind::Registered)
      EXPECT_EQ(outcome.token, c.text);
    else
      EXPECT_EQ(outcome.error->to_string().rfind(c.text, 0), 0u) << outcome.error->to_string();
  }
  // A service that cannot be reached: three attempts, the last error carried.
  FakeVossmere fake;
  fake.script("POST", "/v1/agents/spawn", {FakeResponse::dropped()});
  auto outcome = run(atb::service::pre_register_agent(record_for(fake.base_url()), "w1", "claude"));
  EXPECT_EQ(outcome.kind, Kind::RetriesExhausted);
  // The kind of outcome is the same as for a rate limit, so the error's own kind is what tells an
  // unreachable service from a blocked one.
  EXPECT_EQ(outcome.error->kind(), vossmere::RegistrationError::Kind::Transport);
  // No registration client: fatal without a request.
  auto none = run(atb::service::pre_register_agent(WorkspaceServiceClient{}, " w1 ", "claude"));
  // Trying again could not supply a client, so this is Fatal although the message is worded as a
  // transport error. The name is trimmed on this path too.
  EXPECT_EQ(none.kind, Kind::Fatal);
  EXPECT_EQ(none.error->to_string(),
            "registration transport error for 'w1': SDK trellan client not initialized");
}

// The fetch first lists the conversations and then asks for the messages of each. Ids must be
// percent-encoded as one path segment: "a/b" is asked for as a%2Fb and "c d" as c%20d, and an
// unencoded slash would address another route.
TEST(DmHistory, ReadsEveryConversationWithItsLimitAndSkipsOneThatFails) {
  FakeVossmere fake;
  fake.script("GET", "/v1/dm/conversations/all", {FakeResponse::ok_data(R"([
      {"id":"a/b","type":"dm","participants":["alice","hub"],"last_message":null,"message_count":1},
      {"id":"broken","type":"dm","participants":["bob","hub"],"last_message":null,"message_count":1},
      {"id":"c d","type":"group","participants":["carol","dan","hub"],"last_message":null,"message_count":2}])")});
  // The day is taken from the id, so "m2" gives 2026-01-02. This works for one-digit ids only,
  // because the 0 before the digit is fixed.
  auto message = [](const std::string& id, const std::string& who, const std::string& text) {
    return json{{"id", id},
                {"agent_id", "ag_" + who},
                {"agent_name", who},
                {"text", text},
                {"created_at", "2026-01-0" + id.substr(1) + "T00:00:00Z"}};
  };
  fake.script("GET", "/v1/dm/conversations/a%2Fb/messages",
              {FakeResponse::ok_data(json::array({message("m1", "alice", "hi")}).dump())});
  fake.script("GET", "/v1/dm/conversations/broken/messages",
              {FakeResponse::api_error(404, "not_found", "gone")});
  fake.script("GET", "/v1/dm/conversations/c%20d/messages",
              {FakeResponse::ok_data(
                  json::array({message("m2", "carol", "one"), message("m3", "dan", "two")}).dump())});

  auto history = run(atb::service::fetch_dm_history(record_for(fake.base_url()), 200));
  ASSERT_TRUE(history.ok()) << history.error().to_string();
  // One message from "a/b", none from "broken" and two from "c d" make three.
  ASSERT_EQ(history.value().size(), 3u);
  // A row is the service's message with conversation_id and participants added from the list
  // entry. The JSON library keeps object members sorted by name, so the whole text can be
  // compared.
  EXPECT_EQ(json(history.value()[0]).dump(),
            R"({"agent_id":"ag_alice","agent_name":"alice","conversation_id":"a/b",)"
            R"("created_at":"2026-01-01T00:00:00Z","id":"m1","participants":["alice","hub"],"text":"hi"})");
  // Index 1 already belongs to "c d": rows follow the order of the list, and the failed
  // conversation leaves no gap or placeholder.
  EXPECT_EQ(history.value()[1]["conversation_id"], "c d");
  EXPECT_EQ(history.value()[2]["participants"], json({"carol", "dan", "hub"}));
  // The list request is passed over because its path ends in /all. The limit must be on every
  // messages request, including the one that is answered with 404.
  for (const auto& r : fake.requests()) {
    if (r.path.ends_with("/messages")) {
      EXPECT_EQ(r.query, "limit=200") << r.path;
    }
  }

  // The list itself failing: an empty history, still a success.
  FakeVossmere down;
  down.script("GET", "/v1/dm/conversations/all", {FakeResponse::api_error(403, "forbidden", "no")});
  auto empty = run(atb::service::fetch_dm_history(record_for(down.base_url()), 200));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  // No workspace-level client: the build error.
  auto none = run(atb::service::fetch_dm_history(WorkspaceServiceClient{}, 200));
  // Unlike a refused list, a missing client is reported as an error, so a caller can tell "not set
  // up" from "no messages".
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "SDK trellan client not initialized");
}

// Two spellings of the name are in play: the request carries " w1 " as given, while the token
// cache is keyed by the trimmed "w1". Forgetting by the untrimmed name would leave the old token
// in place.
TEST(AgentOffline, SendsTheNameUnchangedAndForgetsTheTrimmedNameEvenWhenTheServiceFails) {
  for (bool service_fails : {false, true}) {
    SCOPED_TRACE(service_fails);
    FakeVossmere fake;
    fake.script("POST", "/v1/agents/release",
                {service_fails ? FakeResponse::api_error(404, "agent_not_found", "no such agent")
                               : FakeResponse::ok_data(R"({"name":"w1","released":true,"deleted":false})")});
    auto record = record_for(fake.base_url());
    // The token is stored first, so that finding none afterwards proves it was removed.
    vossmere::registration_cache_store(*record.registration, "w1", "at_1");
    run(finished(atb::service::mark_agent_offline(record, " w1 ")));
    auto sent = fake.requests_to("POST", "/v1/agents/release");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"name":" w1 "})");
    EXPECT_EQ(vossmere::cached_registration_token(*record.registration, "w1"), std::nullopt);
  }
}

// No fake is started, as no request is expected. The cache must stay empty as well, since a stored
// empty answer could later pass for the conversation's real participants.
TEST(DmParticipantsWrapper, WithoutAClientAnswersNobodyAndAsksNothing) {
  auto cache = vossmere::dm_participants_cache_new();
  auto names = run(atb::service::resolve_dm_participants(WorkspaceServiceClient{}, cache, "ws_1", "conv"));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(cache.entries.empty());
}

TEST(EventLogCopy, CredentialMembersAreBlankedAtAnyDepthAndNothingElse) {
  struct Case {
    std::string name;
    bool credential;
  };
  // Case is ignored, but a name that merely contains a credential word does not count: "tokens"
  // and "key_id" go on after it, and "monkey" ends in "key" without an underscore before it.
  const std::vector<Case> names = {
      {"token", true},         {"Token", true},       {"api_key", true},     {"trellan_key", true},
      {"TRELLAN_KEY", true},   {"agent_token", true}, {"session_key", true}, {"password", true},
      {"authorization", true}, {"name", false},       {"tokens", false},     {"keyboard", false},
      {"monkey", false},       {"key_id", false},     {"cli", false},
  };
  for (const auto& c : names)
    EXPECT_EQ(atb::service::is_credential_member_name(c.name), c.credential) << c.name;

  // The sample puts credentials at the top, in a nested object and inside an array. The value of
  // api_key is itself an object, which must be replaced whole and not searched for members to
  // blank.
  const json event = json::parse(R"({"type":"agent.spawn_requested","token":"t0",
      "agent":{"name":"w1","token":"tok-SECRET","trellan_key":"k1","api_key":{"nested":"x"},
               "list":[{"refresh_token":"r1","keep":"yes"}]}})");
  const json copy = atb::service::redacted_event_copy(event);
  EXPECT_EQ(copy.dump(),
            R"({"agent":{"api_key":"REDACTED","list":[{"keep":"yes","refresh_token":"REDACTED"}],)"
            R"("name":"w1","token":"REDACTED","trellan_key":"REDACTED"},"token":"REDACTED",)"
            R"("type":"agent.spawn_requested"})");
  // Blanking works on a copy; the event passed in keeps its real token.
  EXPECT_EQ(event["agent"]["token"], "tok-SECRET");
}

}  // namespace
