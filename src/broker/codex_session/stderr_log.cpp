/*
 * Drains a descriptor on a background thread and logs its text by lines, carrying an unfinished
 * line over from one read to the next.
 */
#include "broker/codex_session/stderr_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::codex_session {

namespace {

void log_line(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  log::debug("broker::codex_session", "codex app-server stderr",
             {log::field("stderr", unicode::decode_utf8_lossy(line))});
  // Emptied for reuse, as the reading loop goes on filling the same string.
  line.clear();
}

void read_stderr(int fd) {
  std::string line;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a read error both end the loop.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        log_line(line);
      } else {
        line.push_back(chunk[i]);
      }
    }
  }
  // Logs a last line that had no line feed.
  if (!line.empty()) log_line(line);
  ::close(fd);
}

}  // namespace

void log_codex_stderr(int fd) {
  // A negative descriptor starts no thread.
  if (fd >= 0) std::thread(read_stderr, fd).detach();
}

}  // namespace atb::codex_session
