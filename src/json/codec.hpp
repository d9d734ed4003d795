/*
 * Maps C++ types to JSON by template specialization: containers and optionals call the codec of
 * their element type, so nested types resolve at compile time. Reading drives a source step by
 * step, and the first false from any step is passed straight up. Writing sends the value to a text
 * writer, and to_value builds a separate JSON tree. A failed read can leave the output partly
 * filled, so callers should use it only after true.
 */
#pragma once
// Codec<T>: how one value type is read from either source (TextReader,
// ValueSource), written as text and turned into a JSON value. Scalars, lists,
// maps, optionals and free JSON are here; records and enumerations get theirs
// from their descriptions (record.hpp, enumeration.hpp). A hand-written type
// specializes Codec<T> with the same three members.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_error.hpp"
#include "json/text_writer.hpp"

namespace atb::json {

// Left undefined, so using a type without a codec fails to compile. `Enable` lets a specialization
// cover a group of types by a condition.
template <class T, class Enable = void>
struct Codec;

// True for std::optional itself, not for a const or reference form of it.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <>
struct Codec<std::string> {
  template <class Src>
  static bool read(Src& s, std::string& out) {
    return s.read_string(out, Expect{"a string"});
  }
  static void write(JsonTextWriter& w, const std::string& v) { w.string(v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  template <class Src>
  static bool read(Src& s, bool& out) {
    return s.read_bool(out, Expect{"a boolean"});
  }
  static void write(JsonTextWriter& w, bool v) { w.boolean(v); }
  static nlohmann::json to_value(bool v) { return v; }
};

// The word passed to the source as the expected type.
template <class T>
constexpr std::string_view integer_word() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

// std::is_integral also holds for bool and char. bool has its own codec above, and char is kept
// from being taken as a number.
template <class T>
struct Codec<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  template <class Src>
  static bool read(Src& s, T& out) {
    constexpr Expect expected{integer_word<T>()};
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      // T's limit goes to the source, 255 for u8; the narrowing cast below relies on `v` being
      // within it.
      if (!s.read_unsigned(v, std::numeric_limits<T>::max(), expected)) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!s.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(JsonTextWriter& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.unsigned_int(v);
    else
      w.signed_int(v);
  }
  // nlohmann::json tells signed from unsigned numbers by a type tag, and its parser stores
  // non-negative integers as unsigned. An int32 of 5 is therefore stored as unsigned and -1 as
  // signed, like parsed values.
  static nlohmann::json to_value(T v) {
    if constexpr (std::is_unsigned_v<T>)
      return static_cast<std::uint64_t>(v);
    else if (v >= 0)
      return static_cast<std::uint64_t>(v);  // non-negative integers are unsigned values
    else
      return static_cast<std::int64_t>(v);
  }
};

// Free JSON: any value, null included.
template <>
struct Codec<nlohmann::json> {
  template <class Src>
  static bool read(Src& s, nlohmann::json& out) {
    return s.read_value(out);
  }
  static void write(JsonTextWriter& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

// null (or, in a record, an absent member) is none.
template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static bool read(Src& s, std::optional<T>& out) {
    // Two answers come back: the return value says whether the source could go on, `was_null`
    // whether a null was there.
    bool was_null = false;
    if (!s.consume_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    // The value is built first and read in place, so T needs a default constructor, and a failed
    // read leaves `out` holding a value.
    out.emplace();
    return Codec<T>::read(s, *out);
  }
  static void write(JsonTextWriter& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static nlohmann::json to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : nlohmann::json();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Src>
  static bool read(Src& s, std::vector<T>& out) {
    // The state of this one array, local to the call, so nested lists each have their own. The
    // same object has to go to each next_element and to close.
    typename Src::Compound c;
    if (!s.open_array(c, Expect{"a sequence"})) return false;
    out.clear();
    for (;;) {
      bool has = false;
      if (!s.next_element(c, has)) return false;
      if (!has) break;
      // The element is added before it is read, which avoids a move; on failure the list ends with
      // an incomplete one.
      out.emplace_back();
      if (!Codec<T>::read(s, out.back())) return false;
    }
    return s.close(c);
  }
  static void write(JsonTextWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    // Starts as an array, so an empty list becomes [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Codec<T>::to_value(e));
    return out;
  }
};

// Maps keyed by text; a key given twice keeps its last value.
template <class MapT>
struct MapCodec {
  using V = typename MapT::mapped_type;
  template <class Src>
  static bool read(Src& s, MapT& out) {
    typename Src::Compound c;
    if (!s.open_object(c, Expect{"a map"})) return false;
    // Earlier entries are dropped once an object has been opened; a source holding another kind
    // leaves the map untouched.
    out.clear();
    for (;;) {
      std::string_view key;
      bool end = false;
      if (!s.next_key(c, key, end)) return false;
      if (end) break;
      // Copied before the source moves on to the value, so the key does not depend on how long the
      // view stays valid.
      std::string k(key);
      if (!s.member_value(c)) return false;
      // A fresh value for each member: with {"a":1,"a":2} the second replaces the first, and
      // nothing from the first is merged into it.
      V v{};
      if (!Codec<V>::read(s, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return s.close(c);
  }
  static void write(JsonTextWriter& w, const MapT& m) {
    w.begin_object();
    // std::map gives its keys in sorted order; for std::unordered_map the order is unspecified, so
    // equal maps may produce different text.
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static nlohmann::json to_value(const MapT& m) {
    // Starts as an object, so an empty map becomes {} and not null.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : m) out[k] = Codec<V>::to_value(v);
    return out;
  }
};

// Both map types inherit the same static members; only the container differs.
template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

// One member of an object being written: the key, then the value.
template <class T>
void write_field(JsonTextWriter& w, std::string_view key, const T& value) {
  // An object must already be open in `w`. T is deduced from `value`, which selects the codec.
  w.key(key);
  Codec<T>::write(w, value);
}

}  // namespace atb::json
