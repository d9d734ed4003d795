/*
 * Pins how a harness configuration is parsed, normalised and written, and how a spawn request's
 * members choose one. Table cases parse JSON to a value first and compare either the compact file
 * text or the error. Credentials make the two output forms differ on purpose: the value form used
 * for frames carries them, and the file text leaves them out. Any change to the writers must keep
 * that split.
 */
#include "broker/types/harness_config.hpp"

#include <gtest/gtest.h>

namespace atb::types {
namespace {

// The configuration's file text, or the error message.
std::string parse_text(const char* json) {
  // A successful parse is written out again, so each table row also shows what the parser filled
  // in or dropped, such as the added "args":[].
  auto r = parse_resolved_harness_config(JsonValue::parse(json));
  return r.ok() ? json::to_json_text_compact(*r) : r.error().to_string();
}

// The runtime decides which other members are looked at: a pty configuration skips protocol, and
// the app_server runtime ignores even an unknown driver and is written as headless with driver
// app_server. A runtime that is not a string counts as missing. A null env is dropped, but an
// empty env or delivery object is kept. Only sessionId is accepted here; session_id leaves the
// field missing.
TEST(HarnessConfig, ParseTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"runtime":"pty","command":"c"})", R"({"runtime":"pty","command":"c","args":[]})"},
      {R"({"runtime":" pty","command":"c"})",
       "unknown variant ` pty`, expected one of `pty`, `headless`, `app_server`"},
      {R"({"runtime":1,"command":"c"})", "missing field `runtime`"},
      {"null", "missing field `runtime`"},
      {R"({"runtime":"pty"})", "missing field `command`"},
      {R"({"runtime":"pty","command":"c","args":null})", "invalid type: null, expected a sequence"},
      {R"({"runtime":"pty","command":"c","env":null,"protocol":"x"})",
       R"({"runtime":"pty","command":"c","args":[]})"},
      {R"({"runtime":"pty","command":"c","env":{}})",
       R"({"runtime":"pty","command":"c","args":[],"env":{}})"},
      {R"({"runtime":"pty","command":"c","delivery":{}})",
       R"({"runtime":"pty","command":"c","args":[],"delivery":{}})"},
      {R"({"runtime":"pty","command":"c","delivery":["pty-injection"]})",
       R"({"runtime":"pty","command":"c","args":[],"delivery":{"mode":"pty-injection"}})"},
      {R"({"runtime":"pty","command":"c","delivery":{"format":"block"}})",
       "unknown variant `block`, expected `trellan-block`"},
      {R"({"runtime":"pty","command":"c","delivery":["pty-injection","trellan-block",1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s"})",
       R"({"runtime":"headless","driver":"app_server","protocol":"p","endpoint":"e","sessionId":"s"})"},
      {R"({"runtime":"headless","driver":{"app_server":null},"protocol":"p","endpoint":"e","sessionId":"s"})",
       R"({"runtime":"headless","driver":"app_server","protocol":"p","endpoint":"e","sessionId":"s"})"},
      {R"({"runtime":"headless","driver":"other","protocol":"p","endpoint":"e","sessionId":"s"})",
       "unknown variant `other`, expected `app_server`"},
      {R"({"runtime":"app_server","driver":"other","protocol":"p","endpoint":"e","sessionId":"s"})",
       R"({"runtime":"headless","driver":"app_server","protocol":"p","endpoint":"e","sessionId":"s"})"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","session_id":"s"})",
       "missing field `sessionId`"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":null})",
       "invalid type: null, expected a string"},
      {R"({"runtime":"headless","endpoint":"e"})", "missing field `protocol`"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","host":{},"release":"delete"})",
       R"({"runtime":"headless","driver":"app_server","protocol":"p","endpoint":"e","sessionId":"s","host":{},"release":"delete"})"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","release":"ABORT"})",
       "unknown variant `ABORT`, expected one of `abort`, `detach`, `delete`"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","host":{"pid":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","auth":[]})",
       "invalid length 0, expected struct AppServerHarnessAuth with 4 elements"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","auth":{"token":"t"}})",
       "missing field `type`"},
      {R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","host":{"ownership":{}}})",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.in), c.out) << c.in;
}

