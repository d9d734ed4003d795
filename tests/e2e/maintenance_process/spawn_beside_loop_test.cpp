// A spawn's slow calls run beside the broker's loop: while the service holds
// the pre-registration, a Codex app server never answers its thread, or an
// agent program's MCP helper command hangs, the broker answers its status,
// its listing and a send to a healthy agent, refuses a second spawn of the
// same name, keeps a message for the starting agent until it runs, and
// answers the held spawn with its real outcome once the call is through.
// A shutdown during such a spawn ends promptly with nothing started.
#include <sys/stat.h>

#include <future>

#include "e2e/headless/headless_support.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// A request on a thread of its own, so the test can look at the broker meanwhile.
class Pending {
 public:
  Pending(ApiBroker& api, std::string method, std::string target, std::optional<std::string> body = {})
      : answer_(std::async(std::launch::async, [&api, method = std::move(method), target = std::move(target),
                                                body = std::move(body)] { return api.call(method, target, body); })) {}
  bool done() const { return answer_.wait_for(0s) == std::future_status::ready; }
  ApiReply get() { return answer_.get(); }

 private:
  std::future<ApiReply> answer_;
};

json spawn_body(const std::string& name, json extra) {
  extra["name"] = name;
  if (!extra.contains("skip_trellan_prompt")) extra["skip_trellan_prompt"] = true;
  return extra;
}

std::vector<std::string> names_listed(const ApiReply& reply) {
  std::vector<std::string> names;
  const auto body = reply.json();
  for (const auto& a : body["agents"]) names.push_back(a.value("name", ""));
  return names;
}

// Once the service has the pre-registration of `name` (held or not). The
// agents spawned before it were pre-registered too, so a count of the
// route's calls would not say whose call the service holds.
bool service_has_spawn_of(FakeServiceProcess& fake, const std::string& name) {
  return holds_within([&] {
    auto all = fake.control("GET", "/_fake/requests");
    if (!all.is_array()) return false;
    for (const auto& r : all)
      if (r.value("method", "") == "POST" && r.value("path", "") == "/v1/agents/spawn" &&
          r.value("body", "").find("\"" + name + "\"") != std::string::npos)
        return true;
    return false;
  });
}

// Run as the agent, the stand-in `droid` is the echo agent drawing droid's
// input row as its prompt, so that it is found ready as droid is.
constexpr const char* kDroidInputRow =
    "export FAKE_PROMPT=\"$(printf '\\342\\225\\255\\342\\224\\200\\r\\n\\342\\224\\202 > \\r\\n"
    "\\342\\225\\260\\342\\224\\200')\"\n";

// The same for Codex: its input row begins with its prompt sign.
constexpr const char* kCodexInputRow = "export FAKE_PROMPT=\"$(printf '\\342\\200\\272 ')\"\n";

// While `held` waits on its call: status, listing and a send to `steady`
// answer, a second spawn of `name` is refused, and a message for `name`
// is kept for it. Each is checked to come back before the held spawn.
void expect_loop_free(MaintenanceRun& run, const Pending& held, const std::string& name) {
  auto status = run.api().call("GET", "/api/status");
  EXPECT_FALSE(held.done()) << "the status was answered only after the spawn";
  EXPECT_EQ(status.status, 200) << status.body << run.process().stderr_text();

  auto listed = run.api().call("GET", "/api/spawned");
  EXPECT_FALSE(held.done()) << "the listing was answered only after the spawn";
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(names_listed(listed), std::vector<std::string>{"steady"}) << listed.body;

  auto sent = run.send("steady", "to the steady one");
  EXPECT_FALSE(held.done()) << "the send was answered only after the spawn";
  EXPECT_EQ(sent.status, 200) << sent.body;

  auto again = run.api().spawn(name, json{{"cli", kEchoAgentPath}});
  EXPECT_FALSE(held.done()) << "the second spawn was answered only after the first";
  EXPECT_EQ(again.status, 500) << again.body << run.process().stderr_text();
  EXPECT_EQ(again.json().value("error", ""), "agent '" + name + "' already exists") << again.body;

  auto early = run.send(name, "kept for the starting one");
  EXPECT_FALSE(held.done()) << "the send to the starting agent was answered only after its spawn";
  EXPECT_EQ(early.status, 200) << early.body;
  auto queued = run.wait_event("delivery_queued", name);
  ASSERT_TRUE(queued) << run.process().stderr_text();
  EXPECT_EQ(queued->value("reason", ""), "agent_starting") << queued->dump();
}

