#pragma once
// A persistent broker against the local stand-in of the service, driving one
// of the real agent programs (Claude Code, Codex, Gemini CLI, opencode, droid) in its pty
// worker, with a home of its own that a test may seed as a set-up user's
// would be, the agent's worker log, what the program recorded of the
// prompts it received, and the program's processes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/maintenance_process/maintenance_run.hpp"
#include "broker/protocol/worker_to_broker.hpp"

namespace atb_test::real_agents {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every string inside a JSON value.
inline void collect_strings(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

// The texts a program recorded under `dir` (JSON files and JSON-lines
// files alike) that contain `needle`.
inline std::vector<std::string> recorded_texts(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->file_size(ec) > 64 * 1024 * 1024) continue;
    const std::string text = file_text(it->path());
    if (text.find(needle) == std::string::npos) continue;
    std::vector<std::string> strings;
    auto whole = json::parse(text, nullptr, false);
    if (!whole.is_discarded()) {
      collect_strings(whole, strings);
    } else {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        auto one = json::parse(line, nullptr, false);
        if (!one.is_discarded()) collect_strings(one, strings);
      }
    }
    for (auto& s : strings)
      if (s.find(needle) != std::string::npos) out.push_back(std::move(s));
  }
  return out;
}

// The processes that run with `home` as their home, but `except`: what a
// run's broker started (agents, their helpers and daemons) and left behind.
inline std::vector<pid_t> processes_with_home(const fs::path& home, pid_t except) {
  std::vector<pid_t> out;
  const std::string wanted = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == except || pid == ::getpid()) continue;
    std::string environ_text = file_text(entry.path() / "environ");
    for (std::size_t at = 0; at < environ_text.size();) {
      auto end = environ_text.find('\0', at);
      if (end == std::string::npos) end = environ_text.size();
      if (environ_text.compare(at, end - at, wanted) == 0) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// The command lines of `pids`, for a failure message.
inline std::string command_lines(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    std::string cmdline = file_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    out += std::to_string(pid) + ": " + cmdline + "\n";
  }
  return out;
}

