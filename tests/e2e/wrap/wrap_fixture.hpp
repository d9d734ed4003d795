/*
 * Gives a test everything wrap needs before it starts, then lets the test drive and observe the
 * session from outside. The constructor registers a workspace with the fake and keeps its id and
 * key; options() turns those into wrap's arguments and environment. After that, push() sends
 * events in through the fake, and typed() reads what the agent received from the log file that
 * options() names in FAKE_INPUT_LOG. Both directions are polled with deadlines, so a session must
 * already be started from options() before push() or wait_typed() can succeed.
 */
#pragma once
// One wrap session's surroundings: the service fake as a child process with a
// workspace made for the test, a folder with home, project and the fake agents
// linked as `codex` (the echo agent) and `claude`, and the environment wrap reads.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/wrap/terminal_harness.hpp"

namespace atb_test {

struct WrapWorld {
  FakeServiceProcess fake;
  TempDir dir;
  std::string workspace_id;
  std::string api_key;

  WrapWorld() {
    namespace fs = std::filesystem;
    auto made = fake.control("POST", "/_fake/workspaces", R"({"name":"team"})");
    workspace_id = made["workspace_id"];
    api_key = made["api_key"];
    fs::create_directories(bin());
    fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-echo-agent", bin() + "/codex");
    fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-agent", bin() + "/claude");
  }

  std::string bin() const { return dir.path() + "/bin"; }
  std::string input_log() const { return dir.path() + "/input.log"; }

  WrapTerminal::Options options(std::vector<std::string> args) const {
    auto b = broker_options(dir, fake.base_url());
    WrapTerminal::Options o;
    o.args = std::move(args);
    o.env = b.env;
    o.unset = b.unset;
    // Values inherited from the developer's shell would change the agent's name, channels or echo.
    // A test that wants one sets it in env afterwards, so the name then stands in both unset and
    // env.
    for (const char* n : {"TRELLAN_AGENT_NAME", "TRELLAN_CHANNELS", "TRELLAN_SKIP_PROMPT",
                          "TRELLAN_STRICT_AGENT_NAME", "TRELLAN_AGENT_TOKEN", "FAKE_NO_ECHO"})
      o.unset.insert(n);
    o.cwd = b.cwd;
    o.env["TRELLAN_API_KEY"] = api_key;
    o.env["TRELLAN_WORKSPACES_JSON"] =
        nlohmann::json::array({{{"workspace_id", workspace_id}, {"api_key", api_key}}}).dump();
    const char* path = std::getenv("PATH");
    // The test's own folder comes first, so `codex` and `claude` resolve to the linked fakes even
    // where real programs of those names are installed.
    o.env["PATH"] = bin() + ":" + (path ? path : "/usr/bin:/bin");
    o.env["AGENT_TRELLAN_BROKER_LOG"] = "stderr";
    o.env["RUST_LOG"] = "debug";
    o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
    o.env["NO_COLOR"] = "1";
    o.env["FAKE_INPUT_LOG"] = input_log();
    o.stderr_path = dir.path() + "/stderr.txt";
    return o;
  }

  std::string typed() const {
    // Binary mode keeps each \r as the agent logged it. A log that does not exist yet reads as an
    // empty string, so polling may begin before the agent starts.
    std::ifstream f(input_log(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool wait_typed(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (typed().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Pushes one stream event once wrap's stream is open.
  bool push(const nlohmann::json& event, const std::string& workspace = "") {
    nlohmann::json body = {{"workspace_id", workspace.empty() ? workspace_id : workspace},
                           {"text", event.dump()}};
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A reply without a positive count means nothing was delivered, and the push is tried again;
      // the first positive count ends the loop, so a delivered event is not sent twice.
      auto r = fake.control("POST", "/_fake/push", body.dump());
      if (r.is_object() && r.value("pushed", 0) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace atb_test
