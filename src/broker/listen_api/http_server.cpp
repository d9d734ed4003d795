#include "broker/listen_api/http_server.hpp"

#include <atomic>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "broker/listen_api/connection_deadline.hpp"
#include "broker/listen_api/connection_slots.hpp"
#include "broker/listen_api/taken_connection.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "common/repeat_limit.hpp"
#include "common/unicode.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "trellan_broker::listen_api";

using HeadParser = http::request_parser<http::empty_body>;
using FullRequest = http::request<http::string_body>;

HttpRequest plain_head(const http::request_header<>& head) {
  HttpRequest out;
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  out.version = head.version();
  for (const auto& field : head)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

http::response<http::string_body> beast_response(HttpResponse r, unsigned version, bool keep_alive,
                                                 bool head_only) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  if (head_only) {
    res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  return res;
}

using ResponseSerializer = http::response_serializer<http::string_body>;

// Writes what the socket takes at once, without waiting; false when the
// connection failed. An answer that fits the send buffer (nearly every one)
// is then written with no completion to hand to another thread.
bool send_what_fits(int fd, ResponseSerializer& serializer) {
  constexpr std::size_t kMostPieces = 16;
  while (!serializer.is_done()) {
    error_code ec;
    ssize_t sent = 0;
    int send_error = 0;
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      iovec pieces[kMostPieces];
      std::size_t count = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (count == kMostPieces) break;
        pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      do {
        sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0) send_error = errno;
    });
    if (ec) return false;
    if (sent < 0) return send_error == EAGAIN || send_error == EWOULDBLOCK;
    if (sent == 0) return true;
    serializer.consume(static_cast<std::size_t>(sent));
  }
  return true;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, ConnectionDeadline& deadline, HttpResponse r,
                                     unsigned version, bool keep_alive, bool head_only = false) {
  auto res = beast_response(std::move(r), version, keep_alive, head_only);
  ResponseSerializer serializer{res};
  if (!send_what_fits(stream.socket().native_handle(), serializer)) co_return false;
  if (serializer.is_done()) co_return true;
  deadline.expires_after(kTransferDeadline);
  auto writing = http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  deadline.expires_never();
  co_return !ec;
}

bool is_http_parse_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// A body's deadline, moved on by its progress: each read that brings bytes
// gives the next ones kBodyStallDeadline, never past kTransferDeadline from
// the body's start, so a trickle is cut as soon as it stalls.
class BodyProgress {
 public:
  explicit BodyProgress(ConnectionDeadline& deadline)
      : deadline_(deadline), end_(std::chrono::steady_clock::now() + kTransferDeadline) {
    moved();
  }
  ~BodyProgress() { deadline_.expires_never(); }
  void moved() {
    const auto now = std::chrono::steady_clock::now();
    deadline_.expires_after(std::min<std::chrono::steady_clock::duration>(kBodyStallDeadline, end_ - now));
  }

 private:
  ConnectionDeadline& deadline_;
  std::chrono::steady_clock::time_point end_;
};

