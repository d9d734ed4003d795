// The local API's routes end to end on a whole broker with real pty agents.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "e2e/listen_api/api_broker.hpp"
#include "fakes/process_runner.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;

// The steps build on one another: w1 keeps the screen and the 30x100 size that earlier steps gave
// it, and the release and the shutdown come last because nothing can be asked of the agent or the
// broker after them.
TEST(AgentRoutes, SpawnTypeResizeSnapshotAndRelease) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();

  auto spawned = broker.spawn("w1");
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  EXPECT_EQ(spawned.json()["success"], true);
  EXPECT_EQ(spawned.json()["name"], "w1");
  EXPECT_EQ(spawned.json()["runtime"], "pty");
  // A name in use is refused with 500, and the first w1 must go on running, since the rest of the
  // test works with it.
  auto again = broker.spawn("w1");
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(again.json()["name"], "w1");
  EXPECT_EQ(again.json()["success"], false);

  // Typing waits until the agent has drawn its greeting, so the input reaches a program that is
  // already running.
  ASSERT_TRUE(broker.wait_screen("w1", "Fake agent")) << broker.screen("w1");
  auto typed = broker.call("POST", "/api/input/w1", R"({"data":"h\u00e9llo\r"})");
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(typed.json(), (Json{{"bytes_written", 7}, {"name", "w1"}}));
  EXPECT_TRUE(broker.wait_screen("w1", "got: h\xc3\xa9llo")) << broker.screen("w1");

  // Two different refusals: 0 is a readable number but no usable size and gets 400, while 70000,
  // above the 65535 that 16 bits hold, gets 422.
  EXPECT_EQ(broker.call("POST", "/api/resize/w1", R"({"rows":0,"cols":80})").status, 400);
  EXPECT_EQ(broker.call("POST", "/api/resize/w1", R"({"rows":70000,"cols":80})").status, 422);
  auto resized = broker.call("POST", "/api/resize/w1", R"({"rows":30,"cols":100})");
  ASSERT_EQ(resized.status, 200) << resized.body;
  EXPECT_EQ(resized.json(), (Json{{"cols", 100}, {"name", "w1"}, {"rows", 30}}));
  // The reply to the resize only repeats the request. Asking the program for its size shows that
  // the pty itself changed.
  ASSERT_EQ(broker.call("POST", "/api/input/w1", R"({"data":"size\r"})").status, 200);
  EXPECT_TRUE(broker.wait_screen("w1", "size 30x100")) << broker.screen("w1");

  // An absent or empty format means plain, and a given one is trimmed and compared without regard
  // to case: "%20TEXT%20" becomes "text", which is another name for plain.
  for (const char* query : {"", "?format=", "?format=%20TEXT%20", "?format=Plain"}) {
    auto shot = broker.call("GET", std::string("/api/spawned/w1/snapshot") + query);
    ASSERT_EQ(shot.status, 200) << query << shot.body;
    EXPECT_EQ(shot.json()["format"], "plain") << query;
    EXPECT_EQ(shot.json()["rows"], 30) << query;
  }
  auto ansi = broker.call("GET", "/api/spawned/w1/snapshot?format=ANSI");
  ASSERT_EQ(ansi.status, 200);
  EXPECT_EQ(ansi.json()["format"], "ansi");
  // The ansi screen travels as base64 inside the JSON. Only its decoding is checked here; its
  // bytes are compared with the dump below.
  EXPECT_TRUE(atb::base64::decode(ansi.json()["screen"].get<std::string>()).ok());
  auto svg = broker.call("GET", "/api/spawned/w1/snapshot?format=svg");
  EXPECT_EQ(svg.status, 400);
  EXPECT_EQ(svg.json(),
            (Json{{"code", "invalid_format"},
                  {"message", "unsupported snapshot format 'svg' (expected 'plain' or 'ansi')"}}));
  auto unknown = broker.call("GET", "/api/spawned/nope/snapshot");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["message"], "agent_not_found: no worker named 'nope'");
  auto unknown_input = broker.call("POST", "/api/input/nope", R"({"data":"x"})");
  EXPECT_EQ(unknown_input.status, 404);
  EXPECT_EQ(unknown_input.json()["code"], "agent_not_found");

  // dump-pty on the same broker: the plain screen byte for byte, ansi as decoded bytes.
  auto dump = [&](std::vector<std::string> args) {
    atb_test::RunOptions o;
    o.args = {"dump-pty", "w1", "--broker-url", broker.url(), "--api-key", atb_test::kApiKey};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // HOME points into the broker's temporary folder, so the command does not pick up files from
    // the home of whoever runs the test.
    o.env["HOME"] = broker.folder() + "/home";
    o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
    return atb_test::run_program(ATB_BINARY, o);
  };
  auto plain_dump = dump({});
  ASSERT_EQ(plain_dump.exit_code, 0) << plain_dump.err;
  // The dump and the snapshot are taken one after the other, so they can only be equal while the
  // agent writes nothing in between. The comparison also rules out an added final newline.
  EXPECT_EQ(plain_dump.out, broker.screen("w1"));
  auto ansi_dump = dump({"--format", "ansi"});
  ASSERT_EQ(ansi_dump.exit_code, 0) << ansi_dump.err;
  auto ansi_now = broker.call("GET", "/api/spawned/w1/snapshot?format=ansi");
  EXPECT_EQ(ansi_dump.out, *atb::base64::decode(ansi_now.json()["screen"].get<std::string>()));

  // Releasing twice answers success both times; a text body is refused.
  EXPECT_EQ(
      broker.call("DELETE", "/api/spawned/w1", std::nullopt, true, {{"Content-Type", "text/plain"}}).status,
      415);
  auto released = broker.call("DELETE", "/api/spawned/w1", R"({"reason":"done"})");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(released.json()["success"], true);
  EXPECT_EQ(broker.call("DELETE", "/api/spawned/w1").status, 200);
  // A second release answers 200 just like the first, so the status of DELETE says nothing about
  // whether the agent exists; the 404 of its snapshot does.
  EXPECT_EQ(broker.call("GET", "/api/spawned/w1/snapshot").status, 404);

  auto shutdown = broker.call("POST", "/api/shutdown");
  ASSERT_EQ(shutdown.status, 200);
  EXPECT_EQ(shutdown.json(), (Json{{"status", "shutting_down"}}));
  EXPECT_EQ(broker.process().wait_exit(), 0);
}

}  // namespace
