#pragma once
// Record descriptions and the reader, writer and key matcher derived from them.
//
// A record is described once, next to its type, by a constexpr function found
// by argument-dependent lookup:
//
//   constexpr auto json_record(const Cursor*) {
//     using atb::json::field;
//     return atb::json::record<Cursor>("Cursor",
//         field("next", &Cursor::next),          // std::optional: null or absent is none
//         field("has_more", &Cursor::has_more)); // required
//   }
//
// Presence: a std::optional member is optional; `.defaulted()` makes a field
// take the member's initial value when absent (and lets the array form end
// before it); anything else is required. `.alias("k")` adds a further key;
// `.omit_if_absent()` leaves an absent optional out when written (else null);
// `.value_only()` writes the field into JSON values but never into text (a
// credential that frames carry and files must not).
// `.null_as_default()` makes null read as the member's initial value too.

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/codec.hpp"

namespace atb::json {

template <class R, class M>
struct Field {
  using member_type = M;
  std::string_view key;
  M R::*member;
  std::array<std::string_view, 3> aliases{};
  std::size_t alias_count = 0;
  bool has_default = false;
  bool omit_absent = false;
  bool in_text = true;
  bool null_default = false;

  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    f.aliases[f.alias_count++] = a;
    return f;
  }
  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  constexpr Field omit_if_absent() const {
    static_assert(is_optional_v<M>, "only an optional field can be absent");
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
  constexpr Field value_only() const {
    Field f = *this;
    f.in_text = false;
    return f;
  }
  constexpr Field null_as_default() const {
    Field f = *this;
    f.null_default = true;
    return f;
  }
  constexpr bool required() const { return !is_optional_v<M> && !has_default; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

template <class R, class... Fs>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr RecordSpec<R, Fs...> record(std::string_view name, Fs... fields) {
  static_assert(sizeof...(Fs) <= 64, "a record has at most 64 fields");
  return RecordSpec<R, Fs...>{name, std::tuple<Fs...>(fields...)};
}

template <class T>
concept DescribedRecord = requires {
  json_record(static_cast<const T*>(nullptr));
};

template <class T>
inline constexpr auto record_spec_v = json_record(static_cast<const T*>(nullptr));

// The field identifier of a key: the field's position, or kIgnoreField.
inline constexpr std::size_t kIgnoreField = static_cast<std::size_t>(-1);

namespace detail {

template <class T>
constexpr auto key_table() {
  constexpr auto& spec = record_spec_v<T>;
  constexpr std::size_t count =
      std::apply([](const auto&... f) { return (std::size_t{0} + ... + (1 + f.alias_count)); }, spec.fields);
  std::array<std::pair<std::string_view, std::size_t>, count> table{};
  std::size_t k = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto add = [&](const auto& fld) {
          table[k++] = {fld.key, i};
          for (std::size_t a = 0; a < fld.alias_count; ++a) table[k++] = {fld.aliases[a], i};
          ++i;
        };
        (add(f), ...);
      },
      spec.fields);
  return table;
}

template <class T>
constexpr std::uint64_t required_mask() {
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((mask |= (f.required() ? std::uint64_t{1} << i : 0), ++i), ...); },
             record_spec_v<T>.fields);
  return mask;
}

template <class T>
constexpr std::array<std::string_view, record_spec_v<T>.size> primary_keys() {
  std::array<std::string_view, record_spec_v<T>.size> keys{};
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((keys[i++] = f.key), ...); }, record_spec_v<T>.fields);
  return keys;
}

}  // namespace detail

// Exact, case-sensitive comparison with every key and alias; never fails.
template <class T>
std::size_t field_ident(std::string_view key) noexcept {
  static constexpr auto table = detail::key_table<T>();
  for (const auto& [k, i] : table) {
    if (k.size() == key.size() && k == key) return i;
  }
  return kIgnoreField;
}

