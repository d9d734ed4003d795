#pragma once
// Reading records from buffered content: the members of an already-parsed
// event value (each key once, in ascending byte order) or its elements by
// position. Errors carry a message only, never a position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "vossmere/wire/injection_mode.hpp"
#include "vossmere/wire/json_types.hpp"

namespace vossmere::content {

template <class T>
using Decoded = atb::Result<T>;

// How a value met is named in messages: null, "integer `5`", "string \"x\"", map ...
std::string describe(const JsonValue& value);
atb::Error invalid_type(const JsonValue& found, std::string_view expected);
atb::Error invalid_value(const JsonValue& found, std::string_view expected);
atb::Error invalid_length(std::size_t n, std::string_view expected);
atb::Error missing_field(std::string_view key);
atb::Error duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`".
atb::Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> names);
// "struct Name with N elements" ("element" for one).
std::string struct_with(std::string_view name, std::size_t n);
// "N elements in sequence" ("element" for one).
std::string in_sequence(std::size_t n);

// Value readers: each takes one value of buffered content by value.
struct Text {
  using value_type = std::string;
  static Decoded<std::string> read(JsonValue&& v);
};
struct OptionalText {
  using value_type = std::optional<std::string>;
  static Decoded<value_type> read(JsonValue&& v);
};
// Null gives the empty text.
struct TextOrEmpty {
  using value_type = std::string;
  static Decoded<std::string> read(JsonValue&& v);
};
struct Boolean {
  using value_type = bool;
  static Decoded<bool> read(JsonValue&& v);
};
struct I64 {
  using value_type = std::int64_t;
  static Decoded<std::int64_t> read(JsonValue&& v);
};
struct OptionalObject {
  using value_type = std::optional<JsonObject>;
  static Decoded<value_type> read(JsonValue&& v);
};
struct OptionalInjectionMode {
  using value_type = std::optional<MessageInjectionMode>;
  static Decoded<value_type> read(JsonValue&& v);
};

// The enum rules shared by every plain enum of the stream: a string naming
// the value, or a one-member object whose value is null or {}. Gives the
// index of the name in `names`.
Decoded<std::size_t> read_enum_index(JsonValue&& v, std::initializer_list<std::string_view> names);

template <class Element>
struct ListOf {
  using value_type = std::vector<typename Element::value_type>;
  static Decoded<value_type> read(JsonValue&& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    value_type out;
    for (auto& element : v.get_ref<JsonValue::array_t&>()) {
      auto item = Element::read(std::move(element));
      if (!item.ok()) return std::move(item).error();
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

enum class Presence {
  Required,   // absent: missing field; array end: invalid length
  Optional,   // absent: none; array end: invalid length
  Defaulted,  // absent or array end: the member's default
};

template <class R, class Reader>
struct Field {
  using reader = Reader;
  std::string_view key;
  typename Reader::value_type R::*member;
  Presence presence;
  std::string_view alias;
};

template <class Reader, class R>
constexpr Field<R, Reader> field(std::string_view key, typename Reader::value_type R::*member, Presence presence,
                                 std::string_view alias = {}) {
  return Field<R, Reader>{key, member, presence, alias};
}

// Specialised per record: `name` (the type name) and `fields` (a tuple of
// Field in declaration order).
template <class R>
struct Record;

template <class R>
Decoded<R> read_record(JsonValue&& v);

template <class R>
struct RecordOf {
  using value_type = R;
  static Decoded<R> read(JsonValue&& v) { return read_record<R>(std::move(v)); }
};

namespace detail {

template <class F>
bool key_matches(const F& f, std::string_view key) {
  return key == f.key || (!f.alias.empty() && key == f.alias);
}

template <class R, class F>
atb::Result<void> read_into(R& record, const F& f, JsonValue&& v) {
  auto value = F::reader::read(std::move(v));
  if (!value.ok()) return std::move(value).error();
  record.*(f.member) = std::move(value).value();
  return atb::ok();
}

template <class R, std::size_t... I>
Decoded<R> read_object(JsonValue::object_t& members, std::index_sequence<I...>) {
  constexpr auto& fields = Record<R>::fields;
  std::array<bool, sizeof...(I)> seen{};
  R record{};
  for (auto& [key, value] : members) {
    atb::Result<void> step;
    // The first field whose key or alias is `key`; other keys are skipped.
    auto try_field = [&](const auto& f, std::size_t index) {
      if (!key_matches(f, key)) return false;
      if (seen[index]) {
        step = duplicate_field(f.key);
      } else {
        seen[index] = true;
        step = read_into(record, f, std::move(value));
      }
      return true;
    };
    (void)(try_field(std::get<I>(fields), I) || ...);
    if (!step.ok()) return std::move(step).error();
  }
  std::optional<atb::Error> missing;
  auto check = [&](const auto& f, std::size_t index) {
    if (seen[index] || f.presence != Presence::Required) return false;
    missing = missing_field(f.key);
    return true;
  };
  (void)(check(std::get<I>(fields), I) || ...);
  if (missing) return std::move(*missing);
  return record;
}

template <class R, std::size_t... I>
Decoded<R> read_array(JsonValue::array_t& elements, std::index_sequence<I...>) {
  constexpr auto& fields = Record<R>::fields;
  constexpr std::size_t n = sizeof...(I);
  R record{};
  std::size_t next = 0;
  std::optional<atb::Error> failure;
  auto one = [&](const auto& f, std::size_t position) {
    if (next < elements.size()) {
      auto step = read_into(record, f, std::move(elements[next++]));
      if (!step.ok()) failure = std::move(step).error();
    } else if (f.presence != Presence::Defaulted) {
      failure = invalid_length(position, struct_with(Record<R>::name, n));
    }
    return failure.has_value();
  };
  (void)(one(std::get<I>(fields), I) || ...);
  if (failure) return std::move(*failure);
  if (next < elements.size()) return invalid_length(elements.size(), in_sequence(n));
  return record;
}

}  // namespace detail

template <class R>
Decoded<R> read_record(JsonValue&& v) {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;
  if (v.is_object()) return detail::read_object<R>(v.get_ref<JsonValue::object_t&>(), std::make_index_sequence<n>{});
  if (v.is_array()) return detail::read_array<R>(v.get_ref<JsonValue::array_t&>(), std::make_index_sequence<n>{});
  return invalid_type(v, std::string("struct ").append(Record<R>::name));
}

}  // namespace vossmere::content
