#pragma once
// A text as a JSON string, bytes kept as they are (the fakes log argv and
// environment values that need not be valid UTF-8).

#include <cstdio>
#include <string>
#include <string_view>

namespace atb_test {

inline std::string json_text(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

}  // namespace atb_test
