#pragma once
// The strict pull reader over JSON text. Records are read straight from the
// bytes: no tree is built except for free JSON values. Every operation returns
// false on the first error, which is kept with its line and column.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_error.hpp"

namespace atb::json {

class TextReader {
 public:
  // At most this many arrays and objects are open at once.
  static constexpr int kDepthLimit = 128;

  static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);
  struct Compound {
    bool is_array = false;
    bool first = true;
    std::size_t frame = kNoFrame;  // its place in the location, when tracked
  };
  struct EnumState {
    bool object_form = false;
  };

  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }

  // Keep the path down to the value being read, so that an error also tells
  // where it arose (off by default: it costs a little on every member).
  void track_location() { tracking_ = true; }
  // The path at the error: empty for the top record and for errors that a
  // record raises as a whole, which belong to the record itself.
  JsonPath take_location() { return std::move(location_); }

  // Only white space may follow the document's value.
  bool finish();

  // Scalars at the current position.
  bool consume_null(bool& was_null);  // an optional's null
  bool read_string(std::string& out, const Expect& expected);
  bool read_bool(bool& out, const Expect& expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, const Expect& expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, const Expect& expected);
  bool read_unit(const Expect& expected);
  bool read_value(nlohmann::json& out);  // free JSON
  // Skips one well-formed value without building it; iterative, so nesting
  // depth costs heap, never stack.
  bool skip_value();
  // Skips one value and gives its text (from its first byte to its last), for
  // readers that try several forms on the same value.
  bool read_raw(std::string_view& out);

  // Records (object or array form), lists and maps.
  bool open_record(Compound& c, const Expect& expected);
  bool open_array(Compound& c, const Expect& expected);
  bool open_object(Compound& c, const Expect& expected);
  // `key` stays valid until the next read.
  bool next_key(Compound& c, std::string_view& key, bool& end);
  bool member_value(Compound& c);  // before the value of a member
  bool skip_member(Compound& c);   // the value of a member that names no field
  bool next_element(Compound& c, bool& has);
  bool close(Compound& c);                         // elements left over fail
  bool fail_in(Compound& c, std::string message);  // an error of the record as a whole

  // Unit enumerations: a string, or an object of one key whose value is null.
  bool begin_enum(EnumState& st, std::string_view& name);
  bool end_enum(EnumState& st);
  bool fail_enum(EnumState& st, std::string message);

  // A content error at the current position.
  bool fail_here(std::string message) { return fail_at(index(), std::move(message)); }

 private:
  // Opens an object and/or an array, as the caller allows.
  bool open_compound(Compound& c, const Expect& expected, bool object_ok, bool array_ok);
  struct Number {
    enum Kind { u64, i64, f64 } kind = u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t length() const { return static_cast<std::size_t>(end_ - begin_); }
  int skip_ws();
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  bool fail_at(std::size_t idx, std::string message);
  bool fail_peek(std::string message) { return fail_at(std::min(length(), index() + 1), std::move(message)); }
  bool enter();
  bool parse_ident(std::string_view rest);
  bool parse_str(std::string_view& out);
  bool parse_escape();
  bool decode_hex(std::uint16_t& out);
  bool ignore_str();
  bool parse_number(Number& out, bool convert);
  bool peek_invalid_type(const Expect& expected);
  bool parse_colon();
  bool skip_key_colon();
  // Location bookkeeping; every one is a no-op for an untracked compound.
  struct Frame {
    PathSegment segment;
    bool active = false;  // the segment names the value being read
    std::uint64_t next_index = 0;
  };
  std::size_t push_frame();
  void deactivate(const Compound& c) {
    if (c.frame != kNoFrame) frames_[c.frame].active = false;
  }
  void activate(const Compound& c) {
    if (c.frame != kNoFrame) frames_[c.frame].active = true;
  }
  void set_segment(const Compound& c, PathSegment::Kind kind, std::string_view key, bool active);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = kDepthLimit;
  std::string scratch_;
  std::vector<char> skip_stack_;
  JsonError error_;
  bool tracking_ = false;
  std::vector<Frame> frames_;
  JsonPath location_;
};

}  // namespace atb::json
