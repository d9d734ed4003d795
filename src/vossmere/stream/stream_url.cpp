/*
 * Turns a base address into the URL a stream connects to. The base is normalised once, when a
 * client is made; the full URL is then built from it before every connect and reconnect, by
 * appending the path, parsing the result and adding form-encoded pairs to its query. Nothing here
 * keeps state between calls.
 */
#include "vossmere/stream/stream_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vossmere {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contained `from` would not
    // be matched again without end.
    pos += to.size();
  }
}

// application/x-www-form-urlencoded: space as "+", only A-Z a-z 0-9 * - . _ kept.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so a byte above 0x7F gives a kHex index from 0 to 15 and not a negative one: "é"
    // in UTF-8 (C3 A9) becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

}  // namespace

std::string normalize_ws_base_url(std::string_view base_url) {
  std::string url(base_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

VossResult<std::string> build_stream_url(std::string_view base, std::string_view token,
                                         const StreamOrigin& origin) {
  std::string text(base);
  text += "/v1/ws";
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return VossmereError::url(parsed.error().message());
  boost::urls::url url(*parsed);
  std::string query(url.encoded_query());
  const std::pair<std::string_view, std::string_view> pairs[] = {{"token", token},
                                                                 {"origin_surface", origin.surface},
                                                                 {"origin_client", origin.client},
                                                                 {"origin_version", origin.version}};
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query.push_back('&');
    append_form_encoded(query, key);
    query.push_back('=');
    append_form_encoded(query, value);
  }
  // The pairs are encoded already; this setter keeps their escapes, so a token "a+b c" stays
  // a%2Bb+c.
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

}  // namespace vossmere
