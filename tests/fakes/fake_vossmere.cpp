/*
 * Runs a small HTTP and websocket server on a thread of its own, so a test can script answers and
 * inspect what a client sent. accept_loop starts one http_session coroutine per TCP connection; a
 * session records each request, picks a handler and writes its answer, or hands the socket to
 * ws_session when a stream upgrade is accepted. Test threads and the server thread meet in Impl:
 * tables and records are read and changed under `mu`, and `cv` wakes the wait_for_ calls. Sockets,
 * timers and outboxes belong to the server thread, so calls such as push or release_held post
 * their work to it.
 */
#include "fakes/fake_vossmere.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace atb_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// a client that disconnects ends a session through an ordinary `if (ec)`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One leading slash is skipped and empty segments are kept: "/v1/agents" gives "v1", "agents",
// while "/v1/agents/" gives a third, empty segment and so does not match the former. An empty path
// yields one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  for (;;) {
    auto slash = path.find('/', i);
    out.emplace_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// Compares segment by segment and returns the captures, or nullopt on a mismatch.
// "/v1/agents/{name}" against "/v1/agents/bob" gives name = "bob"; against "/v1/agents/bob/x" the
// segment counts, 3 and 4, differ and it fails.
std::optional<std::map<std::string, std::string>> match(const std::string& pattern, const std::string& path) {
  auto ps = split_path(pattern);
  auto xs = split_path(path);
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (ps[i] == "*" && i + 1 == ps.size()) return params;
    if (i >= xs.size()) return std::nullopt;
    if (ps[i].size() >= 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      params[ps[i].substr(1, ps[i].size() - 2)] = xs[i];
    } else if (ps[i] != xs[i]) {
      return std::nullopt;
    }
  }
  if (xs.size() != ps.size()) return std::nullopt;
  return params;
}

struct Route {
  std::string method;
  std::string pattern;
  RouteHandler handler;
};

// One step for a connection's writer. `payload` is used by Text and Binary, `code` by Close; Drop
// uses neither. Drops and closes travel in the same queue as the data, which keeps them in order
// with earlier pushes.
struct WsFrame {
  enum Kind { Text, Binary, Close, Drop } kind;
  std::string payload;
  std::uint16_t code = 1000;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers)
    if (iequal(h.first, name)) ++count;
  return count;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// `data_json` is pasted in unquoted and must already be valid JSON: "[1]" gives
// {"ok":true,"data":[1]}, and a string needs its own quotes.
FakeResponse FakeResponse::ok_data(std::string data_json, int status) {
  return json(status, "{\"ok\":true,\"data\":" + data_json + "}");
}

FakeResponse FakeResponse::api_error(int status, std::string code, std::string message) {
  // Test scripts pass plain texts; quotes and backslashes are escaped for JSON.
  auto esc = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\') o.push_back('\\');
      o.push_back(c);
    }
    return o;
  };
  return json(status, "{\"ok\":false,\"error\":{\"code\":\"" + esc(code) + "\",\"message\":\"" +
                          esc(message) + "\"}}");
}

FakeResponse FakeResponse::no_content() {
  FakeResponse r;
  r.status = 204;
  return r;
}

// Listing Content-Type here keeps http_session from adding its JSON default.
FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse FakeResponse::endless_body(int status) {
  FakeResponse r;
  r.status = status;
  r.endless = true;
  return r;
}

// Status and body play no part in a dropped answer, since http_session tests `drop` before it
// builds anything. A delay set with `after` still runs first.
FakeResponse FakeResponse::dropped() {
  FakeResponse r;
  r.drop = true;
  return r;
}

struct FakeWsConn;

struct FakeVossmere::Impl {
  // Declared first so it goes last: the sessions' frames die with it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the tables, counters and records below. It is not recursive, so user callbacks run with
  // it released and can call back into the fake, for example to read requests() or push a frame.
  mutable std::mutex mu;
  // Signalled after a change to `recorded` or `ws_records`; the waiting calls recheck their own
  // condition on each wake-up.
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  RouteHandler fallback;
  WsRefusal refusal;
  WsReplier replier;
  std::vector<RecordedRequest> recorded;
  std::uint64_t next_sequence = 1;
  std::uint64_t next_connection = 1;
  std::uint64_t next_ws = 1;
  // Entries stay after a connection ends, with `open` false, so tests can still read what was
  // received. `live` holds just the connections that can be written to.
  std::map<std::uint64_t, WsConnectionRecord> ws_records;
  std::map<std::uint64_t, std::shared_ptr<FakeWsConn>> live;
  // Touched only on the server's thread (and under `mu`).
  std::vector<std::pair<std::string, std::string>> holds;
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> http_session(tcp::socket socket, std::uint64_t connection);
  asio::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> request,
                                   RecordedRequest record);
  void send_frame(std::uint64_t id, WsFrame frame);
};

