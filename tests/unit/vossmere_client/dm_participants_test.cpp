// The DM participants cache: its two lifetimes, keys, the warning of a
// failed fetch, and eviction of the oldest entry.

#include <gtest/gtest.h>

#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/dm_participants.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using namespace vossmere;
using namespace std::chrono_literals;
using vossmere_test::run;

// The tests resolve participants through a cache whose clock is moved by hand, and tell a cache
// hit from a fetch by counting the listing requests at the fake. This helper builds a listing with
// the single conversation "conv9"; scripting different names in successive replies shows which
// fetch an answer came from. The fixture gives the cache and the test the same clock, so advancing
// it ages the entries without waiting. The eviction test leaves the service out and inserts
// entries directly.
FakeResponse listing(const std::string& participants_json) {
  return FakeResponse::ok_data(R"([{"id":"conv9","type":"dm","participants":)" + participants_json +
                               R"(,"last_message":null,"message_count":1}])");
}

class DmParticipants : public ::testing::Test {
 protected:
  DmParticipants() : client(vossmere_test::client_for(fake.base_url())) {
    // The function shares the time point with clock, so a later advance is seen by the cache at
    // once.
    cache.now = clock.fn();
    logs = atb_test::LogCapture::get();
    // The capture may be absent; the test that needs it asserts so, and the others run without it.
    if (logs) logs->clear();
  }
  // This form has no error to return: a failed fetch comes back as an empty list, the same as a
  // conversation without participants.
  std::vector<std::string> resolve(const std::string& ws, const std::string& conv) {
    return run(resolve_participants(cache, client, ws, conv));
  }
  // Counts requests and not fetches: the retries of one failing fetch are included.
  std::size_t listings() const { return fake.requests_to("GET", "/v1/dm/conversations/all").size(); }

  // Must stay above client: members are built in the order of declaration, and the client takes
  // its URL from the running fake.
  FakeVossmere fake;
  VossMere client;
  vossmere_test::ManualClock clock;
  DmParticipantsCache cache = dm_participants_cache_new();
  atb_test::LogCapture* logs = nullptr;
};