// Reads and throws away the body of a request whose route reads none.
asio::awaitable<error_code> drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       HeadParser& head, ConnectionDeadline& deadline) {
  http::request_parser<http::buffer_body> parser{std::move(head)};
  parser.body_limit(boost::none);
  BodyProgress progress(deadline);
  char scratch[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto reading = http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    progress.moved();
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Reads the body into the parser, bounded by its progress.
asio::awaitable<error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::string_body>& parser,
                                      ConnectionDeadline& deadline) {
  BodyProgress progress(deadline);
  while (!parser.is_done()) {
    auto reading = http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return ec;
    progress.moved();
  }
  co_return error_code{};
}

// Takes what the peer has sent already, without waiting, so that closing
// the socket right after an answer is less likely to reset it before the
// peer has read that answer.
void discard_ready(beast::tcp_stream& stream) {
  char scratch[16 * 1024];
  for (std::size_t taken = 0; taken < kRequestBodyLimit;) {
    ssize_t n = ::recv(stream.socket().native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    taken += static_cast<std::size_t>(n);
  }
}

// Completes when the peer closes or the connection fails; bytes it sends
// meanwhile (a pipelined next request) stay in the buffer.
asio::awaitable<void> watch_peer(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    if (buffer.size() >= kRequestHeadLimit + kRequestBodyLimit) {
      // Enough pipelined: stop reading until the handler is done.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
      auto waiting = never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      co_return;
    }
    auto reading =
        stream.socket().async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    buffer.commit(n);
    if (ec) co_return;
  }
}

asio::awaitable<RouteOutcome> guarded_run(const ApiRouter& router, const RouteDispatch& route,
                                          HttpRequest request) {
  try {
    auto running = router.run(route, std::move(request));
    co_return co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log::error(kTarget, "HTTP API handler failed", {log::field("error", std::string(e.what()))});
  } catch (const std::exception& e) {
    log::error(kTarget, "HTTP API handler failed", {log::field("error", std::string(e.what()))});
  }
  co_return HttpResponse::empty(500);
}

// The handler's outcome, or none when the peer went away first (the
// handler is then cancelled).
asio::awaitable<std::optional<RouteOutcome>> run_watched(beast::tcp_stream& stream,
                                                         beast::flat_buffer& buffer, const ApiRouter& router,
                                                         const RouteDispatch& route, HttpRequest request) {
  using namespace asio::experimental::awaitable_operators;
  if (!route.watch_peer) {
    auto running = guarded_run(router, route, std::move(request));
    co_return co_await std::move(running);
  }
  auto handling = guarded_run(router, route, std::move(request));
  auto watching = watch_peer(stream, buffer);
  auto racing = std::move(handling) || std::move(watching);
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// Requests whose handler runs or whose answer is being written.
std::atomic<std::size_t> answers_in_flight{0};

struct AnswerInFlight {
  AnswerInFlight() { answers_in_flight.fetch_add(1); }
  ~AnswerInFlight() { answers_in_flight.fetch_sub(1); }
  AnswerInFlight(const AnswerInFlight&) = delete;
  AnswerInFlight& operator=(const AnswerInFlight&) = delete;
};

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ApiRouter> router,
                                       std::unique_ptr<ConnectionSlot> slot) {
  beast::tcp_stream stream(std::move(socket));
  // The whole head within the deadline, however slowly its bytes come; the
  // connection is closed when it passes (the read fails).
  ConnectionDeadline deadline(stream.socket(), kRequestHeadDeadline);
  slot->on_drop(deadline.closer());
  beast::flat_buffer buffer;
  std::optional<HeadParser> head;
  bool first = true;
  for (;;) {
    head.emplace();
    head->header_limit(kRequestHeadLimit);
    // The limit depends on the route, known only once the head is read.
    head->body_limit(boost::none);
    if (!first) deadline.expires_after(kKeptAliveIdleDeadline);
    first = false;
    slot->waiting();
    auto reading = http::async_read_header(stream, buffer, *head, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    slot->busy();
    // The body and the answer have deadlines of their own; a handler and a
    // taken-over socket none.
    deadline.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        auto writing = write_response(stream, deadline, HttpResponse::empty(431), 11, false);
        co_await std::move(writing);
      } else if (ec != http::error::end_of_stream && is_http_parse_error(ec)) {
        auto writing = write_response(stream, deadline, HttpResponse::empty(400), 11, false);
        co_await std::move(writing);
      }
      break;
    }
    const auto& msg = head->get();
    HttpRequest plain = plain_head(msg);
    bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head_only = msg.method() == http::verb::head;
    const bool has_body = head->chunked() || head->content_length().value_or(0) > 0;
    const bool expects_continue =
        version >= 11 &&
        unicode::equals_ignore_ascii_case(std::string_view(msg[http::field::expect]), "100-continue");
    // The head as Beast holds it, kept only for a route that may take the
    // socket; copied before anything consumes the head parser.
    std::optional<FullRequest> full;
    const RouteDispatch route = router->dispatch(plain);

    if (route.answer && has_body) {
      // Decided from the head (a missing key among them): answered at once,
      // the body never read, the connection closed; a client without a key
      // holds no descriptor for as long as it takes to send a body.
      auto writing = write_response(stream, deadline, *route.answer, version, false, head_only);
      co_await std::move(writing);
      discard_ready(stream);
      break;
    }
    if (!route.reads_body && !route.answer) {
      if (has_body) {
        full.emplace(msg.base());
        auto draining = drain_body(stream, buffer, *head, deadline);
        auto dec = co_await std::move(draining);
        if (dec) break;
      }
    } else if (!route.answer && has_body) {
      const bool too_long = head->content_length().value_or(0) > kRequestBodyLimit;
      if (expects_continue && !too_long) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        deadline.expires_after(kTransferDeadline);
        auto writing = http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        auto [wec, wn] = co_await std::move(writing);
        if (wec) break;
      }
      error_code bec;
      std::optional<http::request_parser<http::string_body>> body_parser;
      if (too_long) {
        bec = http::error::body_limit;
      } else {
        body_parser.emplace(std::move(*head));
        body_parser->body_limit(kRequestBodyLimit);
        auto body_reading = read_body(stream, buffer, *body_parser, deadline);
        bec = co_await std::move(body_reading);
      }
      if (bec) {
        if (bec == http::error::body_limit) {
          auto writing = write_response(
              stream, deadline, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"),
              version, false);
          co_await std::move(writing);
        } else if (is_http_parse_error(bec) && bec != http::error::partial_message) {
          auto writing = write_response(
              stream, deadline, HttpResponse::text(400, "Failed to buffer the request body: " + bec.message()), version,
              false);
          co_await std::move(writing);
        }
        break;
      }
      full.emplace(body_parser->release());
      plain.body = std::move(full->body());
    }

    if (route.answer) {
      auto writing = write_response(stream, deadline, *route.answer, version, keep_alive, head_only);
      if (!co_await std::move(writing) || !keep_alive) break;
      continue;
    }

    std::optional<AnswerInFlight> in_flight(std::in_place);
    auto running = run_watched(stream, buffer, *router, route, std::move(plain));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return;  // the peer left; the handler was cancelled
    if (outcome->upgrade) {
      in_flight.reset();
      // The WebSocket has timeouts of its own.
      deadline.stop();
      if (!full) full.emplace(head->get().base());
      TakenConnectionPtr taken(new TakenConnection{std::move(stream), std::move(*full)});
      try {
        auto upgrading = outcome->upgrade(std::move(taken));
        co_await std::move(upgrading);
      } catch (const std::exception& e) {
        log::warn(kTarget, "HTTP API upgraded connection failed",
                  {log::field("error", std::string(e.what()))});
      }
      co_return;
    }
    auto writing = write_response(stream, deadline, std::move(outcome->response), version, keep_alive, head_only);
    const bool written = co_await std::move(writing);
    in_flight.reset();
    if (!written || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

void TakenConnectionDeleter::operator()(TakenConnection* connection) const {
  delete connection;
}

asio::awaitable<void> AcceptBackoff::failed(asio::any_io_executor ex, std::string_view target,
                                            std::string_view message, error_code ec) {
  if (auto held_back = warnings_.admit(std::chrono::steady_clock::now())) {
    if (*held_back == 0)
      log::warn(target, message, {log::field("error", ec.message())});
    else
      log::warn(target, message, {log::field("error", ec.message()), log::field("repeated", *held_back)});
  }
  asio::steady_timer pause(ex, pause_);
  pause_ = std::min(pause_ * 2, kLongestPause);
  auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(pausing);
}

asio::awaitable<void> run_http_api_server(asio::ip::tcp::acceptor listener,
                                          std::shared_ptr<const ApiRouter> router) {
  auto ex = co_await asio::this_coro::executor;
  AcceptBackoff backoff;
  // The API's share of the descriptor limit; agents are started only while they leave it free.
  auto slots = std::make_shared<ConnectionSlots>(descriptors::api_connection_cap(descriptors::open_file_limit()));
  for (;;) {
    // The socket lives on its connection's strand: the deadline timers of
    // the stream (and of a WebSocket over it) complete there, beside the
    // connection's own reads and writes.
    auto connection_strand = net::own_strand(ex);
    auto accepting = listener.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      if (!listener.is_open()) {
        log::error(kTarget, "HTTP API server error", {log::field("error", ec.message())});
        co_return;
      }
      // Running out of descriptors and the like pass; the listener stays.
      auto pausing = backoff.failed(ex, kTarget, "HTTP API accept failed", ec);
      co_await std::move(pausing);
      continue;
    }
    backoff.succeeded();
    auto slot = slots->admit();
    if (!slot) {
      // Every slot is busy with a request: this client is not held waiting.
      socket.close(ec);
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(connection_strand, serve_connection(std::move(socket), router, std::move(slot)),
                   asio::detached);
  }
}

asio::awaitable<void> wait_for_answers_written(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  while (answers_in_flight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(10));
    auto pausing = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(pausing);
  }
}

}  // namespace atb::listen_api