// The write side of one stream. Frames queue in `outbox` and a single write_loop sends them,
// because Beast allows one outstanding write per websocket. Its members carry no lock and must be
// touched on the server thread only.
struct FakeWsConn : std::enable_shared_from_this<FakeWsConn> {
  explicit FakeWsConn(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<WsFrame> outbox;
  bool writing = false;
  bool done = false;

  // Starts a writer only when none is running; otherwise the running loop picks the frame up.
  // Frames that arrive after `done` are discarded.
  void enqueue(WsFrame frame) {
    if (done) return;
    outbox.push_back(std::move(frame));
    if (!writing) {
      writing = true;
      // shared_from_this keeps the connection alive for the writer even if ws_session finishes and
      // lets go of it first.
      asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<FakeWsConn> self) {
    while (!self->outbox.empty() && !self->done) {
      // Moved into the coroutine frame because async_write needs the payload to stay in place
      // until it completes, while the deque may change meanwhile.
      WsFrame f = std::move(self->outbox.front());
      self->outbox.pop_front();
      boost::system::error_code ec;
      // Closes the socket beneath the websocket layer, so the client sees no close frame. Frames
      // queued earlier have been written by now, later ones are not sent, and the pending read in
      // ws_session fails and marks the record closed.
      if (f.kind == WsFrame::Drop) {
        self->done = true;
        auto& sock = beast::get_lowest_layer(self->ws).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        break;
      }
      if (f.kind == WsFrame::Close) {
        std::tie(ec) = co_await self->ws.async_close(websocket::close_reason(f.code), kTuple);
        break;
      }
      // The text or binary mode is a setting of the stream, not of a write, so it is set anew for
      // each frame.
      self->ws.binary(f.kind == WsFrame::Binary);
      std::size_t n = 0;
      std::tie(ec, n) = co_await self->ws.async_write(asio::buffer(f.payload), kTuple);
      if (ec) break;
    }
    self->writing = false;
  }
};

asio::awaitable<void> FakeVossmere::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // A closed acceptor ends the loop; another accept error concerns a single attempt, and the
      // server goes on listening.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    std::uint64_t connection = 0;
    {
      std::lock_guard lock(mu);
      connection = next_connection++;
    }
    asio::co_spawn(ioc, http_session(std::move(socket), connection), asio::detached);
  }
}

