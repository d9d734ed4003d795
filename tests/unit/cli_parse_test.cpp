#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "broker/cli/cli.hpp"
#include "broker/cli/command_def.hpp"
#include "common/platform.hpp"

namespace atb::cli {
namespace {

std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "agent-trellan-broker");
  return words;
}

CliCommand parse_ok(std::vector<std::string> words) {
  CliParse parsed = parse_cli(argv_of(words));
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    ADD_FAILURE() << "parse ended the run: " << exit->text;
    return Wrap{};
  }
  return std::get<Cli>(parsed).command;
}

template <class T>
T parse_as(std::vector<std::string> words) {
  CliCommand command = parse_ok(std::move(words));
  if (!std::holds_alternative<T>(command)) {
    ADD_FAILURE() << "wrong subcommand, index " << command.index();
    return T{};
  }
  return std::get<T>(command);
}

CliExit parse_exit(std::vector<std::string> words) {
  CliParse parsed = parse_cli(argv_of(std::move(words)));
  if (!std::holds_alternative<CliExit>(parsed)) {
    ADD_FAILURE() << "parse did not end the run";
    return CliExit{};
  }
  return std::get<CliExit>(parsed);
}

using Words = std::vector<std::string>;

TEST(CliInit, DefaultsWhenNothingIsGiven) {
  auto c = parse_as<InitCommand>({"init"});
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.channels, "general");
  EXPECT_EQ(c.api_port, 0);
  EXPECT_EQ(c.api_bind, "127.0.0.1");
  EXPECT_FALSE(c.persist);
  EXPECT_FALSE(c.state_dir.has_value());
}

TEST(CliInit, GivenValuesReplaceDefaults) {
  auto c = parse_as<InitCommand>({"init", "--name=b1", "--channels", "a,b", "--api-port", "8080",
                                  "--api-bind=0.0.0.0", "--persist", "--state-dir", ""});
  EXPECT_EQ(c.name, "b1");
  EXPECT_EQ(c.channels, "a,b");  // not split here
  EXPECT_EQ(c.api_port, 8080);
  EXPECT_EQ(c.api_bind, "0.0.0.0");
  EXPECT_TRUE(c.persist);
  EXPECT_EQ(c.state_dir, std::optional<std::string>(""));
}

TEST(CliInit, ApiPortReadsSignedDecimalWithinRange) {
  struct Case {
    const char* text;
    uint16_t value;
  };
  for (const Case& c : {Case{"0", 0}, Case{"65535", 65535}, Case{"08080", 8080}, Case{"+80", 80}}) {
    EXPECT_EQ(parse_as<InitCommand>({"init", "--api-port", c.text}).api_port, c.value) << c.text;
  }
}

TEST(CliPty, DefaultsAndListAfterDoubleDash) {
  auto c = parse_as<PtyCommand>({"pty", "claude"});
  EXPECT_EQ(c.cli, "claude");
  EXPECT_TRUE(c.args.empty());
  EXPECT_FALSE(c.agent_name.has_value());
  EXPECT_FALSE(c.progress);
  EXPECT_EQ(c.idle_threshold_secs, 30u);

  c = parse_as<PtyCommand>({"pty", "claude", "--", "--model", "x", "--help", "--"});
  EXPECT_EQ(c.args, (Words{"--model", "x", "--help", "--"}));
  EXPECT_TRUE(parse_as<PtyCommand>({"pty", "claude", "--"}).args.empty());
}

TEST(CliPty, OptionsMayStandEitherSideOfCliButNotAfterDoubleDash) {
  auto before = parse_as<PtyCommand>({"pty", "--agent-name", "a", "claude"});
  auto after = parse_as<PtyCommand>({"pty", "claude", "--agent-name", "a", "--progress"});
  EXPECT_EQ(before.agent_name, std::optional<std::string>("a"));
  EXPECT_EQ(after.agent_name, std::optional<std::string>("a"));
  EXPECT_EQ(before.cli, after.cli);
  EXPECT_TRUE(after.progress);

  auto literal = parse_as<PtyCommand>({"pty", "claude", "--", "--agent-name", "a"});
  EXPECT_FALSE(literal.agent_name.has_value());
  EXPECT_EQ(literal.args, (Words{"--agent-name", "a"}));
}

TEST(CliPty, IdleThresholdBounds) {
  EXPECT_EQ(parse_as<PtyCommand>({"pty", "c", "--idle-threshold-secs", "0"}).idle_threshold_secs, 0u);
  EXPECT_EQ(
      parse_as<PtyCommand>({"pty", "c", "--idle-threshold-secs=18446744073709551615"}).idle_threshold_secs,
      std::numeric_limits<uint64_t>::max());
}

TEST(CliHeadless, ProviderAndArgs) {
  auto c = parse_as<HeadlessCommand>({"headless", "opencode", "--agent-name", "w", "--", "-p", "x"});
  EXPECT_EQ(c.provider, HeadlessProvider::opencode);
  EXPECT_EQ(c.args, (Words{"-p", "x"}));
  EXPECT_EQ(c.agent_name, std::optional<std::string>("w"));
  EXPECT_EQ(parse_as<HeadlessCommand>({"headless", "claude"}).provider, HeadlessProvider::claude);
}

