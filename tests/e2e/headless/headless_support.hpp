/*
 * Runs the real worker against a fake agent found through PATH. A test makes an AgentFolder,
 * starts a worker with start_headless and steers the fake through environment variables that name
 * files in that folder. read_pid, touch and wait_gone then keep test and processes in step, while
 * frame_types and chunks reduce the frames to lists that are easy to compare. The folder must
 * outlive its workers, as its destructor deletes it.
 */
#pragma once
// Shared set-up of the headless worker's tests: a folder in which the fake
// agent program stands as "claude" and "opencode", put first on PATH.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {

class AgentFolder {
 public:
  AgentFolder() : dir_(make_temp_dir("atb-headless")) {
    bin_ = dir_ + "/bin";
    std::filesystem::create_directory(bin_);
    std::string fake = std::string(ATB_FAKES_DIR) + "/fake-headless-agent";
    for (const char* name : {"claude", "opencode"}) std::filesystem::create_symlink(fake, bin_ + "/" + name);
  }
  ~AgentFolder() {
    // With an error code remove_all reports a failure without throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The folder has one owner, since a copy's destructor would delete it under the other.
  AgentFolder(const AgentFolder&) = delete;
  AgentFolder& operator=(const AgentFolder&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // PATH with the agents first.
  std::string search_path() const {
    const char* path = std::getenv("PATH");
    return bin_ + ":" + (path ? path : "/usr/bin:/bin");
  }
  // A PATH on which no agent program can be found.
  std::string empty_search_path() const { return dir_; }

 private:
  std::string dir_;
  std::string bin_;
};

inline std::unique_ptr<WorkerProcess> start_headless(const AgentFolder& agents, std::vector<std::string> args,
                                                     std::map<std::string, std::string> env = {}) {
  // emplace leaves a PATH that the caller has set.
  env.emplace("PATH", agents.search_path());
  return std::make_unique<WorkerProcess>(std::move(args), std::move(env), "/dev/null", "headless");
}

inline Json delivery(const std::string& id, const std::string& body) {
  return {
      {"delivery_id", id}, {"event_id", "ev-" + id}, {"from", "alice"}, {"target", "bob"}, {"body", body}};
}

inline std::vector<std::string> frame_types(const std::vector<Json>& frames) {
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(f.value("type", "?"));
  return types;
}

inline std::vector<std::string> chunks(WorkerProcess& w, const std::string& stream) {
  std::vector<std::string> out;
  for (auto& f : w.frames_of("worker_stream"))
    if (f["payload"]["stream"] == stream) out.push_back(f["payload"]["chunk"]);
  return out;
}

// Gone, or a zombie nobody has reaped yet.
inline bool process_gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name stands in parentheses and may hold a ')' itself, so the last one is searched.
  // In "12 (a) b) Z 1" the state follows two places after it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool wait_gone(pid_t pid, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline pid_t read_pid(const std::string& path) {
  // Waits for text and not just for the file, which may exist before the pid is written. An empty
  // result becomes -1.
  std::string s = wait_file(path, [](const std::string& t) { return !t.empty(); });
  return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
}

inline void touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

}  // namespace atb_test
