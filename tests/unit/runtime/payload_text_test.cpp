/*
 * Checks the helpers that pull texts, ids and names out of loosely shaped JSON payloads, and the
 * message history that is bounded by count and by text size. The lookup rules feed the duplicate
 * keys: a text is trimmed, a blank one is passed over, and what is found becomes part of the key.
 * Keys built on different routes must come out equal, or the same spawn request would be acted on
 * twice.
 */
#include <gtest/gtest.h>

#include "broker/loop_state/payload_text.hpp"

namespace {

using namespace atb::runtime;
using nlohmann::json;

TEST(PayloadText, FirstTextSkipsBlanksAndNonTextAndWritesNumbers) {
  std::vector<std::string_view> list = {"/a", "/b", "/c", "/d"};
  // The paths are tried in list order: the blank text and the boolean are passed over, and the
  // number is written out as "42".
  EXPECT_EQ(first_text_at(json{{"a", "  "}, {"b", true}, {"c", 42}}, list), "42");
  EXPECT_EQ(first_text_at(json{{"a", " x "}}, list), "x");
  EXPECT_EQ(first_text_at(json{{"d", 1.5}}, list), "1.5");
  EXPECT_EQ(first_text_at(json{{"a", json::array()}, {"b", nullptr}}, list), std::nullopt);
  // The key nested in "agent" wins over the token at the top level.
  EXPECT_EQ(extract_agent_token(json{{"agent", {{"trellan_key", "k"}}}, {"token", "t"}}), "k");
}

TEST(PayloadText, ControlEventKeys) {
  // One payload gives two keys: a spawn request is known by the agent's token, a release by its
  // event id.
  json with_token = {{"event_id", "e1"}, {"agent", {{"token", "tok"}}}};
  EXPECT_EQ(control_event_dedup_key("ws", "agent.spawn_requested", with_token),
            "control:ws:agent.spawn_requested:tok");
  EXPECT_EQ(control_event_dedup_key("ws", "agent.release_requested", with_token),
            "control:ws:agent.release_requested:e1");
  // With neither id nor token the payload's own text is the key. The JSON library sorts object
  // keys, so x before a gives the same key as a before x.
  json bare = {{"x", 1}, {"a", 2}};
  EXPECT_EQ(control_event_dedup_key("ws", "t", bare), "control:ws:t:{\"a\":2,\"x\":1}");
  EXPECT_EQ(spawn_request_dedup_key("ws", "tok"),
            *control_event_dedup_key("ws", "agent.spawn_requested", with_token));
}

TEST(PayloadText, SpawnRequestsSeen) {
  atb::DedupCache cache(std::chrono::seconds(300), {}, 8192);
  mark_spawn_request_seen(cache, std::nullopt, "e1", std::string("a"));
  EXPECT_EQ(cache.size(), 0u);
  // The blank text is passed over and the trimmed name "bob" is used, so the insertion below finds
  // its key already taken. Without a workspace, as above, nothing is recorded.
  mark_spawn_request_seen(cache, std::string("ws"), "  ", std::string(" bob "));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.insert_if_new(spawn_request_dedup_key("ws", "bob"), atb::DedupCache::Clock::now()));
}

TEST(PayloadText, NameAndSenderRules) {
  EXPECT_TRUE(mention_matches_agent("@Alpha", "alpha", {}));
  EXPECT_TRUE(mention_matches_agent("@Beta", "alpha", {"beta"}));
  // The "@" is stripped from the mention only, so a listed name that carries one itself does not
  // match.
  EXPECT_FALSE(mention_matches_agent("@Beta", "alpha", {"@Beta"}));
  EXPECT_TRUE(is_orchestrator_sender(" Dashboard ", "x"));
  EXPECT_TRUE(is_orchestrator_sender("HUMAN:DASHBOARD", "x"));
  EXPECT_FALSE(is_orchestrator_sender("human:carol", "x"));
  EXPECT_TRUE(is_orchestrator_sender("Me", "me"));
  EXPECT_EQ(sender_or_orchestrator(std::nullopt), "human:orchestrator");
  EXPECT_EQ(sender_or_orchestrator(std::string("human:")), "human:orchestrator");
  EXPECT_EQ(sender_or_orchestrator(std::string("human:   ann ")), "human:ann");
  EXPECT_EQ(sender_or_orchestrator(std::string(" Human:Ann ")), "Human:Ann");
  EXPECT_FALSE(action_targets_this_agent("spawn", "me", std::string("Agent_1"), "agent_1"));
  EXPECT_FALSE(action_targets_this_agent("spawn", "me", std::nullopt, "agent_1"));
  EXPECT_TRUE(action_targets_this_agent("spawn", "me", std::string("agent_1"), "agent_1"));
  EXPECT_TRUE(is_unknown_worker_error("x unknown worker 'a'"));
  EXPECT_TRUE(contains_name_ignore_case({"Alice"}, "alice"));
}

TEST(PayloadText, IdValuesAndHistory) {
  EXPECT_EQ(extract_id_values(R"({"id" :  "1234567890123456789"})"),
            std::vector<std::string>{"1234567890123456789"});
  // Refused in turn: 14 digits, 21 digits, a letter at the end, and a number without quotes.
  for (const char* text : {R"({"id":"12345678901234"})", R"({"id":"123456789012345678901"})",
                           R"({"id":"12345678901234a"})", R"({"id":123456789012345678})"})
    EXPECT_TRUE(extract_id_values(text).empty()) << text;
  MessageHistory history;
  for (int i = 0; i < 1001; ++i) push_bounded_history(history, i);
  EXPECT_EQ(history.size(), 1000u);
  EXPECT_EQ(history.front(), 1);
}

// Large texts push the oldest entries out by bytes; the newest stays whatever its size.
TEST(PayloadText, HistoryBoundedByTextBytes) {
  auto entry = [](int i, std::size_t n) { return json{{"event_id", i}, {"text", std::string(n, 'x')}}; };
  MessageHistory history;
  // Three texts of 300 make 900 and fit in 1000; a fourth would make 1200. So entries 7, 8 and 9
  // are left.
  for (int i = 0; i < 10; ++i) history.push(entry(i, 300), 1000, 1000);
  EXPECT_EQ(history.size(), 3u);
  EXPECT_EQ(history.front()["event_id"], 7);
  EXPECT_EQ(history.text_bytes(), 900u);
  history.push(json{{"event_id", 10}}, 1000, 1000);  // no text: fits beside them
  EXPECT_EQ(history.size(), 4u);
  history.push(entry(11, 5000), 1000, 1000);
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(history.back()["event_id"], 11);
  EXPECT_EQ(history.text_bytes(), 5000u);
}

}  // namespace
