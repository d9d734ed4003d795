// Releases and the shutdown of a whole broker run beside its main loop: a
// release that waits on a stuck worker (a stopped pty worker, an agent
// server that holds its abort) leaves the local API answering and the name
// taken until the worker is gone; the shutdown ends stopped workers
// together, bounds the offline notices of a hung service as a whole and
// skips them on a second signal; requests that come during the shutdown are
// answered at once.
#include <cctype>
#include <future>

#include "e2e/maintenance_process/maintenance_run.hpp"
#include "e2e/broker/process_stop.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// A request on a thread of its own, so the test can look at the broker meanwhile.
class Pending {
 public:
  Pending(ApiBroker& api, std::string method, std::string target)
      : answer_(std::async(std::launch::async, [&api, method = std::move(method), target = std::move(target)] {
          return api.call(method, target);
        })) {}
  bool done() const { return answer_.wait_for(0s) == std::future_status::ready; }
  ApiReply get() { return answer_.get(); }

 private:
  std::future<ApiReply> answer_;
};

// A log line as text: the broker colours its lines on standard error.
std::string plain(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    out += line[i];
  }
  return out;
}

std::vector<std::string> log_lines(BrokerProcess& broker) {
  std::vector<std::string> lines;
  for (const auto& line : broker.stderr_lines()) lines.push_back(plain(line));
  return lines;
}

bool logged(BrokerProcess& broker, const std::string& needle) {
  for (const auto& line : log_lines(broker))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// The process exists and has not been reaped.
bool present(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The processes whose parent is `parent` now.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

std::size_t recorded(FakeServiceProcess& fake, const std::string& method, const std::string& path) {
  return fake.recorded(method, path);
}

std::vector<std::string> names_listed(const ApiReply& reply) {
  std::vector<std::string> names;
  const auto body = reply.json();  // the loop below must not range over a temporary's member
  for (const auto& a : body["agents"]) names.push_back(a.value("name", ""));
  return names;
}

// While `name`'s release waits on its stuck worker, the loop answers: the
// agent is no longer listed, and a spawn of the same name is refused as for
// a running agent.
void expect_loop_free_during_release(MaintenanceRun& run, const std::string& name, const Pending& release) {
  ASSERT_TRUE(holds_within([&] {
    return logged(run.process(), "releasing worker target=broker::release name=" + name);
  })) << run.process().stderr_text();
  auto listed = run.api().call("GET", "/api/spawned");
  EXPECT_FALSE(release.done()) << "the listing was answered only after the release";
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(names_listed(listed), std::vector<std::string>{}) << listed.body;
  auto again = run.api().spawn(name, json{{"cli", kEchoAgentPath}});
  EXPECT_FALSE(release.done()) << "the spawn was answered only after the release";
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(again.json().value("error", ""), "agent '" + name + "' already exists") << again.body;
}

TEST(ReleaseProcess, StoppedPtyWorkerIsEndedBesideTheLoopAndItsNameFreedAfterwards) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("frozen");
  const auto worker = run.worker_pid("frozen");
  ASSERT_TRUE(worker);
  ASSERT_TRUE(stop_process(*worker));

  Pending release(run.api(), "DELETE", "/api/spawned/frozen");
  expect_loop_free_during_release(run, "frozen", release);
  EXPECT_TRUE(present(*worker));

  auto answer = release.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (json{{"name", "frozen"}, {"success", true}}));
  // Answered once the worker is gone.
  EXPECT_FALSE(present(*worker));
  ASSERT_TRUE(run.wait_event("agent_released", "frozen"));

  auto respawned = run.api().spawn("frozen", json{{"cli", kEchoAgentPath}});
  EXPECT_EQ(respawned.status, 200) << respawned.body;
  EXPECT_TRUE(run.wait_event("worker_ready", "frozen", 2)) << run.process().stderr_text();
}

TEST(ReleaseProcess, AppServerAgentWhoseServerHoldsTheAbortIsEndedBesideTheLoop) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto& fake = run.service();
  // The fake plays the agent server too; it keeps the abort unanswered.
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/session/ses-slow/abort"})");
  json body = {{"cli", "opencode"},
               {"harnessConfig",
                {{"runtime", "app_server"},
                 {"protocol", "opencode"},
                 {"endpoint", fake.base_url()},
                 {"sessionId", "ses-slow"},
                 {"release", "abort"}}}};
  auto spawned = run.api().spawn("remote", body);
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "remote")) << run.process().stderr_text();

  Pending release(run.api(), "DELETE", "/api/spawned/remote");
  ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/session/ses-slow/abort") == 1; }))
      << run.process().stderr_text();
  expect_loop_free_during_release(run, "remote", release);

  fake.control("POST", "/_fake/release");
  auto answer = release.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (json{{"name", "remote"}, {"success", true}}));
}

