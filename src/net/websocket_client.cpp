/*
 * Opens one WebSocket connection over plain TCP or TLS and moves messages over it, reporting
 * failures as WsResult values. connect parses the URL, resolves the host, connects, does the TLS
 * handshake for wss, and then the WebSocket upgrade. It stores the stream in Impl::ws after the
 * last step has succeeded, so a failed attempt leaves the client without a connection. The public
 * send, ping, receive and close calls pick the stream type held in that variant and pass it to a
 * matching do_ template. Error codes from the network layers are sorted into WsErrorKind by
 * from_ec.
 */
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <cctype>

namespace atb::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Makes awaited operations return their error code in a tuple instead of throwing it, which is why
// the calls below unpack results with structured bindings.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Groups the codes seen when the transport ends without a WebSocket closing handshake.
// stream_truncated is the TLS form: the connection ended before the peer's TLS shutdown notice.
// do_close relies on this same test.
bool is_lost(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_aborted;
}

// Recognised codes override the fallback, so a reset during a send becomes ConnectionLost and not
// Other. The order matters: stream_truncated belongs to the stream category tested last, and would
// be reported as Tls if is_lost were not asked first.
WsError from_ec(const error_code& ec, WsErrorKind fallback, std::string_view what) {
  WsErrorKind kind = fallback;
  if (ec == beast::error::timeout || ec == asio::error::timed_out)
    kind = WsErrorKind::Timeout;
  else if (is_lost(ec))
    kind = WsErrorKind::ConnectionLost;
  else if (ec == asio::error::operation_aborted || ec == websocket::error::closed)
    kind = WsErrorKind::NotOpen;
  else if (ec.category() == asio::error::get_ssl_category() ||
           ec.category() == asio::ssl::error::get_stream_category())
    kind = WsErrorKind::Tls;
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += ec.message();
  return WsError{kind, std::move(message)};
}

WsError not_open() {
  return WsError{WsErrorKind::NotOpen, "WebSocket connection is not open"};
}

struct Target {
  bool tls = false;
  std::string host;  // for resolving, SNI and verification
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string resource;     // path and query
};

// The parsed view refers to the caller's string, so the parts are copied into the Target. Error
// texts name the scheme or the parser's message and leave out the URL itself.
WsResult<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return WsError{WsErrorKind::Url, "invalid URL: " + parsed.error().message()};
  auto u = *parsed;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Target t;
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return WsError{WsErrorKind::Url, "unsupported URL scheme: " + scheme};
  t.host = u.host_address();
  if (t.host.empty()) return WsError{WsErrorKind::Url, "URL has no host"};
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) {
    t.resource += '?';
    t.resource += std::string(u.encoded_query());
  }
  return t;
}

}  // namespace

std::string_view ws_error_kind_name(WsErrorKind kind) {
  switch (kind) {
    case WsErrorKind::Url:
      return "url";
    case WsErrorKind::Connect:
      return "connect";
    case WsErrorKind::Tls:
      return "tls";
    case WsErrorKind::Handshake:
      return "handshake";
    case WsErrorKind::Timeout:
      return "timeout";
    case WsErrorKind::ConnectionLost:
      return "connection lost";
    case WsErrorKind::NotOpen:
      return "not open";
    case WsErrorKind::Other:
      return "other";
  }
  // Reached if the value matches none of the enumerators, for instance after a cast from an
  // integer.
  return "other";
}

// State shared by the public calls. The streams' control callbacks capture a pointer to this
// object, which works because it lives on the heap at a fixed address and owns the streams.
struct WebSocketClient::Impl {
  asio::any_io_executor executor;
  WsClientOptions options;
  std::unique_ptr<asio::ssl::context> ssl_context;
  // monostate means there is no stream. A stream stays here after a close or an abort, until the
  // next connect replaces it.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Reused between receives, which is one reason two of them may not overlap.
  beast::flat_buffer buffer;
  std::function<void(WsControlKind, std::string_view)> control;

