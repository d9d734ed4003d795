#pragma once
// `fake-vossmere --service` as a child process, with its control routes.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_process.hpp"
#include "e2e/broker/http_probe.hpp"

namespace atb_test {

class FakeServiceProcess {
 public:
  FakeServiceProcess() {
    BrokerProcess::Options o;
    o.subcommand = "--service";
    proc_.emplace(std::move(o), std::string(ATB_FAKES_DIR) + "/fake-vossmere");
    auto line = proc_->wait_stdout("port ");
    if (!line) throw std::runtime_error("fake-vossmere did not start");
    port_ = std::stoi(line->substr(5));
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control request; the answer's body parsed (null when it is not JSON).
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
    if (!body.empty())
      req += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    auto answer = http_exchange(port_, req);
    if (!answer) return nullptr;
    return nlohmann::json::parse(http_body(*answer), nullptr, false);
  }
  nlohmann::json state() { return control("GET", "/_fake/state"); }

  // How many requests with this method and path the fake has recorded.
  std::size_t recorded(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    auto all = control("GET", "/_fake/requests");
    if (!all.is_array()) return 0;
    for (const auto& r : all)
      if (r.value("method", "") == method && r.value("path", "") == path) ++n;
    return n;
  }

  // The first workspace once a broker's stream to it is open and subscribed
  // (none when that takes longer than `limit`).
  std::optional<std::string> wait_subscribed_workspace(
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto st = state();
      if (st.is_object() && !st["streams"].empty() && st["streams"][0]["open"] == true &&
          !st["streams"][0]["subscriptions"].empty())
        return st["workspaces"][0]["workspace_id"].get<std::string>();
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Sends `event` down the workspace's stream; false when no stream took it.
  bool push(const std::string& workspace_id, const nlohmann::json& event) {
    auto answer = control("POST", "/_fake/push",
                          nlohmann::json{{"workspace_id", workspace_id}, {"text", event.dump()}}.dump());
    return answer.is_object() && answer.value("pushed", 0) == 1;
  }

 private:
  std::optional<BrokerProcess> proc_;
  int port_ = 0;
};

}  // namespace atb_test
