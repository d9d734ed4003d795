/*
 * Tests how raw setting texts become values: milliseconds with a fallback and a minimum, two kinds
 * of on/off switch, and comma lists. The parsers take the text directly, with an empty optional
 * for an unset variable; only the default channels are read from the environment, which the test
 * sets and then clears.
 */
#include <gtest/gtest.h>

#include "broker/loop_state/settings.hpp"

namespace {

using atb::runtime::parse_millis_setting;
using namespace std::chrono_literals;

TEST(Settings, MillisecondRule) {
  struct Case {
    std::optional<std::string_view> raw;
    // The fallback replaces text that is missing or not a number, while the minimum raises a
    // number that is too small.
    std::uint64_t fallback, minimum;
    std::chrono::milliseconds expected;
  };
  // "10" is a number and is raised to 50, but "-5" does not parse and gives the fallback of 1000,
  // not the minimum. 18446744073709551616 is one more than 64 bits can hold, so it falls back too.
  // U+3000 is a wide space and is trimmed like an ordinary one.
  const std::vector<Case> cases = {
      {std::nullopt, 1000, 50, 1000ms},
      {" 250 ", 1000, 50, 250ms},
      {"+250", 1000, 50, 250ms},
      {"10", 1000, 50, 50ms},
      {"0", 1000, 50, 50ms},
      {"-5", 1000, 50, 1000ms},
      {"1e3", 1000, 50, 1000ms},
      {"abc", 1000, 50, 1000ms},
      {"", 1000, 50, 1000ms},
      {"+", 1000, 50, 1000ms},
      {"-", 1000, 50, 1000ms},
      {"18446744073709551616", 1000, 50, 1000ms},
      {"24", 200, 25, 25ms},
      {"499", 20000, 500, 500ms},
      {"501", 20000, 500, 501ms},
      {"\u3000300\u3000", 1000, 50, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw.value_or("<unset>")));
    EXPECT_EQ(parse_millis_setting(c.raw, c.fallback, c.minimum), c.expected);
  }
}

TEST(Settings, SwitchRules) {
  using atb::runtime::general_switch_value;
  using atb::runtime::startup_switch_value;
  // This switch is on only for a few known words, ignoring case and outer spaces; other text
  // leaves it off.
  for (auto [raw, on] :
       std::vector<std::pair<std::optional<std::string_view>, bool>>{{" YES ", true},
                                                                     {"True", true},
                                                                     {"1", true},
                                                                     {"on", true},
                                                                     {"y", false},
                                                                     {"enabled", false},
                                                                     {"2", false},
                                                                     {std::nullopt, false}}) {
    SCOPED_TRACE(std::string(raw.value_or("<unset>")));
    EXPECT_EQ(general_switch_value(raw), on);
  }
  // The startup switch works the other way round: apart from unset, empty, "0" and "false", these
  // texts turn it on, even "off" and "no". "00" is compared as text, not as a number.
  for (auto [raw, on] : std::vector<std::pair<std::optional<std::string_view>, bool>>{{"FALSE", false},
                                                                                      {" 0 ", false},
                                                                                      {"", false},
                                                                                      {std::nullopt, false},
                                                                                      {"off", true},
                                                                                      {"no", true},
                                                                                      {"00", true}}) {
    SCOPED_TRACE(std::string(raw.value_or("<unset>")));
    EXPECT_EQ(startup_switch_value(raw), on);
  }
}

TEST(Settings, CommaListsAndDefaultChannels) {
  using atb::runtime::split_on_comma;
  // Order and duplicates are kept, outer spaces are trimmed, and parts left empty are dropped.
  EXPECT_EQ(split_on_comma("ops, dev ,ops"), (std::vector<std::string>{"ops", "dev", "ops"}));
  EXPECT_EQ(split_on_comma("a;b"), (std::vector<std::string>{"a;b"}));
  EXPECT_TRUE(split_on_comma(" , ,").empty());
  ::setenv("TRELLAN_DEFAULT_CHANNELS", " , , ", 1);
  // A variable that is set but holds no names gives the built-in channels, not an empty list.
  EXPECT_EQ(atb::runtime::default_channels_from_env(), (std::vector<std::string>{"general", "engineering"}));
  ::setenv("TRELLAN_DEFAULT_CHANNELS", "ops, dev,ops", 1);
  EXPECT_EQ(atb::runtime::default_channels_from_env(), (std::vector<std::string>{"ops", "dev", "ops"}));
  ::unsetenv("TRELLAN_DEFAULT_CHANNELS");
}

}  // namespace
