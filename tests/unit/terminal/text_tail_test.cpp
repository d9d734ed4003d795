#include "broker/terminal/text_tail.hpp"

#include <gtest/gtest.h>

#include <string>

namespace atb::terminal {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Needles around the 256 bytes where the search changes its method; the
// answer is always that of find().
TEST(TextContains, AgreesWithFindForShortAndLongNeedles) {
  const std::string head(256, 'h');
  const std::string long_needle = head + "-tail of the needle";
  const std::string periodic = repeat("ab", 200);
  struct Case {
    std::string text;
    std::string needle;
  } cases[] = {
      {"", ""},
      {"abc", ""},
      {"", "a"},
      {"hello world", "o w"},
      {"hello world", "world!"},
      {long_needle, long_needle},
      {"x" + long_needle, long_needle},
      {long_needle + "x", long_needle},
      {long_needle.substr(0, long_needle.size() - 1), long_needle},
      {head + "-tail of the needlX " + long_needle, long_needle},  // the head matches twice
      {head + head + "-tail of the needle", long_needle},          // the head matches at many places
      {head + "-tail of the needlX", long_needle},
      {"zz" + head, long_needle},  // the head only, at the very end
      {repeat("ab", 300), periodic},
      {repeat("ab", 300), periodic + "c"},
      {repeat("ab", 300) + "c", periodic + "c"},
      {repeat("ab", 300) + "c", "b" + periodic + "c"},
      {repeat("ab", 128), repeat("ab", 128) + "a"},
      {std::string(257, 'q'), std::string(257, 'q')},
      {std::string(256, 'q'), std::string(257, 'q')},
      // The first byte found at few places, at many (the rest goes to memmem), and at the very end.
      {"some text /exi /exit", "/exit"},
      {"some text /exi /exix", "/exit"},
      {repeat("/ex ", 31) + "/exit", "/exit"},
      {repeat("/ex ", 32) + "/exit", "/exit"},
      {repeat("/ex ", 33) + "/exit", "/exit"},
      {repeat("/ex ", 40), "/exit"},
      {repeat("/", 31) + "/exit", "/exit"},
      {repeat("/", 200) + "/exit" + repeat("/", 3), "/exit"},
      {repeat("x", 100) + "/exi", "/exit"},
      {repeat("x", 100) + "/", "/"},
      {"/exit", "/exit"},
      {"/exi", "/exit"},
  };
  for (const auto& c : cases) {
    bool want = c.text.find(c.needle) != std::string::npos;
    EXPECT_EQ(contains(c.text, c.needle), want) << c.text.size() << " / " << c.needle.size();
  }
}

}  // namespace
}  // namespace atb::terminal
