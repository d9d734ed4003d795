/*
 * Checks how workspace, authentication and queue types are built from outside data and turned back
 * into text. Records are parsed from JSON literals through from_value, and err folds each result
 * into one string so that successes and failures share a table. Later tests cover time offsets,
 * membership defaults, the two text forms of an HTTP error, target classification and the JSON for
 * queued deliveries.
 */
#include "broker/types/workspace.hpp"
#include "broker/types/auth_http_error.hpp"
#include "broker/types/inbound_queue_json.hpp"
#include "broker/types/message_target.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace atb::types {
namespace {

// Parses to a JSON value first, so the record reader sees no source text and its errors carry no
// line or column. The literal must be valid JSON, because parse throws otherwise.
template <class T>
json::JsonResult<T> from_value(const char* text) {
  return json::record_from_json_value<T>(nlohmann::json::parse(text));
}

// Gives "ok" on success, so an unexpected success shows up as a plain text difference.
template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("ok") : r.error().to_string();
}

// In array form the reported length is the index of the first required field that is absent, not
// the number of elements given. For `["w"]` the optional alias at index 1 is passed over and
// api_key at index 2 is missing, hence 2. Both spellings of workspace_id fill one field of
// WorkspaceSource, so giving both is a duplicate; WorkspaceCredential accepts just the snake_case
// spelling.
TEST(WorkspaceRecords, ReadTable) {
  struct Case {
    std::string result;
    std::string expected;
  } cases[] = {
      {err(from_value<WorkspaceSource>(R"({"api_key":"k"})")), "ok"},
      {err(from_value<WorkspaceSource>(R"({"workspace_id":"a","workspaceId":"b","api_key":"k"})")),
       "duplicate field `workspace_id`"},
      {err(from_value<WorkspaceSource>(R"({"workspace_id":1,"api_key":"k"})")),
       "invalid type: integer `1`, expected a string"},
      {err(from_value<WorkspaceSource>(R"(["w"])")),
       "invalid length 2, expected struct WorkspaceSource with 3 elements"},
      {err(from_value<WorkspaceCredential>(
           R"({"workspaceId":"w","agent_id":"a","api_key":"k","updated_at":"2024-01-01T00:00:00Z"})")),
       "missing field `workspace_id`"},
      {err(from_value<WorkspaceCredential>(R"(["w",null,"a","k"])")),
       "invalid length 6, expected struct WorkspaceCredential with 7 elements"},
      {err(from_value<WorkspaceCredential>(
           R"({"workspace_id":"w","agent_id":"a","api_key":"k","updated_at":5})")),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {err(from_value<WorkspaceCredential>(
           R"({"workspace_id":"w","agent_id":"a","api_key":"k","updated_at":"2024-13-01T00:00:00Z"})")),
       "input is out of range"},
      {err(from_value<SpawnParams>(R"({"name":"n"})")), "missing field `cli`"},
      {err(from_value<SpawnParams>(R"({"name":"n","cli":"c","args":null})")),
       "invalid type: null, expected a sequence"},
      {err(from_value<SpawnParams>(R"({"name":"n","cli":"c","args":[1]})")),
       "invalid type: integer `1`, expected a string"},
      {err(from_value<ReleaseParams>(R"({"name":"n","x":1})")), "ok"},
      {err(from_value<ReleaseParams>(R"(["a","b"])")), "invalid length 2, expected fewer elements in array"},
      {err(from_value<ReleaseParams>("7")), "invalid type: integer `7`, expected struct ReleaseParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected);

  auto camel = from_value<WorkspaceSource>(R"({"workspaceId":"w","workspaceAlias":"al","api_key":"k"})");
  EXPECT_EQ(*camel, (WorkspaceSource{"w", "al", "k"}));
  // A null in an optional slot reads as no value, and still takes up its position.
  auto arr = from_value<WorkspaceSource>(R"(["w",null,"k"])");
  EXPECT_EQ(*arr, (WorkspaceSource{"w", std::nullopt, "k"}));
  // Leaving args out gives an empty list, although an explicit null is rejected in the table
  // above.
  EXPECT_TRUE(from_value<SpawnParams>(R"({"name":"n","cli":"c"})")->args.empty());
}

TEST(WorkspaceRecords, TimesHonourOffsets) {
  auto cred = from_value<WorkspaceCredential>(
      R"({"workspace_id":"w","agent_id":"a","api_key":"k","updated_at":"2024-03-01T10:30:00.5+02:00"})");
  ASSERT_TRUE(cred.ok());
  // Subtracting the +02:00 offset moves 10:30 to 08:30, and the half second survives.
  EXPECT_EQ(format_rfc3339_utc(cred->updated_at), "2024-03-01T08:30:00.5Z");
  // The first row accepts a space as separator and carries over a leap day: 23:59:59 at -00:30 is
  // 30 minutes later in UTC, which lands on 1 March. The same date in 2023 does not exist and is
  // out of range.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-02-29 23:59:59-00:30", "2024-03-01T00:29:59Z"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00Zx", "trailing input"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.in);
    // parse_rfc3339 returns either a time or an error, so both outcomes are reduced to text for
    // one comparison.
    std::string got = std::holds_alternative<UtcTime>(r) ? format_rfc3339_utc(std::get<UtcTime>(r))
                                                         : std::get<TimeParseError>(r).message;
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(WorkspaceMembership, Build) {
  auto m =
      build_workspace_membership("key", std::nullopt, AgentRegistration{"ag", "name", "tok", std::nullopt});
  // The workspace id comes from the registration if it has one, then from the argument, then from
  // this fixed fallback. The three calls in this test walk that order from the bottom up.
  EXPECT_EQ(m.workspace_id, "ws_unknown");
  // The one token of the registration fills both token fields.
  EXPECT_EQ(m.registration_token, "tok");
  EXPECT_EQ(m.agent_token, "tok");
  EXPECT_EQ(m.api_key, "key");
  EXPECT_FALSE(m.workspace_alias);
  EXPECT_EQ(
      build_workspace_membership("k", "known", AgentRegistration{"a", "n", "t", std::nullopt}).workspace_id,
      "known");
  EXPECT_EQ(build_workspace_membership("k", "known", AgentRegistration{"a", "n", "t", "reg"}).workspace_id,
            "reg");
}

TEST(AuthHttpError, TextForms) {
  AuthHttpError e{401, "", "invalid"};
  // The NUL is appended as a char because a literal converted to std::string would end there.
  e.message = std::string("bad \"key\"\t\\\n") + '\0' + "x\u0301\u200b";
  EXPECT_EQ(e.to_string(), e.message);
  EXPECT_EQ(e.debug_string(),
            "AuthHttpError { status: 401, message: \"bad \\\"key\\\"\\t\\\\\\n\\0x\\u{301}\\u{200b}\", code: "
            "Some(\"invalid\") }");
  EXPECT_EQ((AuthHttpError{500, "é ok", std::nullopt}).debug_string(),
            "AuthHttpError { status: 500, message: \"é ok\", code: None }");
}

TEST(MessageTarget, Classification) {
  using F = MessageTargetForm;
  // A leading # is enough for a channel. A thread needs the exact word, so a capital, a trailing
  // space or a plural makes it a direct target, as do the empty string and a dm_ prefix.
  struct Case {
    const char* text;
    F form;
  } cases[] = {{"#", F::ChannelTarget},     {"##x", F::ChannelTarget},    {"thread", F::ThreadTarget},
               {"Thread", F::DirectTarget}, {"thread ", F::DirectTarget}, {"threads", F::DirectTarget},
               {"", F::DirectTarget},       {"dm_123", F::DirectTarget},  {"alice", F::DirectTarget}};
  for (const auto& c : cases) EXPECT_EQ(parse_target_prefix(c.text), c.form) << c.text;
}

TEST(InboundQueueJson, Objects) {
  EXPECT_TRUE(collect_pending_deliveries({}).empty());
  // Unset optional fields are left out of the object rather than written as null. Priorities 0 and
  // 255 must appear as numbers, keys come out sorted, and the entries keep their order.
  InboundQueueEntry plain{"f", "b", "t", {}, {}, {}, {}, 12, protocol::MessageInjectionMode::Wait, 255};
  InboundQueueEntry full{"f", "b", "#c", "th", "ws", "al", "ev", 1, protocol::MessageInjectionMode::Steer, 0};
  auto out = collect_pending_deliveries({plain, full});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(),
            R"({"body":"b","from":"f","mode":"wait","priority":255,"queued_at_ms":12,"target":"t"})");
  EXPECT_EQ(
      out[1].dump(),
      R"({"body":"b","event_id":"ev","from":"f","mode":"steer","priority":0,"queued_at_ms":1,"target":"#c",)"
      R"("thread_id":"th","workspace_alias":"al","workspace_id":"ws"})");
}

}  // namespace
}  // namespace atb::types