template <class T>
requires DescribedRecord<T>
struct Codec<T> {
  static constexpr auto& spec = record_spec_v<T>;
  static constexpr std::size_t N = std::remove_cvref_t<decltype(spec)>::size;

  template <class Src>
  static bool read(Src& s, T& out) {
    typename Src::Compound c;
    if (!s.open_record(c, Expect{"struct ", spec.name})) return false;
    if (c.is_array) return read_array(s, c, out, std::make_index_sequence<N>{});
    return read_object(s, c, out, std::make_index_sequence<N>{});
  }

  static void write(JsonTextWriter& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  static nlohmann::json to_value(const T& v) {
    nlohmann::json out = nlohmann::json::object();
    put_members(out, v);
    return out;
  }

  // The members alone, into an object already open (a tagged union puts its
  // tag first) or an object value.
  static void write_members(JsonTextWriter& w, const T& v) {
    std::apply([&](const auto&... f) { (write_member(w, f, v.*(f.member)), ...); }, spec.fields);
  }
  static void put_members(nlohmann::json& out, const T& v) {
    std::apply([&](const auto&... f) { (value_member(out, f, v.*(f.member)), ...); }, spec.fields);
  }

 private:
  template <class Src, std::size_t... I>
  static bool read_object(Src& s, typename Src::Compound& c, T& out, std::index_sequence<I...>) {
    static constexpr auto keys = detail::primary_keys<T>();
    std::uint64_t seen = 0;
    for (;;) {
      std::string_view key;
      bool end = false;
      if (!s.next_key(c, key, end)) return false;
      if (end) break;
      const std::size_t idx = field_ident<T>(key);
      if (idx == kIgnoreField) {
        if (!s.skip_member(c)) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) return s.fail_in(c, msg::duplicate_field(keys[idx]));
      seen |= bit;
      if (!s.member_value(c)) return false;
      bool ok = true;
      (void)((idx == I ? (ok = read_field<I>(s, out), true) : false) || ...);
      if (!ok) return false;
    }
    constexpr std::uint64_t required = detail::required_mask<T>();
    if (const std::uint64_t missing = required & ~seen; missing != 0) {
      return s.fail_in(c, msg::missing_field(keys[static_cast<std::size_t>(std::countr_zero(missing))]));
    }
    return s.close(c);
  }

  template <class Src, std::size_t... I>
  static bool read_array(Src& s, typename Src::Compound& c, T& out, std::index_sequence<I...>) {
    bool ok = true;
    bool ended = false;
    [[maybe_unused]] auto one = [&](auto index) {
      constexpr std::size_t i = decltype(index)::value;
      if (!ended) {
        bool has = false;
        if (!s.next_element(c, has)) return ok = false;
        if (has) return ok = read_field<i>(s, out);
        ended = true;
      }
      if (std::get<i>(spec.fields).has_default) return true;
      return ok = s.fail_in(c, msg::invalid_length(i, msg::struct_with_elements(spec.name, N)));
    };
    (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    if (!ok) return false;
    return s.close(c);
  }

  template <std::size_t I, class Src>
  static bool read_field(Src& s, T& out) {
    constexpr auto& f = std::get<I>(spec.fields);
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if constexpr (f.null_default) {
      bool was_null = false;
      if (!s.consume_null(was_null)) return false;
      if (was_null) return true;  // the record starts from its initial values
    }
    return Codec<M>::read(s, out.*(f.member));
  }

  template <class F, class M>
  static void write_member(JsonTextWriter& w, const F& f, const M& m) {
    if (!f.in_text) return;
    if constexpr (is_optional_v<M>) {
      if (!m && f.omit_absent) return;
    }
    w.key(f.key);
    Codec<M>::write(w, m);
  }

  template <class F, class M>
  static void value_member(nlohmann::json& out, const F& f, const M& m) {
    if constexpr (is_optional_v<M>) {
      if (!m && f.omit_absent) return;
    }
    out[std::string(f.key)] = Codec<M>::to_value(m);
  }
};

}  // namespace atb::json