asio::awaitable<void> FakeVossmere::Impl::http_session(tcp::socket socket, std::uint64_t connection) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across the loop because a read may take in the start of the next request on a kept-alive
  // connection; a buffer per request would lose those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each round needs a fresh one. The limits are 64 MiB for a
    // body and 64 KiB for the header; going over either ends the connection without an answer.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.header_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    if (ec) co_return;
    auto req = parser.release();

    RecordedRequest rec;
    rec.connection = connection;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // "/v1/x?limit=5" splits into path "/v1/x" and query "limit=5". Without a "?" q is npos, and
    // substr(0, npos) takes the whole target.
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.received_at = std::chrono::steady_clock::now();

    bool upgrade = websocket::is_upgrade(req) && rec.path == "/v1/ws";
    RouteHandler handler;
    std::optional<FakeResponse> answer;
    std::shared_ptr<asio::steady_timer> gate;
    {
      std::lock_guard lock(mu);
      // Numbered under the same lock that appends the record, so `recorded` is in sequence order
      // even with several connections.
      rec.sequence = next_sequence++;
      for (const auto& [method, pattern] : holds) {
        if (method == rec.method && match(pattern, rec.path)) {
          // Expiring at time_point::max(), the timer acts as a gate that opens only by cancel().
          // There is no suspension between storing it and waiting on it, so the release posted to
          // this same thread cannot fall in between and be missed.
          gate = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
          held.push_back(gate);
          break;
        }
      }
      if (!upgrade) {
        // Searched from the newest route to the oldest, which lets a test's later route override a
        // broader or earlier one.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
          if (it->method != rec.method) continue;
          if (auto params = match(it->pattern, rec.path)) {
            rec.params = std::move(*params);
            handler = it->handler;
            break;
          }
        }
        if (!handler) handler = fallback;
      }
      // Stored before the gate and before the handler runs, so a test can wait for a held request
      // to arrive, and a handler that calls requests() finds its own request there.
      recorded.push_back(rec);
    }
    cv.notify_all();
    if (gate) {
      auto [gec] = co_await gate->async_wait(kTuple);
      (void)gec;
      std::lock_guard lock(mu);
      std::erase(held, gate);
      if (!upgrade) {
        // The handler is looked up again because a test may have added or replaced routes during
        // the hold; the answer comes from the routes in force at release.
        handler = nullptr;
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
          if (it->method == rec.method && match(it->pattern, rec.path)) {
            handler = it->handler;
            break;
          }
        }
        if (!handler) handler = fallback;
      }
    }

    if (upgrade) {
      WsRefusal refuse;
      {
        std::lock_guard lock(mu);
        refuse = refusal;
      }
      if (refuse) answer = refuse(rec);
      // With no refusal the socket passes to ws_session for good and this HTTP loop ends. A
      // refusal is sent below like any other answer.
      if (!answer) {
        co_await ws_session(std::move(stream), std::move(req), std::move(rec));
        co_return;
      }
    } else {
      try {
        // Called without `mu`, but on the one server thread: a handler that blocks stalls every
        // connection. Use the answer's `delay` to wait, which suspends this session alone.
        answer = handler ? handler(rec) : FakeResponse::api_error(404, "not_found", "no route");
      } catch (const std::exception& e) {
        answer = FakeResponse::api_error(500, "fake_failure", e.what());
      }
    }

    if (answer->delay.count() > 0) {
      asio::steady_timer timer(ioc, answer->delay);
      co_await timer.async_wait(kTuple);
    }
    if (answer->drop) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return;
    }
    if (answer->endless) {
      // Sends one chunk of 5 bytes, "start", and leaves out the zero-length chunk that would end
      // the body, so the client keeps waiting for more. The answer's own headers and body are not
      // used here.
      std::string head = "HTTP/1.1 " + std::to_string(answer->status) +
                         " OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nstart\r\n";
      auto [hec, hn] = co_await asio::async_write(stream.socket(), asio::buffer(head), kTuple);
      (void)hn;
      // Nothing more is sent; the answer ends when the client goes away.
      char sink[512];
      // Reading is how the client's departure is noticed: input is thrown away until the read
      // reports end of stream or an error.
      while (!hec) {
        auto [rec, rn] = co_await stream.socket().async_read_some(asio::buffer(sink), kTuple);
        (void)rn;
        if (rec) break;
      }
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer->status), req.version()};
    bool has_type = false;
    for (const auto& [name, value] : answer->headers) {
      // insert, unlike set, keeps repeated names, so an answer can carry the same header twice.
      res.insert(name, value);
      if (iequal(name, "Content-Type")) has_type = true;
    }
    if (!has_type && !answer->body.empty()) res.set(http::field::content_type, "application/json");
    res.body() = answer->body;
    // A refused upgrade closes its connection even if the client asked to keep it alive.
    res.keep_alive(req.keep_alive() && !upgrade);
    // Must follow the body assignment, since it derives Content-Length from the body.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wn;
    if (wec || !res.keep_alive()) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> FakeVossmere::Impl::ws_session(beast::tcp_stream stream,
                                                     http::request<http::string_body> request,
                                                     RecordedRequest record) {
  // The websocket layer brings its own timeouts, set just below; the timer of the underlying
  // tcp_stream has to be off or the two would interfere.
  stream.expires_never();
  auto conn = std::make_shared<FakeWsConn>(std::move(stream));
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The upgrade request was already read from the socket by http_session, so it is passed in
  // rather than read again.
  auto [aec] = co_await conn->ws.async_accept(request, kTuple);
  if (aec) co_return;

  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu);
    // Ids count completed handshakes from 1, separately from the TCP connection numbers. The
    // record and the `live` entry appear under one lock, so once wait_for_ws_connections sees the
    // connection, push can reach it.
    id = next_ws++;
    WsConnectionRecord r;
    r.id = id;
    r.upgrade = std::move(record);
    r.open = true;
    ws_records[id] = std::move(r);
    live[id] = conn;
  }
  cv.notify_all();

  beast::flat_buffer buffer;
  for (;;) {
    // Also drives the protocol itself: Beast answers websocket pings and close frames inside this
    // read. The ping handled further down is an ordinary text message.
    auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
    if (ec) break;
    bool text = conn->ws.got_text();
    std::string data = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would arrive glued to
    // this one.
    buffer.consume(n);
    WsReplier reply;
    {
      std::lock_guard lock(mu);
      auto& r = ws_records[id];
      if (text)
        r.received.push_back(data);
      else
        ++r.binary_received;
      reply = replier;
    }
    cv.notify_all();
    // Binary messages are only counted; they never reach the replier.
    if (!text) continue;
    std::vector<std::string> answers;
    if (reply) {
      answers = reply(id, data);
    } else if (data == "{\"type\":\"ping\"}") {
      answers.push_back("{\"type\":\"pong\"}");
    }
    for (auto& a : answers) conn->enqueue(WsFrame{WsFrame::Text, std::move(a)});
  }
  // Set before the connection leaves `live`, so frames already posted by send_frame are discarded
  // when they run.
  conn->done = true;
  {
    std::lock_guard lock(mu);
    ws_records[id].open = false;
    live.erase(id);
  }
  cv.notify_all();
}

