/*
 * Reads JSON in one forward pass over text in memory, with p_ as the cursor and end_ as its limit.
 * A codec opens a compound, alternates next_key and member_value, or next_element, with reading
 * the value, and then calls close; read_value follows the same steps to build a library value,
 * while skip_value only checks syntax. A false return means that an error has been recorded and
 * reading must stop. Strings with escapes share scratch_, depth_ bounds the nesting of compounds,
 * and frames_ holds the path to the current value when locations are tracked.
 */
#include "json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/unicode.hpp"
#include "json/describe.hpp"

namespace atb::json {

namespace {

// Takes an int so that the -1 which stands for the end of the text can be passed in and is simply
// no digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hex digit, which decode_hex tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number literal that from_chars found out of range is too large
// (true) or too small (false): the decimal exponent of its first non-zero digit.
bool literal_overflows(std::string_view lit) {
  // The literal has already passed the syntax checks of parse_number, so it is not empty and the
  // loops below need not look for malformed parts.
  std::size_t i = lit[0] == '-' ? 1 : 0;
  long exp10 = 0;
  bool seen_nonzero = false;
  long int_digits = 0;
  long leading_frac_zeros = 0;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (!seen_nonzero) {
        if (lit[i] == '0') {
          ++leading_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  long e = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Growth stops once e reaches 100000, so it stays at or below 999999 and cannot overflow a
      // long however many exponent digits are given.
      if (e < 100000) e = e * 10 + (lit[i] - '0');
    }
    if (neg) e = -e;
  }
  // For 1e400 this is 1 - 1 + 400 = 400, too large. For 0.001e-400 two zeros follow the point, so
  // it is -3 - 400 = -403, too small.
  exp10 = int_digits > 0 ? int_digits - 1 + e : -(leading_frac_zeros + 1) + e;
  return exp10 > 0;
}

}  // namespace

bool TextReader::fail_at(std::size_t idx, std::string message) {
  std::string_view before(begin_, idx);
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  error_ = JsonError{std::move(message), line, idx - start_of_line};
  // Frames that are not active are left out, so an error that belongs to a compound itself ends
  // the path at that compound.
  if (tracking_) {
    location_.clear();
    for (const Frame& f : frames_) {
      if (f.active) location_.push_back(f.segment);
    }
  }
  return false;
}

// The compound keeps the returned index to find its frame later. Without tracking it gets
// kNoFrame, which turns its path bookkeeping into no-ops.
std::size_t TextReader::push_frame() {
  if (!tracking_) return kNoFrame;
  frames_.emplace_back();
  return frames_.size() - 1;
}

void TextReader::set_segment(const Compound& c, PathSegment::Kind kind, std::string_view key, bool active) {
  if (c.frame == kNoFrame) return;
  Frame& f = frames_[c.frame];
  f.segment.kind = kind;
  // The text is copied because key may be a view into scratch_, which a later string with escapes
  // overwrites.
  f.segment.key.assign(key);
  // Each call for an index moves the counter on, so it must be made exactly once per element; the
  // first gets 0.
  if (kind == PathSegment::Kind::Index) f.segment.index = f.next_index++;
  f.active = active;
}

// Returns the next byte that is not whitespace without consuming it, or -1 at the end. The cast
// keeps byte 0xff from being taken for that -1.
int TextReader::skip_ws() {
  while (p_ < end_) {
    char c = *p_;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++p_;
  }
  return -1;
}

bool TextReader::enter() {
  // The counter runs down, and close or end_enum gives the level back. Callers check before they
  // consume the bracket, so the error is placed at the bracket that went too deep.
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// Call this after the top value: the value readers stop right behind it, so without this check
// text such as "1 2" would be accepted.
bool TextReader::finish() {
  if (skip_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// The caller has consumed the first letter, so rest is "ull" for null. What follows the word is
// not looked at: in "nullx" the x is left for the next step to refuse.
bool TextReader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != c) return fail_here("expected ident");
  }
  return true;
}

bool TextReader::decode_hex(std::uint16_t& out) {
  if (end_ - p_ < 4) {
    // Moving to the end places the error where the text stops, not at the incomplete digits.
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  int v = 0;
  bool bad = false;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[k]);
    if (h < 0) bad = true;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  // All four characters are consumed before a bad one is reported, so the position is the same
  // whichever of them was wrong.
  p_ += 4;
  if (bad) return fail_here("invalid escape");
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Entered with the cursor just after the backslash; the decoded character is appended to scratch_.
bool TextReader::parse_escape() {
  if (p_ == end_) return fail_here("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Outside the high surrogate range the unit is a whole code point; a high surrogate needs a
  // second escape directly after it.
  if (n < 0xD800 || n > 0xDBFF) {
    unicode::append_utf8(scratch_, n);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    if (*p_++ != want) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  unicode::append_utf8(scratch_, cp);
  return true;
}

// Entered after the opening quote. Without escapes the result is a view of the input itself; with
// them it is a view of scratch_, which holds only until the next string with escapes is read.
// Callers that keep the text must copy it.
bool TextReader::parse_str(std::string_view& out) {
  const char* start = p_;
  bool escaped = false;
  bool non_ascii = false;
  for (;;) {
    const char* q = p_;
    unsigned char acc = 0;
    while (q < end_) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Collecting the bits of all bytes shows at the end of the run whether any was above 0x7f,
      // so plain ASCII strings skip the UTF-8 check.
      acc |= c;
      ++q;
    }
    non_ascii = non_ascii || (acc & 0x80) != 0;
    if (q == end_) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    if (*q == '"') {
      if (!escaped) {
        out = std::string_view(start, static_cast<std::size_t>(q - start));
      } else {
        scratch_.append(start, q);
        out = scratch_;
      }
      p_ = q + 1;
      if (non_ascii && !unicode::is_valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (*q == '\\') {
      // Cleared at the first escape only; later runs add to it. For a\nb it receives "a", then the
      // newline, and "b" at the closing quote.
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(start, q);
      p_ = q + 1;
      if (!parse_escape()) return false;
      start = p_;
      continue;
    }
    p_ = q + 1;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Follows the grammar of parse_str but decodes nothing and leaves scratch_ alone. UTF-8 and the
// pairing of surrogates are not checked here.
bool TextReader::ignore_str() {
  for (;;) {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_++;
    if (c == '"') return true;
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex(ignored)) return false;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// The cursor must be at a minus sign or a digit. With convert false only the syntax is checked and
// out is left as it was.
bool TextReader::parse_number(Number& out, bool convert) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail_here("EOF while parsing a value");
  char c = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone in the integer part, so 01 is refused while 0.1 and 0 pass.
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests whether sig * 10 + d would pass the 64-bit maximum before computing it.
      // 18446744073709551615 still fits; with a final 6 the literal becomes a float, and sig is no
      // longer used.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        is_float = true;
      else
        sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return fail_here("invalid number");
  }
  if (peek() == '.') {
    ++p_;
    if (!is_digit(peek()))
      return p_ < end_ ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
    while (is_digit(peek())) ++p_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++p_;
    if (peek() == '+' || peek() == '-') ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_++)) return fail_here("invalid number");
    while (is_digit(peek())) ++p_;
    is_float = true;
  }
  if (!convert) return true;
  if (!is_float) {
    if (!neg) {
      out.kind = Number::u64;
      out.u = sig;
      return true;
    }
    // -9223372036854775808 has sig equal to 2^63 and still fits; subtracting in unsigned
    // arithmetic avoids signed overflow. Anything lower goes on to the float conversion, as does
    // -0, which keeps its sign that way.
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::i64;
      out.i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
  }
  out.kind = Number::f64;
  // Converts from the original text, sign included, so no digit is lost to the integer parsing
  // above.
  auto res = std::from_chars(start, p_, out.f);
  // The library reports this for both ends of the range: 1e400 is an error, while 1e-400 is read
  // as zero with the literal's sign.
  if (res.ec == std::errc::result_out_of_range) {
    std::string_view lit(start, static_cast<std::size_t>(p_ - start));
    if (literal_overflows(lit)) return fail_here("number out of range");
    out.f = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc{}) {
    return fail_here("invalid number");
  }
  return true;
}

// Always returns false. Whitespace must already be skipped. A scalar is read completely so that
// the message can quote it, which also means that malformed text is reported as a syntax error
// ahead of the wrong type. Arrays and objects are only named, not entered.
bool TextReader::peek_invalid_type(const Expect& expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = describe_null();
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = describe_bool(true);
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = describe_bool(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!parse_number(n, true)) return false;
      found = n.kind == Number::u64   ? describe_unsigned(n.u)
              : n.kind == Number::i64 ? describe_signed(n.i)
                                      : describe_float(n.f);
      break;
    }
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = describe_sequence();
      break;
    case '{':
      found = describe_map();
      break;
    case -1:
      return fail_peek("EOF while parsing a value");
    default:
      return fail_peek("expected value");
  }
  return fail_here(msg::invalid_type(found, expected));
}

bool TextReader::consume_null(bool& was_null) {
  was_null = false;
  // No other JSON value starts with n, so a misspelt word can fail here. Any other value is left
  // unread for the codec that follows.
  if (skip_ws() != 'n') return true;
  ++p_;
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

bool TextReader::read_string(std::string& out, const Expect& expected) {
  int ch = skip_ws();
  if (ch != '"') return peek_invalid_type(expected);
  ++p_;
  std::string_view s;
  if (!parse_str(s)) return false;
  out.assign(s);
  return true;
}

bool TextReader::read_bool(bool& out, const Expect& expected) {
  int ch = skip_ws();
  if (ch == 't') {
    ++p_;
    // Set before the rest of the word is checked, so out may have changed even when the read
    // fails.
    out = true;
    return parse_ident("rue");
  }
  if (ch == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  return peek_invalid_type(expected);
}

// Accepts integer literals only: 5.0 is an invalid type even though its value is whole, and so is
// an integer too large for 64 bits, since parse_number turned it into a float.
bool TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, const Expect& expected) {
  int ch = skip_ws();
  if (ch != '-' && !is_digit(ch)) return peek_invalid_type(expected);
  Number n;
  if (!parse_number(n, true)) return false;
  switch (n.kind) {
    case Number::u64:
      if (n.u > max) return fail_here(msg::invalid_value(describe_unsigned(n.u), expected));
      out = n.u;
      return true;
    case Number::i64:
      // parse_number uses i64 for negative values only, so this kind can never fit.
      return fail_here(msg::invalid_value(describe_signed(n.i), expected));
    default:
      return fail_here(msg::invalid_type(describe_float(n.f), expected));
  }
}

bool TextReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, const Expect& expected) {
  int ch = skip_ws();
  if (ch != '-' && !is_digit(ch)) return peek_invalid_type(expected);
  Number n;
  if (!parse_number(n, true)) return false;
  switch (n.kind) {
    case Number::u64:
      // The cast relies on max not being negative. Passing this test also makes the signed
      // conversion below exact.
      if (n.u > static_cast<std::uint64_t>(max))
        return fail_here(msg::invalid_value(describe_unsigned(n.u), expected));
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::i64:
      if (n.i < min) return fail_here(msg::invalid_value(describe_signed(n.i), expected));
      out = n.i;
      return true;
    default:
      return fail_here(msg::invalid_type(describe_float(n.f), expected));
  }
}

bool TextReader::read_unit(const Expect& expected) {
  if (skip_ws() == 'n') {
    ++p_;
    return parse_ident("ull");
  }
  return peek_invalid_type(expected);
}

// Calls itself for nested values; enter bounds that recursion. No frames are pushed, so an error
// path stops at the place that holds the free value.
bool TextReader::read_value(nlohmann::json& out) {
  int ch = skip_ws();
  switch (ch) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++p_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++p_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++p_;
      out = nlohmann::json(nlohmann::json::value_t::array);
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      Compound c{true};
      for (;;) {
        bool has = false;
        if (!next_element(c, has)) return false;
        if (!has) break;
        arr.emplace_back();
        // The element is built in place; the nested call works only on that element, so the
        // reference into arr stays valid.
        if (!read_value(arr.back())) return false;
      }
      return close(c);
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      out = nlohmann::json(nlohmann::json::value_t::object);
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      Compound c{false};
      for (;;) {
        std::string_view key;
        bool end = false;
        if (!next_key(c, key, end)) return false;
        if (end) break;
        // The key must be copied before the value is read, because strings in the value may
        // overwrite scratch_.
        std::string k(key);
        if (!member_value(c)) return false;
        nlohmann::json v;
        if (!read_value(v)) return false;
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2. Records read through their
        // codec refuse the duplicate instead.
        obj.insert_or_assign(std::move(k), std::move(v));
      }
      return close(c);
    }
    default:
      if (ch == '-' || is_digit(ch)) {
        Number n;
        if (!parse_number(n, true)) return false;
        if (n.kind == Number::u64)
          out = n.u;
        else if (n.kind == Number::i64)
          out = n.i;
        else
          out = n.f;
        return true;
      }
      return fail_peek("expected value");
  }
}

