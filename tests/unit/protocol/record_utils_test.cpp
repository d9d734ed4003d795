/*
 * Exercises small helpers that work on plain values: workspace lookups, name and channel forms,
 * hex identifiers, list orders, error sentences and the texts of two enums. The lookups and sorts
 * take accessor functions, so the tests hand them local structs instead of real records. Lookup
 * results are pointers into the caller's list, and the tests compare addresses. The enums are read
 * both from bare text and through the JSON layer.
 */
#include "broker/protocol/record_utils.hpp"

#include <gtest/gtest.h>

#include "broker/protocol/value_enums.hpp"
#include "common/error.hpp"
#include "json/json.hpp"

namespace atb::protocol {
namespace {

struct Membership {
  std::string workspace_id;
  std::optional<std::string> workspace_alias;
};

// Expected results are addresses of these elements, so the lookups must run on this list and not
// on a copy.
const std::vector<Membership> kList = {{"ws1", "team-a"}, {"ws2", std::nullopt}, {"ws3", "TEAM-B"}};
// The explicit reference return type matters: with a deduced type the lambda would return a copy
// of the string.
auto id_of = [](const Membership& m) -> const std::string& { return m.workspace_id; };
auto alias_of = [](const Membership& m) -> const std::optional<std::string>& { return m.workspace_alias; };

TEST(RecordUtils, WorkspaceLookups) {
  std::span<const Membership> list(kList);
  // Aliases match without regard to case on both sides: "Team-A" finds "team-a", and "team-b"
  // finds the stored "TEAM-B".
  EXPECT_EQ(find_workspace_by_alias(list, "Team-A", alias_of), &kList[0]);
  EXPECT_EQ(find_workspace_by_alias(list, "team-b", alias_of), &kList[2]);
  // An entry without an alias is skipped; its id does not stand in for one.
  EXPECT_EQ(find_workspace_by_alias(list, "ws2", alias_of), nullptr);
  // Ids, unlike aliases, must match in case.
  EXPECT_EQ(find_workspace_by_id(list, "WS1", id_of), nullptr);
  EXPECT_EQ(find_workspace_by_id(list, "ws2", id_of), &kList[1]);
  EXPECT_EQ(choose_default_workspace(list, std::string("ws3"), id_of), &kList[2]);
  // An unknown id falls back to the first entry, just as no id does; only an empty list gives
  // null.
  EXPECT_EQ(choose_default_workspace(list, std::string("nope"), id_of), &kList[0]);
  EXPECT_EQ(choose_default_workspace(list, std::nullopt, id_of), &kList[0]);
  EXPECT_EQ(choose_default_workspace(std::span<const Membership>{}, std::nullopt, id_of), nullptr);
}

TEST(RecordUtils, FileNameForm) {
  EXPECT_EQ(file_name_form("my_broker.main"), "my-broker-main");
  // Letters outside ASCII are kept; the spaces and the exclamation mark each become a dash.
  EXPECT_EQ(file_name_form("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC 42!"),
            "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-42-");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x80
  // escape.
  EXPECT_EQ(file_name_form("a\xF0\x9F\x98\x80"
                           "b"),
            "a-b");  // one character, one dash
  EXPECT_EQ(file_name_form(""), "");
}

TEST(RecordUtils, HexIdentifiers) {
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  // Appends to the string instead of replacing it, with two lower-case digits per byte: 0x0f
  // becomes "0f", keeping its leading zero.
  build_string_telemetry(bytes, out);
  EXPECT_EQ(out, "x000fabff");
  EXPECT_EQ(random_hex_string(0), "");
  // The argument counts bytes, so 16 gives 32 digits.
  auto id = random_hex_string(16);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, random_hex_string(16));
}

TEST(RecordUtils, ChannelNormalisation) {
  // "general" and "#general" fall together as one entry. Trimming also removes the ideographic
  // space U+3000, so the third name becomes "#dev".
  const std::vector<std::string> names = {"general", "#general", " \u3000dev\t", "", "#"};
  EXPECT_EQ(normalize_channel_list(names), (std::set<std::string>{"#general", "#dev", "#"}));
}

TEST(RecordUtils, SwarmWorkerNames) {
  // Both bounds are included, so 1 to 3 gives three names; a first number above the last gives
  // none.
  EXPECT_EQ(swarm_worker_names(kSwarmTeamPrefix, "abc", 1, 3),
            (std::vector<std::string>{"swarm-team-1-abc", "swarm-team-2-abc", "swarm-team-3-abc"}));
  EXPECT_TRUE(swarm_worker_names("p", "s", 2, 1).empty());
}

TEST(RecordUtils, ListOrdersAreStable) {
  struct Agent {
    std::string name;
    int order;
  };
  std::vector<Agent> agents = {{"b", 0}, {"a", 1}, {"B", 2}};
  sort_by_name(agents, [](const Agent& a) -> const std::string& { return a.name; });
  // Names compare by byte value, so upper-case "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(agents[0].name, "B");
  EXPECT_EQ(agents[1].name, "a");
  EXPECT_EQ(agents[2].name, "b");

  struct Thread {
    std::string id;
    std::int64_t latest;
  };
  std::vector<Thread> threads = {{"t2", 5}, {"t1", 5}, {"t3", 9}, {"t0", 1}};
  sort_threads_newest_first(
      threads, [](const Thread& t) { return t.latest; },
      [](const Thread& t) -> const std::string& { return t.id; });
  EXPECT_EQ(threads[0].id, "t3");
  // t1 and t2 share the value 5, so the id decides, in ascending order, although t2 came first in
  // the input.
  EXPECT_EQ(threads[1].id, "t1");
  EXPECT_EQ(threads[2].id, "t2");
  EXPECT_EQ(threads[3].id, "t0");

  std::vector<std::pair<std::string, int>> patterns = {{"x", 1}, {"y", 3}, {"z", 1}, {"w", 3}};
  sort_by_count_descending(patterns, [](const auto& p) { return p.second; });
  // Equal counts keep their input order: y stays ahead of w at 3, where sorting ties by name would
  // swap them.
  EXPECT_EQ(patterns[0].first, "y");
  EXPECT_EQ(patterns[1].first, "w");
  EXPECT_EQ(patterns[2].first, "x");
  EXPECT_EQ(patterns[3].first, "z");
}

TEST(RecordUtils, ContextSentencesWrapTheCause) {
  Error e = Error("broken pipe").context(context::failed_writing_frame("alice"));
  // The added sentence becomes the message, and the earlier message moves into the causes.
  EXPECT_EQ(e.message(), "failed writing frame to worker 'alice'");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "broken pipe");
  EXPECT_EQ(context::failed_flushing_stdin("a"), "failed flushing worker 'a' stdin");
  EXPECT_EQ(context::invalid_cli_command("claude \"x"), "invalid CLI command 'claude \"x'");
  EXPECT_EQ(context::failed_create_runtime_dir("/tmp/x"), "failed to create broker runtime dir /tmp/x");
  EXPECT_EQ(context::failed_registering_agent("default"),
            "failed registering agent with default workspace key");
}

