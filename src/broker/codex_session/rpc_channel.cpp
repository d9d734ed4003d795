/*
 * Carries out JSON-RPC calls over a pair of pipes, one JSON text per line. codex_rpc_request
 * writes a request and its line feed through write_all, then keeps calling read_line until a
 * response with its id turns up. Both directions fall back on wait_ready when a pipe would block,
 * and it measures against the channel's single deadline. Bytes read beyond one line stay in the
 * buffer for the next call, so the requests of a session must share one channel.
 */
#include "broker/codex_session/rpc_channel.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode.hpp"

namespace atb::codex_session {

namespace {

constexpr const char* kLogTarget = "broker::codex_session";

// A write into a pipe whose reader died gives EPIPE here, never a signal
// that would end the whole process.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before this object existed belongs to other code, so the
    // destructor must leave it alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    // A signal raised while blocked stays pending and would be delivered as soon as the old mask
    // returns, so it is consumed first. The zero timeout makes this a check that does not wait.
    if (!was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, previous_;
  bool was_pending_ = false;
};

// On Linux, 32 becomes "Broken pipe (os error 32)".
Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

bool RpcChannel::wait_ready(int fd, short events) {
  for (;;) {
    // Computed afresh in each round, so interrupted polls cannot stretch the deadline.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    pollfd p{fd, events, 0};
    // The cast above rounds down, so one millisecond is added: with 4.7 ms left the count is 4 and
    // poll waits up to 5, ending past the deadline instead of just short of it. The cap keeps the
    // value within an int. A poll that times out loops back to the check that sets timed_out_.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    // A hang-up or error on the descriptor also counts as ready; the caller's next read or write
    // then meets it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool RpcChannel::write_all(std::string_view bytes) {
  SigpipeBlocked blocked;
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      // A pipe may take only part of the data, so the rest is offered again.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(in_, POLLOUT)) return false;
      continue;
    }
    if (n == 0) errno = EPIPE;
    return false;
  }
  return true;
}

RpcChannel::Read RpcChannel::read_line(std::string& line) {
  for (;;) {
    // Only bytes not looked at before are searched: a long line costs its length once.
    size_t nl = buffer_.find('\n', scanned_);
    scanned_ = nl == std::string::npos ? buffer_.size() : nl;
    // A remainder without a line feed counts as a line only once the stream has ended; before
    // that, more of it may still arrive.
    if (nl != std::string::npos || (ended_ && !buffer_.empty())) {
      bool terminated = nl != std::string::npos;
      line.assign(buffer_, 0, terminated ? nl : buffer_.size());
      // The line feed goes too: "ab\r\ncd" yields "ab" and leaves "cd". What is left has not been
      // searched, hence the reset of scanned_.
      buffer_.erase(0, terminated ? nl + 1 : buffer_.size());
      scanned_ = 0;
      if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
      return unicode::is_valid_utf8(line) ? Read::Line : Read::Failed;
    }
    if (ended_) return Read::End;
    // A peer that never pauses must not carry the exchange past its limit.
    if (std::chrono::steady_clock::now() >= deadline_) {
      timed_out_ = true;
      return Read::Failed;
    }
    char chunk[kReadBuffer];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      // Not returned at once: the next round first hands out an unterminated last line, and only
      // an empty buffer gives End.
      ended_ = true;
    } else if (errno == EAGAIN) {
      if (!wait_ready(out_, POLLIN)) return Read::Failed;
    } else if (errno != EINTR) {
      return Read::Failed;
    }
  }
}

Result<nlohmann::json> codex_rpc_request(RpcChannel& channel, std::uint64_t id, std::string_view method,
                                         nlohmann::json params) {
  nlohmann::json request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  std::string text;
  // dump() throws when a string in the request is not valid UTF-8.
  try {
    text = request.dump();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!channel.write_all(text))
    return os_error(errno).context(fmt::format("failed writing Codex app-server request `{}`", method));
  if (!channel.write_all("\n"))
    return os_error(errno).context(
        fmt::format("failed writing Codex app-server request newline `{}`", method));
  for (;;) {
    std::string line;
    switch (channel.read_line(line)) {
      case RpcChannel::Read::End:
        return Error(fmt::format("Codex app-server exited before responding to `{}`", method));
      case RpcChannel::Read::Failed:
        return Error(fmt::format("failed reading Codex app-server response `{}`", method));
      case RpcChannel::Read::Line:
        break;
    }
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      log::debug(kLogTarget, "skipping non-JSON Codex app-server stdout line",
                 {log::field("method", method), log::field("error", e.what()), log::field("line", line)});
      continue;
    }
    if (!value.is_object()) continue;
    auto found = value.find("id");
    // Messages without an id, such as notifications, and those with a non-integer id cannot answer
    // this request and are passed over.
    if (found == value.end() || !found->is_number_integer() || found->is_number_float()) continue;
    // Signed and unsigned ids are compared separately, because a negative one cast to unsigned
    // would wrap: -1 would equal the largest 64-bit id.
    bool matches =
        found->is_number_unsigned()
            ? found->get<std::uint64_t>() == id
            : found->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(found->get<std::int64_t>()) == id;
    if (!matches) continue;
    // Looked at before the result, so a response holding both counts as failed.
    if (auto error = value.find("error"); error != value.end())
      return Error(fmt::format("Codex app-server `{}` failed: {}", method, error->dump()));
    if (auto result = value.find("result"); result != value.end()) return std::move(*result);
    return Error(fmt::format("Codex app-server `{}` response missing result", method));
  }
}

}  // namespace atb::codex_session