TEST_F(DmParticipants, FreshAndStaleEntries) {
  EXPECT_EQ(cache.max_entries, 8192u);
  EXPECT_EQ(cache.ttl, 30s);
  EXPECT_EQ(cache.failure_ttl, 5s);
  fake.script("GET", "/v1/dm/conversations/all", {listing(R"(["a","b"])"), listing(R"(["c"])")});
  EXPECT_EQ(resolve("ws1", "conv9"), (std::vector<std::string>{"a", "b"}));
  clock.advance(10s);
  // Both ids are trimmed before the lookup, so this finds the entry stored 10 s ago, well inside
  // the 30 s.
  EXPECT_EQ(resolve(" ws1 ", "  conv9  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listings(), 1u);
  clock.advance(20s);  // exactly 30 s old: stale
  EXPECT_EQ(resolve("ws1", "conv9"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(listings(), 2u);
  // The key is the trimmed workspace id, a colon and the trimmed conversation id. The second fetch
  // replaced the entry under that key.
  ASSERT_EQ(cache.entries.count("ws1:conv9"), 1u);
  EXPECT_EQ(cache.entries.at("ws1:conv9").names, (std::vector<std::string>{"c"}));
}

TEST_F(DmParticipants, KeysPerWorkspaceAndBlankIds) {
  fake.script("GET", "/v1/dm/conversations/all", {listing(R"(["a"])")});
  EXPECT_EQ(resolve("ws1", "conv9").size(), 1u);
  EXPECT_EQ(resolve("ws2", "conv9").size(), 1u);
  // A blank workspace is still a valid key part, stored as ":conv9"; a blank conversation, below,
  // causes neither a fetch nor an entry.
  EXPECT_EQ(resolve("", "conv9").size(), 1u);
  EXPECT_EQ(listings(), 3u);
  EXPECT_EQ(cache.entries.count(":conv9"), 1u);
  EXPECT_TRUE(resolve("ws1", "   ").empty());
  EXPECT_EQ(listings(), 3u);
  EXPECT_EQ(cache.entries.size(), 3u);
}

TEST_F(DmParticipants, MissingConversationIsCachedAsEmpty) {
  fake.script("GET", "/v1/dm/conversations/all", {FakeResponse::ok_data("[]"), listing(R"(["late"])")});
  EXPECT_TRUE(resolve("ws1", "conv9").empty());
  // A conversation missing from a listing that was read counts as a success. At 10 s the empty
  // answer has outlived the 5 s of a failure and still holds; at 31 s it is fetched again.
  clock.advance(10s);
  EXPECT_TRUE(resolve("ws1", "conv9").empty());
  EXPECT_EQ(listings(), 1u);
  clock.advance(21s);
  EXPECT_EQ(resolve("ws1", "conv9"), (std::vector<std::string>{"late"}));
}

TEST_F(DmParticipants, FailureIsRememberedForFiveSecondsAndWarnedOnce) {
  // The second fetch uses up the three 500 replies as its attempts, which leaves the last listing
  // for the fetch after the failure has expired.
  fake.script("GET", "/v1/dm/conversations/all",
              {listing(R"(["a"])"), FakeResponse::api_error(500, "e", "m").after(0ms),
               FakeResponse::text(500, ""), FakeResponse::text(500, ""), listing(R"(["b"])")});
  EXPECT_EQ(resolve("ws1", "conv9").size(), 1u);
  clock.advance(31s);
  // The stale names are not used when the new fetch fails.
  EXPECT_TRUE(resolve("ws1", " conv9 ").empty());
  EXPECT_EQ(cache.entries.at("ws1:conv9").kind, DmParticipantsCacheEntry::Kind::Failure);
  ASSERT_NE(logs, nullptr) << "the log capture is not installed";
  auto lines = logs->take(kDmParticipantsLogTarget);
  // One warning for the whole fetch, not one for each attempt.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, atb::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "failed resolving DM participants");
  EXPECT_EQ(lines[0].field("workspace_id"), "ws1");
  // The warning shows the id as the caller passed it, while the cache key is trimmed.
  EXPECT_EQ(lines[0].field("conversation_id"), " conv9 ");
  EXPECT_EQ(lines[0].field("error"), "Invalid response: Max retries exceeded");
  const auto after_failure = listings();
  // 3 s after the failure the stored entry answers without a request or a new warning; at 6 s it
  // is past its 5 s and the service is asked again.
  clock.advance(3s);
  EXPECT_TRUE(resolve("ws1", "conv9").empty());
  EXPECT_EQ(listings(), after_failure);
  EXPECT_TRUE(logs->take(kDmParticipantsLogTarget).empty());
  clock.advance(3s);
  EXPECT_EQ(resolve("ws1", "conv9"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(listings(), after_failure + 1);

  // The cached form reports the error itself.
  fake.script("GET", "/v1/dm/conversations/all", {FakeResponse::api_error(403, "forbidden", "no")});
  // "ws9" has no entry yet, so this call has to fetch.
  auto failed = run(resolve_participants_cached(cache, client, "ws9", "conv9"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 403);
}

TEST_F(DmParticipants, FullCacheEvictsTheOldestEntry) {
  const auto base = *clock.t;
  for (std::uint64_t i = 0; i < cache.max_entries; ++i) {
    DmParticipantsCacheEntry e;
    // Entry i is stored at 1 + i ms, except entry 7 at 0 ms. The oldest is thus neither the first
    // inserted nor the first by key, so only a comparison of stored_at finds it.
    e.kind = DmParticipantsCacheEntry::Kind::Participants;
    // Entry 7 is the oldest.
    e.stored_at = base + std::chrono::milliseconds(i == 7 ? 0 : 1 + static_cast<int>(i));
    dm_participants_cache_insert(cache, "ws:" + std::to_string(i), std::move(e));
  }
  ASSERT_EQ(cache.entries.size(), 8192u);
  // Replacing an existing key needs no room, so a full cache evicts nothing here.
  dm_participants_cache_insert(
      cache, "ws:3", DmParticipantsCacheEntry{DmParticipantsCacheEntry::Kind::Failure, {}, base + 1h});
  EXPECT_EQ(cache.entries.size(), 8192u);
  EXPECT_EQ(cache.entries.count("ws:7"), 1u);
  dm_participants_cache_insert(
      cache, "ws:new", DmParticipantsCacheEntry{DmParticipantsCacheEntry::Kind::Failure, {}, base + 1h});
  EXPECT_EQ(cache.entries.size(), 8192u);
  EXPECT_EQ(cache.entries.count("ws:7"), 0u);
  EXPECT_EQ(cache.entries.count("ws:new"), 1u);

  DmParticipantsCache none = dm_participants_cache_new();
  // With no capacity an insert is dropped, instead of looking for an oldest entry in an empty map.
  none.max_entries = 0;
  dm_participants_cache_insert(none, "k", DmParticipantsCacheEntry{});
  EXPECT_TRUE(none.entries.empty());
}

}  // namespace
