/*
 * Derives a record's test inputs from its own field list, so a new field is covered without a new
 * test. Sample supplies values for a member type, sweep_fields gathers them with each field's
 * flags, and object_text and array_text turn them into JSON. sweep_record then changes one thing
 * at a time and mostly hands the text to expect_both, which decodes it both ways. A member type
 * without a matching Sample does not compile, since the primary template is only declared.
 */
#pragma once
// The conformance sweep: walks a record's description and checks, from both
// sources, the missing, duplicate, wrong-kind, short-array and long-array
// cases. A record joins the sweep with one line: sweep_record<T>().

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/describe.hpp"
#include "json/json.hpp"

namespace atb::json::testing {

// A valid value of each kind, and one of a wrong kind with the messages the
// two sources give for it.
template <class T, class = void>
struct Sample;

// Holds two messages because the sources may word the same mistake differently, as they do for
// enums.
struct Wrong {
  nlohmann::json value;
  std::string text_message;
  std::string value_message;
};

// For kinds that both sources report alike: 5 where "a string" is expected gives "invalid type:
// integer `5`, expected a string". The message has to be built before v is moved into the result.
inline Wrong wrong_type(nlohmann::json v, std::string_view expected) {
  std::string m = msg::invalid_type(describe_value(v), Expect{expected});
  return Wrong{std::move(v), m, m};
}

template <>
struct Sample<std::string> {
  static nlohmann::json valid() { return "s"; }
  static std::optional<Wrong> wrong() { return wrong_type(5, "a string"); }
};
template <>
struct Sample<bool> {
  static nlohmann::json valid() { return true; }
  static std::optional<Wrong> wrong() { return wrong_type("x", "a boolean"); }
};
// 1 fits each integer width, signed or not. The wrong value is the same digit as a string, so a
// reader that quietly converts strings to numbers fails the sweep.
template <class T>
struct Sample<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static nlohmann::json valid() { return 1u; }
  static std::optional<Wrong> wrong() { return wrong_type("1", integer_word<T>()); }
};
// A free JSON member accepts any kind, so there is no wrong value, and sweep_record leaves that
// case out.
template <>
struct Sample<nlohmann::json> {
  static nlohmann::json valid() { return {{"any", 1}}; }
  static std::optional<Wrong> wrong() { return std::nullopt; }
};
// Takes both values from the inner type; null is not tried here.
template <class T>
struct Sample<std::optional<T>> {
  static nlohmann::json valid() { return Sample<T>::valid(); }
  static std::optional<Wrong> wrong() { return Sample<T>::wrong(); }
};
template <class T>
struct Sample<std::vector<T>> {
  static nlohmann::json valid() { return nlohmann::json::array({Sample<T>::valid()}); }
  static std::optional<Wrong> wrong() { return wrong_type(nlohmann::json::object(), "a sequence"); }
};
// The wrong value is an empty array, so that nothing but its kind can be at fault.
template <class V, class Less, class Alloc>
struct Sample<std::map<std::string, V, Less, Alloc>> {
  static nlohmann::json valid() { return {{"k", Sample<V>::valid()}}; }
  static std::optional<Wrong> wrong() { return wrong_type(nlohmann::json::array(), "a map"); }
};
// Uses the first of the enum's texts, so the enum needs at least one. For true, text reports only
// "expected value", while a parsed value names the boolean and what was expected.
template <class E>
struct Sample<E, std::enable_if_t<DescribedEnum<E>>> {
  static nlohmann::json valid() { return std::string(enum_spec_v<E>.texts[0]); }
  static std::optional<Wrong> wrong() {
    return Wrong{true, "expected value", msg::invalid_type("boolean `true`", Expect{"string or map"})};
  }
};
// Fills in all fields, optional ones too, by asking the Sample of each member type. A record that
// contains itself, for instance through a vector, would make valid() recurse without end.
template <class R>
struct Sample<R, std::enable_if_t<DescribedRecord<R>>> {
  static nlohmann::json valid() {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.key)] =
                Sample<typename std::remove_cvref_t<decltype(f)>::member_type>::valid()),
           ...);
        },
        record_spec_v<R>.fields);
    return out;
  }
  static std::optional<Wrong> wrong() {
    return wrong_type(5, std::string("struct ").append(record_spec_v<R>.name));
  }
};

// One field with its C++ type removed, so that sweep_record can loop over the fields at run time.
// The flags answer different questions: required decides whether an object may lack the field,
// defaulted whether a short array may.
struct SweepField {
  std::string key;
  bool required;
  bool defaulted;
  nlohmann::json valid;
  std::optional<Wrong> wrong;
};

template <class T>
std::vector<SweepField> sweep_fields() {
  std::vector<SweepField> out;
  // The fold runs from left to right, which keeps the order of declaration; array_text relies on
  // it, as an array gives fields by position.
  std::apply(
      [&](const auto&... f) {
        (out.push_back(SweepField{std::string(f.key), f.required(), f.has_default,
                                  Sample<typename std::remove_cvref_t<decltype(f)>::member_type>::valid(),
                                  Sample<typename std::remove_cvref_t<decltype(f)>::member_type>::wrong()}),
         ...);
      },
      record_spec_v<T>.fields);
  return out;
}

