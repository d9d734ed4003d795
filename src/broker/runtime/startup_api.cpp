/*
 * Answers HTTP on the bound listener until a readiness notification arrives, then passes that same
 * listener back through a one-shot sender. One coroutine on its own strand samples the socket,
 * sleeps until a connection or the notification comes, and accepts. An accepted connection moves
 * to a separate strand and coroutine, which reads once, builds the reply as one string, writes it
 * and shuts the socket down. Those coroutines share nothing with the accept loop, so they can
 * outlive the hand-over.
 */
#include "broker/runtime/startup_api.hpp"

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>

#include "broker/listen_api/health_payload.hpp"
#include "broker/listen_api/http_server.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "net/strand.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "trellan_broker::runtime::startup_api";

// The zero time-out makes poll return at once, so this samples the socket without waiting. A poll
// error, or an event without POLLIN, counts as not readable.
bool listener_readable(Listener& listener) {
  pollfd p{listener.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool coin_flip() {
  unsigned char b = 0;
  platform::random_bytes(&b, 1);
  return b & 1;
}
}  // namespace

// Neither the method nor the headers are looked at, so POST /health is answered like GET /health.
// The path must match whole: "/health?x=1" gets the 503.
std::string startup_api_response(std::string_view request_bytes) {
  // The line, words and path below are views into this string, so it must live until the path has
  // been compared.
  std::string text = unicode::decode_utf8_lossy(request_bytes);
  std::string_view line = text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // Words split at white space: the method, then the path.
  std::vector<std::string_view> words;
  // With "GET /health HTTP/1.1" the first word spans bytes 0 to 3, the space at 3 is skipped, the
  // second spans 4 to 11, and the loop stops there.
  size_t pos = 0;
  while (pos < line.size() && words.size() < 2) {
    size_t start = pos;
    char32_t c = unicode::next_char(line, pos);
    if (unicode::is_whitespace(c)) continue;
    size_t end = pos;
    while (end < line.size()) {
      size_t at = end;
      char32_t d = unicode::next_char(line, end);
      if (unicode::is_whitespace(d)) {
        // Reading the white space moved end past it; going back keeps it out of the word.
        end = at;
        break;
      }
    }
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  std::string_view path = words.size() >= 2 ? words[1] : std::string_view("/");
  std::string status, type, body;
  if (path == "/health") {
    status = "200 OK";
    type = "application/json";
    body = listen_api::health_payload(std::nullopt, {}).dump();
  } else {
    status = "503 Service Unavailable";
    type = "text/plain; charset=utf-8";
    body = "Broker is starting, please retry";
  }
  return "HTTP/1.1 " + status + "\r\ncontent-type: " + type +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

asio::awaitable<void> serve_startup_api_connection(asio::ip::tcp::socket stream) {
  auto ex = co_await asio::this_coro::executor;
  std::array<char, 1024> buf{};
  asio::steady_timer limit(ex, listen_api::kRequestHeadDeadline);
  auto reading = stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  auto waiting = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(reading) || std::move(waiting);
  // The read is alternative 0 and the timer 1; the loser is cancelled. Because as_tuple returns
  // errors as values, a failed read also ends the race instead of waiting for the timer.
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return;  // silent client: closed without an answer
  auto [ec, n] = std::get<0>(outcome);
  if (ec && ec != asio::error::eof) {
    log::debug(kTarget, "failed reading startup API request", {log::field("error", ec.message())});
    co_return;
  }
  // End of input without bytes counts as an empty request, whose path defaults to "/" and so gets
  // the 503.
  std::string response = startup_api_response(std::string_view(buf.data(), ec ? 0 : n));
  auto writing = asio::async_write(stream, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  auto [wec, written] = co_await std::move(writing);
  if (wec || written == 0)
    log::debug(kTarget, "failed writing startup API response",
               {log::field("error", wec ? wec.message() : std::string("write accepted no bytes"))});
  boost::system::error_code ignored;
  stream.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

namespace {

asio::awaitable<void> accept_until_ready(Listener listener, net::Notify ready, net::OneShotSender<Listener> hand_back) {
  auto ex = co_await asio::this_coro::executor;
  // A client may vanish between the poll and the accept; a non-blocking accept then returns
  // would_block instead of stalling this strand.
  listener.non_blocking(true);
  bool ready_seen = false;
  listen_api::AcceptBackoff backoff;
  for (;;) {
    // Taking the permit uses it up, so the flag has to remember it across rounds.
    if (!ready_seen) ready_seen = ready.try_take();
    bool readable = listener_readable(listener);
    if (!ready_seen && !readable) {
      // Both outcomes are read, not just the first: a readiness wait that
      // finished while a connection won the race has taken the permit, and
      // dropping it would keep this loop serving for ever.
      // Both waits are tasks of this strand: an operation of the listener
      // itself would complete on the listener's executor (its creator's) and
      // cancel the readiness wait from there while it completes here.
      auto notified = ready.notified();
      auto readiness = asio::co_spawn(ex, std::move(notified), asio::deferred);
      auto readable_wait = listener.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
      auto incoming = asio::co_spawn(ex, std::move(readable_wait), asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(readiness), std::move(incoming));
      auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      auto [order, readiness_error, incoming_error] = co_await std::move(waiting);
      (void)order;
      (void)incoming_error;
      if (!readiness_error) ready_seen = true;
      // The socket is polled again because the order and error of the finished waits are not used
      // to judge it.
      readable = listener_readable(listener);
    }
    // Ready with no connection waiting hands back at once; with one waiting, chance decides, so
    // steady traffic cannot hold the listener for long: three rounds in a row pass it over with a
    // chance of 1 in 8.
    bool take_ready = ready_seen && (!readable || coin_flip());
    if (take_ready) {
      listener.non_blocking(false);
      (void)hand_back.send(std::move(listener));
      co_return;
    }
    if (!readable) continue;
    boost::system::error_code ec;
    asio::ip::tcp::socket stream(ex);
    listener.accept(stream, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      auto pausing = backoff.failed(ex, kTarget, "startup API accept failed", ec);
      co_await std::move(pausing);
      continue;
    }
    backoff.succeeded();
    stream.non_blocking(false);
    ::fcntl(stream.native_handle(), F_SETFD, FD_CLOEXEC);
    // A strand per connection keeps a slow client from delaying the accept loop.
    asio::co_spawn(net::own_strand(ex), serve_startup_api_connection(std::move(stream)), asio::detached);
  }
}

}  // namespace

void start_startup_api(const asio::any_io_executor& executor, Listener listener, net::Notify ready,
                       net::OneShotSender<Listener> hand_back) {
  asio::co_spawn(net::own_strand(executor), accept_until_ready(std::move(listener), ready, std::move(hand_back)),
                 asio::detached);
}

}  // namespace atb::runtime
