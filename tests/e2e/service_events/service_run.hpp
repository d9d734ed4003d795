#pragma once
// One persistent `init` run against `fake-vossmere --service`, with the
// helpers the service-event tests share: pushing stream events into the
// broker's workspace, reading what the fake agents were typed and what they
// found in their environment, and the broker's state file.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"

namespace atb_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls `pred` every 20 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class ServiceRun {
 public:
  explicit ServiceRun(std::map<std::string, std::string> env = {}) : ServiceRun(std::move(env), nullptr) {}
  // `before_start` sets the fake up before the broker first connects; the
  // stream is then left to the test (see wait_stream).
  ServiceRun(std::map<std::string, std::string> env,
             const std::function<void(FakeServiceProcess&)>& before_start) {
    if (before_start) before_start(fake_);
    state_dir_ = fs::path(dir_.path()) / "state";
    agents_dir_ = fs::path(dir_.path()) / "agents";
    fs::create_directories(agents_dir_);
    auto o = broker_options(dir_, fake_.base_url());
    o.args = {"--persist", "--state-dir", state_dir_.string(), "--name", "hub", "--channels", "general"};
    o.env["FAKE_INPUT_LOG"] = (agents_dir_ / "{agent}.input").string();
    o.env["FAKE_ENV_LOG"] = (agents_dir_ / "{agent}.env").string();
    o.env["TRELLAN_BROKER_API_KEY"] = kKey;
    for (auto& [k, v] : env) o.env[k] = v;
    broker_.emplace(std::move(o));
    auto port = broker_->wait_listening();
    if (!port) throw std::runtime_error("broker did not listen");
    api_port_ = *port;
    if (before_start) return;
    auto subscribed = fake_.wait_subscribed_workspace();
    if (!subscribed) throw std::runtime_error("stream never subscribed");
    workspace_id_ = *subscribed;
    own_name_ = fake_.state()["workspaces"][0]["agents"][0]["name"];
  }

  // Until the workspace has exactly one open stream and it is subscribed
  // (an event pushed then reaches the broker once); takes the workspace.
  bool wait_stream(std::chrono::milliseconds limit = 30s) {
    bool settled = eventually(
        [&] {
          auto st = fake_.state();
          if (!st.is_object() || st["workspaces"].empty()) return false;
          std::size_t open = 0, subscribed = 0;
          for (const auto& s : st["streams"]) {
            if (s["open"] != true) continue;
            ++open;
            if (!s["subscriptions"].empty()) ++subscribed;
          }
          return open == 1 && subscribed == 1;
        },
        limit);
    if (!settled) return false;
    auto st = fake_.state();
    workspace_id_ = st["workspaces"][0]["workspace_id"];
    own_name_ = st["workspaces"][0]["agents"][0]["name"];
    return true;
  }

  FakeServiceProcess& fake() { return fake_; }
  BrokerProcess& broker() { return *broker_; }
  const std::string& workspace_id() const { return workspace_id_; }
  const std::string& own_name() const { return own_name_; }
  const fs::path& state_dir() const { return state_dir_; }
  std::string echo_agent() const { return std::string(ATB_FAKES_DIR) + "/fake-echo-agent"; }

  void push(const nlohmann::json& event) { ASSERT_TRUE(fake_.push(workspace_id_, event)); }

  // A local API call with the broker's key: the status and the parsed body.
  std::pair<int, nlohmann::json> api(const std::string& method, const std::string& path,
                                     const nlohmann::json& body = nullptr) {
    std::string req = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                      "x-api-key: " + kKey + "\r\n";
    const std::string text = body.is_null() ? std::string() : body.dump();
    if (!text.empty()) req += "content-type: application/json\r\n";
    req += "content-length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    auto answer = http_exchange(api_port_, req, std::chrono::seconds(60));
    if (!answer || answer->size() < 12) return {-1, nullptr};
    return {std::stoi(answer->substr(9, 3)), nlohmann::json::parse(http_body(*answer), nullptr, false)};
  }

  std::string typed(const std::string& agent) const { return read_file(agents_dir_ / (agent + ".input")); }
  std::string agent_env(const std::string& agent) const { return read_file(agents_dir_ / (agent + ".env")); }
  bool wait_typed(const std::string& agent, const std::string& needle) const {
    return eventually([&] { return typed(agent).find(needle) != std::string::npos; });
  }

  nlohmann::json state_file() const {
    auto text = read_file(state_dir_ / "state-hub.json");
    return nlohmann::json::parse(text, nullptr, false);
  }
  std::optional<int> agent_pid(const std::string& name) const {
    auto st = state_file();
    if (!st.is_object() || !st["agents"].contains(name) || !st["agents"][name]["pid"].is_number()) return {};
    return st["agents"][name]["pid"].get<int>();
  }

  // The recorded service requests with this method and path.
  std::size_t request_count(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : fake_.control("GET", "/_fake/requests"))
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_.control("GET", "/_fake/requests"))
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }

  // Spawns an echo agent by a service event and waits until the broker says it started.
  void spawn(const std::string& name, std::optional<std::string> channel = std::nullopt,
             std::optional<std::string> task = std::nullopt) {
    events_spawned_++;
    nlohmann::json agent{{"name", name}, {"cli", echo_agent()}};
    if (channel) agent["channel"] = *channel;
    if (task) agent["task"] = *task;
    push(nlohmann::json{{"type", "agent.spawn_requested"},
                        {"id", "spawn-" + name + "-" + std::to_string(events_spawned_)},
                        {"agent", agent}});
    ASSERT_TRUE(broker_->wait_stderr("[agent-trellan] spawned worker '" + name + "' via vossmere"))
        << broker_->stderr_text();
  }

 private:
  FakeServiceProcess fake_;
  TempDir dir_;
  fs::path state_dir_;
  fs::path agents_dir_;
  std::optional<BrokerProcess> broker_;
  std::string workspace_id_;
  std::string own_name_;
  int api_port_ = 0;
  int events_spawned_ = 0;
  static constexpr const char* kKey = "service-run-key";
};

}  // namespace atb_test