TEST(RecordUtils, CommandLineEnumTexts) {
  EXPECT_EQ(headless_provider_text(HeadlessProvider::Claude), "claude");
  EXPECT_EQ(snapshot_format_text(SnapshotFormat::Ansi), "ansi");
  EXPECT_EQ(headless_provider_from_text("opencode"), HeadlessProvider::Opencode);
  // The text must match exactly, including case.
  EXPECT_EQ(headless_provider_from_text("Claude"), std::nullopt);
  EXPECT_EQ(snapshot_format_from_text("plain"), SnapshotFormat::Plain);
  EXPECT_EQ(snapshot_format_from_text("text"), std::nullopt);
}

}  // namespace
}  // namespace atb::protocol

namespace atb::protocol {
namespace {
TEST(RecordUtils, CommandLineEnumsReadAsJson) {
  auto p = json::record_from_json_value<HeadlessProvider>(nlohmann::json("opencode"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, HeadlessProvider::Opencode);
  // A text that is no variant yields an error naming the accepted ones, not a default value.
  auto bad = json::record_from_json_value<SnapshotFormat>(nlohmann::json("text"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "unknown variant `text`, expected `plain` or `ansi`");
  EXPECT_EQ(json::to_json_text_compact(SnapshotFormat::Ansi), "\"ansi\"");
}
}  // namespace
}  // namespace atb::protocol
