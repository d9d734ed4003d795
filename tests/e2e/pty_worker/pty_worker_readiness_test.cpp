// When the worker may type into a program: a program it knows by name is
// typed into only once its own input row shows, never into the splash it
// draws first (hundreds of bytes, no input) nor, after the start-up
// fallback, into a screen that never shows its input; a program it does not
// know is typed into after the fallback, and a text whose echo is then not
// seen is reported as not delivered.
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

std::string fake_agent_as(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::string target = std::string(ATB_FAKES_DIR) + "/fake-agent";
  EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  return path;
}

Json delivery(const std::string& id, const std::string& body) {
  return {{"delivery_id", id}, {"event_id", "ev-" + id}, {"from", "bob"}, {"target", "a"}, {"body", body}};
}

size_t index_of(const std::vector<Json>& frames, const std::string& type) {
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i]["type"] == type) return i;
  return std::string::npos;
}

// The splash loses every key typed into it: a message typed then would never
// arrive. Sent right after the start, it goes in once the input row shows.
TEST(PtyWorkerReadiness, MessageSentDuringTheSplashWaitsForTheInputRow) {
  for (const char* program : {"opencode", "droid"}) {
    SCOPED_TRACE(program);
    std::string dir = make_temp_dir("ptyr");
    WorkerProcess w({fake_agent_as(dir, program)}, {{"FAKE_AGENT_SPLASH_MS", "3000"}}, dir + "/log");
    w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
    w.send("deliver_trellan", delivery("d1", "typed after the splash"), "r1");
    auto done = w.wait_for(
        [](const Json& f) { return f["type"] == "delivery_verified" || f["type"] == "delivery_failed"; }, 30s);
    ASSERT_TRUE(done) << w.stream_text();
    EXPECT_EQ((*done)["type"], "delivery_verified") << done->dump();
    EXPECT_FALSE((*done)["payload"].contains("verification")) << done->dump();
    EXPECT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find("got: ") != std::string::npos; }))
        << w.stream_text();
    auto frames = w.frames();
    size_t ready = index_of(frames, "worker_ready");
    ASSERT_NE(ready, std::string::npos);
    EXPECT_LT(ready, index_of(frames, "delivery_injected"));
  }
}

// A program whose input row is known but never shows: the fallback reports
// the worker ready, and still nothing is typed.
TEST(PtyWorkerReadiness, KnownProgramThatNeverShowsItsInputIsNeverTypedInto) {
  std::string dir = make_temp_dir("ptyr");
  WorkerProcess w({fake_agent_as(dir, "opencode")}, {{"FAKE_AGENT_SPLASH_MS", "600000"}}, dir + "/log");
  w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
  w.send("deliver_trellan", delivery("d1", "never typed"), "r1");
  ASSERT_TRUE(w.wait_type("worker_ready", 40s)) << w.stream_text();
  // The next ticks would type it at once if anything let them.
  EXPECT_FALSE(w.wait_for(
      [](const Json& f) {
        return f["type"] == "delivery_injected" || f["type"] == "delivery_verified" ||
               f["type"] == "delivery_ack";
      },
      3s));
}

// A program the worker does not know, silent: after the fallback the worker
// types, and with no echo seen the message is reported as not delivered.
TEST(PtyWorkerReadiness, BlindTextWithoutItsEchoIsReportedNotDelivered) {
  std::string dir = make_temp_dir("ptyr");
  WorkerProcess w({fake_agent_as(dir, "mytool")}, {{"FAKE_AGENT_SILENT", "1"}}, dir + "/log");
  w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
  ASSERT_TRUE(w.wait_type("worker_ready", 40s));
  w.send("deliver_trellan", delivery("d1", "into the dark"), "r1");
  auto done = w.wait_for(
      [](const Json& f) { return f["type"] == "delivery_verified" || f["type"] == "delivery_failed"; }, 45s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "delivery_failed") << done->dump();
  EXPECT_EQ((*done)["payload"]["delivery_id"], "d1");
  EXPECT_EQ((*done)["request_id"], "r1");
  EXPECT_TRUE(w.frames_of("delivery_ack").empty());
  auto frames = w.frames();
  EXPECT_LT(index_of(frames, "worker_ready"), index_of(frames, "delivery_injected"));
}

}  // namespace
}  // namespace atb_test
