/*
 * Tests that feed JSON text to the wire record readers and compare either the resulting fields or
 * the exact error message. The tables run through two small helpers that turn a read into a
 * string, so accepted and rejected inputs can sit side by side. Records are exercised in named
 * form and, where they allow it, in positional array form, which have different rules for leaving
 * fields out. Further tests cover turning an envelope into a success or failure, writing a message
 * back out, reading from already-parsed values, and matching keys directly.
 */
#include <gtest/gtest.h>

#include "vossmere/wire/field_ident.hpp"
#include "vossmere/wire/wire_records.hpp"
#include "vossmere/wire/writers.hpp"

namespace vossmere {
namespace {

// The message of a failed read from text, without its position suffix.
template <class T>
std::string text_error(std::string_view text) {
  // The record type is given explicitly by the caller, since nothing in the argument would let the
  // compiler deduce it.
  auto r = read_wire_record<T>(text);
  // The marker contains angle brackets and matches no expected error in the tables, so a row that
  // should fail but reads shows up as a mismatch.
  if (r.ok()) return "<read>";
  return r.error().message;
}

// Same idea as text_error, but T is the payload type inside the envelope. Errors from the envelope
// and from its payload come out through the same string.
template <class T>
std::string envelope_error(std::string_view text) {
  auto r = read_api_response<T>(text);
  if (r.ok()) return "<read>";
  return r.error().message;
}

using Case = std::pair<const char*, const char*>;  // input, exact message ("<read>" when it reads)

// An envelope needs `ok`, while the other three fields may be missing or null in named form. In
// positional form all four places must be present: two elements give "invalid length 2", and a
// fifth gives "trailing characters". Payload and error objects are checked even when `ok` would
// make them irrelevant, as the row with `ok` false and a payload lacking `token` shows.
TEST(ApiEnvelope, ReadsAndFails) {
  const Case cases[] = {
      {R"({"ok":true,"data":{"name":"a","token":"t"}})", "<read>"},
      {R"( {"ok":false} )", "<read>"},
      {R"({"ok":true,"data":null,"cursor":{"has_more":true}})", "<read>"},
      {R"([true,{"name":"a","token":"t"},null,null])", "<read>"},
      {R"({"OK":true})", "missing field `ok`"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"ok":false,"error":{"code":"x"}})", "missing field `message`"},
      {R"({"ok":false,"error":{"message":"m"}})", "missing field `code`"},
      {R"({"ok":false,"error":{"code":5,"message":"m"}})", "invalid type: integer `5`, expected a string"},
      {R"({"ok":true,"cursor":{"next":"n"}})", "missing field `has_more`"},
      {R"({"ok":true,"data":null,"data":{"name":"a","token":"t"}})", "duplicate field `data`"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok`"},
      {R"({"ok":false,"data":{"name":"a"}})", "missing field `token`"},
      {R"([true,{"name":"a","token":"t"}])", "invalid length 2, expected struct ApiResponse with 4 elements"},
      {R"([])", "invalid length 0, expected struct ApiResponse with 4 elements"},
      {R"([true,null,null,null,null])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct ApiResponse"},
      {R"(null)", "invalid type: null, expected struct ApiResponse"},
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {R"({"ok":true} x)", "trailing characters"},
      {R"({"ok":true,"data":"null"})", "invalid type: string \"null\", expected struct TokenRotateResponse"},
      {R"({"ok":true,"data":nul})", "expected ident"},
      {R"({"ok":true,"extra":{"deep":[[[{"a":1}]]]},"cursor":null})", "<read>"},
  };
  // The input is streamed after the check because the line number alone would not tell which row
  // failed.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(envelope_error<TokenRotateResponse>(text), message) << text;
  }
  // The payload carries an unknown key `x` holding an array; it is skipped and does not disturb
  // the known fields.
  auto ok = read_api_response<TokenRotateResponse>(R"({"ok":true,"data":{"name":"a","token":"t","x":[1]}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->data->token, "t");
  // Errors from text carry their place.
  auto bad = read_api_response<TokenRotateResponse>("{\n\"ok\":5}");
  // Stop here if the read succeeded, because the next line asks for an error.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid type: integer `5`, expected a boolean at line 2 column 6");
}

// The `ok` flag decides between success and failure; neither the HTTP status nor a stray `error`
// or `data` object overrides it.
TEST(ApiEnvelope, OutcomeFollowsOkAlone) {
  // JsonValue as the payload type lets one helper decode payloads of different shapes, so the
  // checks below concern the envelope and not a record's fields.
  auto decode = [](const char* text) {
    auto r = read_api_response<JsonValue>(text);
    EXPECT_TRUE(r.ok()) << text;
    return std::move(r).value();
  };
  // Both an error object and a 404 are present, yet `ok` is true and there is data, so the outcome
  // is a success.
  auto success =
      api_response_into_result(decode(R"({"ok":true,"data":0,"error":{"code":"c","message":"m"}})"), 404);
  ASSERT_TRUE(success.ok());
  EXPECT_EQ(*success.data, 0);
  // A missing `data` key and an explicit null lead to the same failure, even though `ok` is true
  // and the status is 200.
  for (const char* text : {R"({"ok":true})", R"({"ok":true,"data":null})"}) {
    auto missing = api_response_into_result(decode(text), 200);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure->to_string(), "Invalid response: Response missing data field");
  }
  // With `ok` false and no error object, the code and message fall back to fixed defaults. The
  // data is not treated as a success, and the HTTP status passed in is kept on the failure.
  auto unknown = api_response_into_result(decode(R"({"ok":false,"data":{"a":1}})"), 500);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.failure->to_string(), "API error (unknown_error): Unknown error");
  EXPECT_EQ(unknown.failure->http_status, 500);
  // The reverse of the first case: a 200 status does not rescue an envelope whose `ok` is false.
  auto api = api_response_into_result(decode(R"({"ok":false,"error":{"code":"nope","message":"No."}})"), 200);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.failure->kind, ApiFailure::Kind::Api);
  EXPECT_EQ(api.failure->to_string(), "API error (nope): No.");
  // Any JSON value but null is a payload.
  for (const char* text : {R"({"ok":true,"data":false})", R"({"ok":true,"data":""})",
                           R"({"ok":true,"data":[]})", R"({"ok":true,"data":{}})"}) {
    // False, an empty string, an empty array and an empty object must not be mistaken for missing
    // data.
    EXPECT_TRUE(api_response_into_result(decode(text), 200).ok()) << text;
  }
}

// Absent and null are different things here. `persona` accepts both, while `metadata` and
// `channels` may be left out but fail when null, because their readers want a map and a sequence.
TEST(AgentRecords, Table) {
  // In positional form the fifth place has to be written, even as null, so four elements fail. The
  // places after it may be left off, so five elements read. A tenth element is past the end of the
  // nine and gives "trailing characters".
  const Case agent[] = {
      {R"({"id":"i","name":"n","type":"t","status":"s"})", "<read>"},
      {R"({"id":"i","name":"n","type":"t","status":"s","persona":null,"metadata":null})",
       "invalid type: null, expected a map"},
      {R"({"id":"i","name":"n","type":"t","status":"s","channels":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"i","name":"n","type":"t","status":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"i","Name":"n","type":"t","status":"s","workspace_id":"w"})", "missing field `name`"},
      {R"({"type":"t","status":"s"})", "missing field `id`"},
      {R"({"id":"i","name":"n","type":"t","status":"s","persona":null,"persona":"p"})",
       "duplicate field `persona`"},
      {R"(["i","n","t","s"])", "invalid length 4, expected struct Agent with 9 elements"},
      {R"(["i","n","t","s",null])", "<read>"},
      {R"(["i","n","t","s",null,{},null,null,[],1])", "trailing characters"},
      {R"({"id":"i","name":"n","type":"t","status":"s","channels":[{"id":"c","name":"g","joined_at":"j"}]})",
       "missing field `role`"},
      {R"({"id":"i","name":"n","type":"t","status":"s","channels":[["c","g","r"]]})",
       "invalid length 3, expected struct AgentChannelMembership with 4 elements"},
      {"null", "invalid type: null, expected struct Agent"},
  };
  for (const auto& [text, message] : agent) EXPECT_EQ(text_error<Agent>(text), message) << text;
  // The two adjacent raw literals join into one JSON text. It repeats `mode` inside the metadata
  // and adds an unknown key to the channel membership.
  auto a = read_wire_record<Agent>(
      R"({"id":"i","name":"n","type":"t","status":"s","metadata":{"mode":1,"mode":2},"channels":[)"
      R"({"id":"c","name":"g","role":"r","joined_at":"j","extra":true}]})");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  // Inside free-form metadata the last value of a repeated key wins, so 1 then 2 gives 2. A
  // repeated field of the record itself, such as `persona` in the table above, is an error
  // instead.
  EXPECT_EQ(a->metadata.at("mode"), 2);
  EXPECT_EQ(a->channels.at(0).role, "r");
  EXPECT_EQ(a->persona, std::nullopt);

  // The named rows leave out one of the nine fields and still read, but the positional form has no
  // such freedom: the sixth element may be null, yet stopping after five fails with length 5. The
  // boolean is strict, so the string "false" is refused.
  const Case spawn[] = {
      {R"({"id":"i","name":"n","token":"t","cli":"c","task":"","status":"s","created_at":"x","already_existed":false})",
       "<read>"},
      {R"({"id":"i","name":"n","token":"t","cli":"c","task":"","status":"s","created_at":"x"})",
       "missing field `already_existed`"},
      {R"({"id":"i","name":"n","token":"t","cli":"c","task":"","status":"s","created_at":"x","already_existed":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"(["i","n","t","c","k",null,"s","x",true])", "<read>"},
      {R"(["i","n","t","c","k",null,"s","x"])",
       "invalid length 8, expected struct SpawnAgentResponse with 9 elements"},
      {R"(["i","n","t","c","k"])", "invalid length 5, expected struct SpawnAgentResponse with 9 elements"},
      {"null", "invalid type: null, expected struct SpawnAgentResponse"},
  };
  for (const auto& [text, message] : spawn) EXPECT_EQ(text_error<SpawnAgentResponse>(text), message) << text;
  // With several fields missing, the error names one of them; for an empty object that is `id`.
  EXPECT_EQ(text_error<CreateAgentResponse>("{}"), "missing field `id`");
  // The wrong type is reported as soon as the value is read, so a number is not turned into a
  // string.
  EXPECT_EQ(
      text_error<CreateAgentResponse>(R"({"id":"i","name":"n","token":"t","status":1,"created_at":"c"})"),
      "invalid type: integer `1`, expected a string");
  // A field that is present does not hide a missing one: `token` is given, and the error still
  // names `name`.
  EXPECT_EQ(text_error<TokenRotateResponse>(R"({"token":"t"})"), "missing field `name`");
}

TEST(WorkspaceAnswers, Table) {
  // The fourth positional element may be null but must be there, so three elements fail. A comma
  // after the last allowed element is reported as "trailing comma", separately from a real fifth
  // element, which gives "trailing characters".
  const Case release[] = {
      {R"({"name":"n","released":true,"deleted":false})", "<read>"},
      {R"({"name":"n","released":true})", "missing field `deleted`"},
      {R"({"name":"n"})", "missing field `released`"},
      {R"({"name":"n","released":"true","deleted":false})",
       "invalid type: string \"true\", expected a boolean"},
      {R"(["n",true,false,null])", "<read>"},
      {R"(["n",true,false])", "invalid length 3, expected struct ReleaseAgentResponse with 4 elements"},
      {R"(["n",true,false,null,1])", "trailing characters"},
      {R"(["n",true,false,null,])", "trailing comma"},
      {"null", "invalid type: null, expected struct ReleaseAgentResponse"},
  };
  for (const auto& [text, message] : release)
    EXPECT_EQ(text_error<ReleaseAgentResponse>(text), message) << text;
  // `override` is optional, but a null still counts as having seen the key. Null followed by true
  // is therefore a duplicate and not a later value filling a gap.
  const Case stream[] = {
      {R"({"enabled":true,"default_enabled":false,"override":false})", "<read>"},
      {R"({"enabled":true,"enabled":true,"default_enabled":false})", "duplicate field `enabled`"},
      {R"({"enabled":true,"default_enabled":false,"override":null,"override":true})",
       "duplicate field `override`"},
      {R"([true,false])", "invalid length 2, expected struct WorkspaceStreamConfig with 3 elements"},
      {"null", "invalid type: null, expected struct WorkspaceStreamConfig"},
  };
  for (const auto& [text, message] : stream)
    EXPECT_EQ(text_error<WorkspaceStreamConfig>(text), message) << text;
  auto s =
      read_wire_record<WorkspaceStreamConfig>(R"({"enabled":true,"default_enabled":false,"override":false})");
  ASSERT_TRUE(s.ok());
  // This holds when the optional contains false. An empty optional would not compare equal, so the
  // check tells an explicit false from an absent override.
  EXPECT_EQ(s->override, false);
  // Both required strings before it are present, so the error can come from `created_at` alone;
  // the next check shows that a number does not satisfy it either.
  EXPECT_EQ(text_error<CreateWorkspaceResponse>(R"({"workspace_id":"w","api_key":"k"})"),
            "missing field `created_at`");
  EXPECT_EQ(text_error<CreateWorkspaceResponse>(R"({"workspace_id":"w","api_key":"k","created_at":1})"),
            "invalid type: integer `1`, expected a string");
}

TEST(ActionRecords, InvocationAndDefinition) {
  // The length in an error is the index of the first element that could not be left out, not the
  // number given. Three elements report 6, because indexes 3 to 5 may be absent and index 6, the
  // status, may not. Seven elements therefore read, leaving the last four places to their
  // defaults. For `duration_ms`, -1 is an integer out of range ("invalid value"), 1.5 is the wrong
  // type, and 18446744073709551615, the largest u64, still fits.
  const Case invocation[] = {
      {R"({"invocation_id":"i","action_name":"a","status":"pending"})", "<read>"},
      {R"({"invocation_id":"i","action_name":"a","status":null})", "expected value"},
      {R"({"invocation_id":"i","action_name":"a"})", "missing field `status`"},
      {R"({"invocation_id":"i","action_name":"a","status":"x","input":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"invocation_id":"i","action_name":"a","status":"x","duration_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"invocation_id":"i","action_name":"a","status":"x","duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"invocation_id":"i","action_name":"a","status":"x","duration_ms":18446744073709551615})",
       "<read>"},
      {R"({"invocation_id":"i","action_name":"a","status":"x","error":{}})",
       "invalid type: map, expected a string"},
      {R"({"invocation_id":"i","action_name":"a","status":"x","output":null,"output":{}})",
       "duplicate field `output`"},
      {R"(["i","a",null,null,null,null,"invoked"])", "<read>"},
      {R"(["i","a",null])", "invalid length 6, expected struct ActionInvocation with 11 elements"},
      {R"([])", "invalid length 0, expected struct ActionInvocation with 11 elements"},
      {R"(["i","a",null,null,null,null,"x",null,null,null,null,1])", "trailing characters"},
      {"null", "invalid type: null, expected struct ActionInvocation"},
  };
  for (const auto& [text, message] : invocation)
    EXPECT_EQ(text_error<ActionInvocation>(text), message) << text;
  // Unrecognised status strings read as Unknown rather than failing, and matching is
  // case-sensitive, so "Completed" is Unknown. A status may also be written as an object with the
  // variant as its key and null as its value.
  const std::pair<const char*, InvocationStatus> statuses[] = {
      {R"("completed")", InvocationStatus::Completed},
      {R"("Completed")", InvocationStatus::Unknown},
      {R"("")", InvocationStatus::Unknown},
      {R"({"failed":null})", InvocationStatus::Failed},
      {R"("invoked")", InvocationStatus::Invoked}};
  for (const auto& [status, expected] : statuses) {
    // The status column holds raw JSON, quotes or braces included, so it is spliced in unquoted
    // and the closing brace is added after it.
    auto r = read_wire_record<ActionInvocation>(
        std::string(R"({"invocation_id":"i","action_name":"a","status":)") + status + "}");
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->status, expected) << status;
  }

  // Elements of `available_to` are type-checked one by one, so a good first entry does not excuse
  // a number after it. The four-element row reports length 7: indexes 4 to 6 may be absent, and
  // index 7, the boolean, is the first that may not.
  const Case definition[] = {
      {R"({"id":"i","name":"n","description":"d","handler_agent":"h","is_active":true,"created_at":"c"})",
       "<read>"},
      {R"({"id":"i","name":"n","description":"d","handler_agent":"h","is_active":true,"created_at":"c",
          "available_to":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"i","name":"n","description":"d","handler_agent":"h","is_active":true,"created_at":"c",
          "input_schema":null})",
       "invalid type: null, expected a map"},
      {R"({"id":"i","name":"n","description":"d","handler_agent":"h","is_active":1,"created_at":"c"})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["i","n","d","h"])", "invalid length 7, expected struct ActionDefinition with 9 elements"},
      {R"(["i","n","d","h",{},{"a":[1]},null,true,"c"])", "<read>"},
      {R"({"id":"i","name":"n","is_active":true,"created_at":"c"})", "missing field `description`"},
  };
  for (const auto& [text, message] : definition)
    EXPECT_EQ(text_error<ActionDefinition>(text), message) << text;
}

TEST(ChannelRecord, Table) {
  // Numbers must be written as integers, so neither "2" nor 2.5 is accepted for `channel_type`.
  // Five positional elements report length 6, since index 5, the map, may be absent but index 6
  // may not. Nine elements still fall one short, because the last place must be written even when
  // it is null.
  const Case cases[] = {
      {R"({"id":"i","name":"n","created_at":"c"})", "<read>"},
      {R"({"id":"i","name":"n","created_at":"c","channel_type":"2"})",
       "invalid type: string \"2\", expected i64"},
      {R"({"id":"i","name":"n","created_at":"c","channel_type":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"id":"i","name":"n","created_at":"c","is_archived":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"i","name":null,"created_at":"c"})", "invalid type: null, expected a string"},
      {R"(["i",null,"n",null,null,{},null,"c",false])",
       "invalid length 9, expected struct Channel with 10 elements"},
      {R"(["i",null,"n",null,null])", "invalid length 6, expected struct Channel with 10 elements"},
      {R"(["i",null,"n",null,null,{},null,"c",false,null])", "<read>"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(text_error<Channel>(text), message) << text;
  // A member count of 0 is a real value and must survive the read, while `is_archived` is absent
  // here and falls back to false.
  auto c = read_wire_record<Channel>(
      R"({"id":"i","name":"n","created_at":"c","member_count":0,"channel_type":2})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->member_count, 0);
  EXPECT_EQ(c->channel_type, 2);
  EXPECT_FALSE(c->is_archived);
}

TEST(MessageRecords, ReadThenWriteBack) {
  // Unlike an invocation status, an unknown `injection_mode` is an error that lists the accepted
  // variants, and its object form must hold null. `size` and `size_bytes` are two spellings of one
  // field, so giving both is a duplicate. The attachment size 9223372036854775808 is one above the
  // largest i64. Message blocks have no positional form and fail on an array, while reaction
  // groups do have one and need three elements.
  const Case cases[] = {
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c"})", "<read>"},
      {R"({"id":"m","agentName":"a","agent_id":"i","text":"t","created_at":"c"})",
       "missing field `agent_name`"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","reply_count":null})",
       "invalid type: null, expected i64"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","reply_count":2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","injection_mode":"Steer"})",
       "unknown variant `Steer`, expected `wait` or `steer`"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","injection_mode":1})",
       "expected value"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","injection_mode":{"wait":true}})",
       "invalid type: boolean `true`, expected unit"},
      {R"(["m","a","i","t",null,{},[],"c"])", "<read>"},
      {R"(["m","a","i","t",null])", "invalid length 7, expected struct MessageWithMeta with 12 elements"},
      {R"(["m","a","i","t"])", "invalid length 4, expected struct MessageWithMeta with 12 elements"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","blocks":[{"text":"x"}]})",
       "missing field `type`"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","blocks":[{"type":7}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","blocks":[["text"]]})",
       "invalid type: sequence, expected struct MessageBlock"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","blocks":[{"type":"a","type":"b"}]})",
       "duplicate field `type`"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","attachments":[
          {"file_id":"f","filename":"n","size":1,"size_bytes":1,"content_type":"x"}]})",
       "duplicate field `size_bytes`"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","attachments":[
          {"file_id":"f","filename":"n","contentType":"x","size":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","reactions":[["+1",3]]})",
       "invalid length 2, expected struct ReactionGroup with 3 elements"},
      {R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","reactions":[
          {"emoji":"+1","count":1,"agents":null}]})",
       "invalid type: null, expected a sequence"},
      {"null", "invalid type: null, expected struct MessageWithMeta"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(text_error<MessageWithMeta>(text), message) << text;

  // The input mixes alternate spellings, a positional reaction, an object-form mode and a repeated
  // `text` key in a block, so that writing it back shows which form each one settles into.
  auto m = read_wire_record<MessageWithMeta>(
      R"({"id":"m","agent_name":"a","agent_id":"i","text":"t","created_at":"c","reply_count":-1,
          "blocks":[{"type":"text","text":"hi","style":{"b":1,"a":2},"text":"last"}],
          "attachments":[{"file_id":"f","filename":"n","contentType":"x","size":12}],
          "reactions":[["+1",2,["ana","bo"]]],"injection_mode":{"steer":null},"metadata":{"z":[1],"a":null}})");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  auto v = write_message_with_meta(*m);
  ASSERT_TRUE(v.ok());
  // The value form prints keys in sorted order at each level. Alternate spellings come out as
  // `content_type` and `size_bytes`, the positional reaction becomes an object, the mode becomes a
  // plain string, and `read_by_count` appears as 0 although the input lacked it. Of the repeated
  // block key `text`, the later value "last" remains.
  EXPECT_EQ(
      v->dump(),
      R"({"agent_id":"i","agent_name":"a","attachments":[{"content_type":"x","file_id":"f","filename":"n",)"
      R"("size_bytes":12}],"blocks":[{"style":{"a":2,"b":1},"text":"last","type":"text"}],"created_at":"c",)"
      R"("id":"m","injection_mode":"steer","metadata":{"a":null,"z":[1]},"reactions":[{"agents":["ana","bo"],)"
      R"("count":2,"emoji":"+1"}],"read_by_count":0,"reply_count":-1,"text":"t"})");
  std::string block_text;
  // The text writer fills a string supplied by the caller and reports success separately, so its
  // result is checked before the string is compared.
  ASSERT_TRUE(write_message_block_text(m->blocks->at(0), block_text).ok());
  // Key order differs from the value form above: `type` comes first and the block's other keys
  // follow it. Nested keys are still sorted, so `a` precedes `b` in `style`.
  EXPECT_EQ(block_text, R"({"type":"text","style":{"a":2,"b":1},"text":"last"})");
  auto back = read_wire_record<MessageBlock>(block_text);
  ASSERT_TRUE(back.ok());
  // Reading the written text again gives the same extra keys, so nothing beyond `type` is lost on
  // the way out and back.
  EXPECT_EQ(back->extra, m->blocks->at(0).extra);
}

TEST(DmRecords, Table) {
  // A participant or last message can be a string or an object, and when neither form fits, the
  // error names the enum and not the inner cause. A repeated known key spoils the object form, but
  // a repeated unknown key such as `x` is ignored. Broken syntax is still reported as such, as the
  // "trailing comma" row shows. The three-element row reports length 5, because indexes 3 and 4
  // may be absent.
  const Case summary[] = {
      {R"({"id":"i","type":"t","unread_count":0})", "<read>"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":[42]})",
       "data did not match any variant of untagged enum DmParticipantValue"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":[{"agent_name":5}]})",
       "data did not match any variant of untagged enum DmParticipantValue"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":[["ana"]]})",
       "data did not match any variant of untagged enum DmParticipantValue"},
      // a repeated key fails the object form, also after a null
      {R"({"id":"i","type":"t","unread_count":0,"participants":[{"agent_id":"a","agent_id":"b"}]})",
       "data did not match any variant of untagged enum DmParticipantValue"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":["x",{"agent_name":null,"agent_name":"y"}]})",
       "data did not match any variant of untagged enum DmParticipantValue"},
      {R"({"id":"i","type":"t","unread_count":0,"last_message":{"text":"a","text":"b"}})",
       "data did not match any variant of untagged enum DmLastMessageValue"},
      {R"({"id":"i","type":"t","unread_count":0,"last_message":{"body":null,"body":"b"}})",
       "data did not match any variant of untagged enum DmLastMessageValue"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":[{"agent_name":"a","x":1,"x":{"y":1,"y":2}}]})",
       "<read>"},
      {R"({"id":"i","type":"t","unread_count":0,"participants":[{"agent_name":"a",}]})", "trailing comma"},
      {R"({"id":"i","type":"t","unread_count":0,"last_message":7})",
       "data did not match any variant of untagged enum DmLastMessageValue"},
      {R"({"id":"i","type":"t","unread_count":0,"last_message":{"body":{}}})",
       "data did not match any variant of untagged enum DmLastMessageValue"},
      {R"({"id":"i","type":"t","unread_count":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"(["i","t",null])", "invalid length 5, expected struct DmConversationSummary with 6 elements"},
  };
  for (const auto& [text, message] : summary)
    EXPECT_EQ(text_error<DmConversationSummary>(text), message) << text;
  // The record type may also be a vector, in which case the top-level JSON is an array of records.
  auto s = read_wire_record<std::vector<DmConversationSummary>>(
      R"([{"id":"i","type":"t","unread_count":-1,"participants":["alice",{"agent_name":"bob"},
          {"agent_name":"","agent_id":"a-7"},{"agent_id":null},""],"last_message":{"text":"","body":"b"}},
         {"id":"j","type":"t","unread_count":0,"last_message":""}])");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // Five entries reduce to three. The empty `agent_name` falls through to "a-7", and both the
  // object with a null id and the empty string are dropped.
  EXPECT_EQ((*s)[0].participants, (std::vector<std::string>{"alice", "bob", "a-7"}));
  // The empty `text` is passed over in favour of `body`.
  EXPECT_EQ((*s)[0].last_message, std::optional<std::string>("b"));
  EXPECT_EQ((*s)[0].unread_count, -1);
  // An empty last message is stored as no message at all, the same as if the key were absent.
  EXPECT_EQ((*s)[1].last_message, std::nullopt);

  // Here `participants` may be missing or null, which the summary record above does not allow for
  // null. An object without a usable name still reads. The last message is a struct rather than a
  // string-or-object choice, so a bare string is refused with the struct's name in the error.
  const Case conversation[] = {
      {R"({"id":"i","type":"t","participants":["a"],"message_count":1})", "<read>"},
      {R"({"id":"i","type":"t","participants":[{}],"message_count":1})", "<read>"},
      {R"({"id":"i","type":"t","participants":[{"agent_name":"w3"}],"message_count":1})", "<read>"},
      {R"({"id":"i","type":"t","participants":[1],"message_count":1})",
       "data did not match any variant of untagged enum DmParticipantValue"},
      {R"({"id":"i","type":"t","message_count":1})", "<read>"},
      {R"({"id":"i","type":"t","participants":null,"message_count":1})", "<read>"},
      {R"({"id":"i","type":"t","participants":"a","message_count":1})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"id":"i","type":"t"})", "missing field `message_count`"},
      {R"({"id":"i","type":"t","participants":[],"message_count":1,"last_message":"x"})",
       "invalid type: string \"x\", expected struct WorkspaceDmLastMessage"},
      {R"({"id":"i","type":"t","participants":[],"message_count":1,"last_message":[]})",
       "invalid length 0, expected struct WorkspaceDmLastMessage with 3 elements"},
  };
  for (const auto& [text, message] : conversation) {
    EXPECT_EQ(text_error<WorkspaceDmConversation>(text), message) << text;
  }
  // All five positional elements are required, so four fail and a sixth is trailing. An empty
  // `text` is accepted as a string, while null for `agent_id` is not.
  const Case dm_message[] = {
      {R"(["m1","a1","ana","hi","2025-01-01T00:00:00Z"])", "<read>"},
      {R"(["m1","a1","ana","hi"])", "invalid length 4, expected struct WorkspaceDmMessage with 5 elements"},
      {R"(["m1","a1","ana","hi","c","x"])", "trailing characters"},
      {R"({"id":"m","agent_id":null,"agent_name":"a","text":"","created_at":"c"})",
       "invalid type: null, expected a string"},
      {R"({"agent_id":"a","agent_name":"a","created_at":"c"})", "missing field `id`"},
  };
  for (const auto& [text, message] : dm_message)
    EXPECT_EQ(text_error<WorkspaceDmMessage>(text), message) << text;
  // A syntax error deep inside the payload surfaces through the envelope reader with its message
  // unchanged.
  EXPECT_EQ(envelope_error<std::vector<WorkspaceDmMessage>>(R"({"ok":true,"data":[["m","a","n","t","c"],]})"),
            "trailing comma");
}

// The same records from already-parsed values: errors without a position.
TEST(WireRecordsFromValues, SameRulesWithoutPosition) {
  // Parsing happens first, in JsonValue::parse, so the record reader sees a finished value and has
  // no line or column to report. That is why the full to_string() text can be compared below
  // without a suffix.
  auto from_value = [](const char* text) {
    return atb::json::record_from_json_value<FileAttachment>(JsonValue::parse(text));
  };
  // The alternate spellings `contentType` and `size` work on this route too, so both routes accept
  // the same keys.
  auto ok = from_value(R"({"file_id":"f","filename":"n","contentType":"x","size":3})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->content_type, "x");
  // Key matching is case-sensitive: `File_ID` is treated as unknown, which leaves `file_id`
  // missing.
  auto missing = from_value(R"({"File_ID":"f","filename":"n","content_type":"x","size_bytes":3})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing field `file_id`");
  auto type = from_value("5");
  ASSERT_FALSE(type.ok());
  EXPECT_EQ(type.error().to_string(), "invalid type: integer `5`, expected struct FileAttachment");
  // An empty array is taken as a positional record with nothing in it, so the complaint is about
  // length and not about type.
  auto len = from_value("[]");
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().to_string(), "invalid length 0, expected struct FileAttachment with 4 elements");
}

// The matchers map a key string to an enum value, with `ignore` for anything unrecognised. That
// value is what lets readers skip unknown keys instead of failing.
TEST(KeyMatchers, ExactKeysOnly) {
  EXPECT_EQ(channel_field_ident("name"), ChannelField::name);
  // Near misses in case, spacing, prefix or suffix must not match; `created` and `created_at_utc`
  // surround the real key `created_at`.
  for (const char* key :
       {"Name", "NAME", "name ", "", "created", "created_at_utc", "createdAt", "type", "channel"}) {
    EXPECT_EQ(channel_field_ident(key), ChannelField::ignore) << key;
  }
  EXPECT_EQ(channel_field_ident("workspace_id"), ChannelField::workspace_id);
  EXPECT_EQ(channel_field_ident("member_count"), ChannelField::member_count);
  EXPECT_EQ(message_with_meta_field_ident("injection_mode"), MessageWithMetaField::injection_mode);
  // `contentType` and `size` are accepted for an attachment but mean nothing on the message
  // itself, so each matcher knows its own record's keys.
  for (const char* key : {"agentName", "workspace_id", "contentType", "size", ""}) {
    EXPECT_EQ(message_with_meta_field_ident(key), MessageWithMetaField::ignore) << key;
  }
  EXPECT_EQ(action_definition_field_ident("name"), ActionDefinitionField::name);
  EXPECT_EQ(action_definition_field_ident("created_at"), ActionDefinitionField::created_at);
  EXPECT_EQ(spawn_agent_response_field_ident("channel"), SpawnAgentResponseField::channel);
  // `already_exists` differs from the real key in its ending alone, so a match on the shared start
  // would wrongly accept it.
  EXPECT_EQ(spawn_agent_response_field_ident("already_exists"), SpawnAgentResponseField::ignore);
  EXPECT_EQ(spawn_agent_response_field_ident("already_existed"), SpawnAgentResponseField::already_existed);
  // `workspace_id` is a known key here although the message matcher above ignores it.
  EXPECT_EQ(trellan_delivery_field_ident("workspace_id"), TrellanDeliveryField::workspace_id);
  EXPECT_EQ(trellan_delivery_field_ident("injection_mode"), TrellanDeliveryField::injection_mode);
  EXPECT_EQ(trellan_delivery_field_ident("createdAt"), TrellanDeliveryField::ignore);
  // An escaped key is matched after its escapes are resolved.
  auto c = read_wire_record<Channel>(R"({"\u0069d":"i","name":"n","created_at":"c"})");
  ASSERT_TRUE(c.ok());
  // The raw literal leaves the escape for the JSON parser, where code point 0069 is the letter i,
  // so the key becomes `id`.
  EXPECT_EQ(c->id, "i");
}

}  // namespace
}  // namespace vossmere