// Looks the connection up under the lock, then posts to the server thread, where the outbox may be
// touched. The captured pointer keeps the connection alive until then. An unknown or closed id is
// ignored.
void FakeVossmere::Impl::send_frame(std::uint64_t id, WsFrame frame) {
  std::shared_ptr<FakeWsConn> conn;
  {
    std::lock_guard lock(mu);
    auto it = live.find(id);
    if (it == live.end()) return;
    conn = it->second;
  }
  asio::post(ioc, [conn, frame = std::move(frame)]() mutable { conn->enqueue(std::move(frame)); });
}

FakeVossmere::FakeVossmere() : impl_(std::make_shared<Impl>()) {
  auto& d = *impl_;
  // Port 0 lets the system choose a free port, so fakes can run side by side; the real number is
  // read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  d.acceptor.open(endpoint.protocol());
  d.acceptor.set_option(asio::socket_base::reuse_address(true));
  d.acceptor.bind(endpoint);
  d.acceptor.listen();
  d.port = d.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  // The port is also already set and never changes, so port() needs no lock.
  asio::co_spawn(d.ioc, d.accept_loop(), asio::detached);
  d.thread = std::thread([&d] { d.ioc.run(); });
}

FakeVossmere::~FakeVossmere() {
  auto& d = *impl_;
  asio::post(d.ioc, [&d] {
    boost::system::error_code ignored;
    d.acceptor.close(ignored);
  });
  // Makes run() return without waiting for sessions that are held, delayed or endless; their
  // frames are destroyed along with the context. The join must come before Impl can go away, as
  // the thread uses it by reference.
  d.ioc.stop();
  d.thread.join();
  std::lock_guard lock(d.mu);
  d.live.clear();
}

std::uint16_t FakeVossmere::port() const {
  return impl_->port;
}
std::string FakeVossmere::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeVossmere::ws_base_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeVossmere::route(std::string method, std::string pattern, RouteHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto& routes = impl_->routes;
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    if (it->method == method && it->pattern == pattern) {
      routes.erase(it);
      break;
    }
  }
  routes.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

void FakeVossmere::script(std::string method, std::string pattern, std::vector<FakeResponse> responses) {
  // The handler reads front(), which is undefined on an empty deque.
  if (responses.empty()) throw std::invalid_argument("a script needs at least one response");
  // Shared because the handler is copied for each request, and the copies must advance one common
  // queue. It has its own mutex since handlers run outside `mu`.
  auto state = std::make_shared<std::pair<std::mutex, std::deque<FakeResponse>>>();
  state->second.assign(responses.begin(), responses.end());
  route(std::move(method), std::move(pattern), [state](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    FakeResponse r = state->second.front();
    // The last response is never removed: a script of A, B answers A, B, B and so on.
    if (state->second.size() > 1) state->second.pop_front();
    return r;
  });
}

