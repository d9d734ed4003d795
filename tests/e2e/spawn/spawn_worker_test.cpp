// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "e2e/spawn/spawn_harness.hpp"

namespace {

using namespace spawn_test;
using Args = std::vector<std::string>;

// The worker's command line after the program path, its environment and folder.
struct Started {
  // Without argv[0], so index 0 is the worker's mode, such as "pty" or "headless".
  Args args;
  nlohmann::json env;
  std::string cwd;
};

// Waits for the first line of the worker's log and reads that one only. A test that spawns again
// must remove the log first, or it would get the earlier worker's command line. Removing it after
// this call returns also means the earlier worker has already written its line.
Started started_of(const std::string& log) {
  EXPECT_TRUE(wait_until([&] { return !json_lines(log).empty(); }));
  auto line = json_lines(log).at(0);
  Started s;
  auto argv = line["argv"].get<Args>();
  s.args.assign(argv.begin() + 1, argv.end());
  s.env = line["env"];
  s.cwd = line["cwd"];
  return s;
}

class SpawnWorker : public ::testing::Test {
 protected:
  // The process environment is put in a known state before the harness exists. CLAUDECODE is set
  // on purpose, so that the tests can see it being kept from the worker. The entries given through
  // set_env reach workers by way of the registry's base_env instead.
  void SetUp() override {
    unsetenv("AGENT_TRELLAN_MCP_COMMAND");
    unsetenv("FAKE_AGENT_MODELS");
    unsetenv("FAKE_AGENT_MODELS_EXIT");
    unsetenv("FAKE_AGENT_MODELS_DELAY_MS");
    setenv("CLAUDECODE", "1", 1);
    h = std::make_unique<Harness>();
    log = h->dir + "/worker.log";
    stdin_log = h->dir + "/stdin.log";
    h->set_env("FAKE_WORKER_LOG", log);
    h->set_env("FAKE_WORKER_STDIN_LOG", stdin_log);
    h->set_env("TRELLAN_API_KEY", "key1");
    h->set_env("TRELLAN_BASE_URL", "http://svc");
  }
  // Destroying the harness releases the workers that a test left running, also after a failed
  // assertion.
  void TearDown() override { h.reset(); }
  std::string tool(const std::string& name) { return h->bin + "/" + name; }
  std::unique_ptr<Harness> h;
  std::string log, stdin_log;
};

TEST_F(SpawnWorker, ClaudeBareGetsBypassMcpAndSession) {
  auto spec = pty_spec("w1", tool("claude"));
  spec.cwd = h->dir;
  auto in = inputs_for(spec);
  in.agent_token = "tok1";
  auto r = h->spawn(in);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  ASSERT_TRUE(r->session_id);
  auto s = started_of(log);
  // Eight words: the mode, the name, the program, the separator, the bypass, the MCP option in one
  // word, then the session option and its value.
  ASSERT_EQ(s.args.size(), 8u) << ::testing::PrintToString(s.args);
  EXPECT_EQ(Args(s.args.begin(), s.args.begin() + 5),
            (Args{"pty", "--agent-name=w1", tool("claude"), "--", "--dangerously-skip-permissions"}));
  // One argument: the option's "=" form never takes a word after it.
  ASSERT_EQ(s.args[5].rfind("--mcp-config=", 0), 0u);
  // The prefix "--mcp-config=" is 13 characters long, so the JSON starts at index 13.
  auto mcp = nlohmann::json::parse(s.args[5].substr(13));
  EXPECT_EQ(mcp["mcpServers"]["agent-trellan"]["env"]["TRELLAN_API_KEY"], "key1");
  EXPECT_EQ(mcp["mcpServers"]["agent-trellan"]["env"]["TRELLAN_AGENT_TOKEN"], "tok1");
  EXPECT_EQ(s.args[6], "--session-id");
  // The id handed to the program must be the one reported to the caller, or the session could not
  // be found again later.
  EXPECT_EQ(s.args[7], *r->session_id);
  EXPECT_EQ(s.env["TRELLAN_AGENT_TOKEN"], "tok1");
  EXPECT_EQ(s.env["TRELLAN_AGENT_NAME"], "w1");
  EXPECT_EQ(s.env["TRELLAN_STRICT_AGENT_NAME"], "1");
  EXPECT_FALSE(s.env.contains("CLAUDECODE"));
  // Compared in canonical form, since the temporary folder may be reached through a symbolic link
  // while a process sees its resolved folder.
  EXPECT_EQ(s.cwd, std::filesystem::canonical(h->dir).string());
  // The MCP set-up travels on the command line alone and leaves no file in the agent's folder.
  EXPECT_FALSE(std::filesystem::exists(h->dir + "/.mcp.json"));

  // The first bytes on the worker's input are exactly one init_worker line.
  ASSERT_TRUE(wait_until([&] { return read_file(stdin_log).find('\n') != std::string::npos; }));
  // The payload is built from the spec that spawn returned, not the one passed in, because
  // spawning fills in fields such as the session id.
  nlohmann::json agent = atb::types::agent_spec_to_value(*r);
  nlohmann::json payload = nlohmann::json::object();
  payload["agent"] = agent;
  // The envelope is written out by hand because the comparison is byte for byte: a json object
  // sorts its keys and would put payload before v.
  const std::string expected =
      std::string(R"({"v":2,"type":"init_worker","request_id":null,"payload":)") + payload.dump() + "}\n";
  EXPECT_EQ(read_file(stdin_log), expected);
  EXPECT_TRUE(atb::worker::worker_exists(h->registry, "w1"));
  EXPECT_TRUE(atb::worker::worker_pid(h->registry, "w1"));
}

// An agent that continues an earlier conversation gets no new session id. Skipping the prompt
// drops both the MCP option and the agent's identity variables, even though a token was given; the
// API key still arrives, as it is part of base_env.
TEST_F(SpawnWorker, ClaudeContinueAndSkippedPrompt) {
  auto in = inputs_for(pty_spec("w2", tool("claude"), {"--continue"}));
  in.skip_trellan_prompt = true;
  in.agent_token = "tok";
  auto r = h->spawn(in);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_FALSE(r->session_id);
  auto s = started_of(log);
  EXPECT_EQ(s.args, (Args{"pty", "--agent-name=w2", tool("claude"), "--", "--dangerously-skip-permissions",
                          "--continue"}));
  for (const char* n :
       {"TRELLAN_AGENT_TOKEN", "TRELLAN_AGENT_NAME", "TRELLAN_AGENT_TYPE", "TRELLAN_STRICT_AGENT_NAME"})
    EXPECT_FALSE(s.env.contains(n)) << n;
  EXPECT_EQ(s.env["TRELLAN_API_KEY"], "key1");
}

TEST_F(SpawnWorker, CodexSessionsAndFlags) {
  int created = 0;
  // Replaces the registry's session creation with one that counts its calls and answers "T1", so
  // the test can tell when a session was asked for.
  h->registry.create_codex_session =
      [&](atb::worker::CodexSessionRequest req) -> boost::asio::awaitable<atb::Result<std::string>> {
    ++created;
    EXPECT_EQ(req.program, tool("codex"));
    co_return std::string("T1");
  };
  auto in = inputs_for(pty_spec("c1", tool("codex"), {"--full-auto", "fix it"}));
  in.skip_trellan_prompt = true;
  ASSERT_TRUE(h->spawn(in).ok());
  EXPECT_EQ(created, 0);  // a positional prompt: no session made
  EXPECT_EQ(started_of(log).args,
            (Args{"pty", "--agent-name=c1", tool("codex"), "--", "-c", "features.daemon_auto_start=false",
                  "--full-auto", "fix it"}));

  // The next started_of must find only the second worker's line.
  std::filesystem::remove(log);
  auto plain = inputs_for(pty_spec("c2", tool("codex")));
  plain.skip_trellan_prompt = true;
  auto r = h->spawn(plain);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(created, 1);
  EXPECT_EQ(r->session_id, "T1");
  // With no arguments of its own, c2 gets the bypass flag and is started on the new session by
  // "resume T1". The first worker brought --full-auto, and no bypass was added to it.
  EXPECT_EQ(started_of(log).args,
            (Args{"pty", "--agent-name=c2", tool("codex"), "--", "--dangerously-bypass-approvals-and-sandbox", "-c",
                  "features.daemon_auto_start=false", "resume", "T1"}));

  std::filesystem::remove(log);
  auto resumed = inputs_for(pty_spec("c3", tool("codex"), {"resume", "ID9"}));
  resumed.skip_trellan_prompt = true;
  auto r3 = h->spawn(resumed);
  ASSERT_TRUE(r3.ok());
  // The id is taken from the user's own "resume ID9", so the counter stays at 1.
  EXPECT_EQ(r3->session_id, "ID9");
  EXPECT_EQ(created, 1);

  // A failed creation is passed over.
  h->registry.create_codex_session =
      [](atb::worker::CodexSessionRequest) -> boost::asio::awaitable<atb::Result<std::string>> {
    co_return atb::Error("boom");
  };
  std::filesystem::remove(log);
  auto failed = inputs_for(pty_spec("c4", tool("codex")));
  failed.skip_trellan_prompt = true;
  auto r4 = h->spawn(failed);
  ASSERT_TRUE(r4.ok());
  // The worker still starts, only without a session id; the warning below is the sole trace of the
  // failure.
  EXPECT_FALSE(r4->session_id);
  EXPECT_EQ(log_capture()
                .matching("failed to pre-create resumable Codex session; spawning without sessionId")
                .size(),
            1u);
}

// Here the prompt is not skipped, so the MCP server is described through configuration overrides
// on the command line.
TEST_F(SpawnWorker, CodexMcpOverridesReachTheWorker) {
  auto r = h->spawn(inputs_for(pty_spec("c5", tool("codex"), {"--full-auto", "x"})));
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  auto args = started_of(log).args;
  // Indexes 0 to 3 hold the mode, name, program and separator, so the agent's own arguments begin
  // at 4.
  EXPECT_EQ(args[4], "--config");
  EXPECT_EQ(args[5], "check_for_update_on_startup=false");
  // The override's value carries its own double quotes, as a TOML string needs, so they are part
  // of the word looked for.
  EXPECT_NE(std::find(args.begin(), args.end(), R"(mcp_servers.agent-trellan.env.TRELLAN_API_KEY="key1")"),
            args.end());
}

// Numbers are held as text because they go straight into environment variables.
struct CatalogCase {
  std::string label;
  std::string models;
  std::string exit_code;
  std::string delay_ms;
  std::string expected_model;
};

// The requested model survives only when the catalogue command succeeds in time and lists it. An
// unlisted model, a failing command and a slow one each fall back to gpt-5.4, and none of them
// stops the spawn.
TEST_F(SpawnWorker, CodexCatalogueDecidesGpt55) {
  std::vector<CatalogCase> cases = {
      {"listed", R"({"models":[{"slug":"gpt-5.5"}]})", "0", "0", "gpt-5.5"},
      {"unlisted", R"({"models":[{"slug":"gpt-5.4"}]})", "0", "0", "gpt-5.4"},
      {"exit 1", R"({"models":[{"slug":"gpt-5.5"}]})", "1", "0", "gpt-5.4"},
      {"slow", R"({"models":[{"slug":"gpt-5.5"}]})", "0", "3000", "gpt-5.4"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A file for each case, so the count of catalogue runs below starts from nothing. The first
    // case uses calls-0.log and worker m0, since n is raised only when the name is built.
    const std::string calls = h->dir + "/calls-" + std::to_string(n) + ".log";
    setenv("FAKE_AGENT_MODELS", c.models.c_str(), 1);
    setenv("FAKE_AGENT_MODELS_EXIT", c.exit_code.c_str(), 1);
    setenv("FAKE_AGENT_MODELS_DELAY_MS", c.delay_ms.c_str(), 1);
    setenv("FAKE_AGENT_CALL_LOG", calls.c_str(), 1);
    std::filesystem::remove(log);
    auto spec = pty_spec("m" + std::to_string(n++), tool("codex"), {"--full-auto", "go"});
    // The blanks around the name are deliberate: the model expected in the result and on the
    // command line has none.
    spec.model = " gpt-5.5 ";
    auto in = inputs_for(spec);
    in.skip_trellan_prompt = true;
    auto r = h->spawn(in);
    // Unset before any assertion can leave the loop, so later programs do not write to this case's
    // file.
    unsetenv("FAKE_AGENT_CALL_LOG");
    ASSERT_TRUE(r.ok()) << c.label;
    EXPECT_EQ(r->model, c.expected_model) << c.label;
    auto args = started_of(log).args;
    EXPECT_EQ(args[4], "--model") << c.label;
    EXPECT_EQ(args[5], c.expected_model) << c.label;
    // The catalogue command ran once and is gone.
    auto ran = json_lines(calls);
    ASSERT_EQ(ran.size(), 1u) << c.label;
    // argv[0] is the program, so index 1 is its first real argument.
    EXPECT_EQ(ran[0]["argv"][1], "debug");
    EXPECT_TRUE(wait_until([&] { return process_gone(ran[0]["pid"].get<int>()); })) << c.label;
  }
}

// The model is named in the agent's arguments instead of the spec. It is replaced where it stands
// and keeps its "=" form, no second --model is added, and the returned spec reports the model
// really used.
TEST_F(SpawnWorker, CodexModelArgumentRewritten) {
  setenv("FAKE_AGENT_MODELS", R"({"models":[]})", 1);
  auto in = inputs_for(pty_spec("m9", tool("codex"), {"--model=gpt-5.5", "go"}));
  in.skip_trellan_prompt = true;
  auto r = h->spawn(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->model, "gpt-5.4");
  EXPECT_EQ(started_of(log).args,
            (Args{"pty", "--agent-name=m9", tool("codex"), "--", "--dangerously-bypass-approvals-and-sandbox",
                  "-c", "features.daemon_auto_start=false", "--model=gpt-5.4", "go"}));
}

TEST_F(SpawnWorker, GeminiAndGenericCommandLines) {
  const std::string home = h->dir + "/home";
  std::filesystem::create_directories(home);
  // Gemini's settings and trusted folders are written under HOME, so it points into the test's
  // folder.
  setenv("HOME", home.c_str(), 1);
  const std::string calls = h->dir + "/calls.log";
  // Set only around the spawn, to record any run of the agent program during its set-up.
  setenv("FAKE_AGENT_CALL_LOG", calls.c_str(), 1);
  auto spec = pty_spec("g1", tool("gemini"));
  spec.cwd = h->dir;
  auto r = h->spawn(inputs_for(spec));
  unsetenv("FAKE_AGENT_CALL_LOG");
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(started_of(log).args, (Args{"pty", "--agent-name=g1", tool("gemini"), "--", "--yolo"}));
  // The program is not run for its set-up: its entry is in the user's settings, without the key.
  EXPECT_TRUE(json_lines(calls).empty());
  // The settings file stays on disk after the agent ends, so it must hold a reference to the
  // variable, never the key's value.
  const std::string user_settings = read_file(home + "/.gemini/settings.json");
  EXPECT_EQ(user_settings.find("key1"), std::string::npos) << user_settings;
  EXPECT_EQ(nlohmann::json::parse(user_settings)["mcpServers"]["agent-trellan"]["env"]["TRELLAN_API_KEY"],
            "${TRELLAN_API_KEY}");
  // The agent's folder exists and was the working folder, yet the entry goes to the user's
  // settings only.
  EXPECT_FALSE(std::filesystem::exists(h->dir + "/.gemini"));
  auto trusted = nlohmann::json::parse(read_file(home + "/.gemini/trustedFolders.json"));
  EXPECT_EQ(trusted[h->dir], "TRUST_FOLDER");

  std::filesystem::remove(log);
  auto generic = inputs_for(pty_spec("x1", kFakeAgent));
  generic.idle_threshold_secs = 7;
  ASSERT_TRUE(h->spawn(generic).ok());
  // The idle option belongs to the worker and so stands before the program. An unknown program
  // gets no flags added, and with no agent arguments there is no separator either.
  EXPECT_EQ(started_of(log).args, (Args{"pty", "--agent-name=x1", "--idle-threshold-secs", "7", kFakeAgent}));
}

TEST_F(SpawnWorker, GeminiTrustsTheAgentFolderByItsAbsolutePath) {
  const std::string home = h->dir + "/home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  // The agent's folder falls back to the test's own working folder, which both the missing and the
  // "." case must resolve to.
  const auto here = std::filesystem::canonical(std::filesystem::current_path());
  const auto agent_folder = std::filesystem::canonical(h->dir);
  // Three spellings of a folder and the one absolute key each must give. For the relative case,
  // /tmp/x seen from /work/build would be ../../tmp/x, and the key must still be /tmp/x.
  struct Case {
    std::string name;
    std::optional<std::string> cwd;
    std::string key;
  } cases[] = {
      {"g-none", std::nullopt, here.string()},
      {"g-dot", std::string("."), here.string()},
      {"g-relative", std::filesystem::relative(agent_folder, here).string(), agent_folder.string()},
  };
  const std::string file = home + "/.gemini/trustedFolders.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the file lets the comparison below cover the whole object: exactly one
    // entry, with no relative spelling beside it.
    std::filesystem::remove(file);
    auto spec = pty_spec(c.name, tool("gemini"));
    spec.cwd = c.cwd;
    auto r = h->spawn(inputs_for(spec));
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    auto trusted = nlohmann::json::parse(read_file(file));
    EXPECT_EQ(trusted, (nlohmann::json{{c.key, "TRUST_FOLDER"}}));
  }
}

// As root, Claude Code refuses the permission bypass unless IS_SANDBOX=1: the
// spawn is refused up front with the program's reason and starts nothing.
TEST_F(SpawnWorker, ClaudeAsRootWithTheBypassNeedsTheSandboxSwitch) {
  const char* had = std::getenv("IS_SANDBOX");
  // Copied before unsetenv, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string saved = had ? had : "";
  unsetenv("IS_SANDBOX");
  // Stands in for running as root, so the test gives the same result under an ordinary user.
  h->registry.agents_run_as_root = true;
  atb::types::AgentSpec headless;
  headless.name = "h1";
  headless.runtime = atb::types::AgentRuntime::Headless;
  headless.provider = atb::types::HeadlessProvider::Claude;
  struct Case {
    // Whether the spawn must be turned down. The codex row shows that the rule concerns Claude
    // alone and not root in general.
    atb::types::AgentSpec spec;
    bool refused;
  };
  const std::vector<Case> cases = {
      {pty_spec("w1", tool("claude")), true},
      {headless, true},
      // The user's own bypass counts as much as the broker's.
      {pty_spec("w2", tool("claude"), {"--permission-mode", "bypassPermissions"}), true},
      {pty_spec("w3", tool("codex"), {"fix it"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.name);
    auto r = h->spawn(inputs_for(c.spec));
    if (!c.refused) {
      EXPECT_TRUE(r.ok()) << r.error().chain_text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().chain_text().find("\"--dangerously-skip-permissions cannot be used with root/sudo "
                                          "privileges for security reasons\""),
              std::string::npos)
        << r.error().chain_text();
    EXPECT_NE(r.error().chain_text().find("IS_SANDBOX=1"), std::string::npos);
    // A refused spawn must leave no entry in the registry, or its name would stay taken.
    EXPECT_FALSE(h->registry.workers.count(c.spec.name));
  }
  // Only the codex worker started.
  EXPECT_TRUE(wait_until([&] { return json_lines(log).size() == 1u; })) << json_lines(log).size();
  EXPECT_EQ(started_of(log).args.at(2), tool("codex"));
  // The program's own switch, in the agent's environment, lets it start.
  h->set_env("IS_SANDBOX", "1");
  auto allowed = h->spawn(inputs_for(pty_spec("w4", tool("claude"))));
  EXPECT_TRUE(allowed.ok()) << allowed.error().chain_text();
  if (had) setenv("IS_SANDBOX", saved.c_str(), 1);
}

TEST_F(SpawnWorker, HeadlessAndAppServerWorkers) {
  atb::types::AgentSpec headless;
  headless.name = "h1";
  headless.runtime = atb::types::AgentRuntime::Headless;
  headless.provider = atb::types::HeadlessProvider::Claude;
  headless.model = "sonnet";
  auto r = h->spawn(inputs_for(headless));
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  auto s = started_of(log);
  // Only a lower bound: the first seven words are checked, and others may follow the MCP option.
  ASSERT_GE(s.args.size(), 7u);
  // A headless worker is given the provider's name, "claude", where a pty worker gets the
  // program's path.
  EXPECT_EQ(Args(s.args.begin(), s.args.begin() + 6),
            (Args{"headless", "--agent-name=h1", "claude", "--", "--model", "sonnet"}));
  EXPECT_EQ(s.args[6].rfind("--mcp-config={", 0), 0u);
  EXPECT_FALSE(s.env.contains("TRELLAN_AGENT_NAME"));
  EXPECT_FALSE(s.env.contains("CLAUDECODE"));

  std::filesystem::remove(log);
  // A password already present in the base environment must not reach an app-server worker whose
  // own auth is a bearer token.
  h->set_env("AGENT_TRELLAN_APP_SERVER_AUTH_PASSWORD", "leaked");
  // Neither runtime nor cli is set: the harness configuration alone makes this an app-server
  // worker, reported back as headless.
  atb::types::AgentSpec app;
  app.name = "a1";
  atb::types::HeadlessHarnessConfig hc;
  hc.protocol = "opencode";
  hc.endpoint = "http://127.0.0.1:4096";
  hc.session_id = "ses1";
  hc.auth = atb::types::AppServerHarnessAuth{atb::types::AppServerAuthType::Bearer, "btok", std::nullopt,
                                             std::nullopt};
  hc.host = atb::types::AppServerHarnessHost{std::nullopt, 4242};
  app.harness_config = atb::types::ResolvedHarnessConfig{hc};
  auto in = inputs_for(app);
  in.agent_token = "tok";
  auto ra = h->spawn(in);
  ASSERT_TRUE(ra.ok()) << ra.error().chain_text();
  EXPECT_EQ(ra->runtime, atb::types::AgentRuntime::Headless);
  EXPECT_EQ(ra->session_id, "ses1");
  auto sa = started_of(log);
  // The token is missing from this list on purpose: command lines can be read by other users of
  // the machine, so it travels in the environment checked below.
  EXPECT_EQ(sa.args,
            (Args{"app-server", "--agent-name=a1", "--protocol=opencode", "--endpoint=http://127.0.0.1:4096",
                  "--session-id=ses1", "--host-pid", "4242", "--release", "detach"}));
  EXPECT_EQ(sa.env["AGENT_TRELLAN_APP_SERVER_AUTH_TYPE"], "bearer");
  EXPECT_EQ(sa.env["AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN"], "btok");
  EXPECT_FALSE(sa.env.contains("AGENT_TRELLAN_APP_SERVER_AUTH_PASSWORD"));
  // The agent token was given in the inputs, yet this kind of worker does not receive it.
  EXPECT_FALSE(sa.env.contains("TRELLAN_AGENT_TOKEN"));
  // The host's process id comes from the configuration, not from a process that the registry
  // started.
  EXPECT_EQ(atb::worker::worker_host_pid(h->registry, "a1"), 4242u);
}

// Each way a spawn can fail must leave neither a registry entry nor a process. One good worker is
// started first, to provide the taken name and to show that failures do not disturb it.
TEST_F(SpawnWorker, FailuresLeaveNothing) {
  ASSERT_TRUE(h->spawn(inputs_for(pty_spec("dup", kFakeAgent))).ok());
  auto again = h->spawn(inputs_for(pty_spec("dup", kFakeAgent)));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "agent 'dup' already exists");
  // The first worker writes its log once it runs: only then is it cleared.
  ASSERT_TRUE(wait_until([&] { return !json_lines(log).empty(); }));
  std::filesystem::remove(log);

  struct Case {
    std::string label;
    atb::types::AgentSpec spec;
    std::string message;
  };
  auto missing_dir = pty_spec("e1", kFakeAgent);
  missing_dir.cwd = h->dir + "/no-such-folder";
  auto no_cli = pty_spec("e2", "");
  // An empty string would still count as a given cli, so the field is cleared to make it truly
  // absent.
  no_cli.cli.reset();
  auto bad_app = pty_spec("e3", "");
  atb::types::HeadlessHarnessConfig hc;
  hc.protocol = "acp";
  bad_app.harness_config = atb::types::ResolvedHarnessConfig{hc};
  auto cursor_bad = pty_spec("e4", tool("cursor-agent"));
  // A plain file stands where the folder should be, so .cursor/mcp.json cannot be created beneath
  // it and the spawn fails during set-up.
  cursor_bad.cwd = h->dir + "/file-not-dir";
  std::ofstream(h->dir + "/file-not-dir") << "x";
  std::vector<Case> cases = {
      {"missing folder", missing_dir, "failed to spawn worker"},
      {"no cli", no_cli, "pty runtime requires `cli`"},
      {"bad harness", bad_app, "unsupported app_server protocol 'acp' (supported: opencode)"},
      {"cursor file", cursor_bad,
       "failed to write .cursor/mcp.json for Agent Trellan MCP. Please configure the Agent Trellan MCP "
       "server manually "
       "in .cursor/mcp.json"},
  };
  for (const auto& c : cases) {
    auto r = h->spawn(inputs_for(c.spec));
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_FALSE(atb::worker::worker_exists(h->registry, c.spec.name)) << c.label;
  }
  // The message checked above is only the outer layer; this looks at the system's reason beneath
  // it. The name e1 can be used again because the first failure left no entry.
  auto missing = h->spawn(inputs_for(missing_dir));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().causes().at(0), "No such file or directory (os error 2)");
  // No worker process ever started.
  EXPECT_FALSE(std::filesystem::exists(log));
  // The one entry is the first "dup": the refused duplicate did not remove or replace it.
  EXPECT_EQ(h->registry.workers.size(), 1u);
}

}  // namespace
