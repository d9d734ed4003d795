#pragma once
// One persistent `init --state-dir D` against `fake-vossmere --service`,
// driven through its local API, with the dashboard stream read by a
// WebSocket client, agents run by the fake echo agent in real pty workers
// (ready at once, no prompt of their own, no echo), what the agents were
// typed logged beside the state folder, the process ids of an agent and of
// its worker, and messages pushed into the broker's service stream.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/broker/polling.hpp"
#include "e2e/listen_api/api_broker.hpp"
#include "fakes/ws_test_client.hpp"

namespace atb_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kEchoAgentPath = std::string(ATB_FAKES_DIR) + "/fake-echo-agent";

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number in the line `name:` of /proc/PID/status; none once the process is gone.
inline std::optional<long> status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = name + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return std::nullopt;
}

// The parent of a process; none once the process is gone.
inline std::optional<pid_t> parent_of(pid_t pid) {
  if (auto ppid = status_field(pid, "PPid")) return static_cast<pid_t>(*ppid);
  return std::nullopt;
}

// Resident memory of a process in KiB (0 once it is gone).
inline long resident_kib(pid_t pid) { return status_field(pid, "VmRSS").value_or(0); }

// Shared by the fixture's members: made before the broker so its folders
// can be named on the broker's command line and in its environment.
struct RunFolders {
  TempDir root;
  fs::path state_dir = fs::path(root.path()) / "state";
  // Agents spawned without the service's identity do not know their name,
  // so every agent of a run writes here.
  fs::path typed_log = fs::path(root.path()) / "typed.input";
};

class MaintenanceRun {
 public:
  // `env` adds to (or replaces) the broker's environment.
  // `open_files`: the broker's descriptor limit (soft, hard).
  explicit MaintenanceRun(const std::map<std::string, std::string>& env = {},
                          std::optional<std::pair<rlim_t, rlim_t>> open_files = std::nullopt)
      : broker_({"--persist", "--state-dir", folders_.state_dir.string(), "--name", "hub"},
                with_agent_env(folders_, env), open_files) {
    if (!broker_.started()) return;
    auto [client, refused] =
        WsTestClient::connect(static_cast<std::uint16_t>(broker_.port()), "/ws", {{"X-API-Key", kApiKey}});
    events_ = std::move(client);
  }

  bool ready() const { return broker_.started() && events_ != nullptr; }
  ApiBroker& api() { return broker_; }
  BrokerProcess& process() { return broker_.process(); }
  FakeServiceProcess& service() { return broker_.service(); }
  const fs::path& state_dir() const { return folders_.state_dir; }

  // Every byte the run's agents read from their terminals.
  std::string typed() const { return file_text(folders_.typed_log); }

  // Spawns the fake echo agent through the API and waits for its worker_ready event.
  void spawn(const std::string& name, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json body = extra;
    body["cli"] = kEchoAgentPath;
    auto reply = broker_.spawn(name, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(wait_event("worker_ready", name)) << process().stderr_text();
  }

  // A message through the local API's send route.
  ApiReply send(const std::string& to, const std::string& text) {
    return broker_.call("POST", "/api/send", nlohmann::json{{"to", to}, {"text", text}}.dump());
  }

  // Pushes an event into the broker's service stream, once it is subscribed.
  void push(const nlohmann::json& event) {
    auto workspace = service().wait_subscribed_workspace();
    ASSERT_TRUE(workspace) << process().stderr_text();
    ASSERT_TRUE(service().push(*workspace, event));
  }

  // The pending-deliveries file as the last tick wrote it (null before the first).
  nlohmann::json pending_file() const {
    return nlohmann::json::parse(file_text(folders_.state_dir / "pending-hub.json"), nullptr, false);
  }

  // Types into the agent's terminal through the API.
  void type(const std::string& name, const std::string& data) {
    auto reply = broker_.call("POST", "/api/input/" + name, nlohmann::json{{"data", data}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // The agent program of the latest worker_ready event of `name`.
  std::optional<pid_t> agent_pid(const std::string& name) {
    std::optional<pid_t> pid;
    for (const auto& e : events_seen_)
      if (e.value("kind", "") == "worker_ready" && e.value("name", "") == name && e["pid"].is_number())
        pid = e["pid"].get<pid_t>();
    return pid;
  }
  // The pty worker that runs the agent: its program's parent.
  std::optional<pid_t> worker_pid(const std::string& name) {
    auto agent = agent_pid(name);
    return agent ? parent_of(*agent) : std::nullopt;
  }

  // Events of `kind` for `name` seen so far.
  std::vector<nlohmann::json> events(const std::string& kind, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_seen_)
      if (e.value("kind", "") == kind && e.value("name", "") == name) out.push_back(e);
    return out;
  }

  // When the test read each event of `kind` for `name` (its clock), in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& kind,
                                                              const std::string& name) {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < events_seen_.size(); ++i)
      if (events_seen_[i].value("kind", "") == kind && events_seen_[i].value("name", "") == name)
        out.push_back(arrivals_[i]);
    return out;
  }

  // Waits for the `count`th event of `kind` for `name` (reading the stream
  // on); returns it, or none when the stream ends or the deadline passes.
  std::optional<nlohmann::json> wait_event(const std::string& kind, const std::string& name,
                                           std::size_t count = 1, std::chrono::milliseconds limit = 30s) {
    if (!read_events_until([&] { return events(kind, name).size() >= count; }, limit)) return std::nullopt;
    return events(kind, name)[count - 1];
  }

  // Reads the stream on until `done` holds; false when the stream ends or
  // the deadline passes first.
  bool read_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !events_) return false;
      auto message = events_->next_message(left);
      if (!message) return false;
      if (message->kind != WsTestClient::Received::Kind::Text) continue;
      auto event = nlohmann::json::parse(message->data, nullptr, false);
      if (!event.is_object()) continue;
      events_seen_.push_back(std::move(event));
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
  }

  // The agent states the broker published on its service stream, in order:
  // the stream hands them back to the broker, which logs each as received.
  std::vector<std::string> published_states(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : process().stderr_lines()) {
      if (line.find("received vossmere ws event") == std::string::npos) continue;
      // The event is the line's last field, a quoted JSON text.
      auto at = line.rfind("\"{\\\"");
      if (at == std::string::npos) continue;
      auto quoted = nlohmann::json::parse(line.substr(at), nullptr, false);
      if (!quoted.is_string()) continue;
      auto m = nlohmann::json::parse(quoted.get<std::string>(), nullptr, false);
      if (!m.is_object() || m.value("type", "") != "agent.state") continue;
      if (!m["agent"].is_object() || m["agent"].value("name", "") != name) continue;
      out.push_back(m.value("state", "") + "/" + m.value("reason", ""));
    }
    return out;
  }

 private:
  static std::map<std::string, std::string> with_agent_env(const RunFolders& folders,
                                                           const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = {{"FAKE_INPUT_LOG", folders.typed_log.string()},
                                              {"FAKE_BANNER", "Fake echo agent ->pty:ready\\r\\n"},
                                              {"FAKE_NO_ECHO", "1"},
                                              {"FAKE_PROMPT", "\\e[0m"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  RunFolders folders_;
  ApiBroker broker_;
  std::unique_ptr<WsTestClient> events_;
  std::vector<nlohmann::json> events_seen_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;  // one per event seen
};

}  // namespace atb_test
