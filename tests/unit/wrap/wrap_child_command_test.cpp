// The command line and environment a child agent's wrap session starts with,
// and which agent programs may be started at all.
#include <gtest/gtest.h>

#include "broker/wrap/actions.hpp"

namespace atb::wrap {
namespace {

// The verdict rests on the first word alone, reduced to its last path component and cut at a
// colon: "claude:opus --flag" counts as claude. A known name elsewhere doesn't help, be it an
// argument ("python3 -m claude"), a directory ("/opt/claude/bin/node") or a prefix
// ("codex-wrapper").
TEST(WrapChildProgram, OnlyKnownAgentProgramsMayBeStarted) {
  struct Case {
    const char* cli;
    bool known;
  } cases[] = {
      {"claude", true},
      {"claude:opus --flag", true},
      {"/usr/local/bin/codex --x", true},
      {"gemini", true},
      {"droid", true},
      {"cursor", true},
      {"agent", true},
      {"cursor-agent", true},
      {"opencode run", true},
      {"sh -c 'rm -rf ~'", false},
      {"bash", false},
      {"python3 -m claude", false},
      {"/opt/claude/bin/node", false},
      {"codex-wrapper", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_known_agent_program(c.cli), c.known) << c.cli;
}

TEST(WrapChildCommand, ArgumentsInOrderAndEnvironmentLayeredOverTheParents) {
  WrapChildCommandInputs in;
  in.executable = "/bin/atb";
  in.program = "claude";
  in.mcp_args = {"--mcp-config", "{}"};
  in.child_args = {"--verbose", "extra"};
  in.identity_env = {{"TRELLAN_AGENT_NAME", "kid"},
                     {"TRELLAN_API_KEY", "vm_key"},
                     {"TRELLAN_BASE_URL", "http://svc"},
                     {"TRELLAN_CHANNELS", "general,ops"},
                     {"TRELLAN_STRICT_AGENT_NAME", "1"}};
  // Three of these clash with values set for the child and must not survive; PATH and HOME must
  // pass through.
  in.parent_env = {{"PATH", "/bin"},
                   {"TRELLAN_AGENT_NAME", "parent"},
                   {"TRELLAN_AGENT_TOKEN", "at_parent"},
                   {"DISABLE_AUTOUPDATER", "0"},
                   {"HOME", "/home/u"}};
  // The run without a token shows that the parent's at_parent is dropped even when nothing
  // replaces it, so the child can't act under its parent's token.
  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token);
    in.agent_token = with_token ? std::optional<std::string>("at_kid") : std::nullopt;
    auto cmd = wrap_child_command(in);
    EXPECT_EQ(cmd.program, "/bin/atb");
    EXPECT_EQ(cmd.args,
              (std::vector<std::string>{"wrap", "claude", "--mcp-config", "{}", "--verbose", "extra"}));
    // Order counts in this comparison: surviving parent entries first, then the identity entries,
    // the token if there is one, and the two fixed settings last. An overridden name appears once,
    // at its new place, so DISABLE_AUTOUPDATER moves to the end as "1".
    child::EnvList expected = {{"PATH", "/bin"},
                               {"HOME", "/home/u"},
                               {"TRELLAN_AGENT_NAME", "kid"},
                               {"TRELLAN_API_KEY", "vm_key"},
                               {"TRELLAN_BASE_URL", "http://svc"},
                               {"TRELLAN_CHANNELS", "general,ops"},
                               {"TRELLAN_STRICT_AGENT_NAME", "1"}};
    if (with_token) expected.emplace_back("TRELLAN_AGENT_TOKEN", "at_kid");
    expected.emplace_back("CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION", "false");
    expected.emplace_back("DISABLE_AUTOUPDATER", "1");
    // The environment is optional and is dereferenced next, so a missing one has to end the test
    // here.
    ASSERT_TRUE(cmd.env);
    EXPECT_EQ(*cmd.env, expected);
    EXPECT_EQ(cmd.stdin_mode, child::Stdio::Null);
    EXPECT_EQ(cmd.stdout_mode, child::Stdio::Inherit);
    EXPECT_EQ(cmd.stderr_mode, child::Stdio::Inherit);
    EXPECT_FALSE(cmd.cwd);
  }
}

}  // namespace
}  // namespace atb::wrap
