/*
 * Checks parsed JSON values against expected types and turns each mismatch into an Error whose
 * text names what was found and what was expected. read_record drives the work: it matches members
 * or array elements to the FieldReader entries, and their callbacks can use the scalar readers
 * here. A failure ends the read at once, so a caller gets one error, and fields read before it may
 * already have been stored. The functions share no state, so order matters only inside a single
 * read.
 */
#include "broker/protocol/value_read.hpp"

#include <fmt/format.h>

#include <vector>

namespace atb::protocol::value_read {

namespace {

// A string quoted and escaped the way error texts show it.
std::string debug_quoted(std::string_view text) {
  // Works byte by byte, so UTF-8 sequences, whose bytes are all 0x80 or above, pass through
  // unchanged. The unsigned char matters: as a signed char those bytes would be negative and fall
  // under the c < 0x20 test.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  nlohmann::json j = d;
  std::string text = j.dump();
  // JSON has no spelling for non-finite numbers, so dump gives null for them. Only NaN differs
  // from itself, which separates it from the infinities; finite values keep the dump text, so 1.0
  // stays "1.0" and is not mistaken for an integer.
  if (text == "null") return d != d ? "NaN" : (d > 0 ? "inf" : "-inf");
  return text;
}

std::string integer_text(const nlohmann::json& value) {
  // Values above the int64 maximum exist only in the unsigned form; read as signed,
  // 18446744073709551615 would print as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

}  // namespace

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return "integer `" + integer_text(value) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unit";
  }
}

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

Error invalid_integer_value(const nlohmann::json& found, std::string_view expected) {
  return Error(fmt::format("invalid value: integer `{}`, expected {}", integer_text(found), expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error invalid_length(size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> variants) {
  if (variants.size() == 0) return Error(fmt::format("unknown variant `{}`, there are no variants", text));
  // The wording follows the count: one variant gives `a`, two give `a` or `b`, three give one of
  // `a`, `b`, `c`.
  std::string expected = variants.size() > 2 ? "one of " : "";
  size_t i = 0;
  for (auto v : variants) {
    if (i > 0) expected += variants.size() == 2 ? " or " : ", ";
    expected += fmt::format("`{}`", v);
    ++i;
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value) {
  // Null becomes an empty optional and counts as success; any other non-string still fails with "a
  // string" as the expected type.
  if (value.is_null()) return std::optional<std::string>{};
  ATB_TRY(auto s, read_string(value));
  return std::optional<std::string>{std::move(s)};
}

Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view expected) {
  // This test has to come first, because is_number_integer is also true for unsigned values, and a
  // large one would turn negative in the int64 branch. With max 255 and expected "u8", 256 gives
  // "invalid value: integer `256`, expected u8".
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return invalid_integer_value(value, expected);
    return n;
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass when max
    // is the full 64-bit range. Floats such as 5.0 match neither branch and are reported as an
    // invalid type.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_integer_value(value, expected);
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(value, expected);
}

// Returns the position of the name in `variants`, so callers that map the index to an enumerator
// depend on the list order.
Result<size_t> read_unit_variant(const nlohmann::json& value, std::initializer_list<std::string_view> variants) {
  auto find = [&](const std::string& text) -> Result<size_t> {
    size_t i = 0;
    for (auto v : variants) {
      if (v == text) return i;
      ++i;
    }
    return unknown_variant(text, variants);
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return Error("invalid value: map, expected map with a single key");
    auto it = value.begin();
    // The size check above guarantees that `it` points at a member. The key is looked up before
    // its value is checked, so an unknown name is reported even when the value is wrong too.
    ATB_TRY(size_t index, find(it.key()));
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return index;
  }
  return invalid_type(value, "string or map");
}

Result<void> read_record(const nlohmann::json& value, std::string_view struct_name,
                         std::initializer_list<FieldReader> fields) {
  const size_t n = fields.size();
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    // Members arrive in ascending key order, not in the order of `fields`, so a field's reader
    // must not rely on another field having been read. With several bad members, the one with the
    // smallest key is reported, and a bad member is reported ahead of a missing one.
    for (auto it = value.begin(); it != value.end(); ++it) {
      size_t i = 0;
      for (const auto& field : fields) {
        if (field.key == it.key()) {
          seen[i] = true;
          ATB_TRY_VOID(field.read(it.value()));
          break;
        }
        ++i;
      }
    }
    size_t i = 0;
    for (const auto& field : fields) {
      if (field.required && !seen[i]) return missing_field(field.key);
      ++i;
    }
    return ok();
  }
  if (value.is_array()) {
    const size_t len = value.size();
    size_t i = 0;
    for (const auto& field : fields) {
      if (i < len) {
        ATB_TRY_VOID(field.read(value[i]));
      } else if (field.required) {
        // The reported length is the position of the missing field, and n counts optional fields
        // too: ["x"] for two required fields gives "invalid length 1, expected" followed by the
        // struct name and "with 2 elements".
        return invalid_length(i, fmt::format("{} with {} elements", struct_name, n));
      }
      ++i;
    }
    // Surplus elements are rejected only after every declared field has been read, so a bad
    // element within the first n is reported first.
    if (len > n) return invalid_length(len, "fewer elements in array");
    return ok();
  }
  return invalid_type(value, struct_name);
}

}  // namespace atb::protocol::value_read
