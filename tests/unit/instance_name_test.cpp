/*
 * Checks how a parsed subcommand is turned into the text that names one running instance. A table
 * gives each command a fixed process id of 42 and an optional folder, so the expected names are
 * plain constants. A second test compares the default form with the real process id and current
 * folder of the test process.
 */
#include "broker/logging/instance_name.hpp"

#include <gtest/gtest.h>

#include "common/platform.hpp"

namespace atb::logging {
namespace {

using cli::CliCommand;

TEST(InstanceName, FollowsTheSubcommandTable) {
  struct Case {
    CliCommand command;
    std::optional<std::filesystem::path> cwd;
    std::string expected;
  };
  cli::PtyCommand named_pty;
  // Blanks around a name are trimmed, so this comes out as worker-1. The name of blank_pty trims
  // to nothing and counts as no name, which gives pty-42.
  named_pty.agent_name = "  worker-1 ";
  cli::PtyCommand blank_pty;
  blank_pty.agent_name = " \t ";
  cli::HeadlessCommand headless;
  cli::HeadlessCommand named_headless;
  named_headless.agent_name = "h1";
  cli::HeadlessAppServerCommand app_server;
  cli::DumpPtyCommand dump;
  dump.name = "agent.one";
  cli::Wrap wrap{"C:\\tools\\codex.exe", {}};
  cli::InitCommand named_init;
  named_init.name = "  my broker  ";
  cli::InitCommand unicode_init;
  // U+3000 is the ideographic space: trimming has to cover Unicode white space, not just the ASCII
  // blanks.
  unicode_init.name = "\u00e9quipe\u3000";

  const Case cases[] = {
      {named_init, std::filesystem::path("/work/proj"), "my broker"},
      {unicode_init, std::nullopt, "\u00e9quipe"},
      {cli::InitCommand{}, std::filesystem::path("/work/proj"), "proj"},
      {cli::InitCommand{}, std::filesystem::path("/work/ proj "),
       " proj "},  // the folder name is used unchanged
      {cli::InitCommand{}, std::filesystem::path("/"), "broker-42"},
      {cli::InitCommand{}, std::nullopt, "broker-42"},
      {named_pty, std::nullopt, "worker-1"},
      {blank_pty, std::nullopt, "pty-42"},
      {cli::PtyCommand{}, std::nullopt, "pty-42"},
      {headless, std::nullopt, "headless-42"},
      {named_headless, std::nullopt, "h1"},
      {app_server, std::nullopt, "headless-app-server-42"},
      {cli::McpArgsCommand{}, std::nullopt, "mcp_args-42"},
      {cli::SwarmArgs{}, std::nullopt, "swarm-42"},
      {dump, std::nullopt, "dump_pty-agent.one-42"},
      {wrap, std::nullopt, "wrap-C:\\tools\\codex.exe-42"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instance_name_for(c.command, 42, c.cwd), c.expected) << "subcommand " << c.command.index();
  }
}

TEST(InstanceName, DefaultUsesTheProcessIdAndCurrentFolder) {
  EXPECT_EQ(default_instance_name(cli::SwarmArgs{}), "swarm-" + std::to_string(platform::process_id()));
  // Holds while the tests run in a folder that has a name. In the root folder filename() is empty,
  // and the name falls back to the process id as in the "/" row above.
  EXPECT_EQ(default_instance_name(cli::InitCommand{}), std::filesystem::current_path().filename().string());
}

}  // namespace
}  // namespace atb::logging
