/*
 * Decodes each chunk together with the bytes held back from earlier ones, and keeps an unfinished
 * character's bytes at the end for the next call or for flush.
 */
#include "broker/terminal/utf8_stream.hpp"

#include "common/unicode.hpp"

namespace atb::terminal {

std::string Utf8StreamDecoder::decode(std::string_view chunk) {
  if (pending_.empty()) {
    // Nothing held back: decode the chunk where it lies.
    size_t tail = 0;
    std::string out = decode_utf8_lossy(chunk, true, &tail);
    // A chunk ending in 0xE2 0x94 leaves those two bytes here until 0x82 completes U+2502.
    pending_.assign(chunk.substr(chunk.size() - tail));
    return out;
  }
  pending_.append(chunk);
  size_t tail = 0;
  std::string out = decode_utf8_lossy(pending_, true, &tail);
  pending_.erase(0, pending_.size() - tail);
  return out;
}

std::string Utf8StreamDecoder::flush() {
  if (pending_.empty()) return {};
  std::string taken;
  taken.swap(pending_);
  return decode_utf8_lossy(taken, false, nullptr);
}

}  // namespace atb::terminal
