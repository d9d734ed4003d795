#pragma once
// JSON-RPC over the Codex app server's standard input and output: one compact
// request line out, response lines read back until the matching id, every
// step bounded by one deadline.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace atb::codex_session {

inline constexpr size_t kReadBuffer = 8192;

class RpcChannel {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Takes no ownership of the two pipe ends.
  RpcChannel(int child_stdin, int child_stdout, Deadline deadline)
      : in_(child_stdin), out_(child_stdout), deadline_(deadline) {}

  // Set once a step ran into the deadline; the error returned then is only a placeholder.
  bool timed_out() const { return timed_out_; }

  enum class Read { Line, End, Failed };
  // The next line without "\n" or "\r\n"; a last line without one counts.
  Read read_line(std::string& line);
  // All bytes, or false (errno set, or the deadline passed).
  bool write_all(std::string_view bytes);

 private:
  bool wait_ready(int fd, short events);

  int in_;
  int out_;
  Deadline deadline_;
  bool timed_out_ = false;
  bool ended_ = false;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

// Sends one request and waits for its response: the `result` value, or the
// error for this method.
Result<nlohmann::json> codex_rpc_request(RpcChannel& channel, std::uint64_t id, std::string_view method,
                                         nlohmann::json params);

}  // namespace atb::codex_session
