// The route handlers' own readings of bodies and headers, before anything
// goes to the broker's loop.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/listen_api/routes/agent_result_route.hpp"
#include "broker/listen_api/routes/model_route.hpp"
#include "broker/listen_api/routes/release_route.hpp"
#include "broker/listen_api/routes/send_route.hpp"
#include "broker/listen_api/routes/spawn_route.hpp"
#include "broker/listen_api/routes/terminal_routes.hpp"

namespace {

using Json = nlohmann::json;
using namespace atb::listen_api::routes;
using atb::runtime::api_request::AgentResult;
using atb::runtime::api_request::Spawn;
using Opt = std::optional<std::string>;

// Throws on malformed JSON, so a mistyped body ends the test instead of being taken for a refusal.
Json parse(const char* text) {
  return Json::parse(text);
}

// Status and parsed body of a refusal.
std::pair<unsigned, Json> seen(const atb::listen_api::HttpResponse& r) {
  // The body is compared as parsed JSON, so the order of its members does not matter to the checks
  // that use this.
  return {r.status, Json::parse(r.body)};
}
// Extracted holds either the value that was read or the response to send back, so finding an
// HttpResponse in it means the input was refused.
template <class T>
bool refused(const atb::listen_api::Extracted<T>& e) {
  return std::holds_alternative<atb::listen_api::HttpResponse>(e);
}
// Call this after refused() has returned true: std::get throws if the result holds a value.
template <class T>
std::pair<unsigned, Json> refusal_of(const atb::listen_api::Extracted<T>& e) {
  return seen(std::get<atb::listen_api::HttpResponse>(e));
}
using Reply = std::pair<unsigned, Json>;

TEST(SendRouteFields, FirstPresentNameDecides) {
  struct Case {
    const char* body;
    SendFields fields;
  };
  // Fields stand in the order recipient, text, sender, thread, workspace id, workspace alias,
  // mode. The first name present decides even if its value is of the wrong type: a message of 5
  // yields empty text although text is "hi", and a null thread hides threadId. Recipient, text,
  // thread and alias are trimmed, and a blank thread counts as none. The sender is kept as sent,
  // so "" and "  x  " both survive. A body that is not an object reads as one without members.
  const Case cases[] = {
      {R"({"to":" a ","text":" hi "})", {"a", "hi", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":5,"text":"hi"})", {"a", "", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","body":"b","content":"c"})", {"a", "b", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","content":"c"})", {"a", "c", {}, {}, {}, {}, "wait"}},
      {R"({"to":"   ","message":"m"})", {"", "m", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","from":""})", {"a", "m", "", {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","from":"  x  "})", {"a", "m", "  x  ", {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","from":7})", {"a", "m", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","threadId":"t3","thread_id":" t2 "})",
       {"a", "m", {}, "t2", {}, {}, "wait"}},
      {R"({"to":"a","message":"m","threadId":"t3"})", {"a", "m", {}, "t3", {}, {}, "wait"}},
      {R"({"to":"a","message":"m","thread":null,"threadId":"t3"})", {"a", "m", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","thread":"  "})", {"a", "m", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","workspace_id":"w2","workspaceAlias":" al "})",
       {"a", "m", {}, {}, "w2", "al", "wait"}},
      {R"({"to":"a","message":"m","mode":" STEER "})", {"a", "m", {}, {}, {}, {}, "steer"}},
      {R"({"to":"a","message":"m","injection_mode":"steer"})", {"a", "m", {}, {}, {}, {}, "steer"}},
      {R"({"to":"a","message":"m","mode":"","injectionMode":"steer"})", {"a", "m", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","mode":null})", {"a", "m", {}, {}, {}, {}, "wait"}},
      {R"({"to":"a","message":"m","mode":3})", {"a", "m", {}, {}, {}, {}, "wait"}},
      {R"(["to","a"])", {"", "", {}, {}, {}, {}, "wait"}},
      {R"("text")", {"", "", {}, {}, {}, {}, "wait"}},
  };
  for (const auto& c : cases) {
    auto got = read_send_fields(parse(c.body));
    // Missing recipient or text is not refused at this stage. It shows as empty strings, and
    // send_message_handler answers for them with 400, as the RefusedBeforeTheLoop test shows.
    ASSERT_TRUE(std::holds_alternative<SendFields>(got)) << c.body;
    EXPECT_EQ(std::get<SendFields>(got), c.fields) << c.body;
  }
}

TEST(SendRouteFields, UnknownModeRefusedFirst) {
  // Even without recipient and message, the mode is judged first.
  auto got = read_send_fields(parse(R"({"mode":" Later "})"));
  ASSERT_TRUE(refused(got));
  // The message quotes the mode after trimming and lower-casing, so " Later " appears as 'later'.
  EXPECT_EQ(
      refusal_of(got),
      (Reply{400, Json{{"error", "invalid mode 'later'. expected 'wait' or 'steer'"}, {"success", false}}}));
}

TEST(SendRouteErrors, StatusByTheLoopsText) {
  struct Case {
    std::string text;
    unsigned status;
    std::string message;
  };
  // The two workspace prefixes count only with their colon: they are cut off and the rest is
  // passed on untouched, so a blank after the colon stays and an empty rest gives an empty
  // message. Without the colon the text falls through to 502. The 404 needs "Agent" with a capital
  // and the name in quotes; that text is kept whole.
  const Case cases[] = {
      {"workspace_not_found:workspace alias 'zz' is not attached", 400,
       "workspace alias 'zz' is not attached"},
      {"workspace_not_found: default workspace 'w' not found", 400, " default workspace 'w' not found"},
      {"ambiguous_workspace:workspaceId or workspaceAlias is required when multiple workspaces are attached",
       400, "workspaceId or workspaceAlias is required when multiple workspaces are attached"},
      {"workspace_not_found:", 400, ""},
      {"workspace_not_found", 502, "workspace_not_found"},
      {"Agent \"bob\" not found and Vossmere publish failed: boom", 404,
       "Agent \"bob\" not found and Vossmere publish failed: boom"},
      {"Agent \"bob\" not found and Vossmere publish timed out after 5000ms", 404,
       "Agent \"bob\" not found and Vossmere publish timed out after 5000ms"},
      {"Agent bob not found", 502, "Agent bob not found"},
      {"agent \"bob\" not found", 502, "agent \"bob\" not found"},
      {"something else", 502, "something else"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_send_error(c.text), (SendErrorChoice{c.status, c.message})) << c.text;
}

// A refusal is recorded as a failure without ending the test, and an empty Spawn is returned so
// that the caller still has something to compare. ASSERT macros can't be used here because they
// return without a value.
Spawn spawn_of(const char* body) {
  auto got = spawn_request_from_body(parse(body));
  if (refused(got)) ADD_FAILURE() << body << " refused: " << refusal_of(got).second.dump();
  return std::holds_alternative<Spawn>(got) ? std::move(std::get<Spawn>(got)) : Spawn{};
}

TEST(SpawnRouteBody, DefaultsAndTypeRules) {
  Spawn only_name = spawn_of(R"({"name":"a"})");
  EXPECT_EQ(only_name.name, "a");
  EXPECT_EQ(only_name.cli, "claude");
  EXPECT_TRUE(only_name.args.empty());
  EXPECT_TRUE(only_name.channels.empty());
  // Unlike the optional fields below, this one is false when absent, so the comparison is with
  // false and not with an empty optional.
  EXPECT_EQ(only_name.skip_trellan_prompt, false);
  EXPECT_FALSE(only_name.model || only_name.transport || only_name.task || only_name.cwd || only_name.team ||
               only_name.shadow_of || only_name.shadow_mode || only_name.continue_from ||
               only_name.agent_token || only_name.harness_config || only_name.agent_result_schema ||
               only_name.restart_policy || only_name.idle_threshold_secs);

  // An empty cli is a string and is kept. A value of another type is treated as absent and gives
  // the default.
  EXPECT_EQ(spawn_of(R"({"name":"a","cli":""})").cli, "");
  EXPECT_EQ(spawn_of(R"({"name":"a","cli":5})").cli, "claude");
  // A name of blanks is accepted as it stands, since the required-field check refuses the empty
  // string but does not trim.
  EXPECT_EQ(spawn_of(R"({"name":"  "})").name, "  ");
  // Elements that are not strings are left out and the rest keep their order. A plain string in
  // place of the array, as in the next check, is not split into words and yields no arguments.
  EXPECT_EQ(spawn_of(R"({"name":"a","args":["x",1,"y",null]})").args, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(spawn_of(R"({"name":"a","args":"x y"})").args.empty());
  EXPECT_EQ(spawn_of(R"({"name":"a","channels":["c1",{"n":1}]})").channels, (std::vector<std::string>{"c1"}));
  // The text "true" is not a boolean, so the flag stays false.
  EXPECT_EQ(spawn_of(R"({"name":"a","skip_trellan_prompt":"true"})").skip_trellan_prompt, false);
  EXPECT_EQ(spawn_of(R"({"name":"a","skipTrellanPrompt":true})").skip_trellan_prompt, true);
  EXPECT_EQ(spawn_of(R"({"name":"a","runtime":"headless"})").transport, Opt("headless"));
  // transport is present, so its wrong type leaves the field empty and runtime is not consulted.
  EXPECT_EQ(spawn_of(R"({"name":"a","transport":1,"runtime":"headless"})").transport, std::nullopt);
  EXPECT_EQ(spawn_of(R"({"name":"a","shadowOf":"b","continueFrom":"c","agentToken":"t"})").shadow_of,
            Opt("b"));
  EXPECT_EQ(spawn_of(R"({"name":"a","continueFrom":"c"})").continue_from, Opt("c"));
  EXPECT_EQ(spawn_of(R"({"name":"a","agentToken":"t"})").agent_token, Opt("t"));

  struct Idle {
    const char* body;
    std::optional<std::uint64_t> secs;
  };
  // Zero is a real threshold and differs from none, and the largest 64-bit value passes unchanged.
  // Negative, fractional and quoted numbers are dropped without a refusal. A null under the first
  // spelling hides the 30 under the second.
  const Idle idles[] = {
      {R"({"name":"a","idle_threshold_secs":0})", 0},
      {R"({"name":"a","idleThresholdSecs":30})", 30},
      {R"({"name":"a","idle_threshold_secs":18446744073709551615})", 18446744073709551615ull},
      {R"({"name":"a","idle_threshold_secs":null,"idleThresholdSecs":30})", std::nullopt},
      {R"({"name":"a","idle_threshold_secs":-1})", std::nullopt},
      {R"({"name":"a","idle_threshold_secs":2.5})", std::nullopt},
      {R"({"name":"a","idle_threshold_secs":"30"})", std::nullopt},
  };
  for (const auto& i : idles) EXPECT_EQ(spawn_of(i.body).idle_threshold_secs, i.secs) << i.body;

  // Present null differs from absent; any value is passed on unread.
  auto null_schema = spawn_of(R"({"name":"a","agent_result_schema":null})");
  // has_value() must be asserted first: the optional is filled and holds a JSON null, which
  // reading through an empty optional could not show.
  ASSERT_TRUE(null_schema.agent_result_schema.has_value());
  EXPECT_TRUE(null_schema.agent_result_schema->is_null());
  EXPECT_EQ(spawn_of(R"({"name":"a","resultSchema":{"type":"object"}})").agent_result_schema,
            parse(R"({"type":"object"})"));
  EXPECT_EQ(spawn_of(R"({"name":"a","restartPolicy":[1]})").restart_policy, parse("[1]"));
}

TEST(SpawnRouteBody, RefusalsInOrder) {
  struct Case {
    const char* body;
    std::string error_prefix;
  };
  // The order shows where two faults meet. harness_id together with a bad configuration reports
  // the id, and a bad configuration without a name reports the configuration, so the name is
  // checked last. An id or configuration of null is present and therefore refused.
  const Case cases[] = {
      {R"({})", "Missing required field: name"},
      {R"([])", "Missing required field: name"},
      {R"("a")", "Missing required field: name"},
      {R"({"name":""})", "Missing required field: name"},
      {R"({"name":5})", "Missing required field: name"},
      {R"({"name":"a","harnessId":null})",
       "harnessId is not supported by the broker API; send harnessConfig"},
      {R"({"harness_id":1,"harnessConfig":{"runtime":"bogus"}})",
       "harnessId is not supported by the broker API; send harnessConfig"},
      {R"({"harnessConfig":{"runtime":"bogus"}})", "Invalid harnessConfig: "},
      {R"({"name":"a","harness_config":null})", "Invalid harnessConfig: "},
      {R"({"name":"a","harness_config":5,"harnessConfig":{"runtime":"pty"}})", "Invalid harnessConfig: "},
      {R"({"name":"a","harnessPlan":"x"})", "Invalid harnessConfig: "},
  };
  for (const auto& c : cases) {
    auto got = spawn_request_from_body(parse(c.body));
    ASSERT_TRUE(refused(got)) << c.body;
    auto [status, reply] = refusal_of(got);
    EXPECT_EQ(status, 400u) << c.body;
    EXPECT_EQ(reply["success"], false) << c.body;
    // The reply holds error and success and nothing else; the handler's later failures add the
    // agent's name, as the reply tests show.
    EXPECT_EQ(reply.size(), 2u) << c.body;
    std::string error = reply["error"];
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.body << " -> " << error;
    // For a bad configuration the prefix is followed by a detail whose wording is left open here,
    // but it must not be empty.
    if (c.error_prefix == "Invalid harnessConfig: ") {
      EXPECT_GT(error.size(), c.error_prefix.size());
    }
  }
}

TEST(ReleaseRouteBody, ReasonOnlyFromAStringMember) {
  // No value stands for a request without a body, which is allowed and simply gives no reason.
  EXPECT_EQ(release_reason(std::nullopt), std::nullopt);
  EXPECT_EQ(release_reason(parse(R"({"reason":"done"})")), Opt("done"));
  EXPECT_EQ(release_reason(parse(R"({"reason":5})")), std::nullopt);
  EXPECT_EQ(release_reason(parse(R"(["reason"])")), std::nullopt);
  EXPECT_EQ(release_reason(parse(R"({"why":"x"})")), std::nullopt);
}

TEST(SnapshotRouteFormat, PlainAnsiOrRefusedWithTheRawValue) {
  using atb::protocol::SnapshotFormat;
  struct Case {
    Opt raw;
    std::optional<SnapshotFormat> format;
  };
  // Both a missing and an empty format mean plain. Trimming and case folding apply to the choice,
  // while a refusal repeats the raw text, so " svg" keeps its leading blank in the message.
  const Case cases[] = {
      {std::nullopt, SnapshotFormat::Plain},
      {"", SnapshotFormat::Plain},
      {" TEXT ", SnapshotFormat::Plain},
      {"Plain", SnapshotFormat::Plain},
      {"ANSI", SnapshotFormat::Ansi},
      {"\tansi\n", SnapshotFormat::Ansi},
      {"svg", std::nullopt},
      {" svg", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = snapshot_format_of(c.raw);
    if (c.format) {
      // The streamed fallback text is needed because raw may be empty in an accepted case. In the
      // refused branch it is dereferenced directly, since the refused cases all carry a value.
      ASSERT_TRUE(std::holds_alternative<SnapshotFormat>(got)) << c.raw.value_or("<none>");
      EXPECT_EQ(std::get<SnapshotFormat>(got), *c.format);
    } else {
      ASSERT_TRUE(refused(got)) << *c.raw;
      // This refusal uses code and message, unlike the error and success pair of the spawn, send
      // and model routes.
      EXPECT_EQ(refusal_of(got), (Reply{400, Json{{"code", "invalid_format"},
                                                  {"message", "unsupported snapshot format '" + *c.raw +
                                                                  "' (expected 'plain' or 'ansi')"}}}));
    }
  }
}

TEST(ModelRouteBody, TrimmedBlankOrControlCharacters) {
  struct Case {
    std::string model;
    std::optional<std::string> ok;
    std::string error;
  };
  // Blanks are trimmed before control characters are looked for, so a lone line break counts as
  // missing while one between letters is invalid. Trimming knows Unicode blanks such as U+00A0 and
  // U+2003. DEL is not a blank, so it is refused even at the end. The string with a NUL is built
  // with its length of 3, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"  opus  ", "opus", ""},
      {"big model", "big model", ""},
      {"\u00a0sonnet\u2003", "sonnet", ""},
      {"   ", std::nullopt, "Missing required field: model"},
      {"\n", std::nullopt, "Missing required field: model"},
      {"a\nb", std::nullopt, "Invalid model: control characters are not allowed"},
      {"a\rb", std::nullopt, "Invalid model: control characters are not allowed"},
      {"a\x1b[0mb", std::nullopt, "Invalid model: control characters are not allowed"},
      {"a\x7f", std::nullopt, "Invalid model: control characters are not allowed"},
      {std::string("a\0b", 3), std::nullopt, "Invalid model: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto got = checked_model(c.model);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.model;
      EXPECT_EQ(std::get<std::string>(got), *c.ok);
    } else {
      ASSERT_TRUE(refused(got)) << c.model;
      // With c.error empty in the accepted cases, this branch is the one place that reads it.
      EXPECT_EQ(refusal_of(got), (Reply{400, Json{{"error", c.error}, {"success", false}}}));
    }
  }
}

TEST(AgentResultRoute, TokenFromTheHeaders) {
  using atb::listen_api::HeaderList;
  struct Case {
    HeaderList headers;
    Opt token;
  };
  // The dedicated header comes first and is trimmed. If it is blank or holds control or non-ASCII
  // bytes, the bearer token is tried instead. The scheme's case and extra blanks after it do not
  // matter. Of two headers with the same name the first decides: "Basic abc" before "Bearer b3"
  // yields no token.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"X-Agent-Result-Token", " tok "}}, "tok"},
      {{{"x-agent-result-token", "   "}, {"Authorization", "Bearer b1"}}, "b1"},
      {{{"x-agent-result-token", "t\x01"}, {"authorization", "bearer  b2 "}}, "b2"},
      {{{"x-agent-result-token", "t\xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Basic abc"}}, std::nullopt},
      {{{"authorization", "Bearer"}}, std::nullopt},
      {{{"authorization", "Bearer \xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Basic abc"}, {"authorization", "Bearer b3"}}, std::nullopt},
      {{{"x-agent-result-token", "first"}, {"x-agent-result-token", "second"}}, "first"},
  };
  for (const auto& c : cases) {
    atb::listen_api::HttpRequest request;
    request.headers = c.headers;
    EXPECT_EQ(result_token(request), c.token);
  }
}

TEST(AgentResultRoute, BodyMembers) {
  // On a refusal this records a failure and hands back an empty AgentResult, so the checks after
  // it still run.
  auto read = [](const char* body) {
    auto got = agent_result_from_body("tok", parse(body));
    if (!std::holds_alternative<AgentResult>(got)) ADD_FAILURE() << body;
    return std::holds_alternative<AgentResult>(got) ? std::move(std::get<AgentResult>(got)) : AgentResult{};
  };
  auto plain = read(R"({"result":{"ok":true}})");
  EXPECT_EQ(plain.result_token, "tok");
  EXPECT_EQ(plain.data, parse(R"({"ok":true})"));
  // A result is final unless a boolean says otherwise, so leaving the member out gives true.
  EXPECT_TRUE(plain.final);
  EXPECT_EQ(plain.name, std::nullopt);
  EXPECT_EQ(plain.metadata, std::nullopt);

  // A null under data is present and is a valid result, not a missing field.
  EXPECT_TRUE(read(R"({"data":null})").data.is_null());
  EXPECT_EQ(read(R"({"data":1,"result":2})").data, 1);
  // name is present, so its wrong type leaves the name empty and agent is not tried.
  EXPECT_EQ(read(R"({"data":1,"name":5,"agent":"b"})").name, std::nullopt);
  EXPECT_EQ(read(R"({"data":1,"agent":"b"})").name, Opt("b"));
  // "yes" is not a boolean, so final stays true, and because final is present the false under
  // final_result is not read. The next check shows that final_result does count by itself.
  EXPECT_TRUE(read(R"({"data":1,"final":"yes","final_result":false})").final);
  EXPECT_FALSE(read(R"({"data":1,"final_result":false})").final);
  EXPECT_EQ(read(R"({"data":1,"metadata":{"m":1}})").metadata, parse(R"({"m":1})"));

  // Member names are case-sensitive, so Data does not count, and an array or string body has no
  // members at all.
  for (const char* body : {R"({})", R"([1])", R"("data")", R"({"Data":1})"}) {
    auto got = agent_result_from_body("tok", parse(body));
    ASSERT_TRUE(refused(got)) << body;
    EXPECT_EQ(refusal_of(got),
              (Reply{400, Json{{"error", "Missing required field: data"}, {"success", false}}}));
  }
}

}  // namespace
