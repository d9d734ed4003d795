// The readers of request values: content types, bodies, queries, upgrades,
// the snapshot format, the harness configuration and terminal-input frames.

#include <gtest/gtest.h>

#include "broker/listen_api/extractors.hpp"
#include "broker/listen_api/pty_input_frame.hpp"
#include "broker/listen_api/request_helpers.hpp"

namespace {

using namespace atb::listen_api;

// Leaves version at HttpRequest's own default. The last check of the WebSocketUpgrade test depends
// on that default being one the upgrade accepts, since it sets no version itself.
HttpRequest request(std::string method, std::string target, HeaderList headers = {}, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(JsonContentType, AcceptsJsonAndPlusJson) {
  // The subtype must be exactly json or end in +json, so jsonx and x-json5 fail, and the type must
  // be application, so text/json fails. Outer blanks, letter case and parameters after the
  // semicolon make no difference.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;q=1", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-json5", false},
      {"application", false},
      {"application/", false},
      {"", false},
      {"multipart/form-data", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_json_content_type(value), ok) << value;
}

// The status tells how far the reading got: 415 for the content type, 400 for text that is not one
// JSON document, 422 for a document of the wrong shape.
TEST(JsonBody, RejectionsInOrder) {
  struct Case {
    HeaderList headers;
    std::string body;
    unsigned status;
    std::string text_start;
  };
  const HeaderList json = {{"Content-Type", "application/json"}};
  // The first two bodies are valid JSON, so their 415 comes from the header alone. Text after the
  // closing brace is a syntax error and gives 400. A repeated data member is refused with 422
  // instead of letting the last one win.
  const std::vector<Case> cases = {
      {{}, R"({"data":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}},
       R"({"data":"x"})",
       415,
       "Expected request with `Content-Type: application/json`"},
      {json, "", 400, "Failed to parse the request body as JSON: "},
      {json, "{", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"data":"x"} x)", 400, "Failed to parse the request body as JSON: "},
      {json, R"({})", 422, "Failed to deserialize the JSON body into the target type: missing field `data`"},
      {json, R"({"data":5})", 422,
       "Failed to deserialize the JSON body into the target type: data: invalid type"},
      {json, R"({"data":"a","data":"b"})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto got = json_body(request("POST", "/x", c.headers, c.body), atb::types::send_input_body_extract);
    ASSERT_TRUE(rejected(got)) << c.body;
    // rejection() takes the result by move, so got must not be read after this line; the check
    // that it holds a rejection has to come first.
    auto r = rejection(std::move(got));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(c.text_start)) << r.body;
  }
  auto ok =
      json_body(request("POST", "/x", json, R"({"data":"h\u00e9"})"), atb::types::send_input_body_extract);
  // The JSON escape for U+00E9 must arrive as its two UTF-8 bytes, C3 A9.
  ASSERT_FALSE(rejected(ok));
  EXPECT_EQ(extracted(std::move(ok)).data, "h\xC3\xA9");
  // json_value_body sets no shape, so a bare array passes where json_body would want an object
  // with data. An empty body is still a parse failure with 400.
  auto value = json_value_body(request("POST", "/x", json, "[1]"));
  ASSERT_FALSE(rejected(value));
  EXPECT_EQ(extracted(std::move(value)), nlohmann::json::array({1}));
  EXPECT_EQ(rejection(json_value_body(request("POST", "/x", json, ""))).status, 400u);
}

TEST(QueryParams, RejectsWhatDoesNotRead) {
  // No value here means the target must be refused. sinceSeq wins over since_seq when both are
  // given, and without either the effective value is 0. An encoded plus, %2B5, reads as +5 and is
  // accepted as 5. A repeated key is refused, and so is 18446744073709551616, which is 2^64 and
  // one more than 64 bits can hold.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"/ws", 0},
      {"/ws?sinceSeq=7&since_seq=3", 7},
      {"/ws?since_seq=3", 3},
      {"/ws?other=1&sinceSeq=%2B5", 5},
      {"/ws?sinceSeq=+5", std::nullopt},  // "+" reads as a blank
      {"/ws?sinceSeq=abc", std::nullopt},
      {"/ws?sinceSeq=-1", std::nullopt},
      {"/ws?sinceSeq=", std::nullopt},
      {"/ws?sinceSeq=1&sinceSeq=2", std::nullopt},
      {"/ws?sinceSeq=18446744073709551616", std::nullopt},
  };
  for (const auto& [target, since] : cases) {
    auto got = query_params(request("GET", target), atb::types::since_seq_query_extract);
    if (since) {
      ASSERT_FALSE(rejected(got)) << target;
      EXPECT_EQ(extracted(std::move(got)).effective(), *since);
    } else {
      ASSERT_TRUE(rejected(got)) << target;
      auto r = rejection(std::move(got));
      EXPECT_EQ(r.status, 400u);
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
  }
}

TEST(WebSocketUpgrade, ChecksInOrder) {
  // Connection holds a list here, so the check has to find upgrade among several tokens and
  // without regard to case.
  const HeaderList good = {{"Connection", "keep-alive, Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  // Copies the good headers except one. The comparison is exact, so the name must be spelled as it
  // is in good or nothing is removed.
  auto without = [&](const std::string& name) {
    HeaderList out;
    for (const auto& h : good)
      if (h.first != name) out.push_back(h);
    return out;
  };
  struct Case {
    std::string method;
    HeaderList headers;
    unsigned version;
    unsigned status;
    std::string text;
  };
  // Each request has a single fault, so the text shows which check answered. HEAD is refused like
  // POST, and version 10 with complete headers gives 426 instead of 400.
  const std::vector<Case> cases = {
      {"POST", good, 11, 405, "Request method must be `GET`"},
      {"HEAD", good, 11, 405, "Request method must be `GET`"},
      {"GET", without("Connection"), 11, 400, "Connection header did not include 'upgrade'"},
      {"GET", without("Upgrade"), 11, 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", without("Sec-WebSocket-Key"), 11, 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", without("Sec-WebSocket-Version"), 11, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", good, 10, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, "/ws", c.headers);
    r.version = c.version;
    auto refused = websocket_upgrade_rejection(r);
    ASSERT_TRUE(refused) << c.text;
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->body, c.text);
  }
  EXPECT_FALSE(websocket_upgrade_rejection(request("GET", "/ws", good)));
}

TEST(SnapshotFormat, TrimsAndFoldsAsciiCase) {
  using atb::protocol::SnapshotFormat;
  // Trimming covers the ends only, so "an si" stays unknown. An empty text has no format here,
  // whereas snapshot_format_of in the route tests turns an empty value into plain.
  const std::vector<std::pair<std::string, std::optional<SnapshotFormat>>> cases = {
      {"plain", SnapshotFormat::Plain},
      {"Text", SnapshotFormat::Plain},
      {"  ANSI \t", SnapshotFormat::Ansi},
      {"html", std::nullopt},
      {"", std::nullopt},
      {"an si", std::nullopt},
  };
  for (const auto& [text, format] : cases) EXPECT_EQ(parse_snapshot_format(text), format) << text;
}

TEST(HarnessConfigField, FirstPresentKeyDecides) {
  const auto pty = nlohmann::json::parse(R"({"runtime":"pty","command":"c"})");
  auto both = nlohmann::json::object();
  // harness_config is looked up before harnessConfig: the string under harnessConfig would be
  // refused, yet the reading succeeds with the other key.
  both["harnessConfig"] = "not a config";
  both["harness_config"] = pty;
  EXPECT_TRUE(std::holds_alternative<atb::types::ResolvedHarnessConfig>(read_harness_config_field(both)));
  auto plan = nlohmann::json::object();
  plan["harnessPlan"] = pty;
  EXPECT_TRUE(std::holds_alternative<atb::types::ResolvedHarnessConfig>(read_harness_config_field(plan)));
  // A null counts as present. The reader stops at harnessConfig and refuses it instead of going on
  // to the valid harnessPlan, and the error names the configuration field.
  auto null_config =
      nlohmann::json::parse(R"({"harnessConfig":null,"harnessPlan":{"runtime":"pty","command":"c"}})");
  auto refused = read_harness_config_field(null_config);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("Invalid harnessConfig: "))
      << std::get<std::string>(refused);
  // With none of the keys there, the answer is a third alternative, so a caller can tell "not
  // given" from "given but wrong".
  EXPECT_TRUE(std::holds_alternative<NoHarnessConfig>(
      read_harness_config_field(nlohmann::json::parse(R"({"x":1})"))));
}

TEST(PtyInputFrame, ReadsEachMessageKind) {
  using K = WsMessageKind;
  namespace f = pty_frame;
  struct Case {
    K kind;
    std::string payload;
    PtyInputFrame frame;
  };
  const std::string missing = "pty_input frame must include a string 'data' field";
  // A text message is unwrapped only if it is a JSON object whose type is exactly pty_input; then
  // data must be a string, and an empty one is fine. Other text, such as broken JSON, another type
  // or the type in capitals, is passed on whole as typed input, blanks included. Binary messages
  // are not unwrapped even when they hold such an object, but their bytes must be UTF-8, which FF
  // can never be. A ping keeps its payload and a pong is ignored.
  const std::vector<Case> cases = {
      {K::Text, "ls\r", f::Input{"ls\r"}},
      {K::Text, "", f::Input{""}},
      {K::Text, R"({"type":"pty_input","data":"h\u00e9llo"})", f::Input{"h\xC3\xA9llo"}},
      {K::Text, " \n{\"type\":\"pty_input\",\"data\":\"x\"}\r\n", f::Input{"x"}},
      {K::Text, R"({"type":"pty_input","data":""})", f::Input{""}},
      {K::Text, R"({"type":"pty_input"})", f::Invalid{missing}},
      {K::Text, R"({"type":"pty_input","data":42})", f::Invalid{missing}},
      {K::Text, R"({"type":"pty_input","data":null})", f::Invalid{missing}},
      {K::Text, R"({"type":"other","data":"x"})", f::Input{R"({"type":"other","data":"x"})"}},
      {K::Text, R"({"type":"PTY_INPUT","data":"x"})", f::Input{R"({"type":"PTY_INPUT","data":"x"})"}},
      {K::Text, "{not json}", f::Input{"{not json}"}},
      {K::Text, " plain ", f::Input{" plain "}},
      {K::Binary, R"({"type":"pty_input","data":"x"})", f::Input{R"({"type":"pty_input","data":"x"})"}},
      {K::Binary, "\xFF", f::Invalid{"binary input frames must be valid UTF-8"}},
      {K::Ping, "\x01", f::Ping{"\x01"}},
      {K::Pong, "x", f::Ignore{}},
      {K::Close, "", f::Close{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pty_input_frame(c.kind, c.payload), c.frame) << c.payload;
}

}  // namespace
