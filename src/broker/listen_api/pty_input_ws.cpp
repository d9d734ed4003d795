/*
 * Runs one terminal-input WebSocket: it accepts the upgrade, has the loop check the agent, sends a
 * ready frame, then runs a reader and a session side by side. The reader passes messages through a
 * small channel and raises a notice when the stream ends. The session parses each message, has the
 * loop write it under the agent's lock, and answers with an ack or an error frame. A malformed
 * frame leaves the session open, while a failed write closes it. When the session ends it stops
 * the reader, and the coroutine finishes once both are done.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include "broker/listen_api/error_responses.hpp"
#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/pty_input_frame.hpp"
#include "broker/listen_api/taken_connection.hpp"
#include "broker/listen_api/ws_sessions.hpp"
#include "common/log.hpp"
#include "net/channel.hpp"
#include "net/notify.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kTarget = "trellan_broker::listen_api";
constexpr const char* kClosedText = "internal_error: internal channel closed";
constexpr const char* kDroppedText = "internal_error: internal reply dropped";

using Ws = websocket::stream<beast::tcp_stream>;

// False means the value could not be written as JSON (dump throws on invalid UTF-8) or the socket
// write failed. The text is a local of the coroutine, so the buffer stays valid until the write
// completes.
asio::awaitable<bool> send_ws_json(Ws& ws, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    co_return false;
  }
  ws.text(true);
  auto writing = ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  co_return !ec;
}

asio::awaitable<bool> send_pty_input_error(Ws& ws, unsigned status, std::string code, std::string message) {
  nlohmann::json frame = nlohmann::json::object();
  frame["code"] = std::move(code);
  frame["message"] = std::move(message);
  frame["retryable"] = false;
  frame["statusCode"] = status;
  frame["type"] = "pty_input_error";
  auto sending = send_ws_json(ws, frame);
  co_return co_await std::move(sending);
}

// The error frame for a loop failure, then a Close without a code.
asio::awaitable<void> fail_and_close(Ws& ws, const std::string& error_text) {
  // Code and status are derived from the error text, so the fixed texts above and the loop's own
  // messages take the same path.
  auto classified = classify_error_code(error_text);
  auto sending = send_pty_input_error(ws, classified.status, classified.code, error_text);
  co_await std::move(sending);
  auto closing = ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
  co_await std::move(closing);
}

// None on success, else the error text.
template <class Kind>
asio::awaitable<std::optional<std::string>> ask_loop(net::Sender<runtime::ListenApiRequest>& tx,
                                                     Kind request) {
  auto forwarding = forward_to_loop(tx, std::move(request));
  auto answer = co_await std::move(forwarding);
  // A timeout is reported with the same text as a dropped reply. Past the switch the failure is
  // none, and the reply is read without a test, so forward_to_loop must have set it by then.
  switch (answer.failure) {
    case LoopFailure::none:
      break;
    case LoopFailure::closed:
      co_return std::string(kClosedText);
    case LoopFailure::dropped:
    case LoopFailure::timed_out:
      co_return std::string(kDroppedText);
  }
  if (auto* error = std::get_if<runtime::ApiErrorText>(&*answer.reply)) co_return error->message;
  co_return std::nullopt;
}

// The lock is held until the loop has answered, not just until the request is sent, so the next
// writer to this agent starts after this write is settled. The reference parameters must outlive
// the coroutine.
asio::awaitable<std::optional<std::string>> write_input(net::Sender<runtime::ListenApiRequest>& tx,
                                                        PtyInputLocks& locks, const std::string& name,
                                                        std::string data) {
  auto locking = locks.lock(name);
  auto guard = co_await std::move(locking);
  runtime::api_request::WritePty write;
  write.name = name;
  write.data = std::move(data);
  auto asking = ask_loop(tx, std::move(write));
  auto outcome = co_await std::move(asking);
  // The ack goes to the client after this point, so a slow client does not keep other writers
  // waiting for the lock.
  guard.release();
  co_return outcome;
}

// One received message, or the end of the stream (Close, failure).
struct Received {
  // When ended is set, only error has meaning; otherwise text and payload describe the message and
  // error stays clear.
  bool ended = false;
  bool text = false;
  std::string payload;
  beast::error_code error;
};

// Reads messages one ahead of the handling, so the connection learns at
// once when its client goes away, even while a write waits for the lock or
// the loop; what the client sent meanwhile waits here in order.
asio::awaitable<void> read_messages(Ws& ws, net::Sender<Received> out, net::Notify ended) {
  beast::flat_buffer buffer;
  for (;;) {
    // async_read appends to the buffer, so the previous message has to be cleared out first.
    buffer.clear();
    auto receiving = ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receiving);
    Received r;
    if (ec) {
      r.ended = true;
      r.error = ec;
      // Raised before the send below, because that send may wait for room while the session is
      // busy with a write, and this notice is what lets the write be given up.
      ended.notify_one();
    } else {
      r.text = ws.got_text();
      r.payload = beast::buffers_to_string(buffer.data());
    }
    auto sending = out.send(std::move(r));
    // A failed send means the session has closed its end of the channel; a read error ends the
    // reader after its last message is handed over.
    if (!co_await std::move(sending) || ec) co_return;
  }
}

// The write, abandoned when the connection ends first (a vanished client
// leaves the lock queue or frees the lock at once).
asio::awaitable<std::optional<std::optional<std::string>>> write_unless_ended(
    net::Sender<runtime::ListenApiRequest>& tx, PtyInputLocks& locks, const std::string& name,
    std::string data, const net::Notify& ended) {
  using namespace asio::experimental::awaitable_operators;
  // The result has two layers: an empty outer optional means the connection ended first, an empty
  // inner one means the write succeeded, and an inner text is the loop's refusal.
  auto writing = write_input(tx, locks, name, std::move(data));
  auto waiting = ended.notified();
  // The operator cancels the side that loses, and the index tells which one finished: 0 for the
  // write, 1 for the end of the connection.
  auto racing = std::move(writing) || std::move(waiting);
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Messages are handled one at a time, so answers leave in the order the input came. After the
// handshake the session is the one side that sends frames, which keeps to Beast's rule of a single
// outstanding write per stream.
asio::awaitable<void> run_session(Ws& ws, net::Receiver<Received>& messages, const net::Notify& ended,
                                  net::Sender<runtime::ListenApiRequest>& request_tx, PtyInputLocks& locks,
                                  const std::string& name) {
  for (;;) {
    auto receiving = messages.recv();
    auto got = co_await std::move(receiving);
    if (!got) break;
    if (got->ended) {
      const auto& ec = got->error;
      // A Close from the client, or the stream's end, is no failure.
      if (ec != websocket::error::closed && ec != asio::error::eof)
        log::debug(kTarget, "PTY input WS receive failed",
                   {log::field("agent", name), log::field("error", ec.message())});
      break;
    }
    // Just these two kinds are passed on, so the parser's Ping, Ignore and Close results do not
    // arise on this path.
    const auto kind = got->text ? WsMessageKind::Text : WsMessageKind::Binary;
    auto frame = parse_pty_input_frame(kind, std::move(got->payload));
    if (auto* invalid = std::get_if<pty_frame::Invalid>(&frame)) {
      auto sending = send_pty_input_error(ws, 400, "invalid_input", invalid->message);
      // The client may go on after a bad frame; the session ends here only when the error frame
      // can't be sent.
      if (!co_await std::move(sending)) break;
      continue;
    }
    if (std::holds_alternative<pty_frame::Close>(frame)) break;
    auto* input = std::get_if<pty_frame::Input>(&frame);
    if (!input) continue;  // control frames are answered by the WebSocket layer
    // Taken before the data is moved away. It counts the decoded UTF-8 bytes, not the frame's: a
    // data field of "é" gives 2.
    const std::size_t bytes = input->data.size();
    auto writing = write_unless_ended(request_tx, locks, name, std::move(input->data), ended);
    auto outcome = co_await std::move(writing);
    if (!outcome) break;  // the client went away meanwhile
    // The outer optional is known to be set here, so a value inside it is the error text and ends
    // the session.
    if (auto refused = std::move(*outcome)) {
      auto failing = fail_and_close(ws, *refused);
      co_await std::move(failing);
      break;
    }
    nlohmann::json ack = nlohmann::json::object();
    ack["bytes_written"] = bytes;
    ack["name"] = name;
    ack["type"] = "pty_input_ack";
    auto acking = send_ws_json(ws, ack);
    if (!co_await std::move(acking)) break;
  }
  log::info(kTarget, "PTY input WS client disconnected", {log::field("agent", name)});
}

}  // namespace

asio::awaitable<void> pty_input_ws(TakenConnectionPtr connection,
                                   net::Sender<runtime::ListenApiRequest> request_tx,
                                   std::shared_ptr<PtyInputLocks> locks, std::string name) {
  Ws ws(std::move(connection->stream));
  // Set before the handshake, so both apply from the start; a message above the limit makes the
  // read fail, which ends the session.
  ws.read_message_max(kPtyInputMessageMax);
  ws.set_option(taken_connection_ws_timeouts());
  {
    auto accepting = ws.async_accept(connection->upgrade, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(accepting);
    if (ec) co_return;
  }
  // The stream has moved into ws and the upgrade request is answered, so nothing below needs the
  // connection object.
  connection.reset();
  log::info(kTarget, "PTY input WS client connected", {log::field("agent", name)});

  runtime::api_request::PtyInputStreamCheck check;
  check.name = name;
  // The check runs after the upgrade, so a refusal reaches the client as an error frame and a
  // Close, not as an HTTP status.
  auto checking = ask_loop(request_tx, std::move(check));
  if (auto refused = co_await std::move(checking)) {
    auto failing = fail_and_close(ws, *refused);
    co_await std::move(failing);
    co_return;
  }
  {
    nlohmann::json ready = nlohmann::json::object();
    ready["name"] = name;
    ready["type"] = "pty_input_ready";
    auto greeting = send_ws_json(ws, ready);
    if (!co_await std::move(greeting)) co_return;
  }

  using namespace asio::experimental::awaitable_operators;
  // The single slot bounds what is held for a fast client: once it is full and the reader waits in
  // send, further input stays in the socket.
  auto inbox = net::make_channel<Received>(1);
  net::Notify ended;
  // The lambda is a named local because its coroutine reaches the captures through it; a temporary
  // could be gone while the coroutine still runs.
  auto session = [&]() -> asio::awaitable<void> {
    auto running = run_session(ws, inbox.receiver, ended, request_tx, *locks, name);
    co_await std::move(running);
    // Stop the reader: no more room for it, and no more bytes.
    inbox.receiver.close();
    beast::error_code ignored;
    // The reader may be waiting in async_read on a silent client. Shutting the receiving side lets
    // that read finish; otherwise the join below would go on waiting. An error is ignored, since
    // the socket may already be down.
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
  };
  auto reading = read_messages(ws, std::move(inbox.sender), ended);
  // Joins both, because each uses ws, ended and the channel, which are locals of this coroutine.
  auto both = session() && std::move(reading);
  co_await std::move(both);
}

}  // namespace atb::listen_api
