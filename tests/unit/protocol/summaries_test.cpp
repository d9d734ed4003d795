/*
 * Checks the views derived from workspace memberships, and the selections made from channel and
 * delivery lists. One shared membership list feeds the status entries, the environment JSON and
 * the summaries, which differ in the fields they expose and in whether they mark a default. The
 * channel tests pin down which workers count as users of a channel, and the last test fixes the
 * boundary for due deliveries.
 */
#include "broker/protocol/summaries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace atb::protocol {
namespace {

const std::vector<MembershipFields> kMemberships = {
    {"ws1", "key1", "broker", "ag1", std::string_view("team-a")},
    {"ws2", "key2", "broker-2", "ag2", std::nullopt},
};

TEST(Summaries, WorkspaceViews) {
  // Only the entry whose id equals the given one is marked as default. These entries carry no API
  // key, whereas the environment JSON below does.
  auto status = workspace_status_entries(kMemberships, std::string_view("ws2"));
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].dump(),
            R"({"authenticated":true,"default":false,"self_agent_id":"ag1","self_name":"broker",)"
            R"("workspace_alias":"team-a","workspace_id":"ws1"})");
  EXPECT_EQ(status[1].dump(),
            R"({"authenticated":true,"default":true,"self_agent_id":"ag2","self_name":"broker-2",)"
            R"("workspace_alias":null,"workspace_id":"ws2"})");
  EXPECT_EQ(workspace_env_json(kMemberships),
            R"([{"api_key":"key1","workspace_alias":"team-a","workspace_id":"ws1"},)"
            R"({"api_key":"key2","workspace_alias":null,"workspace_id":"ws2"}])");
  EXPECT_EQ(workspace_env_json({}), "[]");
  EXPECT_TRUE(workspace_status_entries({}, std::nullopt).empty());

  // Ids compare with case, so "WS1" matches neither entry and no summary is marked as default.
  auto summaries = membership_summaries(kMemberships, std::string_view("WS1"));
  EXPECT_EQ(summaries[0], (MembershipSummary{"ws1", "team-a", false}));
  EXPECT_EQ(summaries[1], (MembershipSummary{"ws2", std::nullopt, false}));
  for (const auto& entry : workspace_status_entries(kMemberships, std::nullopt))
    EXPECT_EQ(entry["default"], false);
}

TEST(Summaries, ChannelsNoLongerUsed) {
  const std::vector<std::string> a_channels = {"General", "dev"};
  const std::vector<std::string> b_channels = {"ops"};
  const std::vector<WorkerChannelsView> workers = {
      {a_channels, std::nullopt},  // counts as the default workspace
      {b_channels, std::string_view("other")},
  };
  // The "ops" entry appears twice to show that duplicates survive and input order is kept.
  // "general" counts as used through "General", so this comparison ignores case.
  const std::vector<std::string> names = {"general", "ops", "dev", "ops", "misc"};
  // Leaving worker of the default workspace ws1: "ops" is only used in another workspace.
  EXPECT_EQ(channels_no_longer_used(names, workers, std::string_view("ws1"), std::nullopt),
            (std::vector<std::string>{"ops", "ops", "misc"}));
  // Leaving worker of "other".
  EXPECT_EQ(channels_no_longer_used(names, workers, std::string_view("ws1"), std::string_view("other")),
            (std::vector<std::string>{"general", "dev", "misc"}));
  // Nobody has a workspace: every worker counts.
  const std::vector<WorkerChannelsView> unscoped = {{a_channels, std::nullopt}, {b_channels, std::nullopt}};
  // With no default workspace and no target, both workers match, so general, dev and ops are all
  // in use and only misc remains.
  EXPECT_EQ(channels_no_longer_used(names, unscoped, std::nullopt, std::nullopt),
            (std::vector<std::string>{"misc"}));
  // A worker with a workspace never matches a target that has none.
  EXPECT_EQ(channels_no_longer_used(names, workers, std::nullopt, std::nullopt),
            (std::vector<std::string>{"ops", "ops", "misc"}));
}

TEST(Summaries, ExtraChannels) {
  const std::vector<std::string> names = {"general", "General", "engineering", "x", "x"};
  auto extra = extra_channels(names);
  // "general" and "engineering" are filtered out by exact match, so "General" stays, and so does
  // the repeated "x". The result holds views, so the names must outlive it.
  EXPECT_EQ(extra, (std::vector<std::string_view>{"General", "x", "x"}));
}

TEST(Summaries, DueDeliveriesIncludeThoseDueNow) {
  using Clock = std::chrono::steady_clock;
  // Taken once and used for both the entries and the query, so that "b" is due at exactly this
  // instant. A second clock reading would lose that boundary case.
  const auto now = Clock::now();
  const std::map<std::string, Clock::time_point> pending = {
      {"a", now - std::chrono::seconds(1)}, {"b", now}, {"c", now + std::chrono::seconds(1)}};
  auto ids = due_delivery_ids(pending, now, [](const Clock::time_point& due) { return due; });
  // Ids follow the key order of the map, not the due times.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace atb::protocol