TEST(SpawnBesideLoop, HeldPreRegistrationLeavesTheLoopFreeAndTheSpawnGetsItsOutcome) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("steady");
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/spawn"})");

  Pending held(run.api(), "POST", "/api/spawn", spawn_body("slow", {{"cli", kEchoAgentPath}}).dump());
  ASSERT_TRUE(service_has_spawn_of(fake, "slow")) << run.process().stderr_text();
  expect_loop_free(run, held, "slow");

  fake.control("POST", "/_fake/release");
  auto answer = held.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["pre_registered"], true) << answer.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "slow")) << run.process().stderr_text();
  // The message that came while it started reaches it.
  EXPECT_TRUE(holds_within([&] { return run.typed().find("kept for the starting one") != std::string::npos; }))
      << run.typed();
}

TEST(SpawnBesideLoop, SilentCodexAppServerLeavesTheLoopFreeUntilItsThreadIsGivenUp) {
  TempDir bin;
  const std::string codex = std::string(bin.path()) + "/codex";
  std::filesystem::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-codex-app-server", codex);
  const std::string log = std::string(bin.path()) + "/codex.log";
  MaintenanceRun run({{"PATH", std::string(bin.path()) + ":/usr/bin:/bin"},
                      {"FAKE_CODEX_SILENT", "1"},
                      {"FAKE_CODEX_LOG", log}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("steady");

  Pending held(run.api(), "POST", "/api/spawn", spawn_body("coder", {{"cli", "codex"}}).dump());
  // The app server has been asked for its first step and keeps silent.
  ASSERT_TRUE(holds_within([&] { return file_text(log).find("\"line\"") != std::string::npos; }))
      << run.process().stderr_text();
  expect_loop_free(run, held, "coder");

  // The thread is given up at its bound; the agent starts without it.
  auto answer = held.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.json()["sessionId"].is_null()) << answer.body;
}

TEST(SpawnBesideLoop, HangingMcpHelperCommandHoldsOnlyItsOwnSpawn) {
  TempDir bin;
  const std::string go = std::string(bin.path()) + "/go";
  const std::string calls = std::string(bin.path()) + "/droid.calls";
  // A stand-in `droid`: its `mcp` commands wait until the test lets them
  // go; run as the agent it is the echo agent.
  const std::string droid = std::string(bin.path()) + "/droid";
  std::ofstream(droid) << "#!/bin/sh\nif [ \"$1\" = mcp ]; then\n  echo \"$*\" >> '" << calls
                       << "'\n  while [ ! -e '" << go << "' ]; do sleep 0.05; done\n  exit 0\nfi\n" << kDroidInputRow
                       << "exec '" << kEchoAgentPath << "'\n";
  ::chmod(droid.c_str(), 0755);
  MaintenanceRun run({{"PATH", std::string(bin.path()) + ":/usr/bin:/bin"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("steady");

  Pending held(run.api(), "POST", "/api/spawn",
               spawn_body("helper", {{"cli", "droid"}, {"skip_trellan_prompt", false}}).dump());
  ASSERT_TRUE(holds_within([&] { return !file_text(calls).empty(); })) << run.process().stderr_text();
  expect_loop_free(run, held, "helper");

  // A second agent starts and gets ready while the first still waits.
  auto second = run.api().spawn("second", json{{"cli", kEchoAgentPath}});
  EXPECT_FALSE(held.done());
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "second")) << run.process().stderr_text();
  EXPECT_FALSE(held.done());

  std::ofstream(go) << "go\n";
  auto answer = held.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "helper")) << run.process().stderr_text();
  EXPECT_NE(file_text(calls).find("mcp add"), std::string::npos) << file_text(calls);
}

// A stand-in `codex` in its own folder: its app server is the fake one,
// silent while the folder holds a file named "silent"; run as the agent it
// is the echo agent. The app server writes its process id and what it reads
// beside it.
struct CodexStandIn {
  TempDir bin;
  std::string folder = bin.path();
  std::string log = folder + "/codex.log";
  std::string pid_file = folder + "/codex.pid";
  std::string silent = folder + "/silent";

