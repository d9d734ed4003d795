/*
 * Turns single parsed JSON values into C++ values, or into errors whose text names what was found
 * and what was expected. The readers check the JSON kind first and do not convert between kinds.
 * Readers that accept null deal with it before handing the rest to a stricter reader or check.
 * Strings and objects are moved out of the source, so a value should be read once.
 */
#include "vossmere/events/content_reader.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vossmere::content {
namespace {

std::string escaped_for_message(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string describe(const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // dump() writes JSON number text, so 2.0 keeps its fraction and does not read like an integer.
    case T::number_float: return fmt::format("floating point `{}`", v.dump());
    case T::string: return "string \"" + escaped_for_message(v.get_ref<const std::string&>()) + "\"";
    case T::array: return "sequence";
    // Objects land here, along with any kind that has no case above.
    default: return "map";
  }
}

atb::Error invalid_type(const JsonValue& found, std::string_view expected) {
  return atb::Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}
// For a value of the right kind but outside the accepted range; invalid_type is for the wrong
// kind.
atb::Error invalid_value(const JsonValue& found, std::string_view expected) {
  return atb::Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}
atb::Error invalid_length(std::size_t n, std::string_view expected) {
  return atb::Error(fmt::format("invalid length {}, expected {}", n, expected));
}
atb::Error missing_field(std::string_view key) { return atb::Error(fmt::format("missing field `{}`", key)); }
atb::Error duplicate_field(std::string_view key) { return atb::Error(fmt::format("duplicate field `{}`", key)); }

atb::Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> names) {
  std::string expected;
  // The wording depends on the count: two names give "`a` or `b`", three give "one of `a`, `b`,
  // `c`".
  if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", *names.begin());
  } else {
    expected = "one of ";
    bool first = true;
    for (auto name : names) {
      if (!first) expected += ", ";
      first = false;
      expected += fmt::format("`{}`", name);
    }
  }
  return atb::Error(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

std::string struct_with(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} {}", name, n, n == 1 ? "element" : "elements");
}
std::string in_sequence(std::size_t n) { return fmt::format("{} {} in sequence", n, n == 1 ? "element" : "elements"); }

Decoded<std::string> Text::read(JsonValue&& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::move(v.get_ref<std::string&>());
}

Decoded<std::optional<std::string>> OptionalText::read(JsonValue&& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = Text::read(std::move(v));
  // The error is moved across by hand because the two results hold different value types.
  if (!text.ok()) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

Decoded<std::string> TextOrEmpty::read(JsonValue&& v) {
  // After this, null and an empty string can no longer be told apart; use OptionalText where that
  // matters.
  if (v.is_null()) return std::string();
  return Text::read(std::move(v));
}

Decoded<bool> Boolean::read(JsonValue&& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Decoded<std::int64_t> I64::read(JsonValue&& v) {
  // is_number_integer() is also true for unsigned numbers, so those are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Without this check the cast could turn a large number negative. 9223372036854775807 passes,
    // while 9223372036854775808 is reported as an invalid value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(v, "i64");
    return static_cast<std::int64_t>(u);
  }
  return invalid_type(v, "i64");
}

Decoded<std::optional<JsonObject>> OptionalObject::read(JsonValue&& v) {
  if (v.is_null()) return std::optional<JsonObject>();
  if (!v.is_object()) return invalid_type(v, "a map");
  // An empty object gives a present but empty map, which stays distinct from null.
  return std::optional<JsonObject>(std::move(v.get_ref<JsonObject&>()));
}

Decoded<std::size_t> read_enum_index(JsonValue&& v, std::initializer_list<std::string_view> names) {
  auto index_of = [&](const std::string& text) -> Decoded<std::size_t> {
    std::size_t i = 0;
    for (auto name : names) {
      if (text == name) return i;
      ++i;
    }
    return unknown_variant(text, names);
  };
  if (v.is_string()) return index_of(v.get_ref<const std::string&>());
  if (v.is_object()) {
    auto& members = v.get_ref<JsonObject&>();
    // Rejects {} as well as objects with several keys, so begin() below is valid.
    if (members.size() != 1) return atb::Error("invalid value: map, expected map with a single key");
    auto& [name, value] = *members.begin();
    // The name is checked before its value, so an unknown name is the error reported even when the
    // value is wrong too.
    auto index = index_of(name);
    if (!index.ok()) return index;
    // With the names wait and steer, {"steer":null} and {"steer":{}} both give index 1, while
    // {"steer":1} fails with "invalid type: integer `1`, expected unit".
    const bool unit = value.is_null() || (value.is_object() && value.empty());
    if (!unit) return invalid_type(value, "unit");
    return index;
  }
  return invalid_type(v, "string or map");
}

Decoded<std::optional<MessageInjectionMode>> OptionalInjectionMode::read(JsonValue&& v) {
  if (v.is_null()) return std::optional<MessageInjectionMode>();
  auto index = read_enum_index(std::move(v), {"wait", "steer"});
  if (!index.ok()) return std::move(index).error();
  // Relies on the order of the names passed above: 0 is wait and the other index is steer. A third
  // name would need its own case here.
  return std::optional<MessageInjectionMode>(*index == 0 ? MessageInjectionMode::Wait : MessageInjectionMode::Steer);
}

}  // namespace vossmere::content
