/*
 * Turns a sequence of write calls into JSON text appended to one string, with a stack of open
 * levels deciding where commas, line breaks and indents go. Each value write first goes through
 * before_value, which either uses up the flag left by key or, inside an array, writes the
 * separator. Object members get their separator from key instead, so a key must precede each
 * member value, and each begin needs its matching end. Floats, bytes above ASCII and values
 * without a JSON form clear the flag behind text_is_dump_text, and nothing sets it again.
 */
#include "json/text_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/describe.hpp"

namespace atb::json {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates and F4 code points above U+10FFFF. ED A0 80, for example, gives
  // 0 because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads at i + 1 and beyond, which would pass the end of the text when a
  // sequence is cut short.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Whether any of the 8 bytes in `x` needs more than copying: a control
// character, a quote, a backslash or a byte above ASCII (exact for each test).
bool word_needs_escape(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 from a smaller byte sets its high bit: 0x0A becomes 0xEA. A borrow can mark a
  // higher byte wrongly, but only once a lower byte has matched, so the answer for the whole word
  // still holds.
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((below_space | (x & kHigh) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) != 0);
}

// Bytes from `i` on that are written as they are, eight at a time: text is
// mostly such runs, and one test per word costs less than one per byte.
std::size_t skip_plain_words(std::string_view v, std::size_t i) {
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, v.data() + i, sizeof x);
    // Stops at the start of the word, not at the byte that needs work; escaped steps on from here
    // byte by byte.
    if (word_needs_escape(x)) break;
  }
  return i;
}

}  // namespace

void JsonTextWriter::separator() {
  // Needs an open level, so key may not be called at the top of the document.
  Level& top = levels_.back();
  if (mode_ == Mode::pretty) {
    out_ += top.first ? "\n" : ",\n";
    out_.append(levels_.size() * 2, ' ');
  } else if (!top.first) {
    out_ += ',';
  }
  top.first = false;
}

void JsonTextWriter::before_value() {
  // The key has already written the separator, so a second one here would put a comma after the
  // colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!levels_.empty() && levels_.back().is_array) separator();
}

void JsonTextWriter::open(char c, bool is_array) {
  // Must run before the push, so that the separator and indent are those of the enclosing level.
  before_value();
  out_ += c;
  levels_.push_back(Level{is_array, true});
}

void JsonTextWriter::close(char c) {
  const bool had_value = !levels_.back().first;
  // Popped before indenting, so that the bracket lines up with its parent: closing the inner array
  // of [[1]] leaves one level and indents by two spaces.
  levels_.pop_back();
  if (mode_ == Mode::pretty && had_value) {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
  }
  out_ += c;
}

void JsonTextWriter::begin_object() {
  open('{', false);
}
void JsonTextWriter::end_object() {
  close('}');
}
void JsonTextWriter::begin_array() {
  open('[', true);
}
void JsonTextWriter::end_array() {
  close(']');
}

void JsonTextWriter::key(std::string_view k) {
  separator();
  escaped(k);
  out_ += mode_ == Mode::pretty ? ": " : ":";
  after_key_ = true;
}

void JsonTextWriter::null() {
  before_value();
  out_ += "null";
}

void JsonTextWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonTextWriter::unsigned_int(std::uint64_t v) {
  before_value();
  // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonTextWriter::signed_int(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonTextWriter::float_number(double v) {
  before_value();
  dump_text_ = false;
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_float(out_, v);
}

void JsonTextWriter::raw_value(std::string_view text) {
  before_value();
  out_ += text;
}

void JsonTextWriter::string(std::string_view v) {
  before_value();
  escaped(v);
}

void JsonTextWriter::escaped(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + v.size() + 2);
  out_ += '"';
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < v.size()) {
    i = skip_plain_words(v, i);
    if (i == v.size()) break;
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      dump_text_ = false;
      std::size_t n = utf8_sequence(v, i);
      if (n != 0) {
        i += n;
        // A valid sequence stays in the pending run and is copied unchanged.
        continue;
      }
    }
    // Flushes the plain bytes before the one to replace. For a"b this copies a, the switch writes
    // the escaped quote, run becomes 2, and the append after the loop copies b.
    out_.append(v.data() + run, i - run);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += "\xEF\xBF\xBD";  // a byte that starts no valid sequence
        }
    }
    ++i;
    run = i;
  }
  out_.append(v.data() + run, v.size() - run);
  out_ += '"';
}

void JsonTextWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      null();
      break;
    case T::boolean:
      boolean(v.get<bool>());
      break;
    case T::number_unsigned:
      unsigned_int(v.get<std::uint64_t>());
      break;
    case T::number_integer:
      signed_int(v.get<std::int64_t>());
      break;
    case T::number_float:
      float_number(v.get<double>());
      break;
    case T::string:
      string(v.get_ref<const std::string&>());
      break;
    case T::array:
      begin_array();
      // Recurses once per nesting level, so deep values cost stack.
      for (const auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default:
      dump_text_ = false;
      // Something must still be written, or a key would be left without its value.
      null();
      break;  // binary and discarded values have no JSON text
  }
}

std::string json_value_to_text_compact(const nlohmann::json& v) {
  JsonTextWriter w(JsonTextWriter::Mode::compact);
  w.value(v);
  return w.take();
}

std::string json_value_to_text_pretty(const nlohmann::json& v) {
  JsonTextWriter w(JsonTextWriter::Mode::pretty);
  w.value(v);
  return w.take();
}

}  // namespace atb::json