// The vendors' servers, turning every request down at once as a server does
// a bad key, so that a program's turn ends instead of retrying a closed port
// for a minute with the next message queued behind it (and drawn folded).
class RefusingVendor {
 public:
  RefusingVendor() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the vendor stand-in cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingVendor() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  RefusingVendor(const RefusingVendor&) = delete;
  RefusingVendor& operator=(const RefusingVendor&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      timeval limit{5, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[4096];
      // The head, and as much of the body as its length names.
      for (;;) {
        auto n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t body = 0;
        std::string head = request.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("content-length:"); at != std::string::npos) body = std::stoul(head.substr(at + 15));
        if (request.size() >= head_end + 4 + body) break;
      }
      const std::string answer =
          R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})";
      const std::string reply = "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\ncontent-length: " +
                                std::to_string(answer.size()) + "\r\nconnection: close\r\n\r\n" + answer;
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class RealAgentRun {
 public:
  // `extra` joins the broker's environment, which its agents inherit; a PATH
  // there goes before the sandbox's own.
  explicit RealAgentRun(const std::map<std::string, std::string>& extra = {})
      : run_(environment(vendor_, extra)),
        home_(fs::path(run_.api().folder()) / "home"),
        project_(run_.api().project()) {}

  bool ready() const { return run_.ready(); }
  MaintenanceRun& run() { return run_; }
  const fs::path& home() const { return home_; }
  const fs::path& project() const { return project_; }

  // Spawns `cli` as `name`; `registered`: as the service's agent, with a token
  // of its own and the MCP server set up for it.
  bool spawn(const std::string& name, const std::string& cli, bool registered = false) {
    auto reply = registered
                     ? run_.api().call("POST", "/api/spawn", json{{"name", name}, {"cli", cli}}.dump())
                     : run_.api().spawn(name, json{{"cli", cli}});
    if (reply.status != 200) ADD_FAILURE() << "spawn answered " << reply.status << ": " << reply.body;
    return reply.status == 200;
  }
  // Spawns `cli` as `name` and waits for its worker_ready event.
  std::optional<json> spawn_ready(const std::string& name, const std::string& cli,
                                  std::chrono::milliseconds limit = 90s) {
    if (!spawn(name, cli)) return std::nullopt;
    return run_.wait_event("worker_ready", name, 1, limit);
  }

  // Every workspace key and agent token the stand-in of the service gave out.
  std::vector<std::string> service_secrets() {
    std::vector<std::string> out;
    auto state = run_.service().state();
    for (const auto& w : state["workspaces"]) {
      if (w.contains("api_key") && w["api_key"].is_string()) out.push_back(w["api_key"]);
      for (const auto& a : w.value("agents", json::array()))
        if (a.contains("token") && a["token"].is_string()) out.push_back(a["token"]);
    }
    return out;
  }
  // The token the service gave the agent `name`, or empty.
  std::string agent_token(const std::string& name) {
    auto state = run_.service().state();
    for (const auto& w : state["workspaces"])
      for (const auto& a : w.value("agents", json::array()))
        if (a.value("name", "") == name && a.contains("token") && a["token"].is_string()) return a["token"];
    return {};
  }

  // The worker's own log of `name`.
  std::string worker_log(const std::string& name) const {
    return file_text(run_.state_dir() / "team" / "worker-logs" / (name + ".log"));
  }
  bool readiness_fell_back(const std::string& name) const {
    return worker_log(name).find(std::string(atb::protocol::kReadinessFallbackLog)) != std::string::npos;
  }

  // Sends `text` to `name` through the API and waits for its delivery to be
  // verified; the event, or none.
  std::optional<json> send_verified(const std::string& name, const std::string& text,
                                    std::chrono::milliseconds limit = 60s) {
    const std::size_t before = run_.events("delivery_verified", name).size();
    auto reply = run_.send(name, text);
    if (reply.status != 200) {
      ADD_FAILURE() << "send answered " << reply.status << ": " << reply.body;
      return std::nullopt;
    }
    return run_.wait_event("delivery_verified", name, before + 1, limit);
  }

  // Releases `name` and waits for its agent_released event.
  bool release(const std::string& name) {
    auto reply = run_.api().call("DELETE", "/api/spawned/" + name);
    if (reply.status != 200) {
      ADD_FAILURE() << "release answered " << reply.status << ": " << reply.body;
      return false;
    }
    return run_.wait_event("agent_released", name, 1, 60s).has_value();
  }

  // The processes the run's broker started that are still there.
  std::vector<pid_t> leftover_processes() { return processes_with_home(home_, run_.process().pid()); }

  // What the screen of `name` shows now.
  std::string screen(const std::string& name) { return run_.api().screen(name); }

  // Everything a failing test should show.
  std::string context(const std::string& name) {
    return "--- screen\n" + screen(name) + "\n--- worker log (tail)\n" + tail(worker_log(name), 6000) +
           "\n--- broker (tail)\n" + tail(run_.process().stderr_text(), 4000);
  }

 private:
  static std::string tail(const std::string& text, std::size_t n) {
    return text.size() > n ? text.substr(text.size() - n) : text;
  }
  static std::map<std::string, std::string> environment(const RefusingVendor& vendor,
                                                        const std::map<std::string, std::string>& extra) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {{"PATH", path ? path : "/usr/bin:/bin"},
                                              {"ANTHROPIC_BASE_URL", vendor.url()},
                                              {"OPENAI_BASE_URL", vendor.url() + "/v1"},
                                              {"GOOGLE_GEMINI_BASE_URL", vendor.url()}};
    for (const auto& [k, v] : extra) env[k] = k == "PATH" ? v + ":" + env["PATH"] : v;
    return env;
  }

  RefusingVendor vendor_;
  MaintenanceRun run_;
  fs::path home_, project_;
};

}  // namespace atb_test::real_agents
