// Whole-process tests of the `pty` worker: frames in, frames out, against a
// fake agent program in a real pseudo-terminal.
#include <gtest/gtest.h>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

// Only an unsigned integer comes back unchanged: -5, 1.5, "x" and an absent ts_ms are each
// answered with 0 rather than with a worker_error.
TEST(PtyWorkerFrames, PingIsAnsweredWithItsTimestampOrZero) {
  WorkerProcess w({fake_echo_agent()});
  w.send("ping", {{"ts_ms", 1234567}}, "p1");
  w.send("ping", {{"ts_ms", -5}}, "p2");
  w.send("ping", {{"ts_ms", 1.5}}, "p3");
  w.send("ping", {{"ts_ms", "x"}}, "p4");
  // Sent without a request id, so its pong carries a null one, which is how it is told from the
  // other four below.
  w.send("ping", Json::object());
  std::map<std::string, uint64_t> want = {{"p1", 1234567}, {"p2", 0}, {"p3", 0}, {"p4", 0}};
  for (auto& [id, ts] : want) {
    auto pong = w.wait_for([&](const Json& f) { return f["type"] == "pong" && f["request_id"] == id; });
    ASSERT_TRUE(pong) << id;
    EXPECT_EQ((*pong)["payload"], Json({{"ts_ms", ts}})) << id;
  }
  auto last = w.wait_for([](const Json& f) { return f["type"] == "pong" && f["request_id"].is_null(); });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["payload"]["ts_ms"], 0);
}

// One refused input line and the worker_error expected for it; message_part need only occur
// somewhere in the message.
struct BadFrame {
  std::string line;
  std::string code;
  std::string message_part;
  // True when the error must repeat the frame's own request_id. The first two cases do not parse
  // as JSON, so they have no id to repeat and the error carries null.
  bool echoed_id;
};

TEST(PtyWorkerFrames, EveryBadFrameGetsOneWorkerErrorAndTheWorkerGoesOn) {
  const std::vector<BadFrame> cases = {
      {"", "invalid_frame", "EOF while parsing a value at line 1 column 0", false},
      {"hello there", "invalid_frame", "expected value", false},
      {R"({"v":2,"type":"Ping","request_id":"c2","payload":{}})", "unknown_type",
       "unsupported message type 'Ping'", true},
      {R"({"v":2,"type":"write_pty","request_id":"c3","payload":{"data":42}})", "invalid_payload",
       "write_pty payload must include 'data' string", true},
      {R"({"v":2,"type":"resize_pty","request_id":"c4","payload":{"rows":0,"cols":80}})",
       "invalid_dimensions", "rows and cols must be >= 1", true},
      {R"({"v":2,"type":"resize_pty","request_id":"c5","payload":{"rows":70000,"cols":80}})",
       "invalid_payload", "u16", true},
      {R"({"v":2,"type":"deliver_trellan","request_id":"c6","payload":{"delivery_id":"d"}})",
       "invalid_delivery", "missing field `event_id`", true},
      {R"({"v":2,"type":"deliver_trellan","request_id":"c7","payload":{"delivery_id":"d","event_id":"e","from":"a","target":"b","body":"x","injection_mode":"Steer"}})",
       "invalid_delivery", "unknown variant `Steer`", true},
  };
  WorkerProcess w({fake_echo_agent()});
  // All lines go out before any reply is read. Errors are then matched to cases by position, so
  // the worker must answer in input order, and the final pong marks that the bad lines are done.
  for (const auto& c : cases) w.send_line(c.line);
  w.send("ping", {{"ts_ms", 7}}, "after");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return f["type"] == "pong"; }));
  auto errors = w.frames_of("worker_error");
  ASSERT_EQ(errors.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& e = errors[i];
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(e["payload"]["code"], cases[i].code);
    EXPECT_NE(e["payload"]["message"].get<std::string>().find(cases[i].message_part), std::string::npos)
        << e["payload"]["message"];
    EXPECT_EQ(e["payload"]["retryable"], false);
    if (cases[i].echoed_id) {
      // The id is built from the index: cases[2] holds "c2", cases[7] holds "c7". A case inserted
      // or moved needs the ids after it renumbered.
      EXPECT_EQ(e["request_id"], "c" + std::to_string(i));
    } else {
      EXPECT_TRUE(e["request_id"].is_null());
    }
  }
  // Payload keys come out in byte order.
  for (const auto& raw : w.raw_lines()) {
    // Key order is looked for in the raw line, where "code" must open the payload. One
    // worker_error line is enough, hence the break.
    if (raw.find("\"worker_error\"") != std::string::npos) {
      EXPECT_NE(raw.find(R"("payload":{"code":)"), std::string::npos) << raw;
      break;
    }
  }
}

