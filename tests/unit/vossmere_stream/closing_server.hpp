#pragma once
// A WebSocket server on 127.0.0.1 that completes every opening handshake and
// then closes the connection at once, so that the client's next large write
// fails. Optionally the first connection is closed only once a text frame
// holding a given text has arrived, so a test knows the client sent it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace atb_test {

class AcceptThenCloseServer {
 public:
  explicit AcceptThenCloseServer(std::string first_close_after = {});
  ~AcceptThenCloseServer();
  std::string base_url() const;  // http://127.0.0.1:PORT
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace atb_test
