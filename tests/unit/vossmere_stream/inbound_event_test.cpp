/*
 * Table-driven checks of normalize_inbound_event, which turns one parsed JSON event into a kind,
 * priority, sender, target, text and id, or rejects it. Each row pairs raw JSON with the fields it
 * must yield, or with nothing when the event must be refused. One TEST per table walks its rows
 * through check(), which parses, normalizes and compares. The tests at the end work without those
 * tables: they pin type names to kinds, the stability of the made-up id, and the SipHash functions
 * against fixed values. The tables are constant and no test leaves state behind, so the tests can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "vossmere/stream/inbound_event.hpp"
#include "vossmere/stream/siphash.hpp"

namespace vossmere {
namespace {

using K = InboundEventKind;
using S = SenderKind;

// What a case must yield; an id of "synthetic" only checks the form.
struct Expect {
  // The defaults describe a channel message in which nothing but the type was recognised, so a row
  // names only what differs. Rows use designated initializers, which C++ accepts only in
  // declaration order: reordering these members stops the tables from compiling.
  K kind = K::MessageCreated;
  // Also the fallback a row asserts when it leaves the sender out: no usable name in the event
  // must give exactly this word.
  std::string from = "unknown";
  // Fallback for messages and group DMs without any target. Thread replies fall back to "thread"
  // and presence events to an empty target, so those rows set it themselves.
  std::string target = "unknown";
  std::string text;
  // A marker and not a value to compare: check() switches to a pattern match when it sees this
  // word. A row that needs the exact hash spells out the whole id, as the first message case does.
  std::string id = "synthetic";
  // Left empty, this still asserts something: the normalizer must not have picked up an agent id
  // from any scope. The same holds for thread_id.
  std::optional<std::string> agent_id;
  std::optional<std::string> thread_id;
  // Unknown is the expected outcome both when no type is given and when the given one, such as
  // "system", decides nothing.
  S sender = S::Unknown;
};

struct Case {
  const char* name;
  const char* event;
  // An empty Expect{} is not the same as none: it demands that the event is accepted with every
  // default, as for a payload message object without text.
  std::optional<Expect> expect;  // none: rejected
};

// Runs one row. It must return void because the ASSERT inside uses a plain return; that return
// leaves only this function, so the loops in the tests go on to the next row after a fatal
// failure.
void check(const Case& c) {
  // All rows of a table share one TEST, so without the trace a failure would not tell which row it
  // came from.
  SCOPED_TRACE(c.name);
  auto event = JsonValue::parse(c.event);
  auto got = normalize_inbound_event(event);
  if (!c.expect) {
    // The streamed part is evaluated only when the expectation fails, that is when got holds a
    // value, so reading got->id is valid here.
    EXPECT_FALSE(got.has_value()) << "accepted with id " << got->id;
    return;
  }
  // Fatal on purpose: everything below reads through got, which must not be empty.
  ASSERT_TRUE(got.has_value());
  const Expect& e = *c.expect;
  EXPECT_EQ(got->kind, e.kind);
  // Shows that the stored class agrees with the kind, not that the mapping itself is right;
  // EveryMessageTypeName compares the mapping with literal classes.
  EXPECT_EQ(got->priority_class, priority_class_of(e.kind));
  EXPECT_EQ(got->from, e.from);
  EXPECT_EQ(got->target, e.target);
  EXPECT_EQ(got->text, e.text);
  // Optionals are compared whole, so an absent id and an empty string count as different.
  EXPECT_EQ(got->agent_id, e.agent_id);
  EXPECT_EQ(got->thread_id, e.thread_id);
  EXPECT_EQ(got->sender_kind, e.sender);
  if (e.id == "synthetic") {
    // The type is taken from the event, so a row need not repeat it. regex_match has to cover the
    // whole id: exactly sixteen lowercase hex digits after the prefix, the width of a 64-bit value
    // with leading zeros kept, as in synthetic-message.created-c9abd7e9b2c57c2a.
    const std::string prefix = "synthetic-" + event["type"].get<std::string>() + "-";
    EXPECT_TRUE(std::regex_match(got->id, std::regex(prefix + "[0-9a-f]{16}"))) << got->id;
  } else {
    EXPECT_EQ(got->id, e.id);
  }
}

// Which scope a field is read from, and in what order.
const Case kMessageCases[] = {
    {"channel, text and sender at the top",
     R"({"type":"message.created","channel":"general","text":"hello","from":"alice"})",
     Expect{.from = "alice",
            .target = "#general",
            .text = "hello",
            .id = "synthetic-message.created-c9abd7e9b2c57c2a"}},
    {"fields inside message",
     R"({"type":"message.new","message":{"channel":"#dev","body":"b","sender":{"display_name":"bo"},
       "agent_id":"a1","thread_id":"t1","id":"m1"}})",
     Expect{.from = "bo", .target = "#dev", .text = "b", .id = "m1", .agent_id = "a1", .thread_id = "t1"}},
    {"fields inside payload.message",
     R"({"type":"message.sent","payload":{"message":{"channel":"ops","content":"c",
       "author":"cy","agent_id":"a3","thread_id":"t3","message_id":"m3"}}})",
     Expect{.from = "cy", .target = "#ops", .text = "c", .id = "m3", .agent_id = "a3", .thread_id = "t3"}},
    {"fields inside payload",
     R"({"type":"message.delivered","payload":{"channel":"x","text":"p","from_agent":"dee",
       "parent_id":"t2","event_id":"e2","agent_id":"a2"}})",
     Expect{.from = "dee", .target = "#x", .text = "p", .id = "e2", .agent_id = "a2", .thread_id = "t2"}},
    {"text of the top beats the message's",
     R"({"type":"message.created","channel":"g","content":"top","message":{"text":"inner"}})",
     Expect{.target = "#g", .text = "top"}},
    {"empty text at the top still counts",
     R"({"type":"message.created","channel":"g","text":"","message":{"text":"inner"}})",
     Expect{.target = "#g", .text = ""}},
    {"message as a string is the text", R"({"type":"message.created","channel":"g","message":"plain"})",
     Expect{.target = "#g", .text = "plain"}},
    {"payload message as a string is the text",
     R"({"type":"message.created","channel":"g","payload":{"message":"pl"}})",
     Expect{.target = "#g", .text = "pl"}},
    {"numeric text value", R"({"type":"message.created","channel":7,"text":42})",
     Expect{.target = "#7", .text = "42"}},
    {"message object without text is kept", R"({"type":"message.received","message":{"from":"al"}})",
     Expect{.from = "al"}},
    {"payload message object without text is kept", R"({"type":"message.received","payload":{"message":{}}})",
     Expect{}},
    {"no text and no message object", R"({"type":"message.received","from":"al","channel":"g"})",
     std::nullopt},
    {"payload object alone is no content", R"({"type":"message.received","payload":{"from":"al"}})",
     std::nullopt},
    {"conversation id makes a plain message direct",
     R"({"type":"message.created","conversation_id":"c9","text":"t"})",
     Expect{.kind = K::DmReceived, .target = "c9", .text = "t"}},
    {"channel wins over conversation id",
     R"({"type":"message.created","conversation_id":"c9","channel":"g","text":"t"})",
     Expect{.target = "#g", .text = "t"}},
    {"blank conversation id stays a channel message",
     R"({"type":"message.created","conversation_id":"  ","text":"t"})", Expect{.target = "  ", .text = "t"}},
    {"numeric conversation id does not make it direct",
     R"({"type":"message.created","conversation_id":5,"text":"t"})", Expect{.target = "5", .text = "t"}},
    {"conversation id in payload.message",
     R"({"type":"message.created","payload":{"message":{"conversation_id":"c3","text":"t"}}})",
     Expect{.kind = K::DmReceived, .target = "c3", .text = "t"}},
    {"numeric id", R"({"type":"message.created","channel":"g","text":"t","id":12345})",
     Expect{.target = "#g", .text = "t", .id = "12345"}},
    {"event id beats message id and id",
     R"({"type":"message.created","text":"t","id":"i","message_id":"m","event_id":"e"})",
     Expect{.text = "t", .id = "e"}},
    {"empty ids are passed over",
     R"({"type":"message.created","text":"t","event_id":"","message":{"id":"m1"}})",
     Expect{.text = "t", .id = "m1"}},
    {"agent id: message before top",
     R"({"type":"message.created","text":"t","agent_id":"top","message":{"agent_id":"msg"}})",
     Expect{.text = "t", .agent_id = "msg"}},
    {"agent id: payload.message before top",
     R"({"type":"message.created","text":"t","agent_id":"top","payload":{"message":{"agent_id":"pm"}}})",
     Expect{.text = "t", .agent_id = "pm"}},
    {"thread id: top parent id first",
     R"({"type":"message.created","text":"t","thread_id":"th","parent_id":"pa"})",
     Expect{.text = "t", .thread_id = "pa"}},
    {"thread id: payload parent id before payload thread id",
     R"({"type":"message.created","text":"t","payload":{"thread_id":"th","parent_id":"pa"}})",
     Expect{.text = "t", .thread_id = "pa"}},
};

// Name and kind are resolved separately. For the kind, keys such as sender_type are tried before
// the type inside sender objects, and an undecided value moves on to the next source: "system"
// then "user" gives Human. Within one object it does not move on: type "system" hides role "user",
// and the kind stays Unknown. For the name, exactly "broker" or a "broker-" or "human:" prefix
// becomes Dashboard, with letter case respected; "brokerage" has no dash and stays.
const Case kSenderCases[] = {
    {"agent name at the top beats from",
     R"({"type":"message.created","text":"t","from":"f","agent":{"name":"ag"}})",
     Expect{.from = "ag", .text = "t"}},
    {"message sender beats payload agent",
     R"({"type":"message.created","text":"t","message":{"sender":"ms"},"payload":{"agent":{"name":"pa"}}})",
     Expect{.from = "ms", .text = "t"}},
    {"payload agent beats payload from",
     R"({"type":"message.created","text":"t","payload":{"from":"pf","agent":{"name":"pa"}}})",
     Expect{.from = "pa", .text = "t"}},
    {"from object: empty name, username filled",
     R"({"type":"message.created","text":"t","from":{"name":"","username":"un"}})",
     Expect{.from = "un", .text = "t"}},
    {"from object with only an id", R"({"type":"message.created","text":"t","from":{"id":77}})",
     Expect{.from = "77", .text = "t"}},
    {"empty from passes to the next key",
     R"({"type":"message.created","text":"t","from":"","agent_name":"an"})",
     Expect{.from = "an", .text = "t"}},
    {"broker becomes Dashboard", R"({"type":"message.created","text":"t","from":"broker"})",
     Expect{.from = "Dashboard", .text = "t"}},
    {"broker- prefix becomes Dashboard", R"({"type":"message.created","text":"t","from":"broker-7"})",
     Expect{.from = "Dashboard", .text = "t"}},
    {"human: prefix becomes Dashboard", R"({"type":"message.created","text":"t","from":"human:kim"})",
     Expect{.from = "Dashboard", .text = "t"}},
    {"bare human: becomes Dashboard", R"({"type":"message.created","text":"t","from":"human:"})",
     Expect{.from = "Dashboard", .text = "t"}},
    {"capital Broker unchanged", R"({"type":"message.created","text":"t","from":"Broker"})",
     Expect{.from = "Broker", .text = "t"}},
    {"brokerage unchanged", R"({"type":"message.created","text":"t","from":"brokerage"})",
     Expect{.from = "brokerage", .text = "t"}},
    {"sender type with blanks and capital",
     R"({"type":"message.created","text":"t","sender_type":"  Assistant "})",
     Expect{.text = "t", .sender = S::Agent}},
    {"undecided type goes on to the next key",
     R"({"type":"message.created","text":"t","sender_type":"system","origin_type":"user"})",
     Expect{.text = "t", .sender = S::Human}},
    {"numeric type is passed over",
     R"({"type":"message.created","text":"t","from_type":1,"payload":{"sender_kind":"bot"}})",
     Expect{.text = "t", .sender = S::Agent}},
    {"type keys beat sender objects",
     R"({"type":"message.created","text":"t","from":{"name":"n","type":"user"},"message":{"actor_type":"agent"}})",
     Expect{.from = "n", .text = "t", .sender = S::Agent}},
    {"from object type decides",
     R"({"type":"message.created","text":"t","from":{"name":"n","type":"human"}})",
     Expect{.from = "n", .text = "t", .sender = S::Human}},
    {"present type hides role",
     R"({"type":"message.created","text":"t","from":{"name":"n","type":"system","role":"user"}})",
     Expect{.from = "n", .text = "t"}},
    {"role read when type and kind absent",
     R"({"type":"message.created","text":"t","author":{"role":"bot"}})",
     Expect{.text = "t", .sender = S::Agent}},
    {"undecided object goes on to the next",
     R"({"type":"message.created","text":"t","from":{"kind":"x"},"sender":{"kind":"user"}})",
     Expect{.text = "t", .sender = S::Human}},
};

// The order of sources depends on the kind. A direct message prefers the recipient and the
// payload's conversation id over the channel, yet reads a conversation id inside message only
// after the channel; a channel message puts the channel before "to". Only channel names get a
// leading "#": channel "g" gives "#g", while to_agent "ta" stays "ta".
const Case kTargetCases[] = {
    {"thread reply without target", R"({"type":"thread.reply","text":"t","parent_id":"p1"})",
     Expect{.kind = K::ThreadReply, .target = "thread", .text = "t", .thread_id = "p1"}},
    {"thread reply in a channel", R"({"type":"thread.message.sent","text":"t","channel":"g"})",
     Expect{.kind = K::ThreadReply, .target = "#g", .text = "t"}},
    {"dm to an object with a handle", R"({"type":"dm.received","text":"t","to":{"handle":"hb"}})",
     Expect{.kind = K::DmReceived, .target = "hb", .text = "t"}},
    {"dm recipient beats channel", R"({"type":"dm.new","text":"t","channel":"g","recipient":"rc"})",
     Expect{.kind = K::DmReceived, .target = "rc", .text = "t"}},
    {"dm conversation id beats channel",
     R"({"type":"direct_message.new","text":"t","channel":"g","payload":{"conversation_id":"cv"}})",
     Expect{.kind = K::DmReceived, .target = "cv", .text = "t"}},
    {"dm conversation id in message only after channel",
     R"({"type":"dm.sent","channel":"g","message":{"text":"t","conversation_id":"cv"}})",
     Expect{.kind = K::DmReceived, .target = "#g", .text = "t"}},
    {"dm with only a message conversation id",
     R"({"type":"dm.sent","message":{"text":"t","conversation_id":"cv"}})",
     Expect{.kind = K::DmReceived, .target = "cv", .text = "t"}},
    {"channel message: channel beats to", R"({"type":"message.created","text":"t","channel":"g","to":"x"})",
     Expect{.target = "#g", .text = "t"}},
    {"channel message: target key in payload",
     R"({"type":"message.created","text":"t","payload":{"to_agent":"ta"}})",
     Expect{.target = "ta", .text = "t"}},
    {"group dm with recipient agent",
     R"({"type":"group_dm.message.created","text":"t","message":{"recipient_agent":{"name":"ra"}}})",
     Expect{.kind = K::GroupDmReceived, .target = "ra", .text = "t"}},
    {"group dm with nothing", R"({"type":"group_dm.new","text":"t"})",
     Expect{.kind = K::GroupDmReceived, .text = "t"}},
};

// Presence differs from messages in several ways: the target is empty, the sender counts as Agent
// even for user.online, any text is dropped, and "broker" keeps its name. The id is built from
// type and name alone, so the same agent coming online twice yields presence-agent.online-bob both
// times.
const Case kPresenceCases[] = {
    {"agent object name", R"({"type":"agent.online","agent":{"name":"bob"}})",
     Expect{.kind = K::Presence,
            .from = "bob",
            .target = "",
            .id = "presence-agent.online-bob",
            .sender = S::Agent}},
    {"payload agent name", R"({"type":"user.offline","payload":{"agent_name":"pa"}})",
     Expect{.kind = K::Presence,
            .from = "pa",
            .target = "",
            .id = "presence-user.offline-pa",
            .sender = S::Agent}},
    {"agent name beats from", R"({"type":"user.online","from":"f","agent_name":"an"})",
     Expect{.kind = K::Presence,
            .from = "an",
            .target = "",
            .id = "presence-user.online-an",
            .sender = S::Agent}},
    {"from only, broker not mapped", R"({"type":"agent.offline","from":"broker"})",
     Expect{.kind = K::Presence,
            .from = "broker",
            .target = "",
            .id = "presence-agent.offline-broker",
            .sender = S::Agent}},
    {"nothing at all", R"({"type":"agent.online","text":"ignored"})",
     Expect{.kind = K::Presence,
            .from = "unknown",
            .target = "",
            .id = "presence-agent.online-unknown",
            .sender = S::Agent}},
};

// Reactions need a non-empty channel_name string at the top level; without it they are rejected.
// The id joins message id, agent and emoji, and a missing message id leaves its place empty:
// "reaction--unknown-?". An absent agent name becomes "unknown", but one that is present and empty
// stays empty. A channel that already starts with "#" does not get a second one.
const Case kReactionCases[] = {
    {"added",
     R"({"type":"reaction.added","agent_name":"al","emoji":"tada","message_id":"m1","channel_name":"general"})",
     Expect{.kind = K::ReactionReceived,
            .from = "al",
            .target = "#general",
            .text = ":tada: reaction from al on message m1 (informational; no response required)",
            .id = "reaction-m1-al-tada",
            .sender = S::Agent}},
    {"removed reads the same; hash kept",
     R"({"type":"reaction.removed","agent_name":"al","emoji":"x","message_id":9,"channel_name":"#dev"})",
     Expect{.kind = K::ReactionReceived,
            .from = "al",
            .target = "#dev",
            .text = ":x: reaction from al on message 9 (informational; no response required)",
            .id = "reaction-9-al-x",
            .sender = S::Agent}},
    {"defaults", R"({"type":"reaction.added","channel_name":"c"})",
     Expect{.kind = K::ReactionReceived,
            .from = "unknown",
            .target = "#c",
            .text = ":?: reaction from unknown on message  (informational; no response required)",
            .id = "reaction--unknown-?",
            .sender = S::Agent}},
    {"empty agent name counts", R"({"type":"reaction.added","agent_name":"","emoji":"e","channel_name":"c"})",
     Expect{.kind = K::ReactionReceived,
            .from = "",
            .target = "#c",
            .text = ":e: reaction from  on message  (informational; no response required)",
            .id = "reaction---e",
            .sender = S::Agent}},
    {"no channel name", R"({"type":"reaction.added","agent_name":"al","emoji":"e","message_id":"m"})",
     std::nullopt},
    {"empty channel name", R"({"type":"reaction.added","channel_name":""})", std::nullopt},
    {"channel name of another type", R"({"type":"reaction.added","channel_name":true})", std::nullopt},
    {"only the top is read", R"({"type":"reaction.added","payload":{"channel_name":"c"}})", std::nullopt},
};

// The first five rows carry a text, so their rejection must come from the type and not from
// missing content. The type has to be a string that matches a known name exactly. A root that is
// not an object must be refused quietly, since an exception would fail the test.
const Case kRejectedCases[] = {
    {"numeric type", R"({"type":1,"text":"t"})", std::nullopt},
    {"no type", R"({"text":"t","channel":"g"})", std::nullopt},
    {"letter case differs", R"({"type":"Message.Created","text":"t"})", std::nullopt},
    {"spawn request", R"({"type":"agent.spawn_requested","text":"t"})", std::nullopt},
    {"channel created", R"({"type":"channel.created","text":"t"})", std::nullopt},
    {"pong", R"({"type":"pong"})", std::nullopt},
    {"not an object", R"(["message.created"])", std::nullopt},
};

// The loop covers the whole table, so a new row is tested as soon as it is added there.
TEST(NormalizeInboundEvent, MessageFieldsAndScopes) {
  for (const auto& c : kMessageCases) check(c);
}
TEST(NormalizeInboundEvent, SenderNameAndKind) {
  for (const auto& c : kSenderCases) check(c);
}
TEST(NormalizeInboundEvent, Targets) {
  for (const auto& c : kTargetCases) check(c);
}
TEST(NormalizeInboundEvent, PresenceEvents) {
  for (const auto& c : kPresenceCases) check(c);
}
TEST(NormalizeInboundEvent, ReactionEvents) {
  for (const auto& c : kReactionCases) check(c);
}
TEST(NormalizeInboundEvent, RejectedEvents) {
  for (const auto& c : kRejectedCases) check(c);
}

// Every message type name of the table reaches its kind.
TEST(NormalizeInboundEvent, EveryMessageTypeName) {
  // The reaction types are left out because the event built below has no channel_name and would be
  // rejected; kReactionCases covers them.
  const std::pair<const char*, K> types[] = {
      {"message.created", K::MessageCreated},
      {"message.new", K::MessageCreated},
      {"message.sent", K::MessageCreated},
      {"message.received", K::MessageCreated},
      {"message.delivered", K::MessageCreated},
      {"dm.new", K::DmReceived},
      {"dm.sent", K::DmReceived},
      {"dm.created", K::DmReceived},
      {"dm.received", K::DmReceived},
      {"dm.message.created", K::DmReceived},
      {"direct_message.new", K::DmReceived},
      {"direct_message.sent", K::DmReceived},
      {"direct_message.created", K::DmReceived},
      {"direct_message.received", K::DmReceived},
      {"thread.reply", K::ThreadReply},
      {"thread.message.sent", K::ThreadReply},
      {"thread.message.created", K::ThreadReply},
      {"group_dm.new", K::GroupDmReceived},
      {"group_dm.sent", K::GroupDmReceived},
      {"group_dm.created", K::GroupDmReceived},
      {"group_dm.received", K::GroupDmReceived},
      {"group_dm.message.created", K::GroupDmReceived},
      {"user.online", K::Presence},
      {"user.offline", K::Presence},
      {"agent.online", K::Presence},
      {"agent.offline", K::Presence},
  };
  for (const auto& [type, kind] : types) {
    SCOPED_TRACE(type);
    // One shape fits every listed type. The text is needed because a message with neither text nor
    // a message object is rejected, while presence ignores it. A conversation_id must stay out, as
    // it would turn message.created into DmReceived.
    JsonValue event = {{"type", type}, {"text", "t"}, {"from", "al"}};
    auto got = normalize_inbound_event(event);
    // This ASSERT sits in the test body itself, so the first rejected type ends the whole test,
    // including the priority checks after the loop.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, kind);
  }
  // Literal classes are used here because check() derives its expected class from this same
  // function and would not notice a changed mapping.
  EXPECT_EQ(priority_class_of(K::DmReceived), PriorityClass::Direct);
  EXPECT_EQ(priority_class_of(K::GroupDmReceived), PriorityClass::Conversation);
  EXPECT_EQ(priority_class_of(K::ThreadReply), PriorityClass::Conversation);
  EXPECT_EQ(priority_class_of(K::Presence), PriorityClass::Notice);
  EXPECT_EQ(priority_class_of(K::ReactionReceived), PriorityClass::Notice);
}

// The made-up id depends on the content it covers and on nothing else.
TEST(NormalizeInboundEvent, SyntheticIdIsStableAndCoversTheContent) {
  // The result is read without a check, so each event passed in must be one that is accepted. The
  // auto return type makes a copy of the id, which therefore outlives the temporary it is read
  // from.
  auto id_of = [](const char* text) { return normalize_inbound_event(JsonValue::parse(text))->id; };
  // None of the events here may carry event_id, message_id or id: a given id would be used as it
  // stands and nothing would be made up.
  const auto base = id_of(R"({"type":"message.created","channel":"g","text":"t","from":"a"})");
  EXPECT_EQ(base, id_of(R"({"type":"message.created","channel":"g","text":"t","from":"a"})"));
  // The agent id and sender type lie outside the covered content, so two deliveries that differ
  // only in them still get the same id.
  EXPECT_EQ(
      base,
      id_of(
          R"({"type":"message.created","channel":"g","text":"t","from":"a","agent_id":"x","sender_type":"bot"})"));
  EXPECT_NE(base, id_of(R"({"type":"message.created","channel":"g","text":"t","from":"b"})"));
  // parent_id ends up as the thread id, so a reply in a thread is told apart from the same words
  // posted outside it.
  EXPECT_NE(base, id_of(R"({"type":"message.created","channel":"g","text":"t","from":"a","parent_id":"p"})"));
  EXPECT_NE(base, id_of(R"({"type":"message.created","channel":"g","text":"t2","from":"a"})"));
  // The separators keep field boundaries apart.
  EXPECT_NE(id_of(R"({"type":"message.created","channel":"g","text":"bc","from":"a"})"),
            id_of(R"({"type":"message.created","channel":"g","text":"c","from":"ab"})"));
  // The id holds the type name as received, not the kind. message.sent and message.created both
  // become MessageCreated, yet the same content under each gets a different id.
  EXPECT_TRUE(id_of(R"({"type":"message.sent","channel":"g","text":"t","from":"a"})")
                  .starts_with("synthetic-message.sent-"));
}

// A hasher is created, fed by any number of write() calls and read with finish(). The digits in
// the names are SipHash's round counts, per message word and at the end. The key bytes 00 to 0f
// are read as two little-endian 64-bit words, which is why the first constant starts with 07 and
// ends with 00.
TEST(SipHash, MatchesReferenceValues) {
  // The 2-4 reference vector (key 00..0f, message 00..0e).
  auto h24 = siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  std::string msg;
  // Built byte by byte because the message starts with a zero byte, at which a string made from a
  // plain literal would end. Fifteen bytes make one full 8-byte word and a tail of seven, so both
  // paths of the hash are exercised.
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  h24.write(msg);
  EXPECT_EQ(h24.finish(), 0xa129ca6149be45e5ULL);
  // Nothing is written here: the empty message has a defined hash too, made from the key and the
  // closing rounds.
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL).finish(), 0x726fdb47dd0e0e31ULL);
  // 1-3 with a zero key.
  auto h13 = siphash13();
  // Three bytes do not fill a single word, so this input is handled in the closing step alone.
  h13.write("abc");
  EXPECT_EQ(h13.finish(), 0xc03bc3a0042630f2ULL);
  auto pieces = siphash13();
  // The first piece ends inside an 8-byte word: three bytes come from this write and the next five
  // from the following one, so the hasher has to carry the unfinished word over between calls.
  pieces.write(msg.substr(0, 3));
  pieces.write(msg.substr(3));
  EXPECT_EQ(pieces.finish(), 0xf30eb725bb91c9eaULL);
}

}  // namespace
}  // namespace vossmere
