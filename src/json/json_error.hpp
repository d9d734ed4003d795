#pragma once
// The error of every JSON reading operation, the result type that carries it,
// and the builders of the standard message texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace atb::json {

// line and column are 0 when the error arose in an already-parsed value.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line L column C" when it has a position.
  std::string to_string() const;
  atb::Error to_error() const { return atb::Error(to_string()); }
};

// One step of the path from the top value down to where an error arose: a key
// as written (after unescaping), an array position, or a key that could not
// itself be read.
struct PathSegment {
  enum class Kind { Key, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;
  std::uint64_t index = 0;
  bool operator==(const PathSegment&) const = default;
};
using JsonPath = std::vector<PathSegment>;

// Whether a message is one of the reader's syntax messages (malformed text,
// the text ending early, trailing characters, the nesting limit) rather than
// a content error of a record.
bool is_syntax_message(std::string_view message);

template <class T>
class [[nodiscard]] JsonResult {
 public:
  JsonResult(T value) : value_(std::move(value)) {}          // NOLINT
  JsonResult(JsonError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const JsonError& error() const { return error_; }
  // For callers that only need the text (with its position).
  atb::Result<T> to_result() && {
    if (ok()) return std::move(*value_);
    return error_.to_error();
  }

 private:
  std::optional<T> value_;
  JsonError error_;
};

// What a reader expected, as it appears after "expected ". Kept as up to three
// pieces so that nothing is formatted unless an error is reported.
struct Expect {
  std::string_view a;
  std::string_view b = {};
  std::string_view c = {};
  std::string text() const { return std::string(a).append(b).append(c); }
};

namespace msg {
std::string invalid_type(std::string_view found, const Expect& expected);
std::string invalid_value(std::string_view found, const Expect& expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "struct Name with N elements" ("element" when N is 1).
std::string struct_with_elements(std::string_view name, std::size_t n);
// "N elements in sequence" ("element" when N is 1).
std::string elements_in_sequence(std::size_t n);
std::string no_untagged_variant(std::string_view type_name);
}  // namespace msg

}  // namespace atb::json
