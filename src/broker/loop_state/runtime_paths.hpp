#pragma once
// Where a broker keeps its files. The runtime folder is always the folder
// that holds the state file; everything else the broker writes there
// (connection.json, crash-insights.json, identity-debug.txt, team/worker-logs,
// continuity) is placed relative to it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace atb::runtime {

// An open lock file holding an exclusive advisory lock; closing the
// descriptor releases it.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct RuntimePaths {
  std::optional<LockFile> lock_file;  // persistent layout only
  std::filesystem::path state_path;
  std::filesystem::path pending_path;
  bool persist = false;

  std::filesystem::path runtime_dir() const { return state_path.parent_path(); }
  std::filesystem::path connection_path() const { return runtime_dir() / "connection.json"; }
  std::filesystem::path crash_insights_path() const { return runtime_dir() / "crash-insights.json"; }
  std::filesystem::path identity_debug_path() const { return runtime_dir() / "identity-debug.txt"; }
  std::filesystem::path worker_log_dir() const { return runtime_dir() / "team" / "worker-logs"; }
};

// Folder = `state_dir` as given, else `project_dir`/.orlimbe/trellan; created
// 0700 with its parents. Takes "broker-<name>.lock" with an exclusive lock;
// a lock held by another process fails with "another broker instance is
// already running in this directory (<folder>)".
Result<RuntimePaths> persistent_runtime_paths(const std::filesystem::path& project_dir, std::string_view name,
                                              const std::optional<std::filesystem::path>& state_dir);

// A fresh folder "agent-trellan-ephemeral-<pid>-<name>-<uuid>" under the
// system's temporary folder, made with an exclusive mkdir (0700).
Result<RuntimePaths> ephemeral_runtime_paths(std::string_view name);

// The folder "continuity" beside the state file; not created here.
std::filesystem::path continuity_dir(const std::filesystem::path& state_path);

// Letters and digits of any script stay; every other character becomes '-'.
std::string sanitize_runtime_name(std::string_view name);

}  // namespace atb::runtime
