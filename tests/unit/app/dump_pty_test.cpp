/*
 * Checks how a worker's screen is fetched from the broker: its name is encoded into a URL, one GET
 * is sent, and the answer becomes output text or an error. The steps that need no network, the
 * encoding and screen_from_reply, are tested with tables. fetch_pty_screen is then run whole
 * against a fake broker, with an answer, with none in time, and with no broker listening. These
 * runs take no_environment, so the URL and key come from the command alone.
 */
#include "broker/app/dump_pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/base64.hpp"
#include "fakes/fake_vossmere.hpp"

namespace {

using namespace std::chrono_literals;
using atb::app::BrokerConnection;
using atb::app::DiscoveryEnvironment;
using atb::cli::DumpPtyCommand;
using atb::cli::SnapshotFormat;
using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using atb_test::RecordedRequest;

// Reading the current folder succeeds here, but it names one that does not exist, so there is no
// connection file from which a key could slip into the request.
DiscoveryEnvironment no_environment() {
  DiscoveryEnvironment env;
  env.current_dir = []() -> atb::Result<std::filesystem::path> {
    return std::filesystem::path("/nonexistent");
  };
  return env;
}

TEST(DumpPty, PathSegmentEncoding) {
  struct Case {
    std::string name, encoded;
  };
  // Letters, digits and "-._~" stay; other bytes become "%XX", one by one, so "é" with its two
  // UTF-8 bytes gives "%C3%A9". A percent sign is encoded too: "%2F" becomes "%252F", which the
  // broker decodes to the name as typed and not to a slash.
  const Case cases[] = {
      {"agent-1", "agent-1"},
      {"a.b_c~d", "a.b_c~d"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"", ""},
      {"é", "%C3%A9"},
      {"%2F", "%252F"},
      {"?#&=+", "%3F%23%26%3D%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(atb::app::encode_path_segment(c.name), c.encoded) << c.name;
  EXPECT_EQ(atb::app::snapshot_request_url(BrokerConnection{"http://h:1", std::nullopt}, "a b",
                                           SnapshotFormat::Ansi),
            "http://h:1/api/spawned/a%20b/snapshot?format=ansi");
}

// The rows also fix the order of the checks: the status comes before the body, so a 404 with the
// plain text "not found" is reported as a 404 and not as bad JSON.
TEST(DumpPty, AnswerTable) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    SnapshotFormat format;
    bool ok;
    std::string text;  // output, or the error's message
    bool has_cause;
  };
  // Holds escape sequences and a byte that is not valid UTF-8, so the row passes only if the
  // decoded bytes come through untouched.
  const std::string raw = "\x1b[1mhi\x1b[0m\r\n\xff";
  const Case cases[] = {
      {"plain screen as it is", 200, R"({"screen":"line one\n  two  ","rows":2})", SnapshotFormat::Plain,
       true, "line one\n  two  ", false},
      {"ansi screen decoded", 200, R"({"screen":")" + atb::base64::encode(raw) + "\"}", SnapshotFormat::Ansi,
       true, raw, false},
      {"any 2xx", 203, R"({"screen":"x"})", SnapshotFormat::Plain, true, "x", false},
      {"404 with its phrase", 404, "not found", SnapshotFormat::Plain, false,
       "broker returned 404 Not Found: not found", false},
      {"unknown status", 599, "odd", SnapshotFormat::Plain, false,
       "broker returned 599 <unknown status code>: odd", false},
      {"error body read lossily", 500, "bad \xff byte", SnapshotFormat::Plain, false,
       "broker returned 500 Internal Server Error: bad \xEF\xBF\xBD byte", false},
      {"not JSON", 200, "<html>", SnapshotFormat::Plain, false, "broker response was not valid JSON", true},
      {"screen a number", 200, R"({"screen":5})", SnapshotFormat::Plain, false,
       "broker response missing 'screen' field", false},
      {"no screen", 200, R"({"rows":5})", SnapshotFormat::Plain, false,
       "broker response missing 'screen' field", false},
      {"not an object", 200, R"(["screen"])", SnapshotFormat::Plain, false,
       "broker response missing 'screen' field", false},
      {"ansi not Base64", 200, R"({"screen":"plain text!"})", SnapshotFormat::Ansi, false,
       "broker returned non-base64 ansi screen", true},
      {"ansi without padding", 200, R"({"screen":"Zg"})", SnapshotFormat::Ansi, false,
       "broker returned non-base64 ansi screen", true},
  };
  for (const auto& c : cases) {
    atb::net::HttpResponse reply;
    reply.status = c.status;
    reply.body = c.body;
    auto got = atb::app::screen_from_reply(reply, c.format);
    // An ASSERT, because the branches below read the value or the error, and only the expected one
    // is there.
    ASSERT_EQ(got.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*got, c.text) << c.what;
    } else {
      EXPECT_EQ(got.error().message(), c.text) << c.what;
      EXPECT_EQ(!got.error().causes().empty(), c.has_cause) << c.what;
    }
  }
}

TEST(DumpPty, OneGetWithTheKeyHeaderOnlyWhenKnown) {
  FakeVossmere broker;
  broker.route("GET", "/api/spawned/{name}/snapshot",
               [](const RecordedRequest&) { return FakeResponse::json(200, R"({"screen":"ok"})"); });
  // A key that is set but empty must act like no key: the header is left out, not sent empty.
  for (auto key : {std::optional<std::string>("secret"), std::optional<std::string>("")}) {
    // Forgets the previous round's request, so the count of one below is for this round.
    broker.clear_requests();
    DumpPtyCommand command;
    command.name = "w 1";
    // The extra slash must not reach the target, which would otherwise begin with "//api".
    command.broker_url = broker.base_url() + "/";
    command.api_key = key;
    auto got = atb::app::fetch_pty_screen(command, no_environment());
    ASSERT_TRUE(got.ok()) << got.error().chain_text();
    EXPECT_EQ(*got, "ok");
    auto seen = broker.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/spawned/w%201/snapshot?format=plain");
    if (key->empty()) {
      EXPECT_EQ(seen[0].header_count("X-API-Key"), 0u);
    } else {
      EXPECT_EQ(seen[0].header("X-API-Key"), "secret");
    }
  }
}

TEST(DumpPty, UnansweredRequestEndsAtTheLimit) {
  FakeVossmere broker;
  // The broker takes the request and keeps it unanswered, so only the 300 ms limit can end the
  // call.
  broker.hold("GET", "/api/spawned/{name}/snapshot");
  DumpPtyCommand command;
  command.name = "w";
  command.broker_url = broker.base_url();
  auto got = atb::app::fetch_pty_screen(command, no_environment(), 300ms);
  // Released before the checks, since a failing ASSERT returns from the test at once and would
  // leave the request held.
  broker.release_held();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed reaching broker at " + broker.base_url() + "/api/spawned/w/snapshot?format=plain");
  EXPECT_FALSE(got.error().causes().empty());
}

// Depends on nothing listening at port 9 of this machine. The message has the same form as for a
// request that ran out of time; what went wrong is left to the causes.
TEST(DumpPty, NoBrokerListening) {
  DumpPtyCommand command;
  command.name = "w";
  command.broker_url = "http://127.0.0.1:9";
  auto got = atb::app::fetch_pty_screen(command, no_environment());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed reaching broker at http://127.0.0.1:9/api/spawned/w/snapshot?format=plain");
  EXPECT_FALSE(got.error().causes().empty());
}

}  // namespace
