#pragma once
// How a value that was met is named in error messages ("integer `5`",
// "string \"x\"", "map", ...), and the shortest text of a float.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace atb::json {

std::string describe_null();
std::string describe_bool(bool v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
// The word string, a blank and the text quoted with its special characters escaped.
std::string describe_string(std::string_view v);
std::string describe_sequence();
std::string describe_map();
std::string describe_value(const nlohmann::json& v);

// Shortest decimal text that reads back as the same double; a whole value
// keeps a fraction ("5.0"), large and small ones use an exponent ("1e20").
// Only for finite values.
std::string format_float(double v);
void append_float(std::string& out, double v);

}  // namespace atb::json