// Every release of the shutdown began before the first one ended.
TEST(ReleaseProcess, ShutdownEndsStoppedWorkersTogether) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  const std::vector<std::string> names = {"s1", "s2", "s3"};
  std::vector<pid_t> workers;
  for (const auto& name : names) {
    run.spawn(name);
    auto worker = run.worker_pid(name);
    ASSERT_TRUE(worker);
    workers.push_back(*worker);
  }
  for (pid_t worker : workers) ASSERT_TRUE(stop_process(worker));

  run.process().signal(SIGTERM);
  ASSERT_EQ(run.process().wait_exit(60s), 0) << run.process().stderr_text();
  const auto lines = log_lines(run.process());
  std::optional<std::size_t> first_end;
  std::map<std::string, std::size_t> began;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!first_end && lines[i].find("worker released target=broker::release") != std::string::npos) first_end = i;
    for (const auto& name : names)
      if (lines[i].find("releasing worker target=broker::release name=" + name) != std::string::npos)
        began.emplace(name, i);
  }
  ASSERT_TRUE(first_end) << run.process().stderr_text();
  ASSERT_EQ(began.size(), names.size()) << run.process().stderr_text();
  for (const auto& [name, at] : began) EXPECT_LT(at, *first_end) << name;
  for (pid_t worker : workers) EXPECT_FALSE(present(worker));
}

// A service that never answers the offline notices holds the shutdown for
// their bound as a whole, or not at all once a second signal comes; the
// workers and their agents are ended either way.
TEST(ReleaseProcess, ShutdownWithAHungServiceBoundsTheOfflineNoticesAndEndsTheAgents) {
  struct Row {
    std::string label;
    bool second_signal;
    std::string logged;
  };
  for (const auto& row :
       {Row{"bound", false, "offline notices not done in time; shutting down without the rest"},
        Row{"second signal", true, "stop signal during shutdown; skipping the remaining offline notices"}}) {
    SCOPED_TRACE(row.label);
    MaintenanceRun run;
    ASSERT_TRUE(run.ready()) << run.process().stderr_text();
    std::vector<pid_t> processes;
    for (const std::string name : {"a1", "a2"}) {
      run.spawn(name);
      auto agent = run.agent_pid(name);
      auto worker = run.worker_pid(name);
      ASSERT_TRUE(agent && worker);
      processes.push_back(*agent);
      processes.push_back(*worker);
    }
    auto& fake = run.service();
    fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/release"})");

    run.process().signal(SIGTERM);
    if (row.second_signal) {
      // Both agents and the broker itself wait for the service.
      ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/v1/agents/release") == 3; }))
          << run.process().stderr_text();
      run.process().signal(SIGINT);
    }
    // One notice alone would take the service client's 30 s.
    ASSERT_EQ(run.process().wait_exit(45s), 0) << run.process().stderr_text();
    EXPECT_TRUE(logged(run.process(), row.logged)) << run.process().stderr_text();
    // The second signal ends the notices before their bound does.
    if (row.second_signal) {
      EXPECT_FALSE(logged(run.process(), "offline notices not done in time")) << run.process().stderr_text();
    }
    for (pid_t pid : processes) EXPECT_TRUE(holds_within([&] { return !present(pid); })) << pid;
    fake.control("POST", "/_fake/release");
  }
}

// The offline notices do not hold the releases back: while a hung service
// keeps every notice, the workers and their agents are ended already.
TEST(ReleaseProcess, ShutdownReleasesTheWorkersWhileTheServiceHoldsTheOfflineNotices) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  std::vector<pid_t> processes;
  for (const std::string name : {"b1", "b2"}) {
    run.spawn(name);
    auto agent = run.agent_pid(name);
    auto worker = run.worker_pid(name);
    ASSERT_TRUE(agent && worker);
    processes.push_back(*agent);
    processes.push_back(*worker);
  }
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/release"})");

  run.process().signal(SIGTERM);
  ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/v1/agents/release") == 3; }))
      << run.process().stderr_text();
  for (pid_t pid : processes) EXPECT_TRUE(holds_within([&] { return !present(pid); })) << pid;
  // The notices are still held: their bound has not passed yet.
  EXPECT_FALSE(logged(run.process(), "offline notices not done in time")) << run.process().stderr_text();
  ASSERT_EQ(run.process().wait_exit(45s), 0) << run.process().stderr_text();
  EXPECT_TRUE(logged(run.process(), "offline notices not done in time")) << run.process().stderr_text();
  fake.control("POST", "/_fake/release");
}

