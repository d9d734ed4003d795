/*
 * Gives a test one TCP connection to a server on this machine and control of what goes over it.
 * http_request builds a request as a plain string, which the test can alter or join with others
 * before WireConnection sends it. Received bytes gather in one buffer; read_response cuts an
 * answer off its front and leaves the rest for the next call, so answers to pipelined requests
 * come out in the order they arrived. Reading goes through fill, which also records that the peer
 * has closed.
 */
#pragma once
// An HTTP/1.1 client over a raw socket that keeps the connection: the test
// writes exactly the bytes it wants (pipelining, Expect, HEAD, broken heads)
// and reads answers one at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace atb_test {

struct WireResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case and returns the first match; repeated fields stay in the
  // list, in wire order.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      // Equal lengths keep name[i] in range in the loop below.
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return std::nullopt;
  }
};

// A request head and body; Host and Content-Length (when there is a body or
// one is given) are added.
inline std::string http_request(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = "", bool add_length = true) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // A POST or PUT with an empty body still says "Content-Length: 0", while a GET without one says
  // nothing. Pass add_length = false to give a length of your own in headers, or none.
  if (add_length && (!body.empty() || method == "POST" || method == "PUT"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

class WireConnection {
 public:
  explicit WireConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the descriptor is closed here by
    // hand.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~WireConnection() { close(); }
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The kernel may take part of the bytes, hence the loop. Without MSG_NOSIGNAL a closed peer
      // would raise SIGPIPE and end the test process.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the peer closed: reading tells the test
      done += static_cast<std::size_t>(n);
    }
  }

  // One answer; none when the peer closes or nothing whole comes in time.
  std::optional<WireResponse> read_response(bool head_request = false,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // One deadline covers head and body together.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end_of_head;
    while ((end_of_head = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    WireResponse r;
    std::string head = buffer_.substr(0, end_of_head);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 404 Not Found" the first blank is at 8, so the three characters from 9 give
    // 404. Text that is no number makes stoul throw.
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(status_line.find(' ') + 1, 3)));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      // head stops before the last header's line break, so that header runs to the end of head.
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // From here the head is gone from the buffer: when the body does not come in time, unread()
    // shows what arrived of it.
    buffer_.erase(0, end_of_head + 4);
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    // These answers carry no body even if they state a length, as one to HEAD does; waiting for it
    // would run into the deadline or swallow the next answer.
    if (head_request || r.status == 100 || r.status == 101 || r.status == 204 || r.status == 304) length = 0;
    while (buffer_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // True once the peer has closed its side (after what it sent is read).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return closed_;
  }
  bool peer_closed() const { return closed_; }
  const std::string& unread() const { return buffer_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Half-close: the server sees the end of the stream.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_ || fd_ < 0) return false;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left counts as none, so poll is not handed a negative limit, which
      // would wait forever.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is the peer's orderly end and a negative result an error such as a reset; both count
      // as closed.
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace atb_test
