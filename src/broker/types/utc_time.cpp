/*
 * Converts between RFC 3339 text and nanosecond UTC time points. Parsing moves one Cursor left to
 * right through helpers that return null on success or a message, and the first message ends the
 * parse. Field ranges are checked after the whole text has matched, so a syntax error wins over a
 * bad month or hour. Formatting splits a time point back into date and time of day.
 */
#include "broker/types/utc_time.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace atb::types {
namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

struct Cursor {
  std::string_view text;
  size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits; fails with the short or invalid message.
const char* read_digits(Cursor& c, int count, int& out) {
  out = 0;
  for (int i = 0; i < count; ++i) {
    if (c.at_end()) return kTooShort;
    if (!is_digit(c.peek())) return kInvalid;
    out = out * 10 + (c.peek() - '0');
    ++c.pos;
  }
  return nullptr;
}

const char* expect_char(Cursor& c, char expected) {
  if (c.at_end()) return kTooShort;
  if (c.peek() != expected) return kInvalid;
  ++c.pos;
  return nullptr;
}

}  // namespace

std::variant<UtcTime, TimeParseError> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto fail = [](const char* m) { return std::variant<UtcTime, TimeParseError>(TimeParseError{m}); };
// Leaves parse_rfc3339 with the step's message as soon as one is returned; the do/while makes each
// use a single statement.
#define ATB_STEP(expr)                            \
  do {                                            \
    if (const char* e_ = (expr)) return fail(e_); \
  } while (0)
  ATB_STEP(read_digits(c, 4, year));
  ATB_STEP(expect_char(c, '-'));
  ATB_STEP(read_digits(c, 2, month));
  ATB_STEP(expect_char(c, '-'));
  ATB_STEP(read_digits(c, 2, day));
  if (c.at_end()) return fail(kTooShort);
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return fail(kInvalid);
  ++c.pos;
  ATB_STEP(read_digits(c, 2, hour));
  ATB_STEP(expect_char(c, ':'));
  ATB_STEP(read_digits(c, 2, minute));
  ATB_STEP(expect_char(c, ':'));
  ATB_STEP(read_digits(c, 2, second));
  int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    ++c.pos;
    int digits = 0;
    while (!c.at_end() && is_digit(c.peek())) {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (digits < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++digits;
      ++c.pos;
    }
    if (digits == 0) return fail(c.at_end() ? kTooShort : kInvalid);
    // Scales a short fraction to nanoseconds: ".25" gives 25 with two digits, and seven more
    // tenfold steps make 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  if (c.at_end()) return fail(kTooShort);
  int offset_minutes = 0;
  char sign = c.peek();
  if (sign == 'Z' || sign == 'z') {
    ++c.pos;
  } else if (sign == '+' || sign == '-') {
    ++c.pos;
    int oh = 0, om = 0;
    ATB_STEP(read_digits(c, 2, oh));
    ATB_STEP(expect_char(c, ':'));
    ATB_STEP(read_digits(c, 2, om));
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    // The sign covers hours and minutes together, so "-03:30" becomes -210.
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
#undef ATB_STEP
  if (!c.at_end()) return fail(kTooLong);

  // Second 60 is a leap second; it is held as the instant one second later.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return fail(kOutOfRange);
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as 30 February, including the leap year rule.
  if (!ymd.ok()) return fail(kOutOfRange);
  UtcTime local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  // Local time is ahead of UTC for a positive offset, so it is subtracted: 12:00+02:00 becomes
  // 10:00Z.
  return UtcTime{local - minutes{offset_minutes}};
}

UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339_utc(UtcTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970; a plain
  // cast would round towards zero.
  auto day_point = floor<days>(time);
  year_month_day ymd{day_point};
  auto in_day = time - day_point;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = (in_day - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005" once
    // trailing zeros go.
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

}  // namespace atb::types
