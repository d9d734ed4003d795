#pragma once
// Helpers for tests that run programs in a real pseudo-terminal.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/terminal/pty_session.hpp"

namespace atb_test {

inline std::string fake_agent_path() {
  return std::string(ATB_FAKES_DIR) + "/fake-agent";
}

// Collects a session's output chunks as they arrive.
class PtyOutput {
 public:
  explicit PtyOutput(atb::terminal::PtySession& session) : session_(session) {}

  // Receives until `needle` has arrived (true) or the time is up or the channel closed.
  bool wait_for(std::string_view needle, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each pass looks only where the needle can end in new output, so a
    // flood of megabytes is not searched again from its start per chunk.
    size_t from = mark_;
    for (;;) {
      if (text_.find(needle, from) != std::string::npos) return true;
      if (text_.size() >= needle.size()) from = std::max(from, text_.size() - needle.size() + 1);
      if (!receive_until(deadline)) return text_.find(needle, from) != std::string::npos;
    }
  }

  // Receives until the channel closes (true) or the time is up.
  bool wait_closed(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      if (!receive_until(deadline)) return closed_;
    }
    return true;
  }

  const std::string& text() const { return text_; }
  size_t chunks() const { return chunks_; }
  bool closed() const { return closed_; }
  // Later waits only look at output after this point.
  void mark() { mark_ = text_.size(); }

 private:
  bool receive_until(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::optional<std::string> chunk;
    auto status = session_.output.recv_for(left, chunk);
    if (status == atb::terminal::RecvStatus::Closed) {
      closed_ = true;
      return false;
    }
    if (status == atb::terminal::RecvStatus::Item) {
      text_ += *chunk;
      ++chunks_;
    }
    return true;
  }

  atb::terminal::PtySession& session_;
  std::string text_;
  size_t chunks_ = 0;
  size_t mark_ = 0;
  bool closed_ = false;
};

// Polls the exit check until it answers true or the time is up.
inline bool wait_exited(atb::terminal::PtySession& session,
                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (atb::terminal::pty_has_exited(session)) return true;
    usleep(20000);
  }
  return false;
}

// A folder holding links to the fake agent under the given program names.
inline std::string install_fake_agents(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::filesystem::create_symlink(fake_agent_path(), std::filesystem::path(dir) / name);
  }
  return dir;
}

}  // namespace atb_test