bool TextReader::parse_colon() {
  int ch = skip_ws();
  if (ch == ':') {
    ++p_;
    return true;
  }
  return fail_peek(ch < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool TextReader::skip_key_colon() {
  int ch = skip_ws();
  if (ch < 0) return fail_peek("EOF while parsing an object");
  if (ch != '"') return fail_peek("key must be a string");
  ++p_;
  if (!ignore_str()) return false;
  return parse_colon();
}

// out covers the value's own bytes, brackets or quotes included, without whitespace around it. It
// is never empty on success and views the input, so it lasts as long as that text.
bool TextReader::read_raw(std::string_view& out) {
  skip_ws();
  const char* start = p_;
  if (!skip_value()) return false;
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Keeps open brackets in skip_stack_ instead of recursing, so nesting costs no call stack and
// depth_ is not used. For [1,{"a":2}] the stack holds "[", then "[{", and both are popped after
// the 2.
bool TextReader::skip_value() {
  skip_stack_.clear();
  for (;;) {
    int ch = skip_ws();
    // True only right after an opening bracket, where the first member comes without a comma.
    bool opened = false;
    switch (ch) {
      case -1:
        return fail_peek("EOF while parsing a value");
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++p_;
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        ++p_;
        skip_stack_.push_back(static_cast<char>(ch));
        opened = true;
        break;
      default: {
        if (ch != '-' && !is_digit(ch)) return fail_peek("expected value");
        Number unused;
        if (!parse_number(unused, false)) return false;
      }
    }
    // Close what the value completed; stop at the next value to read.
    for (;;) {
      if (skip_stack_.empty()) return true;
      const char top = skip_stack_.back();
      const char closing = top == '[' ? ']' : '}';
      ch = skip_ws();
      if (ch == closing) {
        ++p_;
        skip_stack_.pop_back();
        // The compound just closed is itself a finished value of its parent, so the parent now
        // needs a comma or its own closing bracket.
        opened = false;
        continue;
      }
      if (ch < 0) return fail_peek(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (!opened) {
        if (ch != ',') return fail_peek(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++p_;
        if (skip_ws() == closing) return fail_peek("trailing comma");
      }
      // Consuming the key and colon here means that the outer loop resumes at a value for objects
      // and arrays alike.
      if (top == '{' && !skip_key_colon()) return false;
      break;
    }
  }
}

bool TextReader::open_compound(Compound& c, const Expect& expected, bool object_ok, bool array_ok) {
  int ch = skip_ws();
  // A bracket of the kind not allowed is reported as a wrong type, naming the map or sequence
  // found.
  if (!((object_ok && ch == '{') || (array_ok && ch == '['))) return peek_invalid_type(expected);
  if (!enter()) return false;
  ++p_;
  c = Compound{ch == '[', true, push_frame()};
  return true;
}

bool TextReader::open_record(Compound& c, const Expect& expected) {
  return open_compound(c, expected, true, true);
}
bool TextReader::open_array(Compound& c, const Expect& expected) {
  return open_compound(c, expected, false, true);
}
bool TextReader::open_object(Compound& c, const Expect& expected) {
  return open_compound(c, expected, true, false);
}

// Leaves the closing brace unread for close. The key is a view with the lifetime parse_str gives
// it, so it must be used or copied before the value is read.
bool TextReader::next_key(Compound& c, std::string_view& key, bool& end) {
  // The previous member is finished, so an error between members belongs to the object and not to
  // that member.
  deactivate(c);
  int ch = skip_ws();
  end = false;
  if (ch == '}') {
    end = true;
    return true;
  }
  if (ch == ',' && !c.first) {
    ++p_;
    ch = skip_ws();
  } else if (ch >= 0) {
    if (!c.first) return fail_peek("expected `,` or `}`");
    c.first = false;
  } else {
    return fail_peek("EOF while parsing an object");
  }
  if (ch == '"') {
    ++p_;
    // While the key is being read it has no name to report, so a failure inside it shows as an
    // Unknown step.
    set_segment(c, PathSegment::Kind::Unknown, {}, true);
    if (!parse_str(key)) return false;
    // The key names the member's value once its colon is read.
    set_segment(c, PathSegment::Kind::Key, key, false);
    return true;
  }
  if (ch == '}') return fail_peek("trailing comma");
  if (ch < 0) return fail_peek("EOF while parsing a value");
  set_segment(c, PathSegment::Kind::Unknown, {}, true);
  return fail_peek("key must be a string");
}

bool TextReader::member_value(Compound& c) {
  if (!parse_colon()) return false;
  // Activated after the colon, so a missing colon is located at the object, and errors in the
  // value at its key.
  activate(c);
  return true;
}

// The path is active during the skip, so malformed text inside an ignored member is still located
// at its key.
bool TextReader::skip_member(Compound& c) {
  return member_value(c) && skip_value();
}

bool TextReader::next_element(Compound& c, bool& has) {
  deactivate(c);
  int ch = skip_ws();
  has = false;
  if (ch == ']') return true;
  if (ch == ',' && !c.first) {
    ++p_;
    ch = skip_ws();
  } else if (ch >= 0) {
    if (!c.first) return fail_peek("expected `,` or `]`");
    c.first = false;
  } else {
    return fail_peek("EOF while parsing a list");
  }
  // A bracket here can only follow a comma, since an array that simply ends has returned above.
  if (ch == ']') return fail_peek("trailing comma");
  if (ch < 0) return fail_peek("EOF while parsing a value");
  has = true;
  set_segment(c, PathSegment::Kind::Index, {}, true);
  return true;
}

// Must be called once for each opened compound after its last member: it consumes the bracket,
// returns the nesting level and drops the frame.
bool TextReader::close(Compound& c) {
  deactivate(c);
  int ch = skip_ws();
  if (c.is_array) {
    if (ch == ']') {
      ++p_;
      ++depth_;
      if (c.frame != kNoFrame) frames_.resize(c.frame);
      return true;
    }
    // Reached when a record in array form has read all its fields and more elements follow;
    // [1,2,3] for two fields fails here.
    if (ch == ',') {
      ++p_;
      return fail_peek(skip_ws() == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_peek(ch < 0 ? "EOF while parsing a list" : "trailing characters");
  }
  if (ch == '}') {
    ++p_;
    ++depth_;
    if (c.frame != kNoFrame) frames_.resize(c.frame);
    return true;
  }
  if (ch == ',') return fail_peek("trailing comma");
  return fail_peek(ch < 0 ? "EOF while parsing an object" : "trailing characters");
}

bool TextReader::fail_in(Compound& c, std::string message) {
  deactivate(c);  // the record's own error: located at the record
  int ch = skip_ws();
  // If the compound ends here, the error is placed after its closing bracket, as for a missing
  // field. A duplicate key is found earlier, and the cursor stays behind that key.
  if (ch == (c.is_array ? ']' : '}')) ++p_;
  return fail_here(std::move(message));
}

// Accepts "wait" or {"wait": null} and stops after the name. The object form has taken a nesting
// level that end_enum returns, so the two calls belong together, with the same state.
bool TextReader::begin_enum(EnumState& st, std::string_view& name) {
  int ch = skip_ws();
  if (ch == '"') {
    ++p_;
    st.object_form = false;
    return parse_str(name);
  }
  if (ch == '{') {
    if (!enter()) return false;
    ++p_;
    st.object_form = true;
    if (skip_ws() == '"') {
      ++p_;
      return parse_str(name);
    }
    return peek_invalid_type(Expect{"variant identifier"});
  }
  return fail_peek(ch < 0 ? "EOF while parsing a value" : "expected value");
}

// The string form is already complete. The object form still needs its colon, a null and the
// brace; a second key is refused because only the brace may follow.
bool TextReader::end_enum(EnumState& st) {
  if (!st.object_form) return true;
  if (!parse_colon() || !read_unit(Expect{"unit"})) return false;
  int ch = skip_ws();
  if (ch == '}') {
    ++p_;
    ++depth_;
    return true;
  }
  return fail_here(ch < 0 ? "EOF while parsing an object" : "expected value");
}

bool TextReader::fail_enum(EnumState&, std::string message) {
  // The cursor still stands right after the name, so the error points there in both forms.
  return fail_here(std::move(message));
}

}  // namespace atb::json
