#pragma once
// Unit enumerations: described once by their JSON texts, read from a string
// or from an object of one key whose value is null, written as the string.
//
//   constexpr auto json_enum(const MessageInjectionMode*) {
//     return atb::json::enumeration<MessageInjectionMode>(
//         {{MessageInjectionMode::wait, "wait"}, {MessageInjectionMode::steer, "steer"}});
//   }
//
// `.other(E::x)` makes every unlisted text read as x instead of failing.

#include <array>
#include <string_view>
#include <type_traits>

#include "json/codec.hpp"

namespace atb::json {

template <class E>
struct EnumValue {
  E value;
  std::string_view text;
};

template <class E, std::size_t N>
struct EnumSpec {
  std::array<E, N> values{};
  std::array<std::string_view, N> texts{};
  bool has_other = false;
  E other_value{};

  constexpr EnumSpec other(E e) const {
    EnumSpec s = *this;
    s.has_other = true;
    s.other_value = e;
    return s;
  }
};

template <class E, std::size_t N>
constexpr EnumSpec<E, N> enumeration(const EnumValue<E> (&values)[N]) {
  EnumSpec<E, N> s;
  for (std::size_t i = 0; i < N; ++i) {
    s.values[i] = values[i].value;
    s.texts[i] = values[i].text;
  }
  return s;
}

template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  json_enum(static_cast<const T*>(nullptr));
};

template <class E>
inline constexpr auto enum_spec_v = json_enum(static_cast<const E*>(nullptr));

// The JSON text of a value (empty for the catch-all value).
template <DescribedEnum E>
constexpr std::string_view enum_text(E v) {
  const auto& s = enum_spec_v<E>;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (s.values[i] == v) return s.texts[i];
  }
  return {};
}

// The value whose JSON text equals `text` exactly.
template <DescribedEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& s = enum_spec_v<E>;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (s.texts[i] == text) return s.values[i];
  }
  return std::nullopt;
}

template <class E>
requires DescribedEnum<E>
struct Codec<E> {
  template <class Src>
  static bool read(Src& s, E& out) {
    constexpr auto& spec = enum_spec_v<E>;
    typename Src::EnumState st;
    std::string_view name;
    if (!s.begin_enum(st, name)) return false;
    if (auto v = enum_from_text<E>(name)) {
      out = *v;
    } else if (spec.has_other) {
      out = spec.other_value;
    } else {
      return s.fail_enum(st, msg::unknown_variant(name, spec.texts));
    }
    return s.end_enum(st);
  }
  static void write(JsonTextWriter& w, E v) { w.string(enum_text(v)); }
  static nlohmann::json to_value(E v) { return std::string(enum_text(v)); }
};

}  // namespace atb::json