  // Calls f with the current stream, or with monostate if there is none. The return type is
  // deduced, so f must return the same type for all three alternatives.
  template <class F>
  auto with_stream(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**p);
    if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) return f(**t);
    return f(std::monostate{});
  }

  WsResult<void> make_ssl_context() {
    // The trust store is loaded for the first wss connection and then reused by later ones.
    if (ssl_context) return {};
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) {
      if (options.ca_file)
        ctx->load_verify_file(*options.ca_file, ec);
      else
        ctx->set_default_verify_paths(ec);
    }
    if (ec) return from_ec(ec, WsErrorKind::Tls, "could not load the trust store");
    // Stored after loading has succeeded, so a failed load is tried again by the next connect.
    ssl_context = std::move(ctx);
    return {};
  }

  template <class Stream>
  void prepare(Stream& s) {
    // Runs when the upgrade request is built, so prepare must come before handshake. It removes
    // the User-Agent field that the library adds.
    s.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    // Beast calls this from within a read, so no control frames are reported while no receive is
    // pending. The handler is looked up at that moment, so one set after connecting still takes
    // effect. The payload is a view, to be copied if it must outlive the call.
    s.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!control) return;
      WsControlKind k = kind == websocket::frame_type::ping   ? WsControlKind::Ping
                        : kind == websocket::frame_type::pong ? WsControlKind::Pong
                                                              : WsControlKind::Close;
      control(k, std::string_view(payload.data(), payload.size()));
    });
  }

  template <class Stream>
  asio::awaitable<WsResult<void>> handshake(Stream& s, const Target& t) {
    // The TCP layer may still carry the deadline set for connecting. It is lifted here because the
    // WebSocket layer has its own timer, and the old deadline would otherwise cut off the
    // connection later.
    beast::get_lowest_layer(s).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    // The limit starts afresh: with open_timeout at 5 s, connecting plus TLS may take 5 s and the
    // upgrade another 5 s.
    if (options.open_timeout) timeouts.handshake_timeout = *options.open_timeout;
    s.set_option(timeouts);
    websocket::response_type response;
    auto [ec] = co_await s.async_handshake(response, t.host_header, t.resource, kTuple);
    // A declined upgrade still fills in the response, so its HTTP status, such as 403, can be
    // reported.
    if (ec == websocket::error::upgrade_declined)
      co_return WsError{WsErrorKind::Handshake, "server refused the WebSocket upgrade with status " +
                                                    std::to_string(response.result_int())};
    if (ec) co_return from_ec(ec, WsErrorKind::Handshake, "WebSocket handshake failed");
    co_return WsResult<void>{};
  }
};

WebSocketClient::WebSocketClient(asio::any_io_executor executor, WsClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = std::move(options);
}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::set_control_handler(std::function<void(WsControlKind, std::string_view)> handler) {
  impl_->control = std::move(handler);
}

bool WebSocketClient::is_open() const {
  return impl_->with_stream([](auto&& s) {
    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>)
      return false;
    else
      return s.is_open();
  });
}

// Shutdown errors are ignored, since the socket may be unconnected already. Closing the socket
// cancels operations pending on it. The stream object itself is kept, so those operations still
// have something to complete on.
void WebSocketClient::abort() {
  impl_->with_stream([](auto&& s) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
      error_code ignored;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(s).close();
    }
  });
}

asio::awaitable<WsResult<void>> WebSocketClient::connect(std::string url) {
  Impl& d = *impl_;
  abort();
  // This destroys the old stream, to which the do_ coroutines hold references, so earlier
  // operations must have finished before connect is called.
  d.ws = std::monostate{};
  d.buffer.clear();

  auto target = parse_target(url);
  if (!target) co_return target.error();
  const Target& t = target.value();
  // Used in error texts in place of the URL, whose query may carry a token.
  const std::string where = t.host + ":" + t.port;

  tcp::resolver resolver(d.executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) co_return from_ec(rec, WsErrorKind::Connect, "could not resolve " + t.host);

  // Captures locals by reference, so it must be awaited inside connect, as both branches do. The
  // deadline starts after name resolution and is shared by all the endpoints tried. For wss it
  // goes on to cover the TLS handshake.
  auto connect_tcp = [&](beast::tcp_stream& tcp_layer) -> asio::awaitable<WsResult<void>> {
    if (d.options.open_timeout) tcp_layer.expires_after(*d.options.open_timeout);
    auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, kTuple);
    (void)endpoint;
    if (cec) co_return from_ec(cec, WsErrorKind::Connect, "could not connect to " + where);
    co_return WsResult<void>{};
  };

  if (!t.tls) {
    auto s = std::make_unique<PlainWs>(d.executor);
    d.prepare(*s);
    auto c = co_await connect_tcp(beast::get_lowest_layer(*s));
    if (!c) co_return c;
    auto h = co_await d.handshake(*s, t);
    if (!h) co_return h;
    // A failure above returns early and destroys the local stream, leaving ws at monostate.
    d.ws = std::move(s);
    co_return WsResult<void>{};
  }

  auto ctx = d.make_ssl_context();
  if (!ctx) co_return ctx;
  auto s = std::make_unique<TlsWs>(d.executor, *d.ssl_context);
  d.prepare(*s);
  // The checks on the peer's identity are set on the native handle before the handshake, since
  // that is when OpenSSL applies them.
  SSL* native = s->next_layer().native_handle();
  error_code not_ip;
  // Used purely as a test: an error means the host is a name and not an IP literal.
  asio::ip::make_address(t.host, not_ip);
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  bool configured = false;
  if (not_ip) {
    // Server name indication, and the name the certificate must carry.
    configured = SSL_set_tlsext_host_name(native, t.host.c_str()) == 1;
    // Refuses wildcards that cover part of a label, such as "w*.example.com", while
    // "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = configured && X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1;
  } else {
    // An IP literal is matched against the certificate's IP addresses. It gets no server name
    // indication, which is defined for DNS names.
    configured = X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1;
  }
  // Going on without this would leave just the chain check, which a valid certificate for some
  // other host also passes.
  if (!configured) co_return WsError{WsErrorKind::Tls, "could not set up verification of " + t.host};
  s->next_layer().set_verify_mode(asio::ssl::verify_peer);

  auto c = co_await connect_tcp(beast::get_lowest_layer(*s));
  if (!c) co_return c;
  auto [hec] = co_await s->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    auto e = from_ec(hec, WsErrorKind::Tls, "TLS handshake with " + where + " failed");
    // A peer that hangs up during this step often does so because it rejected the TLS parameters,
    // so a lost connection is reported as Tls too. A timeout keeps its own kind.
    if (e.kind != WsErrorKind::Timeout) e.kind = WsErrorKind::Tls;
    co_return e;
  }
  auto h = co_await d.handshake(*s, t);
  if (!h) co_return h;
  d.ws = std::move(s);
  co_return WsResult<void>{};
}

