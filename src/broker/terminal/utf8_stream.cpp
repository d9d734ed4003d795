#include "broker/terminal/utf8_stream.hpp"

namespace atb::terminal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i` (1-4), or 0 when it is
// ill-formed; `subpart` gets the length of its maximal ill-formed subpart (or
// of the incomplete prefix when the text ends inside the sequence), and
// `incomplete` tells the two apart.
size_t sequence_at(std::string_view s, size_t i, size_t& subpart, bool& incomplete) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  incomplete = false;
  subpart = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      subpart = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      subpart = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes, bool keep_incomplete_tail, size_t* tail_len) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  size_t run_start = 0;
  if (tail_len) *tail_len = 0;
  while (i < bytes.size()) {
    size_t subpart = 1;
    bool incomplete = false;
    size_t len = sequence_at(bytes, i, subpart, incomplete);
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run_start, i - run_start));
    if (incomplete && keep_incomplete_tail) {
      if (tail_len) *tail_len = bytes.size() - i;
      return out;
    }
    out.append(kReplacement);
    i += subpart;
    run_start = i;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string Utf8StreamDecoder::decode(std::string_view chunk) {
  if (chunk.empty() && pending_.empty()) return {};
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
