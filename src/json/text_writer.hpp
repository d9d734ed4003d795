#pragma once
// JsonTextWriter: writes JSON text straight into one growing buffer, compact
// (no white space) or pretty (two-space indent, one member or element per
// line, "{}" and "[]" for empty ones, no final line break). Writing never
// fails: text that is not valid UTF-8 is written with U+FFFD in place of each
// bad byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace atb::json {

class JsonTextWriter {
 public:
  enum class Mode { compact, pretty };

  explicit JsonTextWriter(Mode mode = Mode::compact) : mode_(mode) { out_.reserve(128); }
  // Writes into `buffer`, emptied first; its room is reused.
  JsonTextWriter(Mode mode, std::string buffer) : mode_(mode), out_(std::move(buffer)) { out_.clear(); }

  void begin_object();
  // The key of the next member; its value follows with one of the writes below.
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void float_number(double v);  // non-finite as null
  void string(std::string_view v);
  // Object members in ascending byte order of their keys.
  void value(const nlohmann::json& v);
  // A value already written as text by a writer of the same mode at the same
  // depth, put in as it is.
  void raw_value(std::string_view text);

  const std::string& buffer() const { return out_; }
  std::string take() { return std::move(out_); }
  // Whether nlohmann's `dump()` would have written the same text: nothing
  // written so far held a number with a fraction, a binary value or a byte
  // above ASCII, where the two differ.
  bool text_is_dump_text() const { return dump_text_; }

 private:
  struct Level {
    bool is_array;
    bool first;
  };
  void before_value();
  void separator();
  void open(char c, bool is_array);
  void close(char c);
  void escaped(std::string_view v);

  Mode mode_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  bool dump_text_ = true;
};

// A whole JSON value as text (generic values: keys in byte order).
std::string json_value_to_text_compact(const nlohmann::json& v);
std::string json_value_to_text_pretty(const nlohmann::json& v);

}  // namespace atb::json
