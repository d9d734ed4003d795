/*
 * Carries out one HTTP exchange at a time over a plain socket to a loopback address. A send checks
 * the request, parses its URL, takes the kept connection or opens a new one, writes head and body,
 * then reads the answer through a buffer that lives for that answer only. One deadline, set before
 * connecting, bounds the waits on the socket. The descriptor and the key it was opened for outlast
 * the call and are changed without a lock, so calls on one client must not overlap. After an
 * answer the connection is kept only if that answer was read to its very end.
 */
#include "net/local_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.hpp"

namespace atb::net {

namespace {

using Clock = std::chrono::steady_clock;

// Compares exactly, as HTTP methods are case-sensitive. The result decides whether send may put
// the request on a kept connection without being asked to.
bool may_run_twice(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool proxy_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

struct LocalUrl {
  std::string host;  // as the Host header and the connection's key name it
  std::vector<std::string> addresses;  // numeric, tried in order
  int port = 80;
  std::string target;  // path and query
};

std::optional<int> parse_port(std::string_view digits) {
  // Five digits are enough for 65535 and keep the sum far below the limit of int; leading zeros
  // pass within that length, so "00080" gives 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<LocalUrl> parse_local_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !http_name_equal(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = url.substr(authority_end);
  // The target is copied unescaped into the request line, where a blank or a line break would end
  // it early.
  for (unsigned char c : rest)
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return std::nullopt;
  LocalUrl out;
  std::string_view host, port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (host == "[::1]") {
    out.addresses = {"::1"};
  } else if (host == "127.0.0.1") {
    out.addresses = {"127.0.0.1"};
  } else if (http_name_equal(host, "localhost")) {
    out.addresses = {"::1", "127.0.0.1"};
  } else {
    return std::nullopt;
  }
  if (!port.empty()) {
    auto number = parse_port(port);
    if (!number) return std::nullopt;
    out.port = *number;
  }
  out.host = std::string(host);
  // The host keeps the caller's spelling, and port 80 is left out: "localhost:80" becomes
  // "localhost", while "localhost:8080" stays. send compares this text for reuse, so "LOCALHOST"
  // does not share a connection with "localhost".
  if (out.port != 80) out.host += ":" + std::to_string(out.port);
  // A request line needs a path that starts with a slash: an empty rest becomes "/", and "?q=1"
  // becomes "/?q=1".
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

HttpError failure(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// Milliseconds left before the deadline, for poll: -1 without one, 0 once it has passed.
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms; rounded down to 0 it would count as a timeout
  // before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd`; false once the deadline has passed.
bool wait_for(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_wait(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call on the descriptor reports it
  }
}

// Fixes the deadline once, when built, so connecting, sending and reading share one limit instead
// of each getting its own. error reads the limit unchecked and may be called only when there is
// one; wait_for keeps to that, since without a deadline poll waits for ever and cannot return 0.
class Timeout {
 public:
  explicit Timeout(std::optional<std::chrono::milliseconds> limit)
      : limit_(limit), deadline_(limit ? std::optional(Clock::now() + *limit) : std::nullopt) {}
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  HttpError error(std::size_t received) const {
    return failure(HttpErrorKind::Timeout, "Operation timed out after " + std::to_string(limit_->count()) +
                                               " milliseconds with " + std::to_string(received) +
                                               " bytes received");
  }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<Clock::time_point> deadline_;
};

// A connected, non-blocking socket, or the error of the last address tried.
std::variant<int, HttpError> connect_to(const LocalUrl& url, const Timeout& timeout) {
  HttpError last = failure(HttpErrorKind::Connect, "no address");
  for (const auto& address : url.addresses) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(url.port));
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(url.port));
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(HttpErrorKind::Connect, "socket: " + errno_text(errno));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      error = errno;
      // A non-blocking connect usually ends later: the socket turns writable once the attempt is
      // decided, and SO_ERROR then holds its result, 0 for success. Running out of time here ends
      // the whole call, as the next address would share the same spent deadline.
      if (error == EINPROGRESS) {
        if (!wait_for(fd, POLLOUT, timeout.deadline())) {
          ::close(fd);
          return timeout.error(0);
        }
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) return fd;
    ::close(fd);
    last = failure(HttpErrorKind::Connect, "Failed to connect to " + address + " port " +
                                               std::to_string(url.port) + ": " + errno_text(error));
  }
  return last;
}

std::optional<HttpError> send_all(int fd, std::string_view head, std::string_view body, const Timeout& timeout) {
  while (!head.empty() || !body.empty()) {
    // Head and body go out in one call without being joined in memory. Once the head is gone only
    // the second part is passed.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_for(fd, POLLOUT, timeout.deadline())) return timeout.error(0);
        continue;
      }
      return failure(HttpErrorKind::Other, "Send failure: " + errno_text(errno));
    }
    std::size_t sent = static_cast<std::size_t>(n);
    // A send may be partial and may stop inside either part: with a head of 200 bytes, a body of
    // 1000 and 500 sent, 200 come off the head and 300 off the body.
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return std::nullopt;
}

// The answer read from one connection, with what is left of the bytes read.
class AnswerReader {
 public:
  // Holds the descriptor without owning it and the timeout by reference, so both must outlive the
  // reader.
  AnswerReader(int fd, const Timeout& timeout) : fd_(fd), timeout_(timeout) {}

