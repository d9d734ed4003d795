// The headless run's pieces that need no process: the agent's command line
// and the worker_stream frame written without a JSON value.
#include <gtest/gtest.h>

#include "broker/headless/command_line.hpp"
#include "broker/headless/stream_frame.hpp"
#include "broker/protocol/envelope.hpp"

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
       {"-p", "--dangerously-skip-permissions", "--model", "m", "two words"}},
      {P::Claude, {}, "", {"-p", "--dangerously-skip-permissions", ""}},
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
