/*
 * Checks how an agent spec turns into the arguments and environment of a worker process. The
 * launch tests follow one path: describe_worker classifies the spec or returns an error,
 * effective_spec_before_prep derives the spec to launch, and build_worker_launch joins both with
 * the spawn inputs, the prepared arguments and two environment lists. Further tests cover the
 * variables made for a spawned agent and the choice between the broker's subcommand and a separate
 * worker program. That last test alone touches the disk, in a temporary directory that it removes
 * at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "broker/worker/launch.hpp"
#include "broker/worker/wrap_env.hpp"
#include "common/program_files.hpp"

namespace {

using namespace atb::worker;
using atb::types::AgentRuntime;
using atb::types::AgentSpec;
using Args = std::vector<std::string>;

AgentSpec pty_spec(std::string cli, Args args = {}) {
  AgentSpec s;
  s.name = "w1";
  s.cli = std::move(cli);
  s.args = std::move(args);
  return s;
}

// Returns the first entry of that name. An empty optional means the name is absent, which differs
// from a variable set to an empty string, so the tests can prove removal.
std::optional<std::string> env_of(const atb::child::EnvList& env, const std::string& name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

struct LaunchCase {
  std::string label;
  AgentSpec spec;
  SpawnInputs inputs;
  // The rows fill this by position: the agent's own arguments, extra config arguments, an optional
  // model, and trailing arguments. The output order differs: the model comes first, config
  // arguments precede the agent's own, and the trailing ones, such as "resume T", end the list.
  LaunchPrep prep;
  Args expected;
};

TEST(BuildWorkerLaunch, ThreeShapes) {
  AgentSpec headless;
  headless.name = "h1";
  headless.runtime = AgentRuntime::Headless;
  headless.provider = atb::types::HeadlessProvider::Opencode;
  // The headless row passes the same "--x" in its prep and expects it once, so the spec's
  // arguments must not be appended on top of the prepared ones.
  headless.args = {"--x"};

  AgentSpec app;
  app.name = "a1";
  atb::types::HeadlessHarnessConfig h;
  h.protocol = "opencode";
  h.endpoint = "http://127.0.0.1:9";
  h.session_id = "ses";
  app.harness_config = atb::types::ResolvedHarnessConfig{h};
  // Differs from app only in the host and the release policy, so the two app-server rows show what
  // those add: "--host-pid 77", and "delete" where the default is "detach".
  AgentSpec app_host = app;
  auto h2 = h;
  h2.host = atb::types::AppServerHarnessHost{std::nullopt, 77};
  h2.release = atb::types::HarnessReleasePolicy::Delete;
  app_host.harness_config = atb::types::ResolvedHarnessConfig{h2};

  SpawnInputs idle;
  // Shared by a pty row and the headless row; only the pty command line is expected to carry the
  // threshold.
  idle.idle_threshold_secs = 30;

  // The CLI family comes from the last path component without regard to case, so "/opt/Claude" is
  // treated as claude, but "codex.exe" matches no family and gains no flags. A permission flag is
  // added only if the arguments have none of their own: "--full-auto" and "-y" both suppress it.
  // In the same way codex gets the daemon setting only when the arguments do not already set that
  // key. The "--" separator appears only when arguments follow it.
  std::vector<LaunchCase> cases = {
      {"generic bare", pty_spec("my-agent"), {}, {}, {"pty", "--agent-name=w1", "my-agent"}},
      {"claude",
       pty_spec("claude"),
       {},
       {{"--session-id", "S"}, {"--mcp-config", "{}"}, std::nullopt, {}},
       {"pty", "--agent-name=w1", "claude", "--", "--dangerously-skip-permissions", "--mcp-config", "{}",
        "--session-id", "S"}},
      {"Claude capital, own bypass",
       pty_spec("/opt/Claude"),
       idle,
       {{"--dangerously-skip-permissions"}, {}, std::string("opus"), {}},
       {"pty", "--agent-name=w1", "--idle-threshold-secs", "30", "/opt/Claude", "--", "--model", "opus",
        "--dangerously-skip-permissions"}},
      {"codex full-auto, session",
       pty_spec("codex"),
       {},
       {{"--full-auto"}, {"--config", "c"}, std::nullopt, {"resume", "T"}},
       {"pty", "--agent-name=w1", "codex", "--", "--config", "c", "-c", "features.daemon_auto_start=false",
        "--full-auto", "resume", "T"}},
      {"codex with its own daemon choice",
       pty_spec("codex"),
       {},
       {{"--full-auto", "-c", "features.daemon_auto_start=true"}, {}, std::nullopt, {}},
       {"pty", "--agent-name=w1", "codex", "--", "--full-auto", "-c", "features.daemon_auto_start=true"}},
      {"codex bypass",
       pty_spec("codex"),
       {},
       {{}, {}, std::nullopt, {}},
       {"pty", "--agent-name=w1", "codex", "--", "--dangerously-bypass-approvals-and-sandbox", "-c",
        "features.daemon_auto_start=false"}},
      {"gemini", pty_spec("gemini"), {}, {}, {"pty", "--agent-name=w1", "gemini", "--", "--yolo"}},
      {"gemini -y",
       pty_spec("gemini"),
       {},
       {{"-y"}, {}, {}, {}},
       {"pty", "--agent-name=w1", "gemini", "--", "-y"}},
      {"codex.exe is no family", pty_spec("codex.exe"), {}, {}, {"pty", "--agent-name=w1", "codex.exe"}},
      {"headless",
       headless,
       idle,
       {{"--x"}, {"--agent", "agent-trellan"}, std::string("m"), {}},
       {"headless", "--agent-name=h1", "opencode", "--", "--model", "m", "--agent", "agent-trellan", "--x"}},
      {"headless bare",
       [] {
         // No arguments and an empty prep, so the command line ends at the provider name without a
         // "--".
         AgentSpec s;
         s.name = "h2";
         s.runtime = AgentRuntime::Headless;
         s.provider = atb::types::HeadlessProvider::Claude;
         return s;
       }(),
       {},
       {},
       {"headless", "--agent-name=h2", "claude"}},
      {"app-server",
       app,
       {},
       {},
       {"app-server", "--agent-name=a1", "--protocol=opencode", "--endpoint=http://127.0.0.1:9",
        "--session-id=ses", "--release", "detach"}},
      {"app-server host",
       app_host,
       {},
       {},
       {"app-server", "--agent-name=a1", "--protocol=opencode", "--endpoint=http://127.0.0.1:9",
        "--session-id=ses", "--host-pid", "77", "--release", "delete"}},
  };
  for (const auto& c : cases) {
    auto shape = describe_worker(c.spec);
    // The assertion must come before *shape is used, since a failed result holds no shape.
    ASSERT_TRUE(shape.ok()) << c.label << ": " << shape.error().chain_text();
    auto spec = effective_spec_before_prep(c.spec);
    // Both environment lists are empty because this table compares arguments only.
    auto launch = build_worker_launch(spec, *shape, c.inputs, {}, {}, c.prep);
    EXPECT_EQ(launch.args, c.expected) << c.label;
  }
}

TEST(BuildWorkerLaunch, EnvironmentPerKind) {
  // App-server credentials are planted in both the base and the inherited list, so the app-server
  // part below can show that each source is cleaned.
  atb::NameValueList base{{"TRELLAN_API_KEY", "k"}, {"AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN", "base"}};
  atb::child::EnvList inherited{
      {"CLAUDECODE", "1"}, {"AGENT_TRELLAN_APP_SERVER_AUTH_TYPE", "old"}, {"HOME", "/h"}};
  SpawnInputs inputs;
  inputs.agent_token = "tok";
  inputs.result_endpoint = atb::AgentResultEndpoint{"http://r", "arr_1", nlohmann::json{{"type", "object"}}};

  // PTY: identity variables, harness env and result variables; CLAUDECODE gone.
  auto pty = pty_spec("claude");
  atb::types::PtyHarnessConfig harness;
  // The harness command is split like a command line: "claude" is the program and "--x" becomes
  // the agent's argument, as agent_args shows.
  harness.command = "claude --x";
  // Uses a name that the base list also sets to "k", to pin that the harness value wins.
  harness.env = std::map<std::string, std::string>{{"TRELLAN_API_KEY", "from-harness"}};
  pty.harness_config = atb::types::ResolvedHarnessConfig{harness};
  auto shape = describe_worker(pty);
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->agent_args, Args{"--x"});
  auto launch = build_worker_launch(effective_spec_before_prep(pty), *shape, inputs, base, inherited, {});
  EXPECT_EQ(env_of(launch.env, "CLAUDECODE"), std::nullopt);
  EXPECT_EQ(env_of(launch.env, "TRELLAN_API_KEY"), "from-harness");
  EXPECT_EQ(env_of(launch.env, "TRELLAN_AGENT_TOKEN"), "tok");
  EXPECT_EQ(env_of(launch.env, "TRELLAN_AGENT_NAME"), "w1");
  EXPECT_EQ(env_of(launch.env, "TRELLAN_AGENT_TYPE"), "agent");
  EXPECT_EQ(env_of(launch.env, "TRELLAN_STRICT_AGENT_NAME"), "1");
  EXPECT_EQ(env_of(launch.env, "AGENT_TRELLAN_RESULT_URL"), "http://r");
  // The schema travels as compact JSON text, without spaces.
  EXPECT_EQ(env_of(launch.env, "AGENT_TRELLAN_RESULT_SCHEMA"), R"({"type":"object"})");
  // An unrelated inherited variable passes through, so the inherited list is filtered and not
  // replaced.
  EXPECT_EQ(env_of(launch.env, "HOME"), "/h");

  // Skipping the prompt drops the four identity variables.
  auto skip = inputs;
  skip.skip_trellan_prompt = true;
  // The token is still set in these inputs, so its absence from the result comes from the skip
  // flag alone.
  auto skipped = build_worker_launch(effective_spec_before_prep(pty), *shape, skip, base, inherited, {});
  for (const char* n :
       {"TRELLAN_AGENT_TOKEN", "TRELLAN_AGENT_NAME", "TRELLAN_AGENT_TYPE", "TRELLAN_STRICT_AGENT_NAME"})
    EXPECT_EQ(env_of(skipped.env, n), std::nullopt) << n;

  // App-server: inherited and base credentials removed, the harness's own set.
  AgentSpec app;
  app.name = "a1";
  atb::types::HeadlessHarnessConfig h;
  h.protocol = "opencode";
  h.endpoint = "https://x";
  h.session_id = "s";
  h.auth = atb::types::AppServerHarnessAuth{atb::types::AppServerAuthType::Basic, std::nullopt, "u", "p"};
  app.harness_config = atb::types::ResolvedHarnessConfig{h};
  auto app_shape = describe_worker(app);
  ASSERT_TRUE(app_shape.ok());
  auto app_launch = build_worker_launch(effective_spec_before_prep(app), *app_shape, {}, base, inherited, {});
  EXPECT_EQ(env_of(app_launch.env, "AGENT_TRELLAN_APP_SERVER_AUTH_TYPE"), "basic");
  // Basic auth sets no token, so the "base" value would leak into the worker beside the new type
  // unless the old credentials were removed first.
  EXPECT_EQ(env_of(app_launch.env, "AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN"), std::nullopt);
  EXPECT_EQ(env_of(app_launch.env, "AGENT_TRELLAN_APP_SERVER_AUTH_USERNAME"), "u");
  EXPECT_EQ(env_of(app_launch.env, "AGENT_TRELLAN_APP_SERVER_AUTH_PASSWORD"), "p");
  EXPECT_EQ(env_of(app_launch.env, "TRELLAN_AGENT_NAME"), std::nullopt);
  // No harness environment overrides it here, so the base value arrives unchanged.
  EXPECT_EQ(env_of(app_launch.env, "TRELLAN_API_KEY"), "k");
  // Neither field was set on the spec itself: the runtime and the session id are both derived from
  // the app-server harness config.
  EXPECT_EQ(effective_spec_before_prep(app).runtime, AgentRuntime::Headless);
  EXPECT_EQ(effective_spec_before_prep(app).session_id, "s");
}

// A spec with no runtime set is treated as pty, so the first one fails on `cli`; switching the
// copy to headless changes the required field to `provider`. The command "claude 'open" fails on
// its unclosed quote.
TEST(DescribeWorker, Errors) {
  AgentSpec no_cli;
  no_cli.name = "x";
  EXPECT_EQ(describe_worker(no_cli).error().message(), "pty runtime requires `cli`");
  AgentSpec no_provider = no_cli;
  no_provider.runtime = AgentRuntime::Headless;
  EXPECT_EQ(describe_worker(no_provider).error().message(), "headless runtime requires `provider`");
  EXPECT_EQ(describe_worker(pty_spec("claude 'open")).error().message(),
            "invalid CLI command 'claude 'open'");
  AgentSpec bad_harness = no_cli;
  atb::types::PtyHarnessConfig ph;
  ph.command = "";
  // This spec has no `cli` either, yet the error names the harness command, so a harness config is
  // examined in place of `cli`. The reason is held as a cause, apart from the message.
  bad_harness.harness_config = atb::types::ResolvedHarnessConfig{ph};
  auto r = describe_worker(bad_harness);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid harness command ''");
  EXPECT_EQ(r.error().causes().at(0), "CLI command cannot be empty");
}

// Channels are passed on untrimmed, while the workspace values are trimmed and count as absent
// when blank. The JSON adds one variable and the default workspace adds two, which takes the count
// from 5 to 8. The indexes also fix the order of the list.
TEST(SpawnedAgentEnv, Table) {
  auto five = spawned_agent_env("a", "k", "u", " general ", std::nullopt, std::nullopt);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[3], (std::pair<std::string, std::string>{"TRELLAN_CHANNELS", " general "}));
  EXPECT_EQ(five.back().first, "TRELLAN_STRICT_AGENT_NAME");
  EXPECT_EQ(spawned_agent_env("a", "k", "u", "c", std::string("  "), std::string("   ")).size(), 5u);
  auto all = spawned_agent_env("a", "k", "u", "c", std::string(" [1] "), std::string(" ws "));
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[5], (std::pair<std::string, std::string>{"TRELLAN_WORKSPACES_JSON", "[1]"}));
  EXPECT_EQ(all[6], (std::pair<std::string, std::string>{"TRELLAN_DEFAULT_WORKSPACE", "ws"}));
  EXPECT_EQ(all[7], (std::pair<std::string, std::string>{"TRELLAN_WORKSPACE_ID", "ws"}));
}

// Each kind of worker starts the small program of its kind when it is beside
// the broker, and the broker's own subcommand otherwise.
TEST(PreferSmallProgram, Table) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("prefer-small-" + std::to_string(::getpid()));
  fs::create_directories(dir / "with");
  fs::create_directories(dir / "without");
  for (const char* name : {atb::programs::kPtyWorkerProgram, atb::programs::kHeadlessWorkerProgram}) {
    // The temporary stream is closed at the end of this statement, before the mode changes. A file
    // created this way has no execute bit, so chmod has to add it.
    std::ofstream(dir / "with" / name) << "#!/bin/sh\n";
    ::chmod((dir / "with" / name).c_str(), 0755);
  }
  // No file is created at either broker path; the two differ in whether worker programs lie in the
  // same directory.
  const std::string with = (dir / "with" / "agent-trellan-broker").string();
  const std::string without = (dir / "without" / "agent-trellan-broker").string();
  struct Case {
    std::string program;
    Args args;
    std::string want_program;
    Args want_args;
  };
  // The pty and headless subcommands are dropped because the chosen program already implies them.
  // An app-server worker shares the headless program, so its word must stay to tell the two apart.
  // "wrap" has no program of its own and is left alone even where the others exist.
  const Case cases[] = {
      {with,
       {"pty", "--agent-name=a", "claude"},
       (dir / "with" / atb::programs::kPtyWorkerProgram).string(),
       {"--agent-name=a", "claude"}},
      {with,
       {"headless", "--agent-name=a", "claude"},
       (dir / "with" / atb::programs::kHeadlessWorkerProgram).string(),
       {"--agent-name=a", "claude"}},
      {with,
       {"app-server", "--agent-name=a"},
       (dir / "with" / atb::programs::kHeadlessWorkerProgram).string(),
       {"app-server", "--agent-name=a"}},
      {with, {"wrap", "claude"}, with, {"wrap", "claude"}},
      {without, {"pty", "claude"}, without, {"pty", "claude"}},
      {without, {"headless", "claude"}, without, {"headless", "claude"}},
  };
  for (const auto& c : cases) {
    // The call rewrites both the program and the arguments in place, so each row works on copies.
    std::string program = c.program;
    Args args = c.args;
    prefer_small_program(program, args);
    // EXPECT, unlike ASSERT, lets the test go on after a mismatch, so the directory is still
    // removed below.
    EXPECT_EQ(program, c.want_program) << c.args.front();
    EXPECT_EQ(args, c.want_args) << c.args.front();
  }
  fs::remove_all(dir);
}

}  // namespace