  // More bytes into the buffer; an error, or none at the end of the stream
  // (`ended`). Waits first: an answer is seldom there the moment it is asked for.
  std::optional<HttpError> fill() {
    if (!wait_for(fd_, POLLIN, timeout_.deadline())) return timeout_.error(received_);
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        return std::nullopt;
      }
      if (n == 0) {
        ended_ = true;
        return std::nullopt;
      }
      if (errno == EINTR) continue;
      // poll can report a socket ready and recv still find nothing, so the wait is repeated rather
      // than treated as a failure.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_for(fd_, POLLIN, timeout_.deadline())) return timeout_.error(received_);
        continue;
      }
      return failure(HttpErrorKind::Other, "Recv failure: " + errno_text(errno));
    }
  }

  // One line without its ending, once it is whole; an error when the stream ends first.
  std::variant<std::string, HttpError> line() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', at_);
      if (end != std::string::npos) {
        std::string text = buffer_.substr(at_, end - at_);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        at_ = end + 1;
        return text;
      }
      if (ended_) return ended_early();
      if (auto error = fill()) return *error;
    }
  }

  // Up to `count` bytes of the body appended to `out`; fewer only at the end of the stream.
  std::optional<HttpError> take(std::size_t count, std::string& out) {
    while (count > 0) {
      // The buffer is emptied only once every byte in it was handed out; at_ then returns to 0
      // with it. The end of the stream is no error here, so callers compare the size they got with
      // the one they wanted.
      if (at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
        if (ended_) return std::nullopt;
        if (auto error = fill()) return error;
        continue;
      }
      const std::size_t n = std::min(count, buffer_.size() - at_);
      out.append(buffer_, at_, n);
      at_ += n;
      count -= n;
    }
    return std::nullopt;
  }

  bool ended() const { return ended_ && at_ == buffer_.size(); }
  // Bytes left over after an answer vanish with the reader, so a connection that has them cannot
  // be kept.
  bool nothing_left() const { return at_ == buffer_.size(); }
  std::size_t received() const { return received_; }
  HttpError ended_early() const {
    return failure(HttpErrorKind::Other,
                   received_ == 0 ? "Empty reply from server" : "Connection closed before the answer ended");
  }

 private:
  int fd_;
  const Timeout& timeout_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::size_t received_ = 0;
  bool ended_ = false;
};

HttpError bad_answer(std::string what) {
  return failure(HttpErrorKind::Other, "Invalid answer from server: " + std::move(what));
}

// "HTTP/1.x NNN reason": the status, and whether the version keeps connections by default.
std::optional<std::pair<int, bool>> parse_status_line(std::string_view line) {
  // In "HTTP/1.1 200 OK" the minor version is at index 7, the blank at 8 and the status at 9 to
  // 11, so 12 characters are the least that will do.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return std::pair{status, line[7] != '0'};
}

