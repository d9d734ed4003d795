#pragma once
// An app-server agent of a whole broker whose agent server is the fake
// service: spawned through the local API, found among the broker's
// children, and sent one message that must reach the server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace atb_test {

// A child of `parent` whose command line holds the word `word`, waited for up to 30 s.
inline std::optional<pid_t> child_with_word(pid_t parent, const std::string& word) {
  namespace fs = std::filesystem;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid != parent) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      const std::string quoted = std::string(1, '\0') + word + std::string(1, '\0');
      if (args.find(quoted) == std::string::npos) continue;
      return static_cast<pid_t>(std::stol(name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Spawns the agent `remote`, sends it one message, waits until its prompt
// reached the server and gives the program its worker runs (empty on failure,
// after a failed assertion).
inline std::string app_server_worker_program(ApiBroker& broker) {
  auto& fake = broker.service();
  const std::string prompt_path = "/session/ses-program/prompt_async";
  fake.control("POST", "/_fake/script",
               nlohmann::json{{"method", "POST"}, {"path", prompt_path}, {"responses", {{{"status", 204}}}}}.dump());
  nlohmann::json body = {{"cli", "opencode"},
                         {"harnessConfig",
                          {{"runtime", "app_server"},
                           {"protocol", "opencode"},
                           {"endpoint", fake.base_url()},
                           {"sessionId", "ses-program"}}}};
  auto spawned = broker.spawn("remote", body);
  EXPECT_EQ(spawned.status, 200) << spawned.body;
  auto worker = child_with_word(broker.process().pid(), "app-server");
  EXPECT_TRUE(worker) << broker.process().stderr_text();
  if (!worker) return "";
  std::error_code ec;
  const std::string program =
      std::filesystem::canonical("/proc/" + std::to_string(*worker) + "/exe", ec).string();
  auto sent = broker.call("POST", "/api/send", nlohmann::json{{"to", "remote"}, {"text", "hello"}}.dump());
  EXPECT_EQ(sent.status, 200) << sent.body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.recorded("POST", prompt_path) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake.recorded("POST", prompt_path), 1u) << broker.process().stderr_text();
  return program;
}

}  // namespace atb_test
