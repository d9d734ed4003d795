// The spawn call against the fake: request body, cache answers, 429 blocks,
// error mapping, and the repeated spawn.

#include <gtest/gtest.h>

#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/spawn.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using namespace vossmere;
using namespace std::chrono_literals;
using vossmere_test::run;

// The token is pasted into the JSON unescaped, so it must not contain quotes or backslashes. The
// name stays w1 whatever was asked for; tests that spawn other names still succeed with this
// record.
std::string spawn_data(const std::string& token) {
  return R"({"id":"a1","name":"w1","token":")" + token +
         R"(","cli":"claude","task":"t","channel":null,"status":"online","created_at":"now","already_existed":false})";
}

// Each test gets a fresh fake, clock and client. Time for registration blocks comes from the
// manual clock, so a test passes a minute by advancing it, while waits between requests still take
// real, scaled time.
class Spawn : public ::testing::Test {
 protected:
  Spawn() : client(vossmere_test::client_for(fake.base_url()), "claude") { client.now = clock.fn(); }
  std::size_t spawns() const { return fake.requests_to("POST", "/v1/agents/spawn").size(); }
  // Answers are served in order and the last one repeats: a single scripted 503 is enough for all
  // nine requests in the retry test.
  void answer(std::vector<FakeResponse> answers) {
    fake.script("POST", "/v1/agents/spawn", std::move(answers));
  }

  // Declared before the client because the constructor takes the base URL from it; members are
  // initialised in declaration order.
  FakeVossmere fake;
  vossmere_test::ManualClock clock;
  TrellanClient client;
};

