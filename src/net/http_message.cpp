/*
 * Checks an outgoing request and turns the header lines of an answer into name and value pairs,
 * with the small text helpers both need. The functions keep no state: a caller passes header lines
 * one by one, in the order received, along with a vector it owns, and looks names up there without
 * regard to ASCII case. A failed check comes back as an error value, not an exception.
 */
#include "net/http_message.hpp"

#include <cstring>

namespace atb::net {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminator of its string, so without the test for 0 a zero byte would
  // pass as a name character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

bool http_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_http_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_http_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (http_name_equal(h.name, name)) return true;
  return false;
}

std::optional<HttpError> invalid_http_request(const HttpRequest& r) {
  // A method obeys the same character rule as a header name, so a space in it, which would split
  // the request line, is refused.
  if (r.method.empty() || !valid_header_name(r.method))
    return HttpError{HttpErrorKind::InvalidRequest, "invalid HTTP method"};
  if (r.url.empty()) return HttpError{HttpErrorKind::InvalidRequest, "empty URL"};
  for (const auto& h : r.headers) {
    if (!valid_header_name(h.name)) return HttpError{HttpErrorKind::InvalidRequest, "invalid header name"};
    if (!valid_header_value(h.value))
      return HttpError{HttpErrorKind::InvalidRequest, "invalid value for header " + h.name};
  }
  return std::nullopt;
}

void add_http_header_line(std::vector<HttpHeader>& headers, std::string_view line) {
  std::string_view content = trim_http_blanks(line);
  if (content.empty()) return;
  // Folding is judged on the untrimmed line, since trimming takes away the leading blank that
  // marks it. With no header before it, an indented line is parsed as an ordinary one.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    auto& last = headers.back().value;
    last += ' ';
    last += content;
    return;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  headers.push_back(
      HttpHeader{std::string(content.substr(0, colon)), std::string(trim_http_blanks(content.substr(colon + 1)))});
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest:
      return "invalid request";
    case HttpErrorKind::Connect:
      return "connect";
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Tls:
      return "tls";
    case HttpErrorKind::Cancelled:
      return "cancelled";
    case HttpErrorKind::Other:
      return "other";
  }
  return "other";
}

// The first header of that name wins; repeated ones are not joined.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (http_name_equal(h.name, name)) return h.value;
  return std::nullopt;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

}  // namespace atb::net