// Looks through every header of that name and every item between commas, so "keep-alive, Upgrade"
// matches "keep-alive".
bool header_has_token(const HttpResponse& response, std::string_view name, std::string_view token) {
  for (const auto& h : response.headers) {
    if (!http_name_equal(h.name, name)) continue;
    std::string_view value = h.value;
    while (!value.empty()) {
      const std::size_t comma = std::min(value.find(','), value.size());
      if (http_name_equal(trim_http_blanks(value.substr(0, comma)), token)) return true;
      value.remove_prefix(std::min(comma + 1, value.size()));
    }
  }
  return false;
}

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = trim_http_blanks(text);
  // Fifteen digits, even hexadecimal ones, stay below 2 to the power of 60 and so cannot overflow
  // a 64-bit size. "1a" in base 16 gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
  }
  return value;
}

struct Answer {
  HttpResponse response;
  bool keep = false;  // the connection may carry the next request
};

// Reads the answer as the request asks; fails with the transport's error.
std::variant<Answer, HttpError> read_answer(AnswerReader& in, const HttpRequest& request) {
  Answer answer;
  HttpResponse& response = answer.response;
  bool persistent = true;
  // Interim 1xx answers come before the final one.
  for (;;) {
    auto status_line = in.line();
    if (auto* error = std::get_if<HttpError>(&status_line)) return std::move(*error);
    auto parsed = parse_status_line(std::get<std::string>(status_line));
    if (!parsed) return bad_answer("status line");
    response.status = parsed->first;
    persistent = parsed->second;
    // Headers of an interim answer must not mix with those of the final one.
    response.headers.clear();
    for (;;) {
      auto header = in.line();
      if (auto* error = std::get_if<HttpError>(&header)) return std::move(*error);
      const std::string& text = std::get<std::string>(header);
      if (text.empty()) break;
      add_http_header_line(response.headers, text);
    }
    if (response.status >= 200 || response.status == 101) break;
  }
  // The header overrides the default of the version: HTTP/1.0 with "keep-alive" persists, HTTP/1.1
  // with "close" does not.
  if (header_has_token(response, "Connection", "close")) persistent = false;
  if (header_has_token(response, "Connection", "keep-alive")) persistent = true;

  const int status = response.status;
  // These answers end at their headers even if they name a length, as one to HEAD may; reading for
  // it would wait for bytes that never come.
  const bool no_body = request.method == "HEAD" || status == 204 || status == 304;
  const auto encoding = response.header("Transfer-Encoding");
  const auto length_text = response.header("Content-Length");
  const bool ends_here = no_body || (!encoding && length_text && trim_http_blanks(*length_text) == "0");
  // keep is still false here, so send closes the connection with the body unread. An answer that
  // is complete at its headers goes on instead, since its connection can be kept.
  if (request.stop_at_success_headers && status >= 200 && status <= 299 && !ends_here) return answer;
  if (no_body) {
    answer.keep = persistent && in.nothing_left();
    return answer;
  }
  const std::size_t limit = request.body_limit.value_or(static_cast<std::size_t>(-1));
  std::string& body = response.body;
  if (encoding) {
    if (!header_has_token(response, "Transfer-Encoding", "chunked")) {
      // Read to the end of the stream.
      while (body.size() < limit) {
        const std::size_t before = body.size();
        if (auto error = in.take(std::min<std::size_t>(limit - body.size(), 1 << 16), body)) return *error;
        if (body.size() == before) return answer;
      }
      return answer;
    }
    for (;;) {
      auto size_line = in.line();
      if (auto* error = std::get_if<HttpError>(&size_line)) return std::move(*error);
      std::string_view size_text = std::get<std::string>(size_line);
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = parse_size(size_text, 16);
      if (!size) return bad_answer("chunk size");
      if (*size == 0) break;
      // With a limit of 10, 8 bytes read and a chunk of 5, wanted is 2: the body fills to 10 and
      // the answer is returned cut short, as a success.
      const std::size_t wanted = std::min(*size, limit - body.size());
      const std::size_t before = body.size();
      if (auto error = in.take(wanted, body)) return *error;
      if (body.size() - before < wanted) return in.ended_early();
      if (wanted < *size) return answer;  // past the limit: the connection is dropped
      auto end = in.line();
      if (auto* error = std::get_if<HttpError>(&end)) return std::move(*error);
      if (!std::get<std::string>(end).empty()) return bad_answer("chunk end");
    }
    // Trailer lines are dropped, but must be read up to the empty line before the connection can
    // serve another request.
    for (;;) {
      auto trailer = in.line();
      if (auto* error = std::get_if<HttpError>(&trailer)) return std::move(*error);
      if (std::get<std::string>(trailer).empty()) break;
    }
    answer.keep = persistent && in.nothing_left();
    return answer;
  }
  if (length_text) {
    auto length = parse_size(*length_text, 10);
    if (!length) return bad_answer("Content-Length");
    const std::size_t wanted = std::min(*length, limit);
    if (auto error = in.take(wanted, body)) return *error;
    if (body.size() < wanted) return in.ended_early();
    // A body cut at the limit leaves unread bytes on the connection, which the next answer would
    // start with.
    answer.keep = wanted == *length && persistent && in.nothing_left();
    return answer;
  }
  // No length: the body ends with the stream.
  while (body.size() < limit) {
    const std::size_t before = body.size();
    if (auto error = in.take(std::min<std::size_t>(limit - body.size(), 1 << 16), body)) return *error;
    if (body.size() == before) break;
  }
  return answer;
}