  CodexStandIn() {
    const std::string codex = folder + "/codex";
    std::ofstream(codex) << "#!/bin/sh\nif [ \"$1\" = app-server ]; then\n  [ -e '" << silent
                         << "' ] && export FAKE_CODEX_SILENT=1\n  exec '" << ATB_FAKES_DIR
                         << "/fake-codex-app-server' \"$@\"\nfi\n" << kCodexInputRow << "exec '" << kEchoAgentPath
                         << "'\n";
    ::chmod(codex.c_str(), 0755);
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", folder + ":/usr/bin:/bin"}, {"FAKE_CODEX_LOG", log}, {"FAKE_CODEX_PID_FILE", pid_file}};
  }
  void go_silent() const { std::ofstream(silent) << "1\n"; }
  // Lines the app servers have read so far.
  std::size_t lines_read() const {
    const std::string text = file_text(log);
    std::size_t n = 0;
    for (auto at = text.find("{\"line\""); at != std::string::npos; at = text.find("{\"line\"", at + 1)) ++n;
    return n;
  }
  // The latest app server still runs: its thread is still being waited for.
  bool server_running() const {
    const std::string text = file_text(pid_file);
    return !text.empty() && !process_gone(static_cast<pid_t>(std::stol(text)));
  }
};

// While the coder's thread is still pending at its silent app server:
// status and a send to "steady" are answered, and a message for the coder
// is kept for it with `reason`.
void expect_loop_free_while_thread_pending(MaintenanceRun& run, CodexStandIn& codex, const std::string& text,
                                           const std::string& reason) {
  auto status = run.api().call("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  auto sent = run.send("steady", "to the steady one");
  EXPECT_EQ(sent.status, 200) << sent.body;
  auto early = run.send("coder", text);
  EXPECT_EQ(early.status, 200) << early.body;
  EXPECT_TRUE(codex.server_running()) << "answered only once the thread was given up";
  auto queued = run.wait_event("delivery_queued", "coder");
  ASSERT_TRUE(queued) << run.process().stderr_text();
  EXPECT_EQ(queued->value("reason", ""), reason) << queued->dump();
}

// A Codex agent asked for on the service stream, with an app server that
// never answers: the stream's spawn waits beside the loop, and the agent
// starts once its thread is given up, with the message that came meanwhile.
TEST(SpawnBesideLoop, ServiceStreamSpawnWithASilentCodexAppServerLeavesTheLoopFree) {
  CodexStandIn codex;
  codex.go_silent();
  MaintenanceRun run(codex.env());
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("steady");

  run.push(json{{"type", "agent.spawn_requested"}, {"id", "ev-coder"}, {"agent", {{"name", "coder"}, {"cli", "codex"}}}});
  ASSERT_TRUE(holds_within([&] { return codex.lines_read() >= 1; })) << run.process().stderr_text();

  ASSERT_NO_FATAL_FAILURE(expect_loop_free_while_thread_pending(run, codex, "kept for the coder", "agent_starting"));

  auto spawned = run.wait_event("agent_spawned", "coder", 1, 60s);
  ASSERT_TRUE(spawned) << run.process().stderr_text();
  EXPECT_EQ(spawned->value("source", ""), "vossmere_ws") << spawned->dump();
  EXPECT_TRUE(holds_within([&] { return run.typed().find("kept for the coder") != std::string::npos; }))
      << run.typed();
}

// A Codex agent's restart whose app server never answers: the restart
// waits beside the loop, a message for the agent is kept for it, and the
// agent is back once its thread is given up.
TEST(SpawnBesideLoop, CodexRestartWithASilentAppServerLeavesTheLoopFree) {
  CodexStandIn codex;
  MaintenanceRun run(codex.env());
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("steady");
  auto first = run.api().call(
      "POST", "/api/spawn",
      spawn_body("coder", {{"cli", "codex"}, {"restart_policy", {{"cooldown_ms", 300}, {"max_restarts", 1}}}})
          .dump());
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "coder")) << run.process().stderr_text();
  auto agent = run.agent_pid("coder");
  ASSERT_TRUE(agent);

  const std::size_t before = codex.lines_read();
  codex.go_silent();
  ASSERT_EQ(::kill(*agent, SIGKILL), 0);
  ASSERT_TRUE(run.wait_event("agent_restarting", "coder")) << run.process().stderr_text();
  ASSERT_TRUE(holds_within([&] { return codex.lines_read() > before; })) << run.process().stderr_text();

  ASSERT_NO_FATAL_FAILURE(
      expect_loop_free_while_thread_pending(run, codex, "kept for the restarted coder", "agent_restarting"));

  ASSERT_TRUE(run.wait_event("agent_restarted", "coder", 1, 60s)) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return run.typed().find("kept for the restarted coder") != std::string::npos; }))
      << run.typed();
}

