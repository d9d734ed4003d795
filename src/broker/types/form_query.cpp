/*
 * Parses form-encoded query strings and strict unsigned decimals. A query is first cut at "&" and
 * "=", and only then is each name and value decoded, so an encoded separator such as "%26" stays
 * inside its value.
 */
#include "broker/types/form_query.hpp"

#include "common/unicode.hpp"

namespace atb::types {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is examined only after all escapes are bytes, because one character may span several:
  // "%C3%A9" becomes a single U+00E9.
  return utf8_lossy(bytes);
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  return unicode::decode_utf8_lossy(s);
}

QueryPairs parse_form_urlencoded(std::string_view query) {
  QueryPairs pairs;
  size_t start = 0;
  // Ends once start passes the size: the last piece sets amp to the size, so start becomes size +
  // 1.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      // Only the first "=" splits: "a=b=c" gives the value "b=c", and a piece without one gives an
      // empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(decode_component(name), decode_component(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string_view query_of_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  // The result is a view into target and must not outlive its characters.
  return target.substr(q + 1);
}

std::variant<uint64_t, std::string> parse_u64_decimal(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap. With value
    // 1844674407370955161, the digit 5 passes and gives the maximum, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

}  // namespace atb::types
