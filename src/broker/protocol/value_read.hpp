#pragma once
// Reading typed fields out of an already-parsed JSON value, with the error
// texts that peers see in worker_error messages: "invalid type: <found>,
// expected <what>", "invalid value: integer `<n>`, expected <what>",
// "missing field `<key>`", "invalid length <i>, expected <what>".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace atb::protocol::value_read {

// How a value names itself in an "invalid type" error: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_found(const nlohmann::json& value);

Error invalid_type(const nlohmann::json& found, std::string_view expected);
Error invalid_integer_value(const nlohmann::json& found, std::string_view expected);
Error missing_field(std::string_view key);
Error invalid_length(size_t length, std::string_view expected);
Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> variants);

Result<std::string> read_string(const nlohmann::json& value);
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value);

// Unsigned integers of a fixed width; `expected` is the width's name ("u8", "u16", ...).
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view expected);

template <class T>
Result<T> read_uint(const nlohmann::json& value) {
  static_assert(std::is_unsigned_v<T>);
  constexpr std::string_view name = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  ATB_TRY(auto n, read_unsigned(value, std::numeric_limits<T>::max(), name));
  return static_cast<T>(n);
}

template <class T>
Result<std::optional<T>> read_optional_uint(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<T>{};
  ATB_TRY(auto n, read_uint<T>(value));
  return std::optional<T>{n};
}

// A plain-value enumeration: a string naming one variant, or a map with that
// single key and a null value.
Result<size_t> read_unit_variant(const nlohmann::json& value, std::initializer_list<std::string_view> variants);

// One declared field of a record read from a value: its key, whether it must
// be present, and how its value is read into the record under construction.
struct FieldReader {
  std::string_view key;
  bool required;
  std::function<Result<void>(const nlohmann::json&)> read;
};

// Reads a record given as an object (members in key order, unknown keys
// skipped, then the first missing required field in declaration order) or as
// an array (fields by position; missing trailing optional fields keep their
// defaults). `struct_name` is the record's name in errors, e.g.
// "struct TrellanDelivery".
Result<void> read_record(const nlohmann::json& value, std::string_view struct_name,
                         std::initializer_list<FieldReader> fields);

}  // namespace atb::protocol::value_read
