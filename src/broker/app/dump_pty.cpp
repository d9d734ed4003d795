// dump-pty: prints one agent's screen as a running broker's local API gives it.
#include "broker/app/dump_pty.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "broker/app/modes.hpp"
#include "common/base64.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"
#include "net/http_status.hpp"

namespace atb::app {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One write may accept only part of the bytes, so the accepted prefix is dropped and the rest
// offered again. An interrupted call is retried with nothing dropped; other failures end the loop
// with an error, possibly after some output has gone out.
Result<void> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno)).context("failed writing snapshot to stdout");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where plain char is signed, a byte such as 0xC3 is negative and would give a negative table
    // index. As unsigned it splits into 12 and 3, giving "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Encoding the name keeps it within one path segment: "a/b" becomes "a%2Fb" rather than adding a
// level. The URL must have no trailing slash, which discovery ensures.
std::string snapshot_request_url(const BrokerConnection& connection, std::string_view name,
                                 cli::SnapshotFormat format) {
  return connection.url + "/api/spawned/" + encode_path_segment(name) +
         "/snapshot?format=" + std::string(cli::to_string(format));
}

Result<std::string> screen_from_reply(const net::HttpResponse& reply, cli::SnapshotFormat format) {
  // The status is judged before any parsing, since an error body need not be JSON. Its text goes
  // into the message, decoded lossily so that malformed bytes cannot spoil it.
  if (reply.status < 200 || reply.status > 299) {
    return Error("broker returned " + net::http_status_text(reply.status) + ": " +
                 unicode::decode_utf8_lossy(reply.body));
  }
  auto doc = json::json_value_from_slice(reply.body);
  if (!doc.ok()) return doc.error().to_error().context("broker response was not valid JSON");
  if (!doc->is_object()) return Error("broker response missing 'screen' field");
  auto it = doc->find("screen");
  if (it == doc->end() || !it->is_string()) return Error("broker response missing 'screen' field");
  std::string screen = it->get<std::string>();
  // Plain screens are returned as the JSON string itself; the other format carries base64, which
  // must be decoded to recover the raw terminal bytes.
  if (format == cli::SnapshotFormat::Plain) return screen;
  auto bytes = base64::decode(screen);
  if (!bytes.ok()) return std::move(bytes).error().context("broker returned non-base64 ansi screen");
  return std::move(bytes).value();
}

Result<std::string> fetch_pty_screen(const cli::DumpPtyCommand& command, const DiscoveryEnvironment& env,
                                     std::chrono::milliseconds limit) {
  ATB_TRY(BrokerConnection connection,
          resolve_broker_connection(command.broker_url, command.api_key, command.state_dir, env));
  std::string url = snapshot_request_url(connection, command.name, command.format);
  std::shared_ptr<net::HttpClient> client;
  // Client construction can throw, while callers here expect a Result, so the exception is
  // converted at this point.
  try {
    client = net::HttpClient::create(net::HttpClientOptions{limit, std::nullopt});
  } catch (const std::exception& e) {
    return Error(e.what()).context("failed to build http client");
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = limit;
  if (connection.api_key) request.headers.push_back({"X-API-Key", *connection.api_key});
  net::HttpOutcome outcome = net::send_blocking(*client, std::move(request));
  // Covers only requests that got no response; an HTTP error status passes through to
  // `screen_from_reply`, which reports it with the body.
  if (!outcome.ok()) return Error(outcome.error().message).context("failed reaching broker at " + url);
  return screen_from_reply(outcome.response(), command.format);
}

Result<void> run_dump_pty(cli::DumpPtyCommand command) {
  // Must precede the write: with SIGPIPE ignored, a reader that closes the pipe early makes
  // `write` fail with EPIPE, which `write_stdout` returns as an error instead of the process being
  // killed.
  platform::ignore_sigpipe();
  ATB_TRY(std::string output, fetch_pty_screen(command, DiscoveryEnvironment::from_process()));
  ATB_TRY_VOID(write_stdout(output));
  return ok();
}

}  // namespace atb::app
