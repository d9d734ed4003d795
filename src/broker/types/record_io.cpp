/*
 * Reads typed values from JSON through one interface, In, with two sources: TextIn scans raw text,
 * and ValueIn walks a JsonValue already in memory. The field readers further down, such as read_u8
 * and read_str_map, use only In's steps and so work on either. A container is opened with a begin
 * step and then advanced with next_element or next_key until more comes back false. A step that
 * returns false has recorded its failure through set_failure, and the readers here stop at once.
 * The last functions build and print ordered JSON for output.
 */
#include "broker/types/record_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "broker/types/debug_text.hpp"

namespace atb::types {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace msg {

// found is a phrase from describe and expected one from the caller: true where read_str wants a
// string gives "invalid type: boolean `true`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
// For a value of the right kind outside its range: 300 read by read_u8 gives "invalid value:
// integer `300`, expected u8".
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The wording follows the number of names: one stands alone, two are joined by "or", and a longer
// list follows "one of" with commas between.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string list;
  if (variants.size() == 1) {
    list = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    list = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, list);
}

// Shortest round-trip digits written out without an exponent, keeping ".0"
// for whole values.
std::string describe_float(double v) {
  // NaN and the infinities have no digits to rearrange, so they are answered first; v != v holds
  // only for NaN.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  // The scientific form has one digit before the point and a signed exponent, so both parts can be
  // cut at the 'e': 12.5 comes out as 1.25e+01, which gives digits 125 and exp 1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  // The sign is set aside so that only digits are rearranged, and it is put back at the end;
  // negative zero thus reads -0.0.
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  // point is the number of digits left of the decimal point. 0.00015 has digits 15 and point -3,
  // so three zeros go in front; 12.5 has digits 125 and point 2, so it is split after 12; 100 has
  // digits 1 and point 3, so two zeros and ".0" follow.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

// Makes the "found" phrase of an error message. Scalars show their value, while arrays and objects
// are named by kind alone, so their contents stay out of the message.
std::string describe(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // Fetched as uint64_t because a value above INT64_MAX would come out negative through int64_t.
    case JsonValue::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case JsonValue::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case JsonValue::value_t::number_float: return fmt::format("floating point `{}`", describe_float(v.get<double>()));
    case JsonValue::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace msg

// The "expected" phrase for a record, used by begin_record when neither an object nor an array
// stands there.
std::string struct_expect(std::string_view name) { return fmt::format("struct {}", name); }
// Only a count of one drops the plural: "with 1 element", but "with 0 elements" and "with 2
// elements".
std::string struct_with_elements(std::string_view name, size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

namespace {

// ---------------------------------------------------------------- text

class TextIn final : public In {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit TextIn(std::string_view text) : s_(text) {}

  // To be called once the wanted value has been read. Whitespace may follow it, anything else is
  // an error: the text "1 2" fails at column 3.
  bool finish() {
    skip_ws();
    if (pos_ < s_.size()) return syntax_peek("trailing characters");
    return true;
  }

  // Looks at one character and consumes nothing but whitespace. A character that can start no JSON
  // value is also reported as Number; reading it as a number or as any JSON value then fails with
  // "expected value".
  bool peek(Kind& kind) override {
    skip_ws();
    if (pos_ >= s_.size()) {
      kind = Kind::End;
      return true;
    }
    switch (s_[pos_]) {
      case 'n': kind = Kind::Null; break;
      case 't':
      case 'f': kind = Kind::Bool; break;
      case '"': kind = Kind::String; break;
      case '[': kind = Kind::Array; break;
      case '{': kind = Kind::Object; break;
      default: kind = Kind::Number; break;
    }
    return true;
  }

  // Consumes a null standing here; otherwise only whitespace is passed and the caller reads the
  // value next. A word that starts with n but is not null is a failure, not merely the absence of
  // null.
  bool take_null(bool& was_null) override {
    skip_ws();
    was_null = pos_ < s_.size() && s_[pos_] == 'n';
    if (was_null) return ident("null");
    return true;
  }

  bool read_string(std::string& out, std::string_view expected) override {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '"') return parse_string(out);
    return invalid_type_here(expected);
  }

  bool read_bool(bool& out) override {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == 't') {
      out = true;
      return ident("true");
    }
    if (pos_ < s_.size() && s_[pos_] == 'f') {
      out = false;
      return ident("false");
    }
    return invalid_type_here("a boolean");
  }

  // Hands the number back twice: uo for callers with an unsigned target, so for signed ones.
  // Values without a minus are held against max, those with one against min. Above INT64_MAX only
  // uo carries the value, so a caller that uses so must pass a max within int64_t, as read_i32
  // does.
  bool read_integer(uint64_t max, int64_t min, std::string_view expected, int64_t& so, uint64_t& uo) override {
    skip_ws();
    // parse_number looks at the character at pos_ without a bounds check, so the end of the text
    // and other kinds of value are turned away first.
    if (pos_ >= s_.size() || !(s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')))
      return invalid_type_here(expected);
    JsonValue n;
    if (!parse_number(n)) return false;
    // Tested before is_number_integer, which is true for unsigned values as well.
    if (n.is_number_unsigned()) {
      uint64_t v = n.get<uint64_t>();
      if (v > max) return fail(msg::invalid_value(msg::describe(n), expected));
      uo = v;
      so = static_cast<int64_t>(v);
      return true;
    }
    if (n.is_number_integer()) {
      int64_t v = n.get<int64_t>();
      // parse_number gives a signed value only for a literal with a minus, so v is zero or below
      // and needs no test against max.
      if (v < min) return fail(msg::invalid_value(msg::describe(n), expected));
      so = v;
      uo = 0;
      return true;
    }
    // Literals with a fraction or exponent, and integers too long for 64 bits, arrive as doubles.
    // 1.0 and 1e3 are therefore a wrong type here although their values are whole.
    return fail(msg::invalid_type(msg::describe(n), expected));
  }

  bool read_json(JsonValue& out) override { return parse_value(out); }

  // A variant without data may be written as its bare name, "a", or as an object with that name as
  // its only key and null as the value, {"a":null}. Both give the same index; a second member in
  // the object is an error.
  bool read_unit_enum(std::span<const std::string_view> variants, size_t& index) override {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    std::string name;
    if (s_[pos_] == '"') {
      if (!parse_string(name)) return false;
      return match_variant(name, variants, index);
    }
    if (s_[pos_] != '{') return syntax_peek("expected value");
    ++pos_;
    if (!enter()) return false;
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    if (s_[pos_] != '"') {
      if (s_[pos_] == '}') return syntax_peek("expected value");
      JsonValue found;
      if (!describe_here(found)) return false;
      return fail(msg::invalid_type(found.get<std::string>(), "variant identifier"));
    }
    if (!parse_string(name)) return false;
    if (!match_variant(name, variants, index)) return false;
    if (!colon()) return false;
    bool was_null = false;
    if (!take_null(was_null)) return false;
    if (!was_null) return invalid_type_here("unit");
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing an object");
    if (s_[pos_] != '}') return syntax_peek("expected value");
    ++pos_;
    // Undoes enter by hand: leave would also pop an entry of first_, and this object never pushed
    // one.
    ++depth_;
    return true;
  }

  bool begin_array(std::string_view expected) override {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '[') {
      ++pos_;
      if (!enter()) return false;
      // Tells next_element that no comma is due before the first element.
      first_.push_back(true);
      return true;
    }
    return invalid_type_here(expected);
  }

  // Called before each element. It takes the closing bracket or the separating comma and stops in
  // front of the element, which the caller must read or skip in full before calling again. For
  // [1,2] more is true twice, then false once the bracket is consumed.
  bool next_element(bool& more) override {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      leave();
      more = false;
      return true;
    }
    if (first_.back()) {
      first_.back() = false;
    } else {
      if (s_[pos_] != ',') return syntax_peek("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // A comma promises another element, so a bracket right after it is refused. If the text ends
      // here instead, the element's own reader reports that.
      if (pos_ < s_.size() && s_[pos_] == ']') return syntax_peek("trailing comma");
    }
    more = true;
    return true;
  }

  // Closes an array whose length the caller has fixed, in place of the next_element call that
  // would find the bracket. A further element is an error: after two elements of [1,2,3] it fails
  // with "trailing characters" at the 3.
  bool end_array_exact() override {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      leave();
      return true;
    }
    if (s_[pos_] == ',') {
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return syntax_peek("trailing comma");
      return syntax_peek("trailing characters");
    }
    return syntax_peek("expected `,` or `]`");
  }

  bool begin_object(std::string_view expected) override {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '{') {
      ++pos_;
      if (!enter()) return false;
      first_.push_back(true);
      return true;
    }
    return invalid_type_here(expected);
  }

  // Works like next_element but also takes the key and its colon, so the member's value stands
  // next on return. key is cleared before reading because parse_string appends to what it is
  // given.
  bool next_key(bool& more, std::string& key) override {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      leave();
      more = false;
      return true;
    }
    if (first_.back()) {
      first_.back() = false;
    } else {
      if (s_[pos_] != ',') return syntax_peek("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
      if (s_[pos_] == '}') return syntax_peek("trailing comma");
    }
    if (s_[pos_] != '"') {
      push_unknown();
      return syntax_peek("key must be a string");
    }
    key.clear();
    // Until the key has been read its name is unknown, and a failure inside it returns with this
    // entry still pushed. On success it is popped, and the caller pushes the real key, as
    // read_str_map does.
    push_unknown();
    if (!parse_string(key)) return false;
    pop();
    if (!colon()) return false;
    more = true;
    return true;
  }

  bool skip_value() override {
    // Iterative, so that deep input under an unknown key cannot exhaust the stack.
    JsonValue scratch;
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    char c = s_[pos_];
    if (c != '[' && c != '{') return parse_value(scratch);
    // Holds the opening brackets still unclosed. For {"a":[1,2]} it gets { and then [, the numbers
    // are read as scalars, and the inner loop closes both brackets and returns once the stack is
    // empty.
    std::vector<char> stack;
    std::string ignored;
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return syntax_here(stack.empty() ? "EOF while parsing a value"
                                                : stack.back() == '[' ? "EOF while parsing a list"
                                                                      : "EOF while parsing an object");
      c = s_[pos_];
      if (c == '[' || c == '{') {
        ++pos_;
        // Skipped containers count toward the same depth limit as those that are read, although
        // nothing recurses here.
        if (!enter()) return false;
        stack.push_back(c);
        skip_ws();
        // An empty container has no element to read, so it is closed at once and handled below as
        // a complete value.
        if (pos_ < s_.size() && s_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          // Only depth_ is restored. Containers opened here have no entry in first_; an entry
          // there belongs to a container still open around the skipped value.
          ++depth_;
          stack.pop_back();
        } else {
          if (c == '{' && !skip_key()) return false;
          continue;
        }
      } else if (!parse_value(scratch)) {
        return false;
      }
      // After a complete value: close containers or move to the next member.
      for (;;) {
        if (stack.empty()) return true;
        skip_ws();
        if (pos_ >= s_.size())
          return syntax_here(stack.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        char close = stack.back() == '[' ? ']' : '}';
        if (s_[pos_] == close) {
          ++pos_;
          ++depth_;
          stack.pop_back();
          continue;
        }
        if (s_[pos_] != ',')
          return syntax_peek(stack.back() == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == close) return syntax_peek("trailing comma");
        // The key and colon are taken here, as they are after an opening brace, so the outer loop
        // starts at a value each time.
        if (stack.back() == '{' && !skip_key()) return false;
        break;
      }
    }
  }

  // A record may stand as an object or as an array. is_object tells the caller whether to go on
  // with next_key or next_element; leave closes either form the same way.
  bool begin_record(std::string_view name, bool& is_object) override {
    skip_ws();
    if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[')) {
      is_object = s_[pos_] == '{';
      ++pos_;
      if (!enter()) return false;
      first_.push_back(true);
      return true;
    }
    return invalid_type_here(struct_expect(name));
  }

  // For input that is well formed but not what the caller wants. The position is where reading
  // stopped, so after a consumed scalar it names the last character: true read as a string fails
  // at column 4. The false flag sets these failures apart from those of syntax_at.
  bool fail(std::string message) override {
    set_failure(JsonError{std::move(message), line_of(pos_), col_of(pos_)}, false);
    return false;
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Rescans the text from the start. That is affordable because it happens only when an error is
  // built, and it spares the scanner from counting lines as it goes.
  size_t line_of(size_t i) const {
    size_t line = 1;
    for (size_t k = 0; k < i && k < s_.size(); ++k)
      if (s_[k] == '\n') ++line;
    return line;
  }
  // Counts the bytes between the start of the line and i, so an index just past a character gives
  // that character's column counted from 1. With a newline at index 1 and i at 4, start is 2 and
  // the column 2.
  size_t col_of(size_t i) const {
    size_t start = 0;
    for (size_t k = 0; k < i && k < s_.size(); ++k)
      if (s_[k] == '\n') start = k + 1;
    return i - start;
  }
  bool syntax_at(std::string message, size_t i) {
    // syntax_peek can ask for one past the end, for instance when the text stops right after a
    // comma in end_array_exact.
    if (i > s_.size()) i = s_.size();
    set_failure(JsonError{std::move(message), line_of(i), col_of(i)}, true);
    return false;
  }
  // For errors about what has just been consumed, or about the end of the text.
  bool syntax_here(std::string m) { return syntax_at(std::move(m), pos_); }
  // For errors about the character at pos_, not yet consumed. In "[1 2]" the 2 has index 3, and
  // the added one makes that column 4.
  bool syntax_peek(std::string m) { return syntax_at(std::move(m), pos_ + 1); }

  // depth_ counts down from 128 and the step that reaches 0 fails, so 127 nested containers are
  // accepted and the next is refused. This is what bounds the recursion of parse_value.
  bool enter() {
    if (--depth_ == 0) return syntax_here("recursion limit exceeded");
    return true;
  }
  // Counterpart of enter for containers opened by begin_array, begin_object or begin_record, which
  // have an entry in first_.
  void leave() {
    ++depth_;
    if (!first_.empty()) first_.pop_back();
  }

  bool colon() {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing an object");
    if (s_[pos_] != ':') return syntax_peek("expected `:`");
    ++pos_;
    return true;
  }

  // The key is decoded and thrown away, so a malformed string fails even inside a value that
  // nobody wants.
  bool skip_key() {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing an object");
    if (s_[pos_] != '"') return syntax_peek("key must be a string");
    std::string k;
    return parse_string(k) && colon();
  }

  // Compares one character at a time so that the error names the first that differs: nulx fails at
  // column 4. What follows the word is not looked at; in nullx the x is left for the next step.
  bool ident(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
      if (s_[pos_] != c) return syntax_peek("expected ident");
      ++pos_;
    }
    return true;
  }

  // Describes (and consumes, for scalars) the value standing here, then fails
  // with the invalid-type message.
  bool invalid_type_here(std::string_view expected) {
    JsonValue found;
    // If the value standing here is itself malformed, its syntax error is reported in place of the
    // type error.
    if (!describe_here(found)) return false;
    return fail(msg::invalid_type(found.get<std::string>(), expected));
  }
  // Leaves the phrase in out as a JSON string. A scalar is parsed and so consumed, because its
  // value is part of the phrase; for an array or object pos_ stays at the opening bracket.
  bool describe_here(JsonValue& out) {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    char c = s_[pos_];
    if (c == '[') {
      out = "sequence";
      return true;
    }
    if (c == '{') {
      out = "map";
      return true;
    }
    if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9')) {
      JsonValue v;
      if (!parse_value(v)) return false;
      out = msg::describe(v);
      return true;
    }
    return syntax_peek("expected value");
  }

  // Names must match exactly, case included; index is the position in variants, so the order of
  // that list carries meaning for the caller.
  bool match_variant(const std::string& name, std::span<const std::string_view> variants, size_t& index) {
    for (size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name) {
        index = i;
        return true;
      }
    return fail(msg::unknown_variant(name, variants));
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly four digits, the highest first: 20AC builds up as 0x2, 0x20, 0x20A, 0x20AC.
  bool read_hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return syntax_here("EOF while parsing a string");
      int h = hex(s_[pos_]);
      if (h < 0) return syntax_peek("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Picks the shortest encoding for the code point and puts six bits in each trailing byte: U+20AC
  // becomes E2 82 AC. parse_string has already refused lone surrogates, and a joined pair reaches
  // at most U+10FFFF, so four bytes are enough.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence starting at i, or 0.
  size_t utf8_len(size_t i) const {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char c = b(i);
    size_t need;
    // lo and hi bound the second byte only; later ones may be 80 to BF. The narrower bounds keep
    // out overlong forms (after E0 and F0), surrogates (after ED) and code points above U+10FFFF
    // (after F4). ED A0 80, for example, is refused because A0 is above 9F. Lead bytes C0 and C1
    // could only start overlong forms and are not accepted at all.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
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
      if (i + k >= s_.size()) return 0;
      unsigned char t = b(i + k);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    }
    return need + 1;
  }

  // Expects pos_ at the opening quote and leaves it after the closing one. The decoded text is
  // appended to out, and a failure leaves there whatever was decoded so far.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return syntax_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        // Stepping over the character first makes syntax_here name its column.
        ++pos_;
        return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return syntax_here("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            // A code unit in this range is the second half of a pair and cannot come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                if (pos_ >= s_.size()) return syntax_here("EOF while parsing a string");
                return syntax_peek("unexpected end of hex escape");
              }
              pos_ += 2;
              uint32_t lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default:
            return syntax_here("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t len = utf8_len(pos_);
      if (len == 0) {
        ++pos_;
        return syntax_here("invalid unicode code point");
      }
      // The sequence is copied whole because it has been checked as a whole; a continuation byte
      // met on its own would be refused.
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  bool digits_after(const char* what_missing) {
    (void)what_missing;
    // At least one digit is required, so "1." and "1e+" fail although everything before them is a
    // valid number.
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    if (s_[pos_] < '0' || s_[pos_] > '9') return syntax_peek("invalid number");
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return true;
  }

  // Walks the literal by JSON's own grammar first and converts it afterwards. The caller must make
  // sure that a character stands at pos_.
  bool parse_number(JsonValue& out) {
    size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    // A leading zero must be the whole integer part: 0.5 passes, 05 fails.
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return syntax_peek("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return syntax_peek("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digits_after("fraction")) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits_after("exponent")) return false;
    }
    // The scan has fixed where the literal ends, so from_chars is given only forms that JSON
    // allows, never inf or nan.
    std::string_view lit = s_.substr(start, pos_ - start);
    // Integers that fit keep every digit: without a minus they are stored unsigned, with one
    // signed. A longer one falls through to double, so 18446744073709551616, one above the
    // uint64_t range, becomes a floating point value.
    if (!is_float) {
      if (!neg) {
        uint64_t u = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (r.ec == std::errc()) {
          out = u;
          return true;
        }
      } else {
        int64_t i = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        if (r.ec == std::errc()) {
          out = i;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      bool tiny = false;
      size_t e = lit.find_first_of("eE");
      if (e != std::string_view::npos) tiny = lit.substr(e + 1).find('-') != std::string_view::npos;
      if (!tiny) return syntax_here("number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (!std::isfinite(d)) {
      return syntax_here("number out of range");
    }
    out = d;
    return true;
  }

  // Builds a whole value by recursion, one call per nesting level, with enter limiting the depth.
  // On failure out may hold a partly built value and should not be used.
  bool parse_value(JsonValue& out) {
    skip_ws();
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case 'n': out = nullptr; return ident("null");
      case 't': out = true; return ident("true");
      case 'f': out = false; return ident("false");
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case '[': {
        ++pos_;
        if (!enter()) return false;
        out = JsonValue::array();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          // Only depth_ goes back up. The loop below knows by its position where a comma belongs,
          // so containers read here make no entry in first_.
          ++depth_;
          return true;
        }
        for (;;) {
          JsonValue v;
          if (!parse_value(v)) return false;
          out.push_back(std::move(v));
          skip_ws();
          if (pos_ >= s_.size()) return syntax_here("EOF while parsing a list");
          if (s_[pos_] == ']') {
            ++pos_;
            ++depth_;
            return true;
          }
          if (s_[pos_] != ',') return syntax_peek("expected `,` or `]`");
          ++pos_;
          skip_ws();
          if (pos_ < s_.size() && s_[pos_] == ']') return syntax_peek("trailing comma");
        }
      }
      case '{': {
        ++pos_;
        if (!enter()) return false;
        out = JsonValue::object();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          ++depth_;
          return true;
        }
        for (;;) {
          skip_ws();
          if (pos_ >= s_.size()) return syntax_here("EOF while parsing an object");
          if (s_[pos_] != '"') return syntax_peek("key must be a string");
          std::string key;
          if (!parse_string(key) || !colon()) return false;
          JsonValue v;
          if (!parse_value(v)) return false;
          // A repeated key replaces the earlier value, so the last one wins.
          out[key] = std::move(v);
          skip_ws();
          if (pos_ >= s_.size()) return syntax_here("EOF while parsing an object");
          if (s_[pos_] == '}') {
            ++pos_;
            ++depth_;
            return true;
          }
          if (s_[pos_] != ',') return syntax_peek("expected `,` or `}`");
          ++pos_;
          skip_ws();
          if (pos_ < s_.size() && s_[pos_] == '}') return syntax_peek("trailing comma");
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return syntax_peek("expected value");
    }
  }

  std::string_view s_;
  // Index of the next unread byte; it never moves backwards.
  size_t pos_ = 0;
  int depth_ = 128;
  // One flag for each container opened by a begin step and not yet closed, innermost last; true
  // until its first element or key is asked for.
  std::vector<bool> first_;
};

// ---------------------------------------------------------------- value

class ValueIn final : public In {
 public:
  // Borrows v, which must outlive the reader and stay unchanged, since cur_ and frames_ point into
  // it.
  explicit ValueIn(const JsonValue& v) : cur_(&v) {}

  bool peek(Kind& kind) override {
    switch (cur_->type()) {
      case JsonValue::value_t::null: kind = Kind::Null; break;
      case JsonValue::value_t::boolean: kind = Kind::Bool; break;
      case JsonValue::value_t::string: kind = Kind::String; break;
      case JsonValue::value_t::array: kind = Kind::Array; break;
      case JsonValue::value_t::object: kind = Kind::Object; break;
      default: kind = Kind::Number; break;
    }
    return true;
  }
  // Nothing is consumed in this reader; cur_ moves only in the container steps, so a value can be
  // examined repeatedly.
  bool take_null(bool& was_null) override {
    was_null = cur_->is_null();
    return true;
  }
  bool read_string(std::string& out, std::string_view expected) override {
    if (!cur_->is_string()) return fail(msg::invalid_type(msg::describe(*cur_), expected));
    out = cur_->get<std::string>();
    return true;
  }
  bool read_bool(bool& out) override {
    if (!cur_->is_boolean()) return fail(msg::invalid_type(msg::describe(*cur_), "a boolean"));
    out = cur_->get<bool>();
    return true;
  }
  bool read_integer(uint64_t max, int64_t min, std::string_view expected, int64_t& so, uint64_t& uo) override {
    if (cur_->is_number_unsigned()) {
      uint64_t v = cur_->get<uint64_t>();
      if (v > max) return fail(msg::invalid_value(msg::describe(*cur_), expected));
      uo = v;
      so = static_cast<int64_t>(v);
      return true;
    }
    if (cur_->is_number_integer()) {
      int64_t v = cur_->get<int64_t>();
      // A value in memory can be stored as signed and still be positive, for example a 5 assigned
      // from an int, so both bounds are checked here. The cast comes only after v >= 0, because a
      // negative number would turn into a huge unsigned one.
      if (v < min || (v >= 0 && static_cast<uint64_t>(v) > max))
        return fail(msg::invalid_value(msg::describe(*cur_), expected));
      so = v;
      uo = v >= 0 ? static_cast<uint64_t>(v) : 0;
      return true;
    }
    return fail(msg::invalid_type(msg::describe(*cur_), expected));
  }
  bool read_json(JsonValue& out) override {
    out = *cur_;
    return true;
  }
  bool read_unit_enum(std::span<const std::string_view> variants, size_t& index) override {
    std::string name;
    if (cur_->is_string()) {
      name = cur_->get<std::string>();
    } else if (cur_->is_object()) {
      // Checked before begin() is used: the object form names its variant by its only key, and an
      // empty object has none.
      if (cur_->size() != 1) return fail(msg::invalid_value("map", "map with a single key"));
      name = cur_->begin().key();
      if (!cur_->begin().value().is_null())
        return fail(msg::invalid_type(msg::describe(cur_->begin().value()), "unit"));
    } else {
      return fail(msg::invalid_type(msg::describe(*cur_), "string or map"));
    }
    for (size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name) {
        index = i;
        return true;
      }
    return fail(msg::unknown_variant(name, variants));
  }

  bool begin_array(std::string_view expected) override {
    if (!cur_->is_array()) return fail(msg::invalid_type(msg::describe(*cur_), expected));
    // Arrays are walked by index, so the frame's iterator stays unset.
    frames_.push_back(Frame{cur_, 0, {}});
    return true;
  }
  bool next_element(bool& more) override {
    Frame& f = frames_.back();
    if (f.index < f.node->size()) {
      // cur_ moves to the element while the frame remembers where to go on, so nested containers
      // can be read before the next call.
      cur_ = &(*f.node)[f.index++];
      more = true;
    } else {
      // f refers into frames_, so node has to be taken before pop_back destroys the frame. cur_
      // returns to the array itself.
      cur_ = f.node;
      frames_.pop_back();
      more = false;
    }
    return true;
  }
  bool end_array_exact() override {
    Frame& f = frames_.back();
    cur_ = f.node;
    // Elements the caller did not ask for are an error that names the full length: a third element
    // where two were read gives "invalid length 3, expected fewer elements in array".
    if (f.index < f.node->size()) return fail(msg::invalid_length(f.node->size(), "fewer elements in array"));
    frames_.pop_back();
    return true;
  }
  bool begin_object(std::string_view expected) override {
    if (!cur_->is_object()) return fail(msg::invalid_type(msg::describe(*cur_), expected));
    frames_.push_back(Frame{cur_, 0, cur_->begin()});
    return true;
  }
  bool next_key(bool& more, std::string& key) override {
    Frame& f = frames_.back();
    if (f.it != f.node->end()) {
      key = f.it.key();
      // Points at the member's value, not at the iterator, so advancing f.it on the next line
      // leaves cur_ valid.
      cur_ = &f.it.value();
      ++f.it;
      more = true;
    } else {
      cur_ = f.node;
      frames_.pop_back();
      more = false;
    }
    return true;
  }
  // There is nothing to pass over: the frame has already advanced, and the next step sets cur_
  // anew.
  bool skip_value() override { return true; }
  bool begin_record(std::string_view name, bool& is_object) override {
    if (cur_->is_object()) {
      is_object = true;
      // The kind is already known here, so the call cannot fail and its expected text goes unused.
      return begin_object("");
    }
    if (cur_->is_array()) {
      is_object = false;
      return begin_array("");
    }
    return fail(msg::invalid_type(msg::describe(*cur_), struct_expect(name)));
  }
  bool fail(std::string message) override {
    set_failure(JsonError{std::move(message), 0, 0}, false);
    return false;
  }

 private:
  // An open container: index is the next element of an array, it the next member of an object.
  struct Frame {
    const JsonValue* node;
    size_t index;
    JsonValue::const_iterator it;
  };
  // The value that the next read step looks at.
  const JsonValue* cur_;
  std::vector<Frame> frames_;
};

}  // namespace

// Both makers return readers that borrow their argument. A temporary passed here would be gone
// while the reader still points at it.
std::unique_ptr<In> make_text_in(std::string_view text) { return std::make_unique<TextIn>(text); }
std::unique_ptr<In> make_value_in(const JsonValue& value) { return std::make_unique<ValueIn>(value); }
// The cast is unchecked, so in must have come from make_text_in.
bool finish_text(In& in) { return static_cast<TextIn&>(in).finish(); }

ReadResult<JsonValue> json_value_from_text(std::string_view text) {
  return read_text<JsonValue>(text, [](In& in, JsonValue& v) { return in.read_json(v); });
}

// ---------------------------------------------------------------- field readers

bool read_str(In& in, std::string& out) { return in.read_string(out, "a string"); }
bool read_opt_str(In& in, std::optional<std::string>& out) { return read_optional(in, out, read_str); }
bool read_bool(In& in, bool& out) { return in.read_bool(out); }
bool read_opt_bool(In& in, std::optional<bool>& out) {
  return read_optional(in, out, [](In& i, bool& b) { return i.read_bool(b); });
}

namespace {
template <class U>
bool read_unsigned_of(In& in, U& out, std::string_view word) {
  int64_t s = 0;
  uint64_t u = 0;
  // Bounds come from the target type, and the cast follows only after they hold, so it loses
  // nothing: for u8, 255 passes while 256 and -1 fail. word ends up as the expected type in the
  // message.
  if (!in.read_integer(std::numeric_limits<U>::max(), 0, word, s, u)) return false;
  out = static_cast<U>(u);
  return true;
}
}  // namespace

bool read_u8(In& in, uint8_t& out) { return read_unsigned_of(in, out, "u8"); }
bool read_u16(In& in, uint16_t& out) { return read_unsigned_of(in, out, "u16"); }
bool read_u32(In& in, uint32_t& out) { return read_unsigned_of(in, out, "u32"); }
bool read_u64(In& in, uint64_t& out) { return read_unsigned_of(in, out, "u64"); }
bool read_i32(In& in, int32_t& out) {
  int64_t s = 0;
  uint64_t u = 0;
  if (!in.read_integer(static_cast<uint64_t>(INT32_MAX), INT32_MIN, "i32", s, u)) return false;
  // Uses so, the one that can hold negatives; the bounds passed above keep it within int32_t.
  out = static_cast<int32_t>(s);
  return true;
}
bool read_str_list(In& in, std::vector<std::string>& out) { return read_list(in, out, read_str); }

bool read_str_map(In& in, std::map<std::string, std::string>& out) {
  if (!in.begin_object("a map")) return false;
  // Cleared only once an object has been opened, so a value of the wrong type leaves out as it
  // was. A failure further on leaves the members read up to then.
  out.clear();
  std::string key;
  for (;;) {
    bool more = false;
    if (!in.next_key(more, key)) return false;
    if (!more) return true;
    std::string value;
    // The key stays pushed while its value is read. A failed read returns before pop, so the key
    // of the offending member is still in place.
    in.push_key(key);
    if (!read_str(in, value)) return false;
    in.pop();
    // Assignment lets the later of two equal keys win.
    out[key] = std::move(value);
  }
}

// The same walk as read_str_map, except that a member may hold any JSON value, nested ones
// included.
bool read_json_map(In& in, std::map<std::string, JsonValue>& out) {
  if (!in.begin_object("a map")) return false;
  out.clear();
  std::string key;
  for (;;) {
    bool more = false;
    if (!in.next_key(more, key)) return false;
    if (!more) return true;
    JsonValue value;
    in.push_key(key);
    if (!in.read_json(value)) return false;
    in.pop();
    out[key] = std::move(value);
  }
}

// ---------------------------------------------------------------- writing

std::string to_pretty(const OrderedJson& value) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the library's
  // default handler would throw.
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string to_compact(const OrderedJson& value) {
  // An indent of -1 puts everything on one line.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Copies the value level by level into the type that keeps insertion order. Members are inserted
// in the order in which value iterates them, so that order is the one written out.
OrderedJson to_ordered(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case JsonValue::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& v : value) out.push_back(to_ordered(v));
      return out;
    }
    case JsonValue::value_t::null: return nullptr;
    case JsonValue::value_t::boolean: return value.get<bool>();
    case JsonValue::value_t::number_unsigned: return value.get<uint64_t>();
    case JsonValue::value_t::number_integer: return value.get<int64_t>();
    case JsonValue::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no way to write NaN or an infinity, so these become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case JsonValue::value_t::string: return value.get<std::string>();
    default: return nullptr;
  }
}

OrderedJson str_list(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace atb::types
