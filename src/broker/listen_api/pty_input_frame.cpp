/*
 * Sorts one received WebSocket message into terminal input, a control action or an error text for
 * the client.
 */
#include "broker/listen_api/pty_input_frame.hpp"

#include "common/unicode.hpp"
#include "json/json.hpp"

namespace atb::listen_api {

PtyInputFrame parse_pty_input_frame(WsMessageKind kind, std::string payload) {
  switch (kind) {
    case WsMessageKind::Text: {
      std::string_view t = unicode::trim(payload);
      // Only text that begins and ends like an object is parsed, so ordinary typing skips the JSON
      // reader.
      if (!t.empty() && t.front() == '{' && t.back() == '}') {
        auto parsed = json::json_value_from_slice(t);
        if (parsed && parsed->is_object()) {
          auto type = parsed->find("type");
          if (type != parsed->end() && type->is_string() && type->get<std::string>() == "pty_input") {
            auto data = parsed->find("data");
            if (data != parsed->end() && data->is_string()) return pty_frame::Input{data->get<std::string>()};
            return pty_frame::Invalid{"pty_input frame must include a string 'data' field"};
          }
        }
      }
      // Text that fails one of the tests above is typed in untrimmed: {"type":"other"} reaches the
      // terminal as it stands, and so does broken JSON.
      return pty_frame::Input{std::move(payload)};
    }
    case WsMessageKind::Binary:
      if (unicode::is_valid_utf8(payload)) return pty_frame::Input{std::move(payload)};
      return pty_frame::Invalid{"binary input frames must be valid UTF-8"};
    case WsMessageKind::Ping:
      return pty_frame::Ping{std::move(payload)};
    case WsMessageKind::Pong:
      return pty_frame::Ignore{};
    case WsMessageKind::Close:
      break;
  }
  // Reached from Close, and by a kind outside the enum.
  return pty_frame::Close{};
}

}  // namespace atb::listen_api