TEST(CliAppServer, ReleaseDefaultsToDetachAndHostPidIsOptional) {
  auto c = parse_as<HeadlessAppServerCommand>(
      {"app-server", "--protocol", "p", "--endpoint", "http://h", "--session-id", "s"});
  EXPECT_EQ(c.protocol, "p");
  EXPECT_EQ(c.endpoint, "http://h");
  EXPECT_EQ(c.session_id, "s");
  EXPECT_FALSE(c.host_pid.has_value());
  EXPECT_EQ(c.release, "detach");
  EXPECT_FALSE(c.agent_name.has_value());

  c = parse_as<HeadlessAppServerCommand>({"app-server", "--session-id=s", "--endpoint=e", "--protocol=p",
                                          "--host-pid", "4294967295", "--release", "anything"});
  EXPECT_EQ(c.host_pid, std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(c.release, "anything");  // not checked here
}

TEST(CliMcpArgs, TextsPassUncheckedAndPathsAreKept) {
  auto c =
      parse_as<McpArgsCommand>({"mcp-args", "--cli", "", "--agent-name", "a", "--register", "--agent-token",
                                "t", "--cwd", "/tmp/x", "--existing-args", "[\"--foo\"]"});
  EXPECT_EQ(c.cli, "");
  EXPECT_EQ(c.agent_name, "a");
  EXPECT_TRUE(c.register_);
  EXPECT_EQ(c.agent_token, std::optional<std::string>("t"));
  EXPECT_EQ(c.cwd, std::optional<std::filesystem::path>("/tmp/x"));
  EXPECT_EQ(c.existing_args, std::optional<std::string>("[\"--foo\"]"));
  EXPECT_FALSE(c.api_key.has_value());
  EXPECT_FALSE(c.workspaces_json.has_value());
}

TEST(CliSwarm, DefaultsIncludeTheRunningProgramAsBroker) {
  auto c = parse_as<SwarmArgs>({"swarm"});
  EXPECT_EQ(c.pattern, "fan-out");
  EXPECT_FALSE(c.task.has_value());
  EXPECT_EQ(c.teams, 2u);
  EXPECT_EQ(c.timeout, "300s");
  EXPECT_FALSE(c.list);
  EXPECT_EQ(c.cli, "codex");
  EXPECT_EQ(c.broker_bin, platform::current_executable_path().value_or("agent-trellan-broker"));
  EXPECT_EQ(c.broker_name, "swarm-orchestrator");
  EXPECT_EQ(c.channels, "general");
  EXPECT_FALSE(c.project_dir.has_value());
  EXPECT_FALSE(c.broker_runtime_dir.has_value());
}

TEST(CliSwarm, HiddenOptionsAndTeamsValues) {
  auto c = parse_as<SwarmArgs>({"swarm", "--broker-bin", "/b", "--broker-name", "n", "--channels", "a,b",
                                "--project-dir", "p", "--broker-runtime-dir", "r", "--timeout", "soon",
                                "--pattern", "???", "--list"});
  EXPECT_EQ(c.broker_bin, "/b");
  EXPECT_EQ(c.broker_name, "n");
  EXPECT_EQ(c.channels, "a,b");
  EXPECT_EQ(c.project_dir, std::optional<std::string>("p"));
  EXPECT_EQ(c.broker_runtime_dir, std::optional<std::string>("r"));
  EXPECT_EQ(c.timeout, "soon");
  EXPECT_EQ(c.pattern, "???");
  EXPECT_TRUE(c.list);
  struct Case {
    const char* text;
    uint64_t value;
  };
  for (const Case& t : {Case{"0", 0}, Case{"007", 7}, Case{"+3", 3},
                        Case{"18446744073709551615", std::numeric_limits<uint64_t>::max()}}) {
    EXPECT_EQ(parse_as<SwarmArgs>({"swarm", "--teams", t.text}).teams, t.value) << t.text;
  }
}

TEST(CliDumpPty, FormatAndOptionalOverrides) {
  auto c = parse_as<DumpPtyCommand>({"dump-pty", "w1"});
  EXPECT_EQ(c.name, "w1");
  EXPECT_EQ(c.format, SnapshotFormat::plain);
  EXPECT_FALSE(c.broker_url.has_value());
  EXPECT_FALSE(c.state_dir.has_value());
  c = parse_as<DumpPtyCommand>(
      {"dump-pty", "--format", "ansi", "w1", "--broker-url=", "--api-key", "", "--state-dir", "/s"});
  EXPECT_EQ(c.format, SnapshotFormat::ansi);
  EXPECT_EQ(c.broker_url, std::optional<std::string>(""));
  EXPECT_EQ(c.api_key, std::optional<std::string>(""));
  EXPECT_EQ(c.state_dir, std::optional<std::filesystem::path>("/s"));
}

TEST(CliWrap, TrailingArgumentsTakeEverythingAfterTheFirst) {
  struct Case {
    Words words;
    std::string cli;
    Words args;
  };
  const Case cases[] = {
      {{"wrap", "codex", "--full-auto", "-m", "x"}, "codex", {"--full-auto", "-m", "x"}},
      {{"wrap", "codex", "--", "--full-auto"}, "codex", {"--full-auto"}},
      {{"wrap", "codex", "exec", "--help", "-h", "--"}, "codex", {"exec", "--help", "-h", "--"}},
      {{"wrap", "--", "codex", "x"}, "codex", {"x"}},
      {{"wrap", "codex"}, "codex", {}},
      {{"wrap", "codex", "-"}, "codex", {"-"}},
  };
  for (const Case& c : cases) {
    auto w = parse_as<Wrap>(c.words);
    EXPECT_EQ(w.cli, c.cli);
    EXPECT_EQ(w.args, c.args) << c.words.size();
  }
}

TEST(CliExits, HelpVersionAndBareRun) {
  CliExit help = parse_exit({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(help.to_stderr);
  EXPECT_EQ(parse_exit({"-h"}).text, help.text);
  EXPECT_EQ(parse_exit({"help"}).text, help.text);

  CliExit bare = parse_exit({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.to_stderr);
  EXPECT_EQ(bare.text, help.text);

  CliExit version = parse_exit({"-V"});
  EXPECT_EQ(version.text, "agent-trellan-broker 8.1.1\n");
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.to_stderr);

  CliExit sub_help = parse_exit({"pty", "claude", "--help"});
  EXPECT_EQ(sub_help.status, 0);
  EXPECT_EQ(sub_help.text, parse_exit({"help", "pty"}).text);
}

TEST(CliExits, UsageNamesTheProgramByItsFileName) {
  CliParse parsed = parse_cli({"/opt/tools/atb", "init", "--bogus"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  const CliExit& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.text.find("\nUsage: atb init [OPTIONS]\n"), std::string::npos) << exit.text;
  // The version line names the command, whatever the file is called.
  EXPECT_EQ(std::get<CliExit>(parse_cli({"/opt/tools/atb", "--version"})).text,
            "agent-trellan-broker 8.1.1\n");
}

TEST(CliNames, TelemetryNamesUseUnderscores) {
  EXPECT_EQ(cli_command_name(parse_ok({"init"})), "init");
  EXPECT_EQ(cli_command_name(parse_ok({"pty", "c"})), "pty");
  EXPECT_EQ(cli_command_name(parse_ok({"headless", "claude"})), "headless");
  EXPECT_EQ(
      cli_command_name(parse_ok({"app-server", "--protocol", "p", "--endpoint", "e", "--session-id", "s"})),
      "app_server");
  EXPECT_EQ(cli_command_name(parse_ok({"mcp-args", "--cli", "c", "--agent-name", "a"})), "mcp_args");
  EXPECT_EQ(cli_command_name(parse_ok({"swarm"})), "swarm");
  EXPECT_EQ(cli_command_name(parse_ok({"dump-pty", "w"})), "dump_pty");
  EXPECT_EQ(cli_command_name(parse_ok({"wrap", "codex"})), "wrap");
  EXPECT_EQ(to_string(HeadlessProvider::opencode), "opencode");
  EXPECT_EQ(to_string(SnapshotFormat::ansi), "ansi");
}

// The builders guard against the definition and themselves drifting apart.
TEST(CliBuilders, FirstMissingFieldStopsTheBuilder) {
  Matches empty;
  EXPECT_EQ(init_command_from_matches(empty).error().message(),
            "the following required argument was not provided: name");

  Matches pty;
  pty.args.push_back({"cli", {"claude"}, true});
  pty.args.push_back({"progress", {"false"}, false});
  EXPECT_EQ(pty_command_from_matches(pty).error().message(),
            "the following required argument was not provided: idle_threshold_secs");

  Matches swarm;
  for (const char* id : {"pattern", "teams", "timeout", "list", "cli"})
    swarm.args.push_back({id, {"2"}, false});
  EXPECT_EQ(swarm_args_from_matches(swarm).error().message(),
            "the following required argument was not provided: broker_bin");

  Matches root;
  EXPECT_EQ(cli_command_from_matches(root).error().message(),
            "a subcommand is required but one was not provided");
  root.subcommand_name = "nope";
  root.subcommand = std::make_unique<Matches>();
  EXPECT_EQ(cli_command_from_matches(root).error().message(), "the subcommand 'nope' wasn't recognized");

  CommandDef def = build_cli_command("agent-trellan-broker");
  EXPECT_EQ(builder_failure(def, Error("the following required argument was not provided: x")).text,
            "error: the following required argument was not provided: x\n\n"
            "Usage: agent-trellan-broker <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

TEST(CliSuggestions, JaroSimilarity) {
  EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", ""), 0.0);
  EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.944, 0.001);
  EXPECT_NEAR(jaro_similarity("ini", "init"), 0.9167, 0.001);
  EXPECT_NEAR(jaro_similarity("version", "persist"), 0.714, 0.001);
}

}  // namespace
}  // namespace atb::cli
