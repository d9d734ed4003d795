#pragma once
// A broker running against its own `fake-vossmere --service`, in a fresh
// folder, once its full API has taken over from the start-up one.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/http_probe.hpp"

namespace atb_test {

struct RunningBroker {
  FakeServiceProcess fake;
  TempDir dir;
  std::unique_ptr<BrokerProcess> broker;
  int port = 0;
  std::string key = "e2e-key";
  std::string failure;  // why the broker is not usable, with its log

  // `args` go after "init"; the key is given with blanks around it, as a user might.
  explicit RunningBroker(std::vector<std::string> args = {}) {
    auto o = broker_options(dir, fake.base_url());
    o.env["TRELLAN_BROKER_API_KEY"] = "  " + key + "  ";
    o.args = std::move(args);
    broker = std::make_unique<BrokerProcess>(std::move(o));
    auto listening = broker->wait_listening();
    if (!listening) {
      failure = "no listening line\n" + broker->stderr_text();
      return;
    }
    port = *listening;
    // The full API has taken over once /health names the real workspace.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto health = http_exchange(port, http_get("/health"));
      if (health && health->rfind("HTTP/1.1 200", 0) == 0 &&
          nlohmann::json::parse(http_body(*health), nullptr, false).value("workspaceId", "") != "ws_unknown")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure = "the full API did not take over\n" + broker->stderr_text();
    port = 0;
  }
  ~RunningBroker() {
    if (broker->running()) broker->signal(SIGTERM);
    broker->wait_exit();
  }
  RunningBroker(const RunningBroker&) = delete;
  RunningBroker& operator=(const RunningBroker&) = delete;

  std::string get(const std::string& path, const std::string& headers = "") {
    return http_exchange(port, http_get(path, headers)).value_or("");
  }
  // A GET with the broker's key.
  std::string get_keyed(const std::string& path) { return get(path, "x-api-key: " + key + "\r\n"); }
};

}  // namespace atb_test
