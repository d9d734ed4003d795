#include <gtest/gtest.h>

#include "broker/codex_session/app_server_args.hpp"

namespace atb::codex_session {
namespace {

TEST(CodexAppServerArgs, KeepsConfigurationOptionsAndFlagsInOrder) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, Args>> cases = {
      {{"--model", "gpt", "-c", "k=v", "--sandbox=read-only", "--full-auto", "--", "--config", "x"},
       {"-c", "k=v", "--sandbox=read-only", "--full-auto"}},
      {{"--profile"}, {}},
      {{"-s", "--full-auto"}, {"-s", "--full-auto"}},
      {{"--cd", "/w", "--cwd=/x", "--approval-policy", "never", "--ask-for-approval=on-request"},
       {"--cd", "/w", "--cwd=/x", "--approval-policy", "never", "--ask-for-approval=on-request"}},
      {{"--full-auto=1", "--dangerously-bypass-approvals-and-sandbox", "--model=o3", "prompt text"},
       {"--dangerously-bypass-approvals-and-sandbox"}},
      {{"-c=a=b", "--configx", "v", "--"}, {"-c=a=b"}},
      {{"--config", "--", "--full-auto"}, {"--config", "--", "--full-auto"}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(codex_app_server_args(in), out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace atb::codex_session
