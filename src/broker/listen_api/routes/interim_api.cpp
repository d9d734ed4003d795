/*
 * Maps worker errors to HTTP replies and parses two pieces of request text, a snapshot format and
 * a bearer header. worker_call_error_reply decides by the error's code and falls back to
 * classify_error_code, which looks at how the full text begins. The parsers return nullopt for
 * text they do not accept and leave the refusal to the caller.
 */
#include "broker/listen_api/routes/interim_api.hpp"

#include "common/unicode.hpp"

namespace atb::listen_api::routes {

std::pair<unsigned, std::string> classify_error_code(std::string_view text) {
  static const std::pair<std::string_view, std::pair<unsigned, const char*>> kRows[] = {
      {"agent_not_found", {404, "agent_not_found"}},
      {"unsupported_operation", {400, "unsupported_operation"}},
      {"unsupported_runtime", {409, "unsupported_runtime"}},
      {"worker_timeout", {504, "worker_timeout"}},
      {"internal_error", {500, "internal_error"}},
      {"invalid_", {400, "invalid_request"}},
  };
  // The first matching row wins. "invalid_" covers a whole family: "invalid_mode: x" gives 400
  // invalid_request.
  for (const auto& [prefix, outcome] : kRows)
    if (text.starts_with(prefix)) return {outcome.first, outcome.second};
  return {400, "request_failed"};
}

JsonReply worker_call_error_reply(const runtime::WorkerCallError& error) {
  const std::string text = error.to_string();
  // A failed send is reported as a missing agent; only the text tells them apart.
  if (error.code == "agent_not_found" || error.code == "send_failed")
    return code_reply(404, "agent_not_found", text);
  if (error.code == "unsupported_runtime") return code_reply(409, "unsupported_runtime", text);
  if (error.code == "worker_timeout") return code_reply(504, "worker_timeout", text);
  if (error.code == "worker_disappeared") return code_reply(503, "worker_disappeared", text);
  if (error.code == "channel_closed") return channel_closed_reply();
  auto [status, code] = classify_error_code(text);
  return code_reply(status, std::move(code), text);
}

std::optional<protocol::SnapshotFormat> parse_snapshot_format(std::string_view text) {
  std::string f = unicode::to_ascii_lower(unicode::trim(text));
  if (f.empty() || f == "plain" || f == "text") return protocol::SnapshotFormat::Plain;
  if (f == "ansi") return protocol::SnapshotFormat::Ansi;
  return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view header) {
  std::string_view v = unicode::trim(header);
  size_t pos = 0;
  while (pos < v.size()) {
    size_t at = pos;
    // next_char moves pos past the character while at keeps its start. For "Bearer  abc", at is 6
    // and pos 7, and the trim below drops the second space.
    char32_t c = unicode::next_char(v, pos);
    if (unicode::is_whitespace(c)) {
      std::string_view scheme = v.substr(0, at);
      if (!unicode::equals_ignore_ascii_case(scheme, "bearer")) return std::nullopt;
      std::string_view token = unicode::trim(v.substr(pos));
      if (token.empty()) return std::nullopt;
      return std::string(token);
    }
  }
  // No whitespace was found, so a lone "Bearer" carries no token.
  return std::nullopt;
}

}  // namespace atb::listen_api::routes