// SIGTERM while an agent program's MCP helper command hangs: the helper
// ends with the broker instead of living on.
TEST(SpawnBesideLoop, HangingMcpHelperCommandEndsWithTheBroker) {
  TempDir bin;
  const std::string pids = std::string(bin.path()) + "/helper.pids";
  const std::string droid = std::string(bin.path()) + "/droid";
  std::ofstream(droid) << "#!/bin/sh\nif [ \"$1\" = mcp ]; then\n  echo $$ >> '" << pids
                       << "'\n  while :; do sleep 0.05; done\nfi\n" << kDroidInputRow << "exec '" << kEchoAgentPath
                       << "'\n";
  ::chmod(droid.c_str(), 0755);
  MaintenanceRun run({{"PATH", std::string(bin.path()) + ":/usr/bin:/bin"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  Pending held(run.api(), "POST", "/api/spawn",
               spawn_body("helper", {{"cli", "droid"}, {"skip_trellan_prompt", false}}).dump());
  ASSERT_TRUE(holds_within([&] { return !file_text(pids).empty(); })) << run.process().stderr_text();
  const pid_t helper = static_cast<pid_t>(std::stol(file_text(pids)));

  run.process().signal(SIGTERM);
  EXPECT_EQ(run.process().wait_exit(20s), 0) << run.process().stderr_text();
  EXPECT_TRUE(wait_gone(helper, 10s)) << "the helper outlived the broker";
  if (!process_gone(helper)) ::kill(helper, SIGKILL);
  EXPECT_NE(held.get().status, 200);
}

// Released while its pre-registration is held: the release answers at once,
// the spawn is answered as refused once the call is back, nothing runs, and
// the service hears the agent is offline.
TEST(SpawnBesideLoop, ReleaseDuringAHeldSpawnStartsNothing) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("steady");
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/spawn"})");
  Pending held(run.api(), "POST", "/api/spawn", spawn_body("slow", {{"cli", kEchoAgentPath}}).dump());
  ASSERT_TRUE(service_has_spawn_of(fake, "slow")) << run.process().stderr_text();

  auto released = run.api().call("DELETE", "/api/spawned/slow");
  EXPECT_FALSE(held.done());
  EXPECT_EQ(released.status, 200) << released.body;

  fake.control("POST", "/_fake/release");
  auto answer = held.get();
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.json().value("error", ""), "agent 'slow' was released before it started") << answer.body;
  EXPECT_TRUE(holds_within([&] { return fake.recorded("POST", "/v1/agents/release") >= 1; }))
      << run.process().stderr_text();
  auto listed = run.api().call("GET", "/api/spawned");
  EXPECT_EQ(names_listed(listed), std::vector<std::string>{"steady"}) << listed.body;
  // The name is free again once the notice is through.
  EXPECT_TRUE(holds_within([&] { return run.api().spawn("slow", json{{"cli", kEchoAgentPath}}).status == 200; }))
      << run.process().stderr_text();
}

// SIGTERM while a spawn waits on its held pre-registration: the broker ends
// within the bound of its offline notices, the agent is told offline, and
// no worker was started for it.
TEST(SpawnBesideLoop, ShutdownDuringAHeldSpawnEndsPromptlyWithNothingStarted) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/spawn"})");
  Pending held(run.api(), "POST", "/api/spawn", spawn_body("slow", {{"cli", kEchoAgentPath}}).dump());
  ASSERT_TRUE(service_has_spawn_of(fake, "slow")) << run.process().stderr_text();

  run.process().signal(SIGTERM);
  // The held call alone would take the service client's 3 x 30 s.
  EXPECT_EQ(run.process().wait_exit(20s), 0) << run.process().stderr_text();
  auto all = fake.control("GET", "/_fake/requests");
  bool told = false;
  for (const auto& r : all)
    if (r.value("path", "") == "/v1/agents/release" && r.value("body", "").find("\"slow\"") != std::string::npos)
      told = true;
  EXPECT_TRUE(told) << all.dump();
  EXPECT_EQ(run.typed(), "");
  auto answer = held.get();
  EXPECT_NE(answer.status, 200) << answer.body;
  fake.control("POST", "/_fake/release");
}

}  // namespace
}  // namespace atb_test
