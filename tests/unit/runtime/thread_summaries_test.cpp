/*
 * Feeds hand-made records to the broker's thread summaries and small lookup helpers and compares
 * the results with literal values. Messages go through summarize_threads, and one summary goes on
 * to thread_summary_json; a pending delivery and a few names go straight to their own helpers. The
 * tests share no state and can run in any order. Summaries are looked up by thread id except where
 * their order is the point.
 */
#include <gtest/gtest.h>

#include "broker/loop_state/runtime_utils.hpp"
#include "broker/loop_state/thread_summaries.hpp"

namespace {

using namespace atb::runtime;
using nlohmann::json;

TEST(ThreadSummaries, KeysNamesCountsAndOrder) {
  // Eight records make five threads: both t1 records join, the two between alice and bob share one
  // direct thread, and the record with only a plain target makes none.
  std::vector<json> records = {
      {{"thread_id", "t1"}, {"from", "alice"}, {"text", "one"}, {"ts", 100}},
      {{"payload", {{"thread_id", "t1"}}}, {"from", "bob"}, {"text", "two"}, {"ts", 100}},
      {{"to", "#general"}, {"from", "me"}, {"text", "hi"}, {"created_at", "1700000000"}},
      {{"to", "bob"}, {"from", "alice"}, {"created_at", "1700000000001"}},
      {{"to", "alice"}, {"from", "@Bob"}, {"read", true}},
      {{"to", "12345"}, {"from", "alice"}},
      {{"to", "plain"}},
      {{"to", "conv_1"}, {"participants", {"me", "alice", "bob"}}, {"unread_count", 7}},
  };
  auto out = summarize_threads(records, {"me"});
  std::map<std::string, ThreadSummary> by;
  for (auto& s : out) by[s.thread_id] = s;
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(by["t1"].unread_count, 2u);
  EXPECT_EQ(by["t1"].last_message, "two");  // equal times: the later record
  EXPECT_EQ(by["#general"].name, "#general");
  // A time given as text is scaled from seconds, so "1700000000" becomes 1700000000000; the
  // 13-digit text checked below is already in milliseconds and stays.
  EXPECT_EQ(by["#general"].newest_ms, 1700000000000);
  EXPECT_EQ(by["#general"].unread_count, 0u);
  // Two records meet in this thread, but the one marked read does not count.
  EXPECT_EQ(by["direct:alice:bob"].unread_count, 1u);
  EXPECT_EQ(by["direct:alice:bob"].newest_ms, 1700000000001);
  EXPECT_EQ(by["12345"].name, "alice");
  EXPECT_EQ(by["conv_1"].name, "alice \u2194 bob");
  EXPECT_EQ(by["conv_1"].unread_count, 7u);
  EXPECT_EQ(out.front().thread_id, "direct:alice:bob");  // newest first
  EXPECT_TRUE(summarize_threads({}, {}).empty());
}

TEST(ThreadSummaries, TimesAndTexts) {
  std::string long_text(299, 'a');
  long_text += "\u00e9";  // byte 300 falls inside the last character
  auto one = summarize_threads({json{{"thread_id", "x"}, {"text", long_text}, {"ts", 1700000000}}}, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].newest_ms, 1700000000);  // numeric times are kept as they are
  // size() counts bytes: 301 go in and 203 come out.
  EXPECT_EQ(one[0].last_message->size(), 203u);
  auto rfc = summarize_threads({json{{"thread_id", "x"}, {"created_at", "2024-01-01T00:00:00Z"}}}, {});
  EXPECT_EQ(rfc[0].newest_ms, 1704067200000);
  EXPECT_EQ(rfc[0].last_message_at, "2024-01-01T00:00:00Z");
  auto json_form = thread_summary_json(one[0]);
  EXPECT_EQ(json_form.begin().key(), "threadId");
  EXPECT_FALSE(json_form.contains("lastMessageAt"));
}

TEST(ThreadSummaries, MatchesAnyName) {
  EXPECT_TRUE(matches_any_name(" @Me ", {"me"}));
  EXPECT_TRUE(matches_any_name("me", {"@ME"}));
  // Without its @ the first name is empty, and two empty names do not match.
  EXPECT_FALSE(matches_any_name("@", {""}));
}

TEST(PendingView, FlatObject) {
  PendingDelivery p;
  p.worker_name = "w";
  p.delivery.delivery_id = "d";
  p.delivery.event_id = "e";
  p.delivery.from = "a";
  p.delivery.target = "w";
  p.attempts = 3;
  // Queued 100 seconds ahead of the clock, so the plain difference would be negative; the age is
  // reported as 0.
  p.queued_at_ms = now_unix_ms() + 100000;
  auto j = pending_delivery_json(p);
  EXPECT_EQ(j["age_ms"], 0);
  EXPECT_TRUE(j["last_error"].is_null());
  EXPECT_EQ(
      j.dump(),
      R"({"age_ms":0,"attempts":3,"delivery_id":"d","event_id":"e","from":"a","last_error":null,"queued_at_ms":)" +
          std::to_string(p.queued_at_ms) + R"(,"to":"w","worker_name":"w"})");
}

TEST(RuntimeUtils, NamesProvidersAndTakingAWorkersDeliveries) {
  EXPECT_TRUE(is_human_name(" Human ", std::nullopt));
  EXPECT_TRUE(is_human_name("human:alice", std::nullopt));
  EXPECT_FALSE(is_human_name("humans", std::nullopt));
  // An explicit false outweighs the name.
  EXPECT_FALSE(is_human_name("human", false));
  std::vector<std::string> list = {"General"};
  EXPECT_TRUE(contains_ignore_ascii_case(list, "general"));
  std::vector<std::string> upper = {"\u00c6x"};
  // Only ASCII letters are folded, so these two stay different.
  EXPECT_FALSE(contains_ignore_ascii_case(upper, "\u00e6x"));
  EXPECT_EQ(parse_headless_provider(" OpenCode "), atb::protocol::HeadlessProvider::Opencode);
  EXPECT_EQ(parse_headless_provider("codex"), std::nullopt);
  PendingDeliveries map;
  map["d1"].worker_name = "a";
  map["d2"].worker_name = "b";
  map["d3"].worker_name = "a";
  // Taking the two deliveries of a also removes them from the map, which leaves d2.
  EXPECT_EQ(collect_map_entries_matching(map, "a").size(), 2u);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.count("d2"));
}

}  // namespace
