// Routing of inbound messages: each edge case a row.
#include <gtest/gtest.h>

#include "broker/delivery/routing.hpp"

namespace {

using atb::requests::DeliveryRoute;
using atb::requests::NameSet;
using atb::requests::WorkerRouteView;
using atb::service::InboundTrellanEvent;
using Kind = ::vossmere::InboundEventKind;
using Names = std::vector<std::string>;

// A worker's routing fields as the registry keeps them; routing borrows them.
struct Crewman {
  std::string name;
  std::vector<std::string> channels;
  std::optional<std::string> workspace_id;
};
using Crew = std::vector<Crewman>;

// The views borrow from crew, so the crew must outlive both the returned vector and each use of
// it. Order is kept, and the expected recipient lists depend on that.
std::vector<WorkerRouteView> views_of(const Crew& crew) {
  std::vector<WorkerRouteView> views;
  for (const auto& c : crew) views.push_back(atb::requests::route_view(c.name, c.channels, c.workspace_id));
  return views;
}

// The defaults give a plain message in ws_1, so a row spells out the kind or workspace when its
// case turns on them. The sender comes before the target; both are strings, so swapping them would
// still compile.
InboundTrellanEvent message(std::string from, std::string target, Kind kind = Kind::MessageCreated,
                            std::string workspace = "ws_1") {
  InboundTrellanEvent m;
  m.event_id = "evt_1";
  m.workspace_id = std::move(workspace);
  m.from = std::move(from);
  m.target = std::move(target);
  m.kind = kind;
  return m;
}

// One case: the input crew and message, then the expected route. The expected workspace is not a
// field because it must equal the message's own.
struct RouteRow {
  const char* label;
  Crew workers;
  InboundTrellanEvent message;
  Names recipients;
  std::string to;
  bool needs_dm_resolution;
};

TEST(Routing, ResolveDeliveryTargetsTable) {
  // Each worker covers a different rule. alice has an unprefixed channel and no workspace, so she
  // fits messages of any workspace. Bob's channel needs trimming. carol's "#Ops" differs from
  // "#ops" in case and belongs to ws_2. The worker named general has no channels, which separates
  // a worker name from the channel "#general".
  const Crew crew = {
      {"alice", {"ops", "#general"}, std::nullopt},
      {"Bob", {"  #ops "}, std::string("ws_1")},
      {"carol", {"#Ops"}, std::string("ws_2")},
      {"general", {}, std::nullopt},
  };
  // Channel names compare with case, while worker and sender names compare without it. For
  // example, "#ops" in ws_1 reaches alice and Bob but not carol, and the sender "ALICE" still
  // removes alice. Resolution is asked for when a DM or group DM names no worker; the same
  // unmatched target on a plain message just yields no recipients.
  const std::vector<RouteRow> rows = {
      {"channel reaches trimmed and unprefixed members, not another case",
       crew,
       message("Lead", "#ops"),
       {"alice", "Bob"},
       "#ops",
       false},
      {"channel excludes its sender ignoring case", crew, message("ALICE", "#ops"), {"Bob"}, "#ops", false},
      {"channel keeps other workspaces out",
       crew,
       message("Lead", "#Ops", Kind::MessageCreated, "ws_1"),
       {},
       "#Ops",
       false},
      {"channel of another workspace reaches its member",
       crew,
       message("Lead", "#Ops", Kind::MessageCreated, "ws_2"),
       {"carol"},
       "#Ops",
       false},
      {"a bare name is no channel", crew, message("Lead", "general"), {"general"}, "general", false},
      {"at-name and case are ignored", crew, message("Lead", "@ALICE"), {"alice"}, "@ALICE", false},
      {"surrounding blanks are trimmed but kept in to",
       crew,
       message("Lead", "  bob "),
       {"Bob"},
       "  bob ",
       false},
      {"thread reply reaches every compatible worker but its sender",
       crew,
       message("alice", "thread", Kind::ThreadReply),
       {"Bob", "general"},
       "thread",
       false},
      {"thread on a plain message is a name", crew, message("Lead", "thread"), {}, "thread", false},
      {"dm conversation with no such worker needs resolution",
       crew,
       message("Lead", "dm_abc", Kind::DmReceived),
       {},
       "dm_abc",
       true},
      {"group dm likewise", crew, message("Lead", "conv_x", Kind::GroupDmReceived), {}, "conv_x", true},
      {"the same target on a plain message does not", crew, message("Lead", "dm_abc"), {}, "dm_abc", false},
      {"a dm naming a worker reaches it",
       crew,
       message("Lead", "alice", Kind::DmReceived),
       {"alice"},
       "alice",
       false},
      {"a worker never receives its own direct message", crew, message("alice", "alice"), {}, "alice", false},
      {"empty target", crew, message("Lead", ""), {}, "", false},
      {"empty worker list, channel", {}, message("Lead", "#ops"), {}, "#ops", false},
      {"empty worker list, thread", {}, message("Lead", "thread", Kind::ThreadReply), {}, "thread", false},
      {"empty worker list, dm", {}, message("Lead", "dm_1", Kind::DmReceived), {}, "dm_1", true},
  };
  for (const auto& row : rows) {
    // The temporary vector of views ends with this statement, but row.workers, which the views
    // borrow from, lives on through the checks.
    DeliveryRoute route = atb::requests::resolve_delivery_targets(row.message, views_of(row.workers));
    EXPECT_EQ(route.recipients, row.recipients) << row.label;
    EXPECT_EQ(route.to, row.to) << row.label;
    EXPECT_EQ(route.needs_dm_resolution, row.needs_dm_resolution) << row.label;
    // The route carries the message's workspace even when it has no recipients.
    EXPECT_EQ(route.workspace_id, row.message.workspace_id) << row.label;
  }
}

TEST(Routing, BothMatchesOfAnAtNameAreRecipients) {
  // The target "@alice" matches "alice" and "Alice" once the at-sign is dropped and case ignored,
  // and matches "@alice" as written. Recipients come in crew order, not grouped by the way they
  // matched.
  const Crew crew = {{"alice", {}, std::nullopt}, {"@alice", {}, std::nullopt}, {"Alice", {}, std::nullopt}};
  auto route = atb::requests::resolve_delivery_targets(message("Lead", "@alice"), views_of(crew));
  EXPECT_EQ(route.recipients, (Names{"alice", "@alice", "Alice"}));
}

// A message counts as an echo when its sender name or its agent id is one of our own. Unlike
// routing, this comparison respects case, so "lead" is not "Lead". A local target lets a message
// under our own name through, because a worker here still has to receive it.
TEST(Routing, SelfEchoTable) {
  const NameSet self_names = {"Lead"};
  const NameSet self_ids = {"agent_self"};
  struct Row {
    const char* label;
    std::string from;
    std::optional<std::string> agent_id;
    bool local_target;
    bool dropped;
  };
  const std::vector<Row> rows = {
      {"own name, no local target", "Lead", std::nullopt, false, true},
      {"own name, local target", "Lead", std::nullopt, true, false},
      {"identity is case-sensitive", "lead", std::nullopt, false, false},
      {"own agent id under another name", "someone", std::string("agent_self"), false, true},
      {"foreign agent id", "someone", std::string("agent_other"), false, false},
      {"no agent id judged by name alone", "someone", std::nullopt, false, false},
  };
  for (const auto& row : rows) {
    auto m = message(row.from, "#general");
    // The message helper takes no agent id, so it is set afterwards; nullopt leaves the name as
    // the sole evidence.
    m.agent_id = row.agent_id;
    EXPECT_EQ(atb::requests::filter_self_echo(m, self_names, self_ids, row.local_target), row.dropped)
        << row.label;
  }
  auto m = message("Lead", "#general");
  EXPECT_FALSE(atb::requests::filter_self_echo(m, {}, {}, false)) << "empty identity sets own nothing";
}

TEST(Routing, ChannelNormalisationAndHelpers) {
  // Normalising trims and adds the "#" only when it is absent. Empty input is not refused and
  // becomes a bare "#".
  EXPECT_EQ(atb::requests::normalize_channel_name("general"), "#general");
  EXPECT_EQ(atb::requests::normalize_channel_name(" #ops "), "#ops");
  EXPECT_EQ(atb::requests::normalize_channel_name(""), "#");
  const Crew crew = {{"a", {"general"}, std::string("ws_1")},
                     {"b", {"#general"}, std::nullopt},
                     {"c", {"#general"}, std::string("ws_2")}};
  // crew must stay in scope for the rest of the test, since workers borrows from it.
  const auto workers = views_of(crew);
  // The channel is given without its prefix and a's own entry lacks it too, yet both a and b
  // match. b has no workspace and so passes the ws_1 filter, while c in ws_2 does not.
  EXPECT_EQ(atb::requests::channel_recipients(workers, "general", "x", std::string("ws_1")),
            (Names{"a", "b"}));
  // Without a workspace there is no filter, so c joins the result.
  EXPECT_EQ(atb::requests::channel_recipients(workers, "#general", "x", std::nullopt),
            (Names{"a", "b", "c"}));
  // "A" finds worker a ignoring case, "C" is dropped as the sender c, and "zed" names no worker.
  EXPECT_EQ(atb::requests::participant_recipients(workers, {"A", "C", "zed"}, "c", std::nullopt),
            (Names{"a"}));
  // A name found in the set, ignoring case, is replaced by the third argument; a name not found
  // comes back unchanged.
  EXPECT_EQ(atb::requests::resolve_case_insensitive("LEAD", {"lead"}, "Lead-1"), "Lead-1");
  EXPECT_EQ(atb::requests::resolve_case_insensitive("other", {"lead"}, "Lead-1"), "other");
}

}  // namespace