namespace {

// The text is taken by reference and must outlive the write. send_text holds it in its own
// coroutine frame and awaits this call, which guarantees that.
template <class Stream>
asio::awaitable<WsResult<void>> do_send(Stream& s, const std::string& text) {
  if (!s.is_open()) co_return not_open();
  s.text(true);
  auto [ec, n] = co_await s.async_write(asio::buffer(text), kTuple);
  (void)n;
  if (ec) co_return from_ec(ec, WsErrorKind::Other, "WebSocket send failed");
  co_return WsResult<void>{};
}

template <class Stream>
asio::awaitable<WsResult<void>> do_ping(Stream& s, const std::string& payload) {
  if (!s.is_open()) co_return not_open();
  // Control frames carry at most 125 bytes, and building ping_data from a longer payload would
  // throw. A payload of 126 bytes is therefore turned away before anything is sent.
  if (payload.size() > websocket::ping_data::static_capacity)
    co_return WsError{WsErrorKind::Other, "ping payload longer than 125 bytes"};
  auto [ec] = co_await s.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
  if (ec) co_return from_ec(ec, WsErrorKind::Other, "WebSocket ping failed");
  co_return WsResult<void>{};
}

template <class Stream>
asio::awaitable<WsResult<WsMessage>> do_receive(Stream& s, beast::flat_buffer& buffer) {
  if (!s.is_open()) co_return not_open();
  // A failed read can leave part of a message behind, which would otherwise be put in front of
  // this one.
  buffer.clear();
  auto [ec, n] = co_await s.async_read(buffer, kTuple);
  // A closing handshake by the peer is a normal result, returned as a Close message. Later calls
  // then find the stream no longer open and return NotOpen.
  if (ec == websocket::error::closed) {
    WsMessage m;
    m.kind = WsMessageKind::Close;
    const auto& reason = s.reason();
    // none is the library's marker for a close frame without a code, so close_code stays empty
    // instead of holding that marker.
    if (reason.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
    m.data = std::string(reason.reason.data(), reason.reason.size());
    co_return m;
  }
  // A cancelled read ends up here as NotOpen, through the operation_aborted case of from_ec.
  if (ec) co_return from_ec(ec, WsErrorKind::Other, "WebSocket read failed");
  WsMessage m;
  m.kind = s.got_text() ? WsMessageKind::Text : WsMessageKind::Binary;
  m.data = beast::buffers_to_string(buffer.data());
  buffer.consume(n);
  co_return m;
}

template <class Stream>
asio::awaitable<WsResult<void>> do_close(Stream& s) {
  if (!s.is_open()) co_return not_open();
  auto [ec] = co_await s.async_close(websocket::close_reason{}, kTuple);
  // A peer that drops the connection instead of answering the close frame still leaves it closed,
  // so that counts as success.
  if (ec && !is_lost(ec)) co_return from_ec(ec, WsErrorKind::Other, "WebSocket close failed");
  co_return WsResult<void>{};
}

}  // namespace

// Takes the text by value so it survives suspension. Awaiting do_send, and not just returning it,
// keeps this frame alive until the write is done.
asio::awaitable<WsResult<void>> WebSocketClient::send_text(std::string text) {
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await do_send(**p, text);
  if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) co_return co_await do_send(**t, text);
  co_return not_open();
}

asio::awaitable<WsResult<void>> WebSocketClient::ping(std::string payload) {
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await do_ping(**p, payload);
  if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) co_return co_await do_ping(**t, payload);
  co_return not_open();
}

// Both stream types read into the shared Impl buffer, and the message is copied out of it before
// this returns.
asio::awaitable<WsResult<WsMessage>> WebSocketClient::receive() {
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws))
    co_return co_await do_receive(**p, impl_->buffer);
  if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws))
    co_return co_await do_receive(**t, impl_->buffer);
  co_return not_open();
}

// A client that never connected gets NotOpen here, as does one already closed, through the check
// in do_close.
asio::awaitable<WsResult<void>> WebSocketClient::close() {
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await do_close(**p);
  if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&impl_->ws)) co_return co_await do_close(**t);
  co_return not_open();
}

}  // namespace atb::net
