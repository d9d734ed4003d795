// The headless run's pieces that need no process: the agent's command line
// and the worker_stream frame written without a JSON value.
#include <gtest/gtest.h>

#include "broker/headless/command_line.hpp"
#include "broker/headless/stream_frame.hpp"
#include "broker/protocol/envelope.hpp"
#include "broker/worker_io/line_pool.hpp"

namespace atb::headless {
namespace {

TEST(HeadlessStreamFrame, MatchesTheGeneralFrameEncoder) {
  const std::vector<std::string> chunks = {"",
                                           "plain",
                                           "quote \" and \\ back",
                                           "tab\tbell\x07 nul" + std::string(1, '\0'),
                                           "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                           "\x7f del",
                                           std::string(300, 'x')};
  for (auto stream : {protocol::WorkerStream::Stdout, protocol::WorkerStream::Stderr}) {
    for (const auto& chunk : chunks) {
      protocol::ProtocolEnvelope frame;
      frame.type = "worker_stream";
      frame.payload = protocol::worker_stream_payload(stream, chunk);
      EXPECT_EQ(encode_worker_stream_frame(stream, chunk), protocol::encode_frame(frame)) << chunk;
      // A reused line keeps none of its old text.
      EXPECT_EQ(encode_worker_stream_frame(stream, chunk, std::string(500, 'z')),
                protocol::encode_frame(frame));
    }
  }
}

TEST(HeadlessCommandLine, ProvidersAndTheMessageGuard) {
  struct Case {
    protocol::HeadlessProvider provider;
    std::vector<std::string> extra;
    std::string message;
    std::vector<std::string> args;
  };
  using P = protocol::HeadlessProvider;
  const std::vector<Case> cases = {
      {P::Claude,
       {"--model", "m"},
       "two words",
       {"-p", "--dangerously-skip-permissions", "--model", "m", "--", "two words"}},
      // An option of several values at the end of the agent's arguments keeps to its own.
      {P::Claude, {"--allowedTools", "Bash"}, "hi", {"-p", "--dangerously-skip-permissions", "--allowedTools", "Bash", "--", "hi"}},
      {P::Claude, {}, "", {"-p", "--dangerously-skip-permissions", "--", ""}},
      {P::Claude, {}, "-", {"-p", "--dangerously-skip-permissions", "--", "-"}},
      {P::Opencode, {"-m", "x"}, "--help", {"run", "-m", "x", "--", "--help"}},
      {P::Opencode, {}, "a -b", {"run", "a -b"}},
  };
  for (const auto& c : cases) {
    HeadlessCommandLine line = build_headless_command(c.provider, c.message, c.extra);
    EXPECT_EQ(line.args, c.args) << c.message;
    if (c.provider == P::Claude) {
      EXPECT_EQ(line.program, "claude");
      EXPECT_TRUE(line.env.empty());
    } else {
      EXPECT_EQ(line.program, "opencode");
      ASSERT_EQ(line.env.size(), 1u);
      EXPECT_EQ(line.env[0].first, "OPENCODE_PERMISSION");
      EXPECT_EQ(line.env[0].second, R"({"*":"allow","external_directory":{"*":"allow"}})");
      EXPECT_EQ(line.env[0].second.size(), 48u);
    }
  }
}

}  // namespace
}  // namespace atb::headless

namespace atb::worker_io {
namespace {

TEST(LinePool, GivesBackEmptiedLinesUpToItsBound) {
  LinePool pool;
  std::vector<std::string> written(3000, std::string(200, 'x'));
  pool.give_back(written);
  EXPECT_TRUE(written.empty());
  std::vector<std::string> spare;
  pool.take_some(spare, 5000);
  EXPECT_EQ(spare.size(), 2048u);
  for (const auto& s : spare) {
    EXPECT_TRUE(s.empty());
    EXPECT_GE(s.capacity(), 200u);
  }
  std::vector<std::string> none;
  pool.take_some(none, 10);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace atb::worker_io