// A second stop signal also ends the grace of the workers still releasing:
// an app-server agent whose server never answers the abort is killed then,
// not after its own long wait, and leaves no process behind.
TEST(ReleaseProcess, SecondSignalEndsTheGraceOfAWorkerWhoseServerHoldsTheAbort) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/session/ses-mute/abort"})");
  json body = {{"cli", "opencode"},
               {"harnessConfig",
                {{"runtime", "app_server"},
                 {"protocol", "opencode"},
                 {"endpoint", fake.base_url()},
                 {"sessionId", "ses-mute"},
                 {"release", "abort"}}}};
  auto spawned = run.api().spawn("mute", body);
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "mute")) << run.process().stderr_text();
  const auto workers = children_of(run.process().pid());
  ASSERT_FALSE(workers.empty());

  run.process().signal(SIGTERM);
  // The shutdown's release has reached the server, which keeps it.
  ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/session/ses-mute/abort") == 1; }))
      << run.process().stderr_text();
  run.process().signal(SIGTERM);
  // A hang guard: the worker's own grace is far longer.
  ASSERT_EQ(run.process().wait_exit(25s), 0) << run.process().stderr_text();
  EXPECT_TRUE(logged(run.process(), "ending the workers still releasing now")) << run.process().stderr_text();
  for (pid_t pid : workers) EXPECT_TRUE(holds_within([&] { return !present(pid); })) << pid;
  fake.control("POST", "/_fake/release");
}

// After the shutdown's answer the loop takes no request: each one is answered
// at once, the list routes with their empty lists, the others as closed.
TEST(ReleaseProcess, RequestsDuringShutdownAreAnsweredAtOnce) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("slow");
  const auto worker = run.worker_pid("slow");
  ASSERT_TRUE(worker);
  // The shutdown lasts: the service holds its notices, the worker is stopped.
  auto& fake = run.service();
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents/release"})");
  ASSERT_TRUE(stop_process(*worker));

  auto shutdown = run.api().call("POST", "/api/shutdown");
  ASSERT_EQ(shutdown.status, 200) << shutdown.body;
  EXPECT_EQ(shutdown.json(), (json{{"status", "shutting_down"}}));
  // The loop has ended once the shutdown tells the service.
  ASSERT_TRUE(holds_within([&] { return recorded(fake, "POST", "/v1/agents/release") >= 1; }))
      << run.process().stderr_text();

  const json closed = {{"code", "internal_error"}, {"message", "internal channel closed"}};
  struct Row {
    std::string method, target;
    int status;
    json body;
  };
  for (const auto& row : {Row{"GET", "/api/spawned", 200, json{{"agents", json::array()}, {"success", false}}},
                          Row{"GET", "/api/threads", 200, json{{"threads", json::array()}}},
                          Row{"GET", "/api/status", 500, closed},
                          Row{"POST", "/api/shutdown", 500, closed},
                          Row{"DELETE", "/api/spawned/slow", 500,
                              json{{"error", "internal channel closed"}, {"success", false}}}}) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto reply = run.api().call(row.method, row.target);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_EQ(reply.json(), row.body) << reply.body;
  }
  ASSERT_EQ(run.process().wait_exit(60s), 0) << run.process().stderr_text();
  EXPECT_FALSE(present(*worker));
  fake.control("POST", "/_fake/release");
}

// A daemon an agent leaves in a session of its own (Codex starts its app
// server so) goes with the agent's release; the agent's worker adopts it.
TEST(ReleaseProcess, ADaemonTheAgentLeftInASessionOfItsOwnGoesWithTheRelease) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  const fs::path pid_file = run.state_dir().parent_path() / "daemon.pid";
  auto reply = run.api().spawn(
      "host", json{{"cli", "/bin/sh"},
                   {"args", {"-c", "(setsid sh -c 'echo $$ > " + pid_file.string() +
                                       "; exec sleep 1000' &); echo '->pty:ready'; exec sleep 1000"}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "host")) << run.process().stderr_text();
  pid_t daemon = 0;
  ASSERT_TRUE(holds_within([&] {
    std::string text = file_text(pid_file);
    if (text.empty() || text.back() != '\n') return false;
    daemon = std::stoi(text);
    return true;
  }));
  auto worker = run.worker_pid("host");
  ASSERT_TRUE(worker);
  // Orphaned at once, it is the worker's, not init's.
  EXPECT_EQ(parent_of(daemon), *worker);

  ASSERT_EQ(run.api().call("DELETE", "/api/spawned/host").status, 200);
  ASSERT_TRUE(run.wait_event("agent_released", "host"));
  EXPECT_TRUE(holds_within([&] { return !present(daemon); }, 10s)) << "daemon " << daemon << " outlived the release";
}

}  // namespace
}  // namespace atb_test
