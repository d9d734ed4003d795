#pragma once
// The record engine: one set of JSON reading and writing rules for every
// record (frames, persisted files, local-API bodies, service answers, stream
// events).
//
// Declare a record next to its type (see record.hpp for the field options):
//
//   struct Cursor { std::optional<std::string> next; bool has_more = false; };
//   constexpr auto json_record(const Cursor*) {
//     using atb::json::field;
//     return atb::json::record<Cursor>("Cursor",
//         field("next", &Cursor::next), field("has_more", &Cursor::has_more));
//   }
//
// Enumerations likewise with json_enum (enumeration.hpp). Then:
//   record_from_json_bytes<T>(text)      text -> T, errors "... at line L column C"
//   record_from_json_bytes<T>(text, loc) the same, `loc` getting the path to an error
//   record_from_json_value<T>(value)     parsed value -> T, errors without position
//   to_json_text_compact(v) / to_json_text_pretty(v)   declaration order
//   record_to_json_value(v)              nlohmann::json (keys then in byte order)
//   field_ident<T>(key)                  the key matcher: field position or kIgnoreField
//   json_value_from_slice(text)          a free JSON value
// Types that need their own rules (tagged or untagged unions, a flattened
// remainder) specialize Codec<T> with read(Src&, T&) for both sources,
// write(JsonTextWriter&, const T&) and to_value; read_via_value helps a reader
// that must look at the whole value first, read_string_or_object one of a
// value written untagged as a plain string or an object.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/enumeration.hpp"
#include "json/json_error.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/text_writer.hpp"
#include "json/value_source.hpp"

namespace atb::json {

// Reads exactly one value of type T from JSON text (bytes, UTF-8 checked).
template <class T>
JsonResult<T> record_from_json_bytes(std::string_view text) {
  TextReader reader(text);
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.finish()) return reader.take_error();
  return out;
}

// The same, also giving the path from the top value down to where an error
// arose (request bodies name it in their refusals).
template <class T>
JsonResult<T> record_from_json_bytes(std::string_view text, JsonPath& location) {
  TextReader reader(text);
  reader.track_location();
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.finish()) {
    location = reader.take_location();
    return reader.take_error();
  }
  return out;
}

// Reads T from a parsed value, which it consumes.
template <class T>
JsonResult<T> record_from_json_value(nlohmann::json value, ValueDialect dialect = ValueDialect::payload) {
  ValueSource source(value, dialect);
  T out{};
  if (!Codec<T>::read(source, out)) return source.take_error();
  return out;
}

JsonResult<nlohmann::json> json_value_from_slice(std::string_view text);
inline JsonResult<nlohmann::json> json_value_from_str(std::string_view text) {
  return json_value_from_slice(text);
}

// The text of `value.dump()`, and its errors (invalid UTF-8 throws), written
// by the project's own writer wherever that gives the same text (values of
// ASCII text, integers, booleans and null: an event, mostly); the library's
// dump builds a serializer each time and writes a character at a time.
std::string compact_dump(const nlohmann::json& value);

namespace detail {
inline void put_members(nlohmann::json::object_t&) {}
template <class V, class... Rest>
void put_members(nlohmann::json::object_t& object, std::string_view key, V&& value, Rest&&... rest) {
  object.emplace(std::string(key), nlohmann::json(std::forward<V>(value)));
  put_members(object, std::forward<Rest>(rest)...);
}
}  // namespace detail

// The object of the given keys and values (`object_of("kind", k, "name", n)`),
// the same as the braced list `{{"kind", k}, {"name", n}}` (a key given twice
// keeps its first value), with each value made once, in place: a braced list
// makes every member a temporary array first and copies each value it holds.
template <class... Members>
nlohmann::json object_of(Members&&... members) {
  static_assert(sizeof...(Members) % 2 == 0, "keys and values come in pairs");
  nlohmann::json out(nlohmann::json::value_t::object);
  detail::put_members(out.get_ref<nlohmann::json::object_t&>(), std::forward<Members>(members)...);
  return out;
}

template <class T>
std::string to_json_text_compact(const T& v) {
  JsonTextWriter w(JsonTextWriter::Mode::compact);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_json_text_pretty(const T& v) {
  JsonTextWriter w(JsonTextWriter::Mode::pretty);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string record_to_json_compact(const T& v) {
  return to_json_text_compact(v);
}
template <class T>
std::string record_to_json_pretty(const T& v) {
  return to_json_text_pretty(v);
}

template <class T>
nlohmann::json record_to_json_value(const T& v) {
  return Codec<T>::to_value(v);
}

// Reads the value at the source's position whole, then T from it in the given
// dialect; an error is placed at the end of that value when read from text.
template <class T, class Src>
bool read_via_value(Src& s, T& out, ValueDialect dialect = ValueDialect::buffered) {
  nlohmann::json value;
  if (!s.read_value(value)) return false;
  ValueSource inner(value, dialect);
  if (!Codec<T>::read(inner, out)) return s.fail_here(inner.take_error().message);
  return true;
}

// A value written without a tag, as a plain string or as the record Object:
// taken whole once, then tried as a string, then as an object (an array never
// matches). Read from text, the object is read from the value's own bytes, so
// a key given twice fails the form. When neither form fits, the error names
// the type and drops the reasons of the trials.
template <class Object, class Src>
bool read_string_or_object(Src& s, std::variant<std::string, Object>& out, std::string_view type_name) {
  if constexpr (requires(std::string_view raw) { s.read_raw(raw); }) {
    std::string_view raw;
    if (!s.read_raw(raw)) return false;
    if (raw.front() == '"') {
      if (auto text = record_from_json_bytes<std::string>(raw)) {
        out = std::move(text).value();
        return true;
      }
    } else if (raw.front() == '{') {
      if (auto object = record_from_json_bytes<Object>(raw)) {
        out = std::move(object).value();
        return true;
      }
    }
  } else {
    nlohmann::json value;
    if (!s.read_value(value)) return false;
    if (value.is_string()) {
      out = std::move(value.get_ref<std::string&>());
      return true;
    }
    if (value.is_object()) {
      if (auto object = record_from_json_value<Object>(std::move(value), s.dialect())) {
        out = std::move(object).value();
        return true;
      }
    }
  }
  return s.fail_here(msg::no_untagged_variant(type_name));
}

}  // namespace atb::json
