/*
 * Builds the phrases that error messages use for a value that was met, and the text of a double.
 * describe_value chooses a phrase function by the type tag of a parsed value; a reader that works
 * on raw text calls the same functions directly, so both name a value alike. Floats pass through
 * format_float to append_float, which takes the shortest digits from std::to_chars and places the
 * decimal point itself.
 */
#include "json/describe.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace atb::json {

std::string describe_null() {
  return "null";
}
std::string describe_bool(bool v) {
  return v ? "boolean `true`" : "boolean `false`";
}
std::string describe_unsigned(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string describe_signed(std::int64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string describe_float(double v) {
  return fmt::format("floating point `{}`", format_float(v));
}
std::string describe_sequence() {
  return "sequence";
}
std::string describe_map() {
  return "map";
}

std::string describe_string(std::string_view v) {
  std::string out = "string \"";
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fall
  // under the 0x20 test below.
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return describe_null();
    case T::boolean:
      return describe_bool(v.get<bool>());
    case T::number_unsigned:
      return describe_unsigned(v.get<std::uint64_t>());
    case T::number_integer:
      return describe_signed(v.get<std::int64_t>());
    case T::number_float:
      return describe_float(v.get<double>());
    case T::string:
      return describe_string(v.get_ref<const std::string&>());
    case T::array:
      return describe_sequence();
    // Objects land here, and so does any tag not listed above, such as binary.
    default:
      return describe_map();
  }
}

void append_float(std::string& out, double v) {
  // Negative zero compares equal to 0, so its sign has to come from signbit.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion fits.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is "d[.ddd]e[+-]XX": collect the digits and the exponent.
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point from the first digit
  // Whole values: 1500 has digits 15 and kk 4, so two zeros are added, giving 1500.0. The limit of
  // 16 makes 1e15 plain and 1e16 an exponent.
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00123 has kk -2, so two zeros precede 123. 0.00001 is still written this way, but 1e-6 has
    // kk -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_float(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

}  // namespace atb::json
