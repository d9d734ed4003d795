// Agent-type inference, registration error texts, the failure message and
// the two caches of a registration client.

#include <gtest/gtest.h>

#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/registration.hpp"

namespace {

using namespace vossmere;
using namespace std::chrono_literals;

// The first two tests compare text functions with tables of inputs and expected results, without a
// client. The others use a fixture whose client runs on a manual clock and sends no request, as
// they touch only its two maps: tokens and rate-limit blocks, both by agent name. Storing fills
// one map, removal clears the name from both, and a block disappears when it is looked up after
// its end.
TEST(VossmereRegistration, InferAgentType) {
  struct Case {
    const char* cli;
    std::optional<std::string> type;
  };
  // The first word counts, then its last path part, then what stands before a colon, compared
  // without case. "C:\\tools\\Gemini" gives "gemini" because the path goes first; otherwise the
  // drive letter would be taken. The match is on whole names: "claude.exe" and "opencode" give
  // nothing, and ":codex" has an empty part before its colon.
  const std::vector<Case> cases = {
      {"  codex --full-auto  ", "codex"},
      {"Claude-Code", "claude"},
      {"claude_code", "claude"},
      {"CLAUDECODE", "claude"},
      {"claude:opus", "claude"},
      {"C:\\tools\\Gemini", "gemini"},
      {"/usr/local/bin/aider --yes", "aider"},
      {"goose\tsession", "goose"},
      {"bin/codex/", "codex"},
      {"claude.exe", std::nullopt},
      {"opencode", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {":codex", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_agent_type(c.cli), c.type) << c.cli;

  // The first argument decides if a type can be inferred from it, then the second, and "claude" is
  // the answer when neither gives one.
  EXPECT_EQ(agent_type_for_spawn("goose", "codex"), "goose");
  EXPECT_EQ(agent_type_for_spawn("opencode", "codex"), "codex");
  EXPECT_EQ(agent_type_for_spawn(std::nullopt, "claude"), "claude");
  EXPECT_EQ(agent_type_for_spawn("opencode", "opencode"), "claude");
  EXPECT_EQ(agent_type_for_spawn("Codex --model x", "gemini"), "codex");
}

TEST(VossmereRegistration, ErrorTextsAndFailureMessage) {
  struct Case {
    RegistrationError error;
    std::string text;
    std::string failure;
  };
  // The failure message adds "(retry after Ns)" only if the error text does not already say so.
  // The blocked text names its 42 s in other words and gets the suffix; the rate-limited text
  // contains "retry after 60s" and does not.
  const std::vector<Case> cases = {
      {RegistrationError::invalid_name(), "invalid agent name for registration",
       "failed to register agent 'w1': invalid agent name for registration"},
      {RegistrationError::blocked("w1", 42),
       "registration for 'w1' is blocked for 42s due to previous rate limiting",
       "failed to register agent 'w1': registration for 'w1' is blocked for 42s due to previous rate "
       "limiting "
       "(retry after 42s)"},
      {RegistrationError::rate_limited("w1", 60, "slow down (code: rate_limited)"),
       "registration for 'w1' was rate-limited; retry after 60s: slow down (code: rate_limited)",
       "failed to register agent 'w1': registration for 'w1' was rate-limited; retry after 60s: slow down "
       "(code: "
       "rate_limited)"},
      {RegistrationError::failed("w1", 403, "no (code: forbidden)"),
       "registration failed for 'w1' (403): no (code: forbidden)",
       "failed to register agent 'w1': registration failed for 'w1' (403): no (code: forbidden)"},
      {RegistrationError::transport("w1", "HTTP error: reset"),
       "registration transport error for 'w1': HTTP error: reset",
       "failed to register agent 'w1': registration transport error for 'w1': HTTP error: reset"},
      {RegistrationError::missing_token("w1"), "registration response missing token for 'w1'",
       "failed to register agent 'w1': registration response missing token for 'w1'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(registration_failure_message("w1", c.error), c.failure);
  }
  // A name that says "retry after" already suppresses the suffix.
  EXPECT_EQ(registration_failure_message("Retry After", RegistrationError::blocked("Retry After", 5)),
            "failed to register agent 'Retry After': registration for 'Retry After' is blocked for 5s due to "
            "previous rate limiting");
}

class RegistrationCache : public ::testing::Test {
 protected:
  // The address only has to satisfy the constructor; these tests never connect to it.
  RegistrationCache() : client(vossmere_test::client_for("http://127.0.0.1:1"), "claude") {
    client.now = clock.fn();
  }
  vossmere_test::ManualClock clock;
  TrellanClient client;
};

TEST_F(RegistrationCache, TokenLookupIsExactRemovalTrims) {
  // The token is kept with its spaces, and the lookup takes the name as it stands, so " w1" finds
  // nothing.
  registration_cache_store(client, "w1", " tok ");
  EXPECT_EQ(cached_registration_token(client, "w1"), " tok ");
  EXPECT_FALSE(cached_registration_token(client, " w1"));
  // Copies share the maps.
  TrellanClient copy = client;
  EXPECT_EQ(cached_registration_token(copy, "w1"), " tok ");

  registration_block_store(client, "w1", 10s);
  // A name that is blank after trimming removes nothing. The next removal trims to "w1" and clears
  // both the token and the block.
  registration_cache_remove(client, "   ");
  EXPECT_TRUE(cached_registration_token(client, "w1"));
  registration_cache_remove(client, "  w1 ");
  EXPECT_FALSE(cached_registration_token(client, "w1"));
  EXPECT_FALSE(registration_block_remaining(client, "w1"));
}

TEST_F(RegistrationCache, BlockRemainingCountsDownAndExpires) {
  registration_block_store(client, "w1", 400ms);
  // Unlike the token lookup, this one trims the name. The clock has not moved, so the full 400 ms
  // are left.
  auto left = registration_block_remaining(client, " w1 ");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 400ms);
  clock.advance(400ms);
  // Nothing left counts as expired, so the end of the block is exclusive. This lookup also erases
  // the entry, which the next line relies on.
  EXPECT_FALSE(registration_block_remaining(client, "w1"));
  EXPECT_TRUE(client.rate_limits->map.empty());
  EXPECT_FALSE(registration_block_remaining(client, ""));
}

TEST_F(RegistrationCache, SeedingOnlyWithAClient) {
  // Without a client the call does nothing; with one it stores the token under the given name.
  client_call_if_present(nullptr, "broker", "t");
  client_call_if_present(&client, "broker", "t");
  EXPECT_EQ(cached_registration_token(client, "broker"), "t");
}

}  // namespace