// The long line is a well-formed ping of a little over 17 MiB, so its length is the only reason to
// refuse it. The rest of the line must be dropped too: leftovers read as new frames would add
// further errors, and an accepted ping would add a second pong.
TEST(PtyWorkerFrames, OversizedInputLineIsRefusedAndSkipped) {
  WorkerProcess w({fake_echo_agent()});
  std::string huge(17u * 1024 * 1024, 'x');
  w.send_line(R"({"v":2,"type":"ping","request_id":"big","payload":{"pad":")" + huge + "\"}}");
  w.send("ping", {{"ts_ms", 1}}, "small");
  auto pong = w.wait_type("pong", 30s);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["request_id"], "small");
  auto errors = w.frames_of("worker_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["payload"]["code"], "invalid_frame");
  EXPECT_EQ(w.frames_of("pong").size(), 1u);
}

// Readiness needs more than init_worker: the agent's output must show it. The prompt is replaced
// by a bare colour reset, so the worker stays unready until the test makes the marker appear.
TEST(PtyWorkerFrames, InitWorkerAnswersWorkerReadyWithTheLatestRequestId) {
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_BANNER", "starting up\\r\\n"}, {"FAKE_PROMPT", "\\e[0m"}});
  ASSERT_TRUE(w.wait_type("worker_stream"));
  w.send("init_worker", {{"agent", {{"name", "first"}}}}, "i1");
  w.send("init_worker", {{"agent", {{"name", "alice"}}}}, "i2");
  w.send("ping", Json::object(), "sync");
  ASSERT_TRUE(w.wait_type("pong"));
  // The pong shows both init_worker frames were handled, so the absence of worker_ready is not
  // just a matter of timing.
  EXPECT_TRUE(w.frames_of("worker_ready").empty());
  // The typed text comes back in the agent's output, and the "->pty:ready" in it is what releases
  // worker_ready, with the id and name of the second init_worker.
  w.send("write_pty", {{"data", "say ->pty:ready\r"}});
  auto ready = w.wait_type("worker_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["request_id"], "i2");
  EXPECT_EQ((*ready)["payload"]["name"], "alice");
  EXPECT_EQ((*ready)["payload"]["runtime"], "pty");
  EXPECT_TRUE((*ready)["payload"]["pid"].is_number_unsigned());
  // Once ready has been announced, another init_worker brings no second worker_ready; the sync2
  // pong bounds the wait for one.
  w.send("init_worker", {{"agent", {{"name", "later"}}}}, "i3");
  w.send("ping", Json::object(), "sync2");
  ASSERT_TRUE(w.wait_for([](const Json& f) { return f["request_id"] == "sync2"; }));
  EXPECT_EQ(w.frames_of("worker_ready").size(), 1u);
}

// The banner already holds the ready marker, so nothing has to be typed here before worker_ready
// can come.
TEST(PtyWorkerFrames, AgentNameOptionWinsOverInitWorker) {
  WorkerProcess w({"--agent-name", "fixed", fake_echo_agent()}, {{"FAKE_BANNER", "->pty:ready\\r\\n"}});
  w.send("init_worker", {{"agent", {{"name", "other"}}}}, "i1");
  auto ready = w.wait_type("worker_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["payload"]["name"], "fixed");
}

TEST(PtyWorkerFrames, WritePtyTypesBytesAndResizeReachesTheAgent) {
  std::string dir = make_temp_dir("ptyw");
  std::string log = dir + "/input";
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_INPUT_LOG", log}});
  w.send("write_pty", {{"data", "abc\u00e9"}}, "w1");
  // The five UTF-8 bytes must reach the agent before any Enter is sent, and the worker must not
  // add one of its own.
  EXPECT_EQ(wait_file(log, [](const std::string& s) { return s == "abc\u00e9"; }), "abc\u00e9");
  // Ends the line begun above, so that "size" below is read as a line by itself.
  w.send("write_pty", {{"data", "\r"}});
  w.send("resize_pty", {{"rows", 40}, {"cols", 100}}, "r1");
  // The payload may also be an array in the order rows, cols. Being the later request, 30x90 must
  // replace 40x100.
  w.send("resize_pty", Json::array({30, 90}), "r2");
  w.send("write_pty", {{"data", "size\r"}});
  // The predicate ignores the frame and searches the collected stream text, as output may be split
  // over several worker_stream frames.
  auto sized =
      w.wait_for([&](const Json&) { return w.stream_text().find("size 30x90") != std::string::npos; });
  EXPECT_TRUE(sized) << w.stream_text();
  EXPECT_TRUE(w.frames_of("worker_error").empty());
  // The agent's answer proves the terminal was resized; the snapshot proves the worker's own
  // screen model followed.
  w.send("snapshot_pty", {{"format", "plain"}}, "s1");
  auto snap = w.wait_type("snapshot_response");
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["payload"]["rows"], 30);
  EXPECT_EQ((*snap)["payload"]["cols"], 90);
}

// Stops at the first '=' and returns "<invalid>" for a character outside the alphabet.
std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    auto p = chars.find(c);
    if (p == std::string::npos) return "<invalid>";
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    // bits + 8 is the number of bits not yet written out. For "TWFu", T and W bring bits from -8
    // to 4, and 1238 >> 4 gives 77, 'M'; bits falls to -4, then F and u yield 'a' and 'n'.
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

TEST(PtyWorkerFrames, SnapshotsInPlainAndAnsiFormats) {
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_BANNER", "\\e[31mRED banner\\e[0m\\r\\n"}});
  // The prompt is drawn after the banner, so waiting for it fixes the cursor position the
  // snapshots are checked against.
  ASSERT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find("> ") != std::string::npos; }));
  w.send("snapshot_pty", Json::object(), "plain");
  w.send("snapshot_pty", {{"format", "text"}}, "text");
  w.send("snapshot_pty", {{"format", "ansi"}}, "ansi");
  w.send("snapshot_pty", {{"format", "ANSI"}}, "bad");
  auto by_id = [&](const std::string& id) {
    return w.wait_for(
        [&](const Json& f) { return f["type"] == "snapshot_response" && f["request_id"] == id; });
  };
  auto plain = by_id("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["payload"]["format"], "plain");
  EXPECT_EQ((*plain)["payload"]["rows"], 24);
  EXPECT_EQ((*plain)["payload"]["cols"], 80);
  // Row and column count from 1: the prompt "> " fills columns 1 and 2 of row 2, leaving the
  // cursor at column 3.
  EXPECT_EQ((*plain)["payload"]["cursor"], Json::array({2, 3}));
  EXPECT_NE((*plain)["payload"]["screen"].get<std::string>().find("RED banner"), std::string::npos);
  auto text = by_id("text");
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["payload"]["format"], "plain");
  auto ansi = by_id("ansi");
  ASSERT_TRUE(ansi);
  EXPECT_EQ((*ansi)["payload"]["format"], "ansi");
  std::string decoded = base64_decode((*ansi)["payload"]["screen"].get<std::string>());
  // The render redraws the screen: reset and clear, each row placed, the
  // banner in red with the colour ended after it, the prompt, the cursor.
  EXPECT_EQ(decoded.rfind("\x1b[0m\x1b[H\x1b[2J\x1b[1;1H", 0), 0u) << decoded;
  EXPECT_NE(decoded.find("\x1b[1;1H\x1b[0;31mRED banner\x1b[0m "), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\x1b[2;1H> "), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\x1b[24;1H"), std::string::npos) << decoded;
  // Rows are placed by cursor moves alone; a line feed on the bottom row would scroll the redrawn
  // screen.
  EXPECT_EQ(decoded.find('\n'), std::string::npos);
  EXPECT_EQ(decoded.substr(decoded.size() - 6), "\x1b[2;3H") << decoded;
  // Format names are case-sensitive. An unknown one is still answered by a snapshot_response, with
  // an error object as its payload, not by a worker_error.
  auto bad = by_id("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["payload"],
            Json({{"error",
                   {{"code", "invalid_format"},
                    {"message", "unsupported snapshot format 'ANSI' (expected 'plain' or 'ansi')"}}}}));
}

TEST(PtyWorkerFrames, OversizedResizeIsRefusedAndTheSizeStays) {
  WorkerProcess w({fake_echo_agent()});
  ASSERT_TRUE(w.wait_type("worker_stream"));
  // Each value fits in 16 bits, so these fail on the limit of 1000 and not as invalid_payload, as
  // 70000 does. The last two exceed it in one dimension only, so both must be checked.
  const std::vector<Json> sizes = {{{"rows", 65535}, {"cols", 65535}},
                                   {{"rows", 5000}, {"cols", 5000}},
                                   {{"rows", 1001}, {"cols", 80}},
                                   {{"rows", 24}, {"cols", 1001}}};
  for (size_t i = 0; i < sizes.size(); ++i) w.send("resize_pty", sizes[i], "big" + std::to_string(i));
  w.send("ping", {{"ts_ms", 7}}, "alive");
  auto pong = w.wait_for([](const Json& f) { return f["type"] == "pong"; }, 15s);
  ASSERT_TRUE(pong);
  auto errors = w.frames_of("worker_error");
  ASSERT_EQ(errors.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(errors[i]["request_id"], "big" + std::to_string(i));
    EXPECT_EQ(errors[i]["payload"], Json({{"code", "invalid_dimensions"},
                                          {"message", "rows and cols must be <= 1000"},
                                          {"retryable", false}}));
  }
  w.send("snapshot_pty", Json::object(), "kept");
  auto kept = w.wait_type("snapshot_response");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["payload"]["rows"], 24);
  EXPECT_EQ((*kept)["payload"]["cols"], 80);
  // The limit itself is allowed: 1000 rows take effect and the error count below stays the same.
  w.send("resize_pty", {{"rows", 1000}, {"cols", 120}}, "edge");
  w.send("snapshot_pty", Json::object(), "s");
  // Picked by request id because the "kept" snapshot has already produced a frame of the same
  // type.
  auto snap = w.wait_for([](const Json& f) { return f["request_id"] == "s"; });
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["payload"]["rows"], 1000);
  EXPECT_EQ((*snap)["payload"]["cols"], 120);
  EXPECT_EQ(w.frames_of("worker_error").size(), sizes.size());
}

// An empty command must end the program with code 1 and an explanation on stderr, while stdout,
// which carries the frames, stays empty.
TEST(PtyWorkerFrames, InvalidCliFailsBeforeAnythingStarts) {
  RunOptions o;
  o.args = {"pty", ""};
  o.env["AGENT_TRELLAN_BROKER_LOG"] = "off";
  RunResult r = run_program(ATB_BINARY, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("Error: invalid CLI command ''"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("CLI command cannot be empty"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace atb_test
