/*
 * Checks how JSON text becomes a WsEvent variant: which alternative is chosen, what its fields
 * hold, and the exact error text when decoding fails. The text is parsed into a JsonValue first;
 * read_ws_event then picks the alternative from the tag, which is the type member of an object or
 * the first element of an array. One table covers good, broken and unknown input for the types
 * that carry a payload, and the later tests go into tag rules, payload errors and defaults.
 * Expected indices follow the order of the variant's alternatives, so reordering them or inserting
 * one changes the numbers in two tables.
 */
#include <gtest/gtest.h>

#include "vossmere/events/ws_event.hpp"

namespace vossmere {
namespace {

// Parsing and decoding are separate steps, so read_ws_event sees a finished tree and not the
// source text. Whatever the parser settles, such as which of two equal keys survives, is decided
// before any event rule applies.
atb::Result<WsEvent> decode(const char* text) {
  return read_ws_event(JsonValue::parse(text));
}

// Gives a string for both outcomes, so a table of expected errors can be compared directly. If a
// text decodes where an error was expected, the string names the alternative, for example index 0
// for message.created, and the comparison fails with that in its output.
std::string error_of(const char* text) {
  auto r = decode(text);
  return r.ok() ? std::string("<decoded as alternative ") + std::to_string(r->index()) + ">"
                : r.error().message();
}

// Every event type: a good payload decodes into its own alternative, a broken
// payload fails (never Unknown), and every type is tried in array form too.
struct TypeCase {
  const char* type;
  // Position of the expected alternative in the variant. The rows run from 0 to 22; pong at 23 and
  // the unknown fallback at 24 are covered by the tag test.
  std::size_t index;
  // A fragment without outer braces or a leading comma, because the test splices it in after the
  // type member. It must not be empty, or the built text would end in a trailing comma, which is
  // not valid JSON.
  const char* good;    // members beside "type"
  const char* broken;  // members beside "type"
  const char* error;
};

// Broken fragments leave out a required field, use a wrong JSON type or name a value outside an
// enum. Struct names in the errors are those of the payload, not the event: a string in place of
// the message in message.updated reports MessageUpdatedPayload. The spelling handlerAgentId is not
// accepted for handler_agent_id, so it is ignored as an extra member and the field is reported
// missing. Each action type accepts a single status word, so completed is an error inside
// action.failed.
const TypeCase kTypes[] = {
    {"message.created", 0,
     R"("channel":"general","message":{"id":"m1","agent_name":"ana","text":"hi","attachments":[]})",
     R"("channel":"general")", "missing field `message`"},
    {"message.updated", 1, R"("channel":"c","message":{"id":"m1","agent_name":"ana","text":"x"})",
     R"("channel":"c","message":"hello")",
     "invalid type: string \"hello\", expected struct MessageUpdatedPayload"},
    {"thread.reply", 2, R"("parent_id":"m1","message":{"id":"m2","agent_name":"ana","text":"ok"})",
     R"("message":{"id":"m2","agent_name":"ana","text":"ok"})", "missing field `parent_id`"},
    {"reaction.added", 3, R"("message_id":"m1","emoji":"","agent_name":"ana")",
     R"("message_id":"m1","emoji":null,"agent_name":5)", "invalid type: integer `5`, expected a string"},
    {"reaction.removed", 4, R"("message_id":"m1","emoji":"+1","agent_name":"ana")",
     R"("emoji":"+1","agent_name":"ana")", "missing field `message_id`"},
    {"dm.received", 5,
     R"("conversation_id":"c1","message":{"id":"m1","agent_id":"a1","agent_name":"ana","text":"hi"})",
     R"("conversation_id":"c1","message":{"id":"m1","agent_name":"ana","text":"hi"})",
     "missing field `agent_id`"},
    {"group_dm.received", 6,
     R"("conversation_id":"c1","message":{"id":"m1","agent_id":"a1","agent_name":"ana","text":"hi","injection_mode":"steer"})",
     R"("conversation_id":"c1","message":{"id":"m1","agent_id":"a1","agent_name":"ana","text":"hi","injection_mode":"fast"})",
     "unknown variant `fast`, expected `wait` or `steer`"},
    {"agent.online", 7, R"("agent":{"name":"ana"})", R"("ts":1)", "missing field `agent`"},
    {"agent.offline", 8, R"("agent":["ana"])", R"("agent":5)",
     "invalid type: integer `5`, expected struct AgentEventPayload"},
    {"agent.spawn_requested", 9, R"("agent":{"name":"ana","cli":"claude"})", R"("agent":{"task":"t"})",
     "missing field `name`"},
    {"agent.release_requested", 10, R"("agent":{"name":"ana"},"deleted":true)",
     R"("agent":"ana","deleted":true)", "invalid type: string \"ana\", expected struct AgentEventPayload"},
    {"channel.created", 11, R"("channel":{"name":"general"})", R"("channel":"general")",
     "invalid type: string \"general\", expected struct ChannelEventPayload"},
    {"channel.updated", 12, R"("channel":{"name":"general","topic":null})", R"("channel":{"topic":"t"})",
     "missing field `name`"},
    {"channel.archived", 13, R"("channel":{"name":"general"})", R"("channel":null)",
     "invalid type: null, expected struct ChannelArchivedPayload"},
    {"member.joined", 14, R"("channel":"general","agent_name":"ana")", R"("channel":{},"agent_name":"ana")",
     "invalid type: map, expected a string"},
    {"member.left", 15, R"("channel":"general","agent_name":"ana")", R"("channel":"general")",
     "missing field `agent_name`"},
    {"message.read", 16, R"("message_id":"m1","agent_name":"ana","read_at":"2025-01-01T00:00:00Z")",
     R"("message_id":"m1","agent_name":"ana","read_at":17)", "invalid type: integer `17`, expected a string"},
    {"file.uploaded", 17, R"("file":{"file_id":"f1","filename":"a.txt","uploaded_by":"ana"})",
     R"("file":{"file_id":"f1","filename":"a.txt"})", "missing field `uploaded_by`"},
    {"webhook.received", 18, R"("webhook_id":"w1","channel":"c","message":{"id":"x","text":"t"})",
     R"("webhook_id":null,"channel":"c","message":{"id":"x","text":"t"})",
     "invalid type: null, expected a string"},
    {"command.invoked", 19, R"("command":"/x","channel":"c","invoked_by":"ana","handler_agent_id":"h")",
     R"("command":"/x","channel":"c","invoked_by":"ana","handler_agent_id":"h","parameters":"p")",
     "invalid type: string \"p\", expected a map"},
    {"action.invoked", 20,
     R"("invocation_id":"i","action_name":"a","caller_name":"c","handler_agent_id":"h")",
     R"("invocation_id":"i","action_name":"a","caller_name":"c","handlerAgentId":"h")",
     "missing field `handler_agent_id`"},
    {"action.completed", 21, R"("invocation_id":"i","action_name":"a","status":"completed")",
     R"("invocation_id":"i","action_name":"a","status":"failed")",
     "unknown variant `failed`, expected `completed`"},
    {"action.failed", 22, R"("invocation_id":"i","action_name":"a","status":{"failed":null},"output":{})",
     R"("invocation_id":"i","action_name":"a","status":"completed")",
     "unknown variant `completed`, expected `failed`"},
};

TEST(WsEventTable, EveryTypeGoodBrokenAndUnknown) {
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.type);
    // The agent.online row, for example, becomes {"type":"agent.online","agent":{"name":"ana"}}.
    const std::string good = std::string(R"({"type":")") + c.type + R"(",)" + c.good + "}";
    auto decoded = read_ws_event(JsonValue::parse(good));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->index(), c.index);
    // Extra members beside the fields change nothing.
    const std::string extra =
        std::string(R"({"type":")") + c.type + R"(","ts":[1,{"a":null}],)" + c.good + "}";
    auto with_extra = read_ws_event(JsonValue::parse(extra));
    ASSERT_TRUE(with_extra.ok()) << with_extra.error().message();
    EXPECT_EQ(with_extra->index(), c.index);

    const std::string broken = std::string(R"({"type":")") + c.type + R"(",)" + c.broken + "}";
    auto failed = read_ws_event(JsonValue::parse(broken));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.error);

    // The same members under a type of another case are Unknown.
    std::string upper = c.type;
    // Turns message.created into Message.created. The arithmetic needs a lowercase ASCII first
    // letter, which holds for the types in the table.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    const std::string unknown = std::string(R"({"type":")") + upper + R"(",)" + c.broken + "}";
    // The fragment that fails under the real type must decode here, which shows that the fallback
    // does not validate the members.
    auto fallback = read_ws_event(JsonValue::parse(unknown));
    ASSERT_TRUE(fallback.ok());
    EXPECT_TRUE(std::holds_alternative<UnknownEvent>(*fallback));
  }
}

TEST(WsEvent, TagAndFallbackRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
    // Compared only when error is empty; in the failing rows the 0 is a filler and does not mean
    // message.created.
    std::size_t index;
  };
  // In objects, pong and unknown types ignore the members beside the tag. Arrays are stricter:
  // after the tag these types allow no further elements, so ["pong",1] reports length 1 and
  // ["nope",1,2] reports length 2. The fallback needs a string tag, though even an empty one will
  // do; a number, null or boolean as the tag is an error, and so is a missing tag. A top-level
  // value that is neither object nor array is refused with an error naming the whole enum.
  const Case cases[] = {
      {R"({"type":"pong"})", "", 23},
      {R"({"type":"pong","ts":123})", "", 23},
      {R"(["pong"])", "", 23},
      {R"(["pong",1])", "invalid length 1, expected 0 elements in sequence", 0},
      {R"({"type":"presence.changed","x":{"y":1}})", "", 24},
      {R"({"type":""})", "", 24},
      {R"(["nope"])", "", 24},
      {R"(["nope",1,2])", "invalid length 2, expected 0 elements in sequence", 0},
      {R"({"type":"Message.Created"})", "", 24},
      {R"({"kind":"pong"})", "missing field `type`", 0},
      {R"([])", "missing field `type`", 0},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier", 0},
      {R"({"type":null})", "invalid type: null, expected variant identifier", 0},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier", 0},
      {R"(null)", "invalid type: null, expected internally tagged enum WsEvent", 0},
      {R"("pong")", "invalid type: string \"pong\", expected internally tagged enum WsEvent", 0},
      {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum WsEvent", 0},
      {R"({"type":"message.created"})", "missing field `channel`", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->index(), c.index);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(WsEvent, MessageCreatedFieldsAndAttachments) {
  // The first attachment uses contentType and size, which are accepted as second names for
  // content_type and size_bytes, and its unknown member x is ignored. A null agent_id reads as no
  // value. The second attachment shows that a negative size_bytes passes through unchanged.
  auto r = decode(R"({"type":"message.created","channel":"general","message":{"id":"m1","agent_name":"ana",
    "text":"hi","agent_id":null,"injection_mode":"steer","attachments":[
      {"file_id":"f1","filename":"notes.txt","contentType":"text/plain","size":12,"x":1},
      {"file_id":"f2","filename":"b","content_type":"a/b","size_bytes":-1}]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& e = std::get<MessageCreatedEvent>(*r);
  EXPECT_EQ(e.channel, "general");
  EXPECT_EQ(e.message.agent_id, std::nullopt);
  EXPECT_EQ(e.message.injection_mode, MessageInjectionMode::Steer);
  ASSERT_EQ(e.message.attachments.size(), 2u);
  EXPECT_EQ(e.message.attachments[0].content_type, "text/plain");
  EXPECT_EQ(e.message.attachments[0].size_bytes, 12);
  EXPECT_EQ(e.message.attachments[1].file_id, "f2");
  EXPECT_EQ(e.message.attachments[1].size_bytes, -1);

  // The array form nests: the event's fields follow the tag by position, and the message is itself
  // an array starting with id, agent_id, agent_name, text and attachments. The null holds the
  // place of agent_id, while the trailing injection_mode can be left off.
  auto arr = decode(R"(["message.created","general",["m1",null,"ana","hi",[]]])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(std::get<MessageCreatedEvent>(*arr).message.text, "hi");
}

// Payload errors: message text for each case.
TEST(WsEvent, PayloadErrors) {
  // Length errors carry two kinds of number. For a short array it is the index of the first
  // required position left unfilled: with ["m1"] as the message, agent_id at index 1 may be absent
  // but agent_name at index 2 may not, so the text says length 2. For a long array it is the real
  // count, without the event tag, such as 7 against 6. When several object fields are missing, the
  // earliest is named, so a message lacking id and text reports id. The integer
  // 9223372036854775808 is one above the i64 maximum and gives invalid value, while 1E20 is a
  // float and gives invalid type.
  const std::pair<const char*, const char*> cases[] = {
      // message.created
      {R"({"type":"message.created","channel":"g","message":{"id":"m1","agent_name":"a","text":"t"}})",
       "missing field `attachments`"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m1","agent_name":"a","text":"t","attachments":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"message.created","channel":"g","message":{"agent_name":"a","attachments":[]}})",
       "missing field `id`"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[
          {"file_id":"f","filename":"n","content_type":"x","contentType":"y","size":1}]}})",
       "duplicate field `content_type`"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[
          {"file_id":"f","filename":"n","content_type":"x","size_bytes":1,"size":1}]}})",
       "duplicate field `size_bytes`"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[
          {"file_id":"f","content_type":"x"}]}})",
       "missing field `filename`"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[
          {"file_id":"f","filename":"n","content_type":"x","size_bytes":1.5}]}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[
          {"file_id":"f","filename":"n","content_type":"x","size_bytes":1E20}]}})",
       "invalid type: floating point `1e20`, expected i64"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[
          {"file_id":"f","filename":"n","content_type":"x","size_bytes":9223372036854775808}]}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"message.created","channel":"g","message":{"id":"m","agent_name":"a","text":"t","attachments":[5]}})",
       "invalid type: integer `5`, expected struct FileAttachment"},
      {R"(["message.created","general"])",
       "invalid length 1, expected struct MessageCreatedEvent with 2 elements"},
      {R"(["message.created"])", "invalid length 0, expected struct MessageCreatedEvent with 2 elements"},
      {R"(["message.created","g",["m1"]])",
       "invalid length 2, expected struct MessageEventPayload with 6 elements"},
      {R"(["message.created","g",["m1",null,"a"]])",
       "invalid length 3, expected struct MessageEventPayload with 6 elements"},
      {R"(["message.created","g",["m1",null,"a","t",[],null,1]])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"(["message.created","g",["m1",null,"a","t",[["f","n","c"]]]])",
       "invalid length 3, expected struct FileAttachment with 4 elements"},
      {R"(["message.created","g",["m",null,"a","t",[]],1])",
       "invalid length 3, expected 2 elements in sequence"},
      // threads, direct messages, reactions
      {R"(["thread.reply"])", "invalid length 1, expected struct ThreadReplyEvent with 3 elements"},
      {R"(["thread.reply",null,"m1",["m2"]])",
       "invalid length 2, expected struct ThreadReplyPayload with 4 elements"},
      {R"(["dm.received","c1",["m1","a1","ana","hi",null,1]])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"(["reaction.removed","a","b","c","d"])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"dm.received","conversation_id":"c","message":5})",
       "invalid type: integer `5`, expected struct DmEventPayload"},
      {R"({"type":"thread.reply","parentId":"m1","message":{"id":"m2","agent_name":"a","text":"t"}})",
       "missing field `parent_id`"},
      // agents, channels, members
      {R"({"type":"agent.release_requested","agent":{"name":"a"}})", "missing field `deleted`"},
      {R"({"type":"agent.release_requested"})", "missing field `agent`"},
      {R"({"type":"agent.release_requested","agent":{"name":"a"},"deleted":null})",
       "invalid type: null, expected a boolean"},
      {R"(["agent.release_requested",{"name":"a"},null])",
       "invalid length 2, expected struct AgentReleaseRequestedEvent with 3 elements"},
      {R"({"type":"agent.spawn_requested","agent":{"name":"a"}})", "missing field `cli`"},
      {R"({"type":"agent.spawn_requested","agent":{"name":"a","cli":"c","already_existed":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"agent.spawn_requested","agent":["a"]})",
       "invalid length 1, expected struct AgentSpawnRequestedPayload with 5 elements"},
      {R"({"type":"agent.spawn_requested","agent":["a","c","t",null,false,1]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"agent.online","agent":null})", "invalid type: null, expected struct AgentEventPayload"},
      {R"(["member.left","general"])", "invalid length 1, expected struct MemberLeftEvent with 2 elements"},
      {R"(["member.left","general","a","b"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["agent.online",{"name":"a"},2])", "invalid length 2, expected 1 element in sequence"},
      // files, webhooks, commands, actions
      {R"({"type":"file.uploaded","file":null})", "invalid type: null, expected struct FileEventPayload"},
      {R"(["file.uploaded",["f","n","u"],1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"file.uploaded","file":{"file_id":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"webhook.received","webhook_id":"w","channel":"c","message":["x","t"]})",
       "invalid length 2, expected struct WebhookMessagePayload with 3 elements"},
      {R"({"type":"webhook.received","webhook_id":"w","channel":"c","message":{"id":"x"}})",
       "missing field `text`"},
      {R"(["command.invoked","/x","c","ana","h"])",
       "invalid length 4, expected struct CommandInvokedEvent with 6 elements"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a"})", "missing field `status`"},
      {R"({"type":"action.completed","action_name":"a"})", "missing field `invocation_id`"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":"completed","output":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":"completed","output":"x"})",
       "invalid type: string \"x\", expected a map"},
      {R"(["action.failed","i","a","failed",{},null,1])",
       "invalid length 6, expected 5 elements in sequence"},
      // the status enums
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":"done"})",
       "unknown variant `done`, expected `completed`"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":0})",
       "invalid type: integer `0`, expected string or map"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":null})",
       "invalid type: null, expected string or map"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":{"completed":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"action.completed","invocation_id":"i","action_name":"a","status":{"completed":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"dm.received","conversation_id":"c","message":{"id":"m","agent_id":"a","agent_name":"n","text":"t",
          "injection_mode":"Steer"}})",
       "unknown variant `Steer`, expected `wait` or `steer`"},
  };
  // The duplicate rows send a field under both of its accepted names. These are different keys to
  // the parser, so both reach the decoder, which reports the snake_case name. A status may be a
  // bare word or an object with a single key, so an empty object and one with two keys share an
  // error, while {"completed":1} fails on the value. EXPECT_EQ lets the remaining rows run after a
  // mismatch.
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(WsEvent, DefaultsAndOptionalFields) {
  {
    // The null fills the optional channel, so that m1 lands in parent_id at the next position.
    auto r = decode(R"(["thread.reply",null,"m1",["m2",null,"ana","ok"]])");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& e = std::get<ThreadReplyEvent>(*r);
    EXPECT_EQ(e.channel, std::nullopt);
    EXPECT_EQ(e.parent_id, "m1");
    EXPECT_EQ(e.message.id, "m2");
  }
  {
    // A null task becomes an empty string, and a left-out already_existed becomes false. Null does
    // not stand for the default everywhere: the payload errors include a null already_existed that
    // is refused.
    auto r = decode(R"({"type":"agent.spawn_requested","agent":{"name":"","cli":"x","task":null}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& p = std::get<AgentSpawnRequestedEvent>(*r).agent;
    EXPECT_EQ(p.task, "");
    EXPECT_EQ(p.channel, std::nullopt);
    EXPECT_FALSE(p.already_existed);
    // Two of the five positions are enough in array form, because the ones after name and cli fall
    // back to defaults.
    auto a = decode(R"({"type":"agent.spawn_requested","agent":["n","c"]})");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(std::get<AgentSpawnRequestedEvent>(*a).agent.cli, "c");
  }
  {
    // The required deleted comes after the optional reason, so the array must spell out a null to
    // reach it. Without the final true, the same array fails with length 2.
    auto r = decode(R"(["agent.release_requested",{"name":"a"},null,true])");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& e = std::get<AgentReleaseRequestedEvent>(*r);
    EXPECT_EQ(e.reason, std::nullopt);
    EXPECT_TRUE(e.deleted);
  }
  {
    // Although args and parameters are optional, the array must still hold their positions:
    // stopping after the handler id fails with length 4, while the two nulls decode to no value.
    // In object form both can be left out, as the good command.invoked row does.
    auto r = decode(R"(["command.invoked","/x","c","ana","h",null,null])");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(std::get<CommandInvokedEvent>(*r).parameters, std::nullopt);
    auto p = decode(
        R"({"type":"command.invoked","command":"/x","channel":"c","invoked_by":"a","handler_agent_id":"h",
      "args":"","parameters":{"n":{"deep":[1,2.5,true]},"b":false}})");
    ASSERT_TRUE(p.ok()) << p.error().message();
    const auto& e = std::get<CommandInvokedEvent>(*p);
    // An empty string counts as a present args value and is not turned into nullopt.
    EXPECT_EQ(e.args, "");
    EXPECT_EQ(JsonValue(*e.parameters).dump(), R"({"b":false,"n":{"deep":[1,2.5,true]}})");
  }
  {
    // Here, unlike in command.invoked, the trailing output and error positions may be missing, so
    // three elements after the tag are enough.
    auto three = decode(R"(["action.failed","i","a","failed"])");
    ASSERT_TRUE(three.ok()) << three.error().message();
    EXPECT_EQ(std::get<ActionFailedEvent>(*three).output, std::nullopt);
    auto four = decode(R"(["action.failed","i","a","failed",{}])");
    ASSERT_TRUE(four.ok());
    // An empty object is a present output, distinct from the nullopt that a left-out element
    // gives.
    EXPECT_EQ(std::get<ActionFailedEvent>(*four).output, JsonObject{});
    EXPECT_EQ(std::get<ActionFailedEvent>(*four).error, std::nullopt);
    // In its object form the status accepts an empty object as the unit value, and a null output
    // reads as no value.
    auto both = decode(R"({"type":"action.completed","invocation_id":"i","action_name":"a",
      "status":{"completed":{}},"output":null,"error":"e"})");
    ASSERT_TRUE(both.ok()) << both.error().message();
    EXPECT_EQ(std::get<ActionCompletedEvent>(*both).error, "e");
  }
  {
    // A repeated key in the text keeps its last value.
    auto r = decode(R"({"type":"member.joined","channel":"a","channel":"b","agent_name":"n"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<MemberJoinedEvent>(*r).channel, "b");
  }
}

}  // namespace
}  // namespace vossmere