std::string request_head(const HttpRequest& r, const LocalUrl& url) {
  std::string head;
  head.reserve(256);
  head += r.method;
  head += ' ';
  head += url.target;
  head += " HTTP/1.1\r\nHost: ";
  head += url.host;
  head += "\r\n";
  for (const auto& h : r.headers) {
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  // An empty body still gets "Content-Length: 0"; a missing one gets no such header.
  if (r.body) {
    head += "Content-Length: ";
    head += std::to_string(r.body->size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Whether a kept connection still stands: nothing to read on it (the server
// has neither closed it nor sent anything unasked).
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  // With a wait of 0 poll only looks. A closed peer shows as readable, and a poll error is not 0
  // either, so both count as no longer open.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

LocalHttpClient::LocalHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

LocalHttpClient::~LocalHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LocalHttpClient::serves(std::string_view url) {
  if (proxy_set("http_proxy") || proxy_set("all_proxy") || proxy_set("ALL_PROXY")) return false;
  return parse_local_url(url).has_value();
}

HttpOutcome LocalHttpClient::send(HttpRequest request) {
  // Called once, however the send ends.
  struct Waiting {
    std::function<void()> call;
    void operator()() {
      if (!call) return;
      // Cleared before the call, so the destructor, which covers each early return, finds nothing
      // left to call.
      auto once = std::move(call);
      call = nullptr;
      once();
    }
    ~Waiting() { (*this)(); }
  } while_waiting{std::move(request.while_waiting)};
  if (auto bad = invalid_http_request(request)) return std::move(*bad);
  // A URL that passes here parses again below, so the optional there is never empty.
  if (!serves(request.url))
    return failure(HttpErrorKind::InvalidRequest, "not a URL of a server on this machine reached directly");
  const LocalUrl url = *parse_local_url(request.url);
  const Timeout timeout(request.timeout ? request.timeout : options_.default_timeout);

  const bool may_reuse = may_run_twice(request.method) || (request.reuse_connection && request.body);
  const std::string key = url.host;
  if (fd_ >= 0 && !(may_reuse && kept_for_ == key && still_open(fd_))) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    auto connected = connect_to(url, timeout);
    if (auto* error = std::get_if<HttpError>(&connected)) return std::move(*error);
    fd_ = std::get<int>(connected);
    kept_for_ = key;
  }
  const int fd = fd_;
  auto drop = [this] {
    ::close(fd_);
    fd_ = -1;
  };
  static const std::string kNoBody;
  if (auto error = send_all(fd, request_head(request, url), request.body ? *request.body : kNoBody, timeout)) {
    drop();
    return std::move(*error);
  }
  // The request is out in full, so the callback runs while the server works on the answer; the
  // time it takes counts against the same deadline.
  while_waiting();
  AnswerReader in(fd, timeout);
  auto answer = read_answer(in, request);
  if (auto* error = std::get_if<HttpError>(&answer)) {
    drop();
    return std::move(*error);
  }
  Answer& done = std::get<Answer>(answer);
  if (!done.keep) drop();
  return std::move(done.response);
}

}  // namespace atb::net
