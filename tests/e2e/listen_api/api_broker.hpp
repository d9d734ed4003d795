#pragma once
// A whole broker (`init`) against `fake-vossmere --service`, with its local
// API reached over HTTP, and agent programs named claude that lead to the
// fake agent, so spawned agents run in real pty workers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/broker_process.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "net/http_client.hpp"

namespace atb_test {

inline const std::string kApiKey = "route-key";

struct ApiReply {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ApiBroker {
 public:
  // `open_files`: the broker's descriptor limit (soft, hard), as `ulimit -n` sets it;
  // `program`: the broker program to run (a bench may compare another build).
  explicit ApiBroker(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                     std::optional<std::pair<rlim_t, rlim_t>> open_files = std::nullopt,
                     std::string program = ATB_BINARY) {
    namespace fs = std::filesystem;
    bin_ = dir_.path() + "/bin";
    fs::create_directories(bin_);
    fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-agent", bin_ + "/claude");
    BrokerProcess::Options o = broker_options(dir_, fake_.base_url());
    o.args = std::move(args);
    o.env["TRELLAN_BROKER_API_KEY"] = kApiKey;
    o.env["PATH"] = bin_ + ":/usr/bin:/bin";
    o.env["FAKE_AGENT_FAMILY"] = "generic";
    for (auto& [k, v] : env) o.env[k] = v;
    o.open_files = open_files;
    broker_ = std::make_unique<BrokerProcess>(std::move(o), std::move(program));
    port_ = broker_->wait_listening().value_or(0);
    client_ = atb::net::HttpClient::create();
    // The start-up API answers 503 until the full API takes over.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ != 0 && call("GET", "/api/session").status != 200) {
      if (std::chrono::steady_clock::now() > deadline) {
        port_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  BrokerProcess& process() { return *broker_; }
  FakeServiceProcess& service() { return fake_; }
  const std::string& folder() const { return dir_.path(); }
  std::string project() const { return dir_.path() + "/project"; }

  ApiReply call(const std::string& method, const std::string& target,
                std::optional<std::string> json_body = {}, bool with_key = true,
                std::vector<atb::net::HttpHeader> headers = {}) {
    atb::net::HttpRequest r;
    r.method = method;
    r.url = url() + target;
    if (with_key) r.headers.push_back({"X-API-Key", kApiKey});
    if (json_body) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = *json_body;
    } else if (method == "POST" || method == "PUT" || method == "DELETE") {
      r.body = "";
    }
    for (auto& h : headers) r.headers.push_back(std::move(h));
    r.timeout = std::chrono::seconds(60);
    auto outcome = atb::net::send_blocking(*client_, std::move(r));
    if (!outcome.ok()) return ApiReply{-1, outcome.error().message};
    return ApiReply{outcome.response().status, outcome.response().body};
  }

  // Spawns a pty agent through the API, without the service's prompt and
  // identity, and waits until its screen shows the prompt.
  ApiReply spawn(const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
    extra["name"] = name;
    extra["skip_trellan_prompt"] = true;
    return call("POST", "/api/spawn", extra.dump());
  }

  // The plain screen of an agent.
  std::string screen(const std::string& name) {
    auto r = call("GET", "/api/spawned/" + name + "/snapshot");
    auto j = r.json();
    if (r.status != 200 || !j.is_object() || !j.contains("screen")) return {};
    return j["screen"].get<std::string>();
  }

  // Waits (up to the limit) for the screen to show `needle`.
  bool wait_screen(const std::string& name, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen(name).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The replay buffer once `holds` is true of it (or the last one read, after
  // the limit): events of a request may be recorded just after its answer.
  nlohmann::json wait_replay(const std::function<bool(const nlohmann::json&)>& holds,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      nlohmann::json replay = call("GET", "/api/events/replay").json();
      if (holds(replay) || std::chrono::steady_clock::now() >= deadline) return replay;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  TempDir dir_;
  FakeServiceProcess fake_;
  std::string bin_;
  std::unique_ptr<BrokerProcess> broker_;
  int port_ = 0;
  std::shared_ptr<atb::net::HttpClient> client_;
};

}  // namespace atb_test
