#pragma once
// Turns one decoding into one comparable text: the record written compactly,
// or the error text (with its position when read from text).

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace atb::json::testing {

template <class T>
std::string text_outcome(std::string_view input) {
  auto r = record_from_json_bytes<T>(input);
  return r ? to_json_text_compact(*r) : r.error().to_string();
}

template <class T>
std::string value_outcome(std::string_view input, ValueDialect dialect = ValueDialect::payload) {
  auto v = json_value_from_slice(input);
  if (!v) return "unparsable test input: " + v.error().to_string();
  auto r = record_from_json_value<T>(std::move(*v), dialect);
  return r ? to_json_text_compact(*r) : r.error().to_string();
}

}  // namespace atb::json::testing
