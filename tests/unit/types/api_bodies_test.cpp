/*
 * Pins what the HTTP API's body and query readers accept, and the exact error text for what they
 * refuse. A reader returns a variant holding either the filled record or an error made of a kind,
 * a path to the bad value and a JSON position. Body errors are flattened to strings by a helper,
 * while query results are rendered by small lambdas inside their test. The last test builds paths
 * by hand to fix how they are printed.
 */
#include "broker/types/api_bodies.hpp"

#include <gtest/gtest.h>

namespace atb::types {
namespace {

// A template because each reader returns a variant with its own record type; the error alternative
// is the same in all of them.
template <class T>
std::string outcome(const ApiRead<T>& r) {
  // Syntax stands for text that could not be read as JSON to its end, content for well-formed JSON
  // of the wrong shape. An extra array element falls under syntax, as the "trailing characters"
  // case shows.
  if (const auto* e = std::get_if<ApiReadError>(&r))
    return std::string(e->kind == ApiReadErrorKind::Syntax ? "syntax: " : "content: ") + e->to_string();
  return "ok";
}

// The column is where reading stopped. In the first case the opening brace and the model member
// take 13 characters, the timeout_ms member with its comma 15 more, and the repeated key 11, which
// gives 39. The path prefix uses the spelling the caller sent, timeoutMs or timeout_ms, but a
// duplicate is reported under timeout_ms. Unknown members are skipped, yet they must still be
// valid JSON.
TEST(ApiBodies, RefusalsWithKindAndLocation) {
  struct Case {
    std::string result;
    std::string expected;
  } cases[] = {
      {outcome(set_model_body_extract(R"({"model":"m","timeout_ms":1,"timeoutMs":2})")),
       "content: duplicate field `timeout_ms` at line 1 column 39"},
      {outcome(set_model_body_extract("[]")),
       "content: invalid length 0, expected struct ListenApiSetModelPayload with 2 elements at line 1 column "
       "2"},
      {outcome(set_model_body_extract(R"(["m", 30, 1])")), "syntax: trailing characters at line 1 column 11"},
      {outcome(set_model_body_extract(R"({"timeoutMs":"5000","model":"m"})")),
       "content: timeoutMs: invalid type: string \"5000\", expected u64 at line 1 column 19"},
      {outcome(set_model_body_extract(R"({"model":"m","timeout_ms":18446744073709551616})")),
       "content: timeout_ms: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 46"},
      {outcome(set_model_body_extract(R"({"model":"m","timeout_ms":-1})")),
       "content: timeout_ms: invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {outcome(resize_pty_body_extract(R"({"rows":65536,"cols":1})")),
       "content: rows: invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {outcome(resize_pty_body_extract(R"({"rows":24.0,"cols":80})")),
       "content: rows: invalid type: floating point `24.0`, expected u16 at line 1 column 12"},
      {outcome(resize_pty_body_extract(R"({"cols":80})")),
       "content: missing field `rows` at line 1 column 11"},
      {outcome(resize_pty_body_extract("[24]")),
       "content: invalid length 1, expected struct ResizePtyBody with 2 elements at line 1 column 4"},
      {outcome(resize_pty_body_extract("\"x\"")),
       "content: invalid type: string \"x\", expected struct ResizePtyBody at line 1 column 3"},
      {outcome(inbound_mode_body_extract(R"({"Mode":"auto_inject"})")),
       "content: missing field `mode` at line 1 column 22"},
      {outcome(channel_sub_body_extract(R"({"channels":"general"})")),
       "content: channels: invalid type: string \"general\", expected a sequence at line 1 column 21"},
      {outcome(send_input_body_extract("[]")),
       "content: invalid length 0, expected struct SendInputBody with 1 element at line 1 column 2"},
      {outcome(preflight_body_extract(R"({"agents":[{"name":"a"}]})")),
       "content: agents[0]: missing field `cli` at line 1 column 23"},
      {outcome(preflight_body_extract(R"({"agents":[["a","claude"],{"name":"a","cli":7}]})")),
       "content: agents[1].cli: invalid type: integer `7`, expected a string at line 1 column 45"},
      {outcome(preflight_body_extract(R"({"agents":[5]})")),
       "content: agents[0]: invalid type: integer `5`, expected struct PreflightEntry at line 1 column 12"},
      {outcome(send_input_body_extract("")), "syntax: EOF while parsing a value at line 1 column 0"},
      {outcome(send_input_body_extract(R"({"data":"x","extra":{"k":[1,2,3]}})")), "ok"},
      {outcome(send_input_body_extract(R"({"data":"x","extra":[1,}]})")),
       "syntax: extra: expected value at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected);
}

// std::get throws if the reader returned an error, so a refused body fails the test without a
// separate check.
TEST(ApiBodies, Values) {
  auto m = std::get<ListenApiSetModelPayload>(set_model_body_extract(R"({"model":"m","timeoutMs":null})"));
  EXPECT_EQ(m.model, "m");
  EXPECT_FALSE(m.timeout_ms);
  EXPECT_EQ(std::get<ListenApiSetModelPayload>(set_model_body_extract(R"(["m", 30])")).timeout_ms, 30u);
  // This is the largest u64. One more is read as a floating point number and refused, as in the
  // table above.
  EXPECT_EQ(std::get<ListenApiSetModelPayload>(
                set_model_body_extract(R"({"model":"m","timeout_ms":18446744073709551615})"))
                .timeout_ms,
            18446744073709551615ull);
  // Both ends of the u16 range are accepted, so a size of zero rows gets past this reader.
  auto r = std::get<ResizePtyBody>(resize_pty_body_extract(R"({"rows":0,"cols":65535})"));
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.cols, 65535);
  auto p = std::get<PreflightBody>(preflight_body_extract(R"({"agents":[["a","claude"]]})"));
  // Has to hold before agents[0] is touched.
  ASSERT_EQ(p.agents.size(), 1u);
  EXPECT_EQ(p.agents[0].cli, "claude");
  EXPECT_TRUE(std::get<ChannelSubBody>(channel_sub_body_extract(R"({"channels":[]})")).channels.empty());
}

TEST(ApiQueries, Table) {
  // Renders a result as sinceSeq/since_seq=effective, with "-" for an absent value. The two
  // spellings are separate fields, so giving both is not a duplicate: 5 and 7 give "5/7=5", the
  // camel-case one winning. With neither, the effective value is 0.
  auto replay = [](const char* q) -> std::string {
    auto r = since_seq_query_extract(q);
    if (auto* e = std::get_if<ApiReadError>(&r)) return e->to_string();
    const auto& v = std::get<ReplayQuery>(r);
    return (v.sinceSeq ? std::to_string(*v.sinceSeq) : "-") + "/" +
           (v.since_seq ? std::to_string(*v.since_seq) : "-") + "=" + std::to_string(v.effective());
  };
  EXPECT_EQ(replay("sinceSeq=5&since_seq=7"), "5/7=5");
  EXPECT_EQ(replay("since_seq=7"), "-/7=7");
  EXPECT_EQ(replay(""), "-/-=0");
  EXPECT_EQ(replay("sinceSeq="), "sinceSeq: cannot parse integer from empty string");
  EXPECT_EQ(replay("sinceSeq=-1"), "sinceSeq: invalid digit found in string");
  // An escaped %2B arrives as a plus sign, which the number may start with. A bare + decodes to a
  // space and is refused in the next case.
  EXPECT_EQ(replay("sinceSeq=%2B3"), "3/-=3");
  EXPECT_EQ(replay("sinceSeq=+3"), "sinceSeq: invalid digit found in string");
  EXPECT_EQ(replay("sinceSeq=18446744073709551615"), "18446744073709551615/-=18446744073709551615");
  EXPECT_EQ(replay("sinceSeq=18446744073709551616"), "sinceSeq: number too large to fit in target type");
  EXPECT_EQ(replay("since_seq=1&since_seq=2"), "duplicate field `since_seq`");
  // Empty pieces between ampersands and the unknown bare key x are skipped, and keys are
  // percent-decoded too, so since%5Fseq is since_seq.
  EXPECT_EQ(replay("&&x&since%5Fseq=4&"), "-/4=4");

  // The brackets tell a present but empty format, "[]", from one that was not given, "absent".
  auto format = [](const char* q) -> std::string {
    auto r = snapshot_query_extract(q);
    if (auto* e = std::get_if<ApiReadError>(&r)) return e->to_string();
    const auto& f = std::get<SnapshotQuery>(r).format;
    return f ? "[" + *f + "]" : "absent";
  };
  EXPECT_EQ(format("format=plain&format=ansi"), "duplicate field `format`");
  EXPECT_EQ(format("format="), "[]");
  EXPECT_EQ(format("format"), "[]");
  // The value keeps its case and its trailing space; this reader neither trims nor checks it
  // against known formats.
  EXPECT_EQ(format("format=ANSI+"), "[ANSI ]");
  EXPECT_EQ(format("Format=ansi"), "absent");
  // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD. The literal is split
  // because an A right after \xBD would be taken as another hex digit.
  EXPECT_EQ(format("format=%ff%41"),
            "[\xEF\xBF\xBD"
            "A]");
  EXPECT_EQ(std::get<MetricsQuery>(agent_query_extract("agent=a%20b")).agent, "a b");
}

// A segment is a kind, a name used by keys and a number used by indexes. Indexes attach without a
// dot, later keys and unknown parts with one.
TEST(ApiQueries, LocationRendering) {
  using K = PathSegment::Kind;
  EXPECT_EQ(render_location({{K::Key, "agents", 0}, {K::Index, "", 2}}), "agents[2]");
  EXPECT_EQ(render_location({{K::Key, "agents", 0}, {K::Index, "", 0}, {K::Key, "cli", 0}}), "agents[0].cli");
  EXPECT_EQ(render_location({{K::Index, "", 1}}), "[1]");
  EXPECT_EQ(render_location({{K::Key, "a", 0}, {K::Unknown, "", 0}}), "a.?");
  // A path made only of an unknown part says nothing useful, so the message is printed without any
  // prefix.
  ApiReadError unknown_only{ApiReadErrorKind::Syntax, {{K::Unknown, "", 0}}, JsonError{"m", 1, 2}};
  EXPECT_EQ(unknown_only.to_string(), "m at line 1 column 2");
}

}  // namespace
}  // namespace atb::types