// Follows one spawn from input to cache. The name loses its outer blanks, and the command line
// "Codex --model x" is reduced to "codex" in the body. The token is kept exactly as received,
// blanks included, both in the result and in the cache.
TEST_F(Spawn, TrimmedNameIsSentAndCached) {
  answer({FakeResponse::ok_data(spawn_data(" tok "))});
  auto r = run(spawn_agent(client, "  w1 ", std::string("Codex --model x")));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.token(), " tok ");
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.body, R"({"name":"w1","cli":"codex","task":"trellan worker session for w1"})");
  EXPECT_EQ(req.header("Authorization"), "Bearer vm_workspace_key");
  EXPECT_EQ(cached_registration_token(client, "w1"), " tok ");
  // The next call is answered from the cache.
  auto again = run(spawn_agent(client, "w1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(spawns(), 1u);
}

// A requested CLI does not always reach the body: "opencode" on a client whose default is gemini
// is sent as "gemini". With no CLI given, the client's default is used.
TEST_F(Spawn, AgentTypeFromDefaultCli) {
  answer({FakeResponse::ok_data(spawn_data("t"))});
  TrellanClient gemini(client.rest, "gemini");
  ASSERT_TRUE(run(spawn_agent(gemini, "a", std::string("opencode"))).ok());
  ASSERT_TRUE(run(spawn_agent(client, "b")).ok());
  auto reqs = fake.requests();
  EXPECT_NE(reqs.at(0).body.find(R"("cli":"gemini")"), std::string::npos);
  EXPECT_NE(reqs.at(1).body.find(R"("cli":"claude")"), std::string::npos);
}

// A name that is blank after trimming is refused before any request. The second half stores both a
// token and a block for w1 to fix the order of the checks: the cached token wins, even while the
// block is running.
TEST_F(Spawn, BlankNameAndCachedTokenSendNothing) {
  auto blank = run(spawn_agent(client, "   "));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().kind(), RegistrationError::Kind::InvalidName);

  registration_cache_store(client, "w1", "cached");
  registration_block_store(client, "w1", 30s);
  auto cached = run(spawn_agent(client, "w1"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.token(), "cached");
  EXPECT_EQ(spawns(), 0u);
}

// 59.7 s left is reported as 59. Advancing by 59.4 s leaves 0.3 s, which would truncate to 0, so
// the minimum of 1 applies.
TEST_F(Spawn, BlockSecondsAreTruncatedButAtLeastOne) {
  registration_block_store(client, "w1", 59700ms);
  auto r = run(spawn_agent(client, "w1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "registration for 'w1' is blocked for 59s due to previous rate limiting");
  clock.advance(59400ms);
  r = run(spawn_agent(client, "w1"));
  EXPECT_EQ(r.error().retry_after_secs(), 1u);
  EXPECT_EQ(spawns(), 0u);
}

TEST_F(Spawn, RateLimitBlocksTheNameForSixtySeconds) {
  // The second answer must stay unused until the block ends. If the 429 were repeated by the
  // request loop, the first call would already return t2.
  answer(
      {FakeResponse::api_error(429, "rate_limited", "slow down"), FakeResponse::ok_data(spawn_data("t2"))});
  auto r = run(spawn_agent(client, "w1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RegistrationError::Kind::RateLimited);
  EXPECT_EQ(r.error().to_string(),
            "registration for 'w1' was rate-limited; retry after 60s: slow down (code: rate_limited)");
  auto left = registration_block_remaining(client, "w1");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 60s);

  // One second before the end the name is still refused locally, so the request count stays at 1.
  clock.advance(59s);
  auto blocked = run(spawn_agent(client, "w1"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), RegistrationError::Kind::Blocked);
  EXPECT_EQ(spawns(), 1u);

  // At exactly 60 s the block no longer holds, and the call reaches the server again.
  clock.advance(1s);
  auto after = run(spawn_agent(client, "w1"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.token(), "t2");
  EXPECT_EQ(spawns(), 2u);
}

TEST_F(Spawn, SuccessClearsABlockStoredMeanwhile) {
  // The block appears while the request is in flight (as from a concurrent 429).
  fake.route("POST", "/v1/agents/spawn", [this](const atb_test::RecordedRequest&) {
    // Storing the block inside the handler places it after the client's own block check, which
    // would otherwise have refused the call without sending it.
    registration_block_store(client, "w1", 60s);
    return FakeResponse::ok_data(spawn_data("t"));
  });
  ASSERT_TRUE(run(spawn_agent(client, "w1")).ok());
  EXPECT_FALSE(registration_block_remaining(client, "w1"));
}

// Cases differ in how far the answer gets: an API error becomes Failed with its status, a readable
// record with a blank token becomes MissingToken, and an answer that yields no record becomes
// Transport. A record lacking the token key therefore counts as Transport, not MissingToken.
TEST_F(Spawn, FailureMapping) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    RegistrationError::Kind kind;
    std::string text;
    // Server errors cost three requests because the request loop repeats them; the other answers
    // are final after one.
    std::size_t requests;
  };
  std::vector<Case> cases = {
      {"conflict",
       {FakeResponse::api_error(409, "conflict", "exists")},
       RegistrationError::Kind::Failed,
       "registration failed for 'w1' (409): exists (code: conflict)",
       1},
      {"no error object",
       {FakeResponse::json(403, R"({"ok":false})")},
       RegistrationError::Kind::Failed,
       "registration failed for 'w1' (403): Unknown error (code: unknown_error)",
       1},
      {"blank token",
       {FakeResponse::ok_data(spawn_data("   "))},
       RegistrationError::Kind::MissingToken,
       "registration response missing token for 'w1'",
       1},
      {"server errors",
       {FakeResponse::text(503, "")},
       RegistrationError::Kind::Transport,
       "registration transport error for 'w1': Invalid response: Max retries exceeded",
       3},
      {"204", {FakeResponse::no_content()}, RegistrationError::Kind::Transport, "", 1},
      {"missing token key",
       {FakeResponse::ok_data(
           R"({"id":"a","name":"w1","cli":"c","task":"t","status":"s","created_at":"c","already_existed":true})")},
       RegistrationError::Kind::Transport,
       "",
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    answer(c.answers);
    auto r = run(spawn_agent(client, "w1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    if (c.kind == RegistrationError::Kind::Transport && c.text.empty()) {
      EXPECT_TRUE(r.error().to_string().starts_with("registration transport error for 'w1': "));
    }
    EXPECT_EQ(spawns(), c.requests);
    // All cases share one client and the name w1, so a token or block left by one failure would
    // answer the next case without a request.
    EXPECT_FALSE(cached_registration_token(client, "w1"));
    EXPECT_FALSE(registration_block_remaining(client, "w1"));
  }
}

TEST_F(Spawn, WithRetriesRepeatsPassingFailuresOnly) {
  answer({FakeResponse::text(503, "")});
  auto exhausted = run(spawn_agent_with_retries(client, "w1"));
  EXPECT_EQ(exhausted.kind, SpawnOutcome::Kind::RetriesExhausted);
  ASSERT_TRUE(exhausted.error);
  EXPECT_EQ(exhausted.error->kind(), RegistrationError::Kind::Transport);
  auto reqs = fake.requests();
  // Three spawn attempts of three requests each. Requests 2 and 3, and 5 and 6, straddle the
  // attempt boundaries, which is where the longer pause must show.
  ASSERT_EQ(reqs.size(), 9u);
  // Two seconds (scaled) between the attempts, after the loop's own waits.
  const auto pause = std::chrono::milliseconds(static_cast<int>(2000 * vossmere_test::kWaitScale));
  EXPECT_GE(reqs[3].received_at - reqs[2].received_at, pause);
  EXPECT_GE(reqs[6].received_at - reqs[5].received_at, pause);

  // Each part below uses a new name and clears the request log, so earlier state cannot influence
  // its result or its count.
  fake.clear_requests();
  answer({FakeResponse::api_error(409, "conflict", "exists")});
  auto fatal = run(spawn_agent_with_retries(client, "w2"));
  EXPECT_EQ(fatal.kind, SpawnOutcome::Kind::Fatal);
  EXPECT_EQ(fatal.error->kind(), RegistrationError::Kind::Failed);
  EXPECT_EQ(spawns(), 1u);

  fake.clear_requests();
  // The three 500s use up the first attempt; the fourth request is the start of the second attempt
  // and succeeds.
  answer({FakeResponse::text(500, ""), FakeResponse::text(500, ""), FakeResponse::text(500, ""),
          FakeResponse::ok_data(spawn_data("late"))});
  auto registered = run(spawn_agent_with_retries(client, "w3"));
  EXPECT_EQ(registered.kind, SpawnOutcome::Kind::Registered);
  EXPECT_EQ(registered.token, "late");
  EXPECT_EQ(spawns(), 4u);

  fake.clear_requests();
  // The manual clock does not move during the retries, so the block outlasts them all and nothing
  // is sent.
  registration_block_store(client, "w4", 60s);
  auto blocked = run(spawn_agent_with_retries(client, "w4"));
  EXPECT_EQ(blocked.kind, SpawnOutcome::Kind::RetriesExhausted);
  EXPECT_EQ(blocked.error->kind(), RegistrationError::Kind::Blocked);
  EXPECT_EQ(spawns(), 0u);

  // Needs no coroutine run. The error text is that of a transport failure, yet the outcome is
  // Fatal, unlike transport failures from real requests, which are retried.
  auto none = spawn_without_client("w5");
  EXPECT_EQ(none.kind, SpawnOutcome::Kind::Fatal);
  EXPECT_EQ(none.error->to_string(),
            "registration transport error for 'w5': SDK trellan client not initialized");
}

}  // namespace
