#pragma once
// Reading and writing the records of this folder as JSON.
//
// One description per record (its name and its fields: key, aliases,
// presence, value reader) drives reading from JSON text (with positions) and
// from an already-parsed value (without). Writers build an ordered value and
// lay it out compact or pretty.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace atb::types {

using JsonValue = nlohmann::json;
// Objects that keep their members in the order they were put.
using OrderedJson = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  size_t line = 0;  // 0 when read from a value
  size_t column = 0;
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// One step of the path from the top value to the value being read.
struct PathSegment {
  enum class Kind { Key, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;
  uint64_t index = 0;
  bool operator==(const PathSegment&) const = default;
};
using JsonPath = std::vector<PathSegment>;

// The result of a read: a value or the first error (with the path at which it
// arose, and whether it was a syntax error of the text).
template <class T>
struct ReadResult;

struct ReadFailure {
  JsonError error;
  JsonPath path;
  bool syntax = false;
};

template <class T>
struct [[nodiscard]] ReadResult {
  std::optional<T> value;
  ReadFailure failure;
  ReadResult(T v) : value(std::move(v)) {}  // NOLINT
  ReadResult(ReadFailure f) : failure(std::move(f)) {}  // NOLINT
  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  const JsonError& error() const { return failure.error; }
};

// Words of the messages.
namespace msg {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
std::string describe(const JsonValue& v);
std::string describe_float(double v);
}  // namespace msg

// A place where one JSON value stands, in text or in a parsed value.
class In {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, End };
  virtual ~In() = default;

  // The kind of the value about to be read (text: whitespace skipped).
  virtual bool peek(Kind& kind) = 0;
  // Consumes a null when one stands here.
  virtual bool take_null(bool& was_null) = 0;
  virtual bool read_string(std::string& out, std::string_view expected) = 0;
  virtual bool read_bool(bool& out) = 0;
  // Any number kind: exactly one of the three holds afterwards.
  virtual bool read_integer(uint64_t max, int64_t min, std::string_view expected, int64_t& signed_out,
                            uint64_t& unsigned_out) = 0;
  virtual bool read_json(JsonValue& out) = 0;
  virtual bool read_unit_enum(std::span<const std::string_view> variants, size_t& index) = 0;

  // Arrays and objects. begin_* fail with the invalid-type message for `expected`.
  virtual bool begin_array(std::string_view expected) = 0;
  virtual bool next_element(bool& more) = 0;  // after false, the array is closed
  // After the last wanted element: closes the array or fails as an array too long.
  virtual bool end_array_exact() = 0;
  virtual bool begin_object(std::string_view expected) = 0;
  virtual bool next_key(bool& more, std::string& key) = 0;  // after false, the object is closed
  virtual bool skip_value() = 0;

  // Opens a record given as an object (true) or an array (false).
  virtual bool begin_record(std::string_view struct_name, bool& is_object) = 0;

  // Path bookkeeping.
  void push_key(std::string key) { path_.push_back({PathSegment::Kind::Key, std::move(key), 0}); }
  void push_index(uint64_t i) { path_.push_back({PathSegment::Kind::Index, {}, i}); }
  void push_unknown() { path_.push_back({PathSegment::Kind::Unknown, {}, 0}); }
  void pop() { path_.pop_back(); }

  // Records a content error at the current place; always returns false.
  virtual bool fail(std::string message) = 0;
  bool failed() const { return failure_.has_value(); }
  const ReadFailure& failure() const { return *failure_; }

 protected:
  void set_failure(JsonError e, bool syntax) {
    if (!failure_) failure_ = ReadFailure{std::move(e), path_, syntax};
  }
  JsonPath path_;
  std::optional<ReadFailure> failure_;
};

// ---- field descriptions ----

enum class Presence {
  Required,           // must be there
  Optional,           // nothing when missing or null; not exempt in a short array
  Defaulted,          // default when missing; null is a type error
  OptionalDefaulted,  // nothing when missing or null; may be left off an array
};

template <class T>
struct Field {
  std::string_view key;
  std::vector<std::string_view> aliases;
  Presence presence;
  std::function<bool(In&, T&)> read;
};

template <class T>
struct RecordDesc {
  std::string_view name;  // "AgentSpec"
  std::vector<Field<T>> fields;
};

std::string struct_expect(std::string_view name);
std::string struct_with_elements(std::string_view name, size_t n);

// Reads the record described by `desc` where `in` stands.
template <class T>
bool read_record(In& in, const RecordDesc<T>& desc, T& out);

// ---- value readers for fields ----
bool read_str(In& in, std::string& out);
bool read_opt_str(In& in, std::optional<std::string>& out);
bool read_bool(In& in, bool& out);
bool read_opt_bool(In& in, std::optional<bool>& out);
bool read_u8(In& in, uint8_t& out);
bool read_u16(In& in, uint16_t& out);
bool read_u32(In& in, uint32_t& out);
bool read_u64(In& in, uint64_t& out);
bool read_i32(In& in, int32_t& out);
bool read_str_list(In& in, std::vector<std::string>& out);
bool read_str_map(In& in, std::map<std::string, std::string>& out);
bool read_json_map(In& in, std::map<std::string, JsonValue>& out);

template <class U, class F>
bool read_optional(In& in, std::optional<U>& out, F inner) {
  bool was_null = false;
  if (!in.take_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  U value{};
  if (!inner(in, value)) return false;
  out = std::move(value);
  return true;
}

template <class U, class F>
bool read_list(In& in, std::vector<U>& out, F elem) {
  if (!in.begin_array("a sequence")) return false;
  out.clear();
  uint64_t i = 0;
  for (;;) {
    bool more = false;
    if (!in.next_element(more)) return false;
    if (!more) return true;
    U value{};
    in.push_index(i++);
    if (!elem(in, value)) return false;
    in.pop();
    out.push_back(std::move(value));
  }
}

template <class E>
bool read_enum(In& in, std::span<const std::string_view> variants, E& out) {
  size_t index = 0;
  if (!in.read_unit_enum(variants, index)) return false;
  out = static_cast<E>(index);
  return true;
}

// ---- sources ----

// Reads one whole text: the value, then only whitespace.
template <class T, class F>
ReadResult<T> read_text(std::string_view text, F reader);
template <class T, class F>
ReadResult<T> read_value(const JsonValue& value, F reader);

// A generic value read from text (keys given twice keep the later value).
ReadResult<JsonValue> json_value_from_text(std::string_view text);

// ---- writing ----
std::string to_pretty(const OrderedJson& value);
std::string to_compact(const OrderedJson& value);
OrderedJson to_ordered(const JsonValue& value);  // members in byte order
OrderedJson str_list(const std::vector<std::string>& list);
template <class T>
OrderedJson opt_or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace atb::types

#include "broker/types/record_io_impl.hpp"
