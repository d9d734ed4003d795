#pragma once
// Incremental UTF-8 decoding of terminal output cut at arbitrary byte
// positions: a character split between chunks comes out whole with the later
// chunk; bytes that are not UTF-8 become U+FFFD.

#include <string>
#include <string_view>

#include "common/unicode.hpp"

namespace atb::terminal {

class Utf8StreamDecoder {
 public:
  // The decodable text of everything received so far that was not yet returned.
  std::string decode(std::string_view chunk);
  // Whatever is still pending, decoded with replacement; leaves the decoder empty.
  std::string flush();
  // Push/finish names used by the worker.
  std::string push(std::string_view chunk) { return decode(chunk); }
  std::string finish() { return flush(); }

  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;  // at most 3 bytes of an unfinished character between calls
};

using unicode::decode_utf8_lossy;

}  // namespace atb::terminal
