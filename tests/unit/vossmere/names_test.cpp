/*
 * Tests that check the string helpers behind names and direct-message previews, and the mapping
 * from event tags to an enum. The cases share no state, so each test stands alone. They pin down
 * where matching is loose (ASCII case in name filtering) and where it is exact (event tags), and
 * what counts as empty.
 */
#include <gtest/gtest.h>

#include "vossmere/events/ws_event.hpp"
#include "vossmere/wire/dm.hpp"
#include "vossmere/wire/names.hpp"

namespace vossmere {
namespace {

using Names = std::vector<std::string>;

// Names from the first list survive when the second has no match, keeping their order and
// spelling: "BO" removes "Bo", while "x" matches nothing.
TEST(NamesNotIn, FoldsAsciiCaseOnly) {
  EXPECT_EQ(names_not_in({"ana", "Bo", "cy"}, {"BO", "x"}), (Names{"ana", "cy"}));
  EXPECT_EQ(names_not_in({}, {"x"}), Names{});
  EXPECT_EQ(names_not_in({"a", "b"}, {}), (Names{"a", "b"}));
  // Letters beyond ASCII are compared as they are.
  EXPECT_EQ(names_not_in({"\xC3\xA9t\xC3\xA9"}, {"\xC3\x89T\xC3\x89"}), (Names{"\xC3\xA9t\xC3\xA9"}));
  // Spaces are not trimmed before comparing, so "ana " does not remove "ana".
  EXPECT_EQ(names_not_in({"ana"}, {"ana "}), (Names{"ana"}));
}

TEST(ParticipantNames, ReducesEachFormInOrder) {
  std::vector<DmParticipantValue> values{
      std::string("ana"),
      std::string(""),
      DmParticipantObject{"bo", std::nullopt},
      DmParticipantObject{"", "x1"},
      DmParticipantObject{std::nullopt, ""},
      DmParticipantObject{},
      std::string("ana"),
  };
  // Seven values give four names. An empty first member falls through to the second ("x1"), values
  // with no usable text vanish, and the repeated "ana" stays because nothing is deduplicated.
  EXPECT_EQ(participant_names(values), (Names{"ana", "bo", "x1", "ana"}));
}

TEST(LastMessageText, PrefersTextThenBody) {
  EXPECT_EQ(last_message_text(std::string("hi")), "hi");
  EXPECT_EQ(last_message_text(std::string("")), std::nullopt);
  // Emptiness means zero length, so a lone space still counts as text.
  EXPECT_EQ(last_message_text(std::string(" ")), " ");
  EXPECT_EQ(last_message_text(DmLastMessageObject{"hi", "yo"}), "hi");
  EXPECT_EQ(last_message_text(DmLastMessageObject{"", "yo"}), "yo");
  EXPECT_EQ(last_message_text(DmLastMessageObject{std::nullopt, "yo"}), "yo");
  EXPECT_EQ(last_message_text(DmLastMessageObject{}), std::nullopt);
}

TEST(WsEventType, EveryTagAndNearMisses) {
  const std::pair<const char*, WsEventType> table[] = {
      {"message.created", WsEventType::MessageCreated},
      {"message.updated", WsEventType::MessageUpdated},
      {"thread.reply", WsEventType::ThreadReply},
      {"reaction.added", WsEventType::ReactionAdded},
      {"reaction.removed", WsEventType::ReactionRemoved},
      {"dm.received", WsEventType::DmReceived},
      {"group_dm.received", WsEventType::GroupDmReceived},
      {"agent.online", WsEventType::AgentOnline},
      {"agent.offline", WsEventType::AgentOffline},
      {"agent.spawn_requested", WsEventType::AgentSpawnRequested},
      {"agent.release_requested", WsEventType::AgentReleaseRequested},
      {"channel.created", WsEventType::ChannelCreated},
      {"channel.updated", WsEventType::ChannelUpdated},
      {"channel.archived", WsEventType::ChannelArchived},
      {"member.joined", WsEventType::MemberJoined},
      {"member.left", WsEventType::MemberLeft},
      {"message.read", WsEventType::MessageRead},
      {"file.uploaded", WsEventType::FileUploaded},
      {"webhook.received", WsEventType::WebhookReceived},
      {"command.invoked", WsEventType::CommandInvoked},
      {"action.invoked", WsEventType::ActionInvoked},
      {"action.completed", WsEventType::ActionCompleted},
      {"action.failed", WsEventType::ActionFailed},
      {"pong", WsEventType::Pong},
      {"", WsEventType::Unknown},
      {"Message.Created", WsEventType::Unknown},
      {"pong ", WsEventType::Unknown},
      {"presence.changed", WsEventType::Unknown},
  };
  // One loop covers the whole table, so the tag is streamed to show which row failed.
  for (const auto& [tag, type] : table) EXPECT_EQ(ws_event_type_from_str(tag), type) << tag;
}

}  // namespace
}  // namespace vossmere