// The token and password have values that occur nowhere else in the input, so a plain text search
// is enough to prove they are gone.
TEST(HarnessConfig, CredentialsReachFramesButNeverFiles) {
  const char* in =
      R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s",)"
      R"("auth":{"type":"basic","token":"T0K","username":"u","password":"PW"},"host":{"ownership":"attached","pid":7},)"
      R"("metadata":{"zeta":1,"alpha":{"b":1,"a":2}}})";
  auto r = parse_resolved_harness_config(JsonValue::parse(in));
  ASSERT_TRUE(r.ok());
  std::string file = json::to_json_text_pretty(*r);
  EXPECT_EQ(file.find("T0K"), std::string::npos);
  EXPECT_EQ(file.find("PW"), std::string::npos);
  // Matches the whole auth object, so the user name must be missing from the file as well, with
  // only the type left.
  EXPECT_NE(file.find("\"auth\": {\n    \"type\": \"basic\"\n  }"), std::string::npos) << file;
  // Metadata keys come out sorted: the input has b before a, and the file has a first.
  EXPECT_NE(file.find("\"alpha\": {\n      \"a\": 2,"), std::string::npos) << file;
  // The same record in value form still holds token, username and password, so this form must not
  // be what gets stored on disk.
  EXPECT_EQ(
      json::record_to_json_value(*r).dump(),
      R"({"auth":{"password":"PW","token":"T0K","type":"basic","username":"u"},"driver":"app_server",)"
      R"("endpoint":"e","host":{"ownership":"attached","pid":7},"metadata":{"alpha":{"a":2,"b":1},"zeta":1},)"
      R"("protocol":"p","runtime":"headless","sessionId":"s"})");
  // In array form the elements after the type may be left off and read as unset, though an empty
  // array is refused because the type is required.
  auto auth = parse_resolved_harness_config(JsonValue::parse(
      R"({"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s","auth":["bearer"]})"));
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->headless()->auth->type, AppServerAuthType::Bearer);
  EXPECT_FALSE(auth->headless()->auth->token);
}

// Members inside agent are looked at before those at the top level. A blank harnessId there
// settles the matter and hides the outer one, while a non-string such as 5 is passed over and the
// outer harness_id is refused. A valid configuration inside agent likewise wins over a broken
// outer one. harnessPlan is not read from spawn requests, and a harnessConfig of null counts as
// given, so it fails to parse.
TEST(HarnessConfig, SpawnRequestMembers) {
  struct Case {
    const char* request;
    const char* outcome;  // "none", "config:<runtime>" or the error
  } cases[] = {
      {R"({})", "none"},
      {R"({"agent":{"harnessPlan":{"runtime":"pty","command":"c"}}})", "none"},
      {R"({"harnessId":"h1"})", "harnessId is not supported by Vossmere spawns; send harnessConfig"},
      {R"({"agent":{"harnessId":"  "},"harnessId":"h1"})", "none"},
      {R"({"agent":{"harnessId":5},"harness_id":"h1"})",
       "harnessId is not supported by Vossmere spawns; send harnessConfig"},
      {R"({"harnessConfig":null})", "Invalid harnessConfig: missing field `runtime`"},
      {R"({"harness_config":{"runtime":"pty"},"agent":{"harnessConfig":{"runtime":"headless","protocol":"p","endpoint":"e","sessionId":"s"}}})",
       "config:headless"},
      {R"({"agent":"x","harness_config":{"runtime":"pty","command":"c"}})", "config:pty"},
  };
  for (const auto& c : cases) {
    auto o = parse_spawn_harness_config(JsonValue::parse(c.request));
    // The error is checked first, then the configuration. With neither set, the request asked for
    // no harness, which is not a failure.
    std::string got = o.error    ? *o.error
                      : o.config ? (o.config->is_pty() ? "config:pty" : "config:headless")
                                 : "none";
    EXPECT_EQ(got, c.outcome) << c.request;
  }
}

// Unlike the agent spec's own fields, a repeated key inside a harness configuration is not
// refused: of "a" and "b" the later one stays.
TEST(HarnessConfig, TextReadKeepsLastDuplicate) {
  auto r =
      json::record_from_json_bytes<ResolvedHarnessConfig>(R"({"runtime":"pty","command":"a","command":"b"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pty()->command, "b");
}

}  // namespace
}  // namespace atb::types