void FakeVossmere::set_fallback(RouteHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void FakeVossmere::hold(std::string method, std::string pattern) {
  std::lock_guard lock(impl_->mu);
  impl_->holds.emplace_back(std::move(method), std::move(pattern));
}

// Returns before the release has happened: the work is posted, because the timers belong to the
// server thread. Holds are cleared in the same step, so a request read afterwards is not gated.
void FakeVossmere::release_held() {
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    std::lock_guard lock(impl->mu);
    impl->holds.clear();
    for (auto& t : impl->held) t->cancel();
  });
}

// Falls as each session resumes and removes its own gate, so it can stay above zero shortly after
// release_held.
std::size_t FakeVossmere::held_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held.size();
}

std::vector<RecordedRequest> FakeVossmere::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// `path` is compared exactly with the raw path, without the query; patterns such as "{name}" are
// not expanded here.
std::vector<RecordedRequest> FakeVossmere::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// `count` is the total recorded since the start or the last clear_requests, not the number of new
// arrivals. Returns false if the limit passes first.
bool FakeVossmere::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

// Sequence numbers carry on: after three requests and a clear, the next one is number 4.
void FakeVossmere::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

// The counter holds the next number to give out, so 4 means three accepted. Closed connections
// still count.
std::size_t FakeVossmere::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->next_connection - 1;
}

void FakeVossmere::set_ws_refusal(WsRefusal refusal) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = std::move(refusal);
}

void FakeVossmere::set_ws_replier(WsReplier replier) {
  std::lock_guard lock(impl_->mu);
  impl_->replier = std::move(replier);
}

// In order of acceptance, because the map is sorted by id; closed connections are included.
std::vector<WsConnectionRecord> FakeVossmere::ws_connections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<WsConnectionRecord> out;
  for (const auto& [id, r] : impl_->ws_records) out.push_back(r);
  return out;
}

std::optional<WsConnectionRecord> FakeVossmere::ws_connection(std::uint64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->ws_records.find(id);
  if (it == impl_->ws_records.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeVossmere::open_ws_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live.size();
}

bool FakeVossmere::wait_for_ws_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ws_records.size() >= count; });
}

// An id not yet known is waited for like a missing message. Binary messages do not count.
bool FakeVossmere::wait_for_ws_messages(std::uint64_t id, std::size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    auto it = impl_->ws_records.find(id);
    return it != impl_->ws_records.end() && it->second.received.size() >= count;
  });
}

// An id that never connected is not taken as closed; the call then waits out the limit and returns
// false.
bool FakeVossmere::wait_for_ws_closed(std::uint64_t id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    auto it = impl_->ws_records.find(id);
    return it != impl_->ws_records.end() && !it->second.open;
  });
}

// True means the connection was open when checked, not that the text arrived. The inner scope
// releases `mu` before send_frame, which locks it again.
bool FakeVossmere::push(std::uint64_t id, std::string text) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->live.count(id)) return false;
  }
  impl_->send_frame(id, WsFrame{WsFrame::Text, std::move(text)});
  return true;
}

bool FakeVossmere::push_binary(std::uint64_t id, std::string data) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->live.count(id)) return false;
  }
  impl_->send_frame(id, WsFrame{WsFrame::Binary, std::move(data)});
  return true;
}

// Ids are copied first because send_frame takes `mu` itself. The result counts the connections
// open at that moment, even if one closes before its frame is written.
std::size_t FakeVossmere::push_all(std::string text) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, conn] : impl_->live) ids.push_back(id);
  }
  for (auto id : ids) impl_->send_frame(id, WsFrame{WsFrame::Text, text});
  return ids.size();
}

// Queued behind earlier frames, so a push followed by a drop still writes the text first. Use
// wait_for_ws_closed to learn when it has taken effect.
void FakeVossmere::drop_ws(std::uint64_t id) {
  impl_->send_frame(id, WsFrame{WsFrame::Drop, {}});
}

void FakeVossmere::drop_all_ws() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, conn] : impl_->live) ids.push_back(id);
  }
  for (auto id : ids) drop_ws(id);
}

void FakeVossmere::close_ws(std::uint64_t id, std::uint16_t code) {
  impl_->send_frame(id, WsFrame{WsFrame::Close, {}, code});
}

}  // namespace atb_test