// An object in declaration order; `skip` leaves one field out, `extra` is
// appended as a further member.
inline std::string object_text(const std::vector<SweepField>& fields, std::size_t skip = SIZE_MAX,
                               std::size_t replace = SIZE_MAX, const nlohmann::json* with = nullptr,
                               std::string extra = {}) {
  // SIZE_MAX matches no index, so the defaults skip and replace nothing. When replace does name a
  // field, with must not be null.
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i == skip) continue;
    // Tests the text and not i, because the first field may be the one left out.
    if (out.size() > 1) out += ',';
    out += json_value_to_text_compact(fields[i].key) + ":" +
           json_value_to_text_compact(i == replace ? *with : fields[i].valid);
  }
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

// Places past the last field are filled with 1, which is how sweep_record gets an array that is
// too long.
inline std::string array_text(const std::vector<SweepField>& fields, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += json_value_to_text_compact(i < fields.size() ? fields[i].valid : nlohmann::json(1));
  }
  return out + "]";
}

// Both sources must agree on success and on the message (text adds a position).
template <class T>
void expect_both(const std::string& input, const std::string& text_message,
                 const std::string& value_message) {
  // An empty message means that the input has to be read without error from that source.
  SCOPED_TRACE(input);
  auto from_text = record_from_json_bytes<T>(input);
  if (text_message.empty()) {
    EXPECT_TRUE(from_text.ok()) << from_text.error().to_string();
  } else {
    EXPECT_FALSE(from_text.ok());
    if (!from_text.ok()) {
      EXPECT_EQ(from_text.error().message, text_message);
      EXPECT_TRUE(from_text.error().has_position());
    }
  }
  auto parsed = json_value_from_slice(input);
  // The input itself has to be well-formed JSON, also where the record is refused. A failure here
  // leaves only this function, and the sweep goes on with its next input.
  ASSERT_TRUE(parsed.ok());
  auto from_value = record_from_json_value<T>(std::move(*parsed));
  if (value_message.empty()) {
    EXPECT_TRUE(from_value.ok()) << from_value.error().to_string();
  } else {
    EXPECT_FALSE(from_value.ok());
    if (!from_value.ok()) {
      EXPECT_EQ(from_value.error().to_string(), value_message);
    }
  }
}

template <class T>
void sweep_record() {
  SCOPED_TRACE(std::string(record_spec_v<T>.name));
  const auto fields = sweep_fields<T>();
  const std::size_t n = fields.size();
  const std::string name(record_spec_v<T>.name);

  expect_both<T>(object_text(fields), "", "");
  expect_both<T>(object_text(fields, SIZE_MAX, SIZE_MAX, nullptr, R"("unknown_key":[{"deep":[null]}])"), "",
                 "");
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = fields[i];
    // A field that is not required gives an empty message here, so leaving it out has to succeed.
    const std::string missing = f.required ? msg::missing_field(f.key) : "";
    expect_both<T>(object_text(fields, i), missing, missing);
    // Parsed values hold each key once, so a duplicate shows only in text.
    const std::string dup = json_value_to_text_compact(f.key) + ":" + json_value_to_text_compact(f.valid);
    // The extra member repeats a field that the full object already holds. If the reader accepts
    // it, the empty text differs from the expected message and the check fails.
    auto from_text = record_from_json_bytes<T>(object_text(fields, SIZE_MAX, SIZE_MAX, nullptr, dup));
    EXPECT_EQ(from_text.ok() ? "" : from_text.error().message, msg::duplicate_field(f.key));
    if (f.wrong) {
      expect_both<T>(object_text(fields, SIZE_MAX, i, &f.wrong->value), f.wrong->text_message,
                     f.wrong->value_message);
    }
  }
  for (std::size_t count = 0; count < n; ++count) {
    std::string expected;
    // Fields from count on are missing. Defaulted ones are passed over, and the first other one
    // sets the reported length: with a, b (defaulted) and c, an array of one element gives
    // "invalid length 2", not 1. If the rest are all defaulted, expected stays empty and the short
    // array has to be accepted.
    for (std::size_t i = count; i < n; ++i) {
      if (!fields[i].defaulted) {
        expected = msg::invalid_length(i, msg::struct_with_elements(name, n));
        break;
      }
    }
    expect_both<T>(array_text(fields, count), expected, expected);
  }
  expect_both<T>(array_text(fields, n), "", "");
  // Text stops at the first surplus element, while a parsed value knows its full length and
  // reports n + 1.
  expect_both<T>(array_text(fields, n + 1), "trailing characters",
                 msg::invalid_length(n + 1, "fewer elements in array"));
  expect_both<T>("5", msg::invalid_type("integer `5`", Expect{"struct ", name}),
                 msg::invalid_type("integer `5`", Expect{"struct ", name}));
}

}  // namespace atb::json::testing
