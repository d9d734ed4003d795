/*
 * Holds the compact JSON writer to the text that nlohmann's own dump() gives, and to its refusal
 * of invalid UTF-8. The expected text is taken from the library at run time rather than written
 * out by hand. A last test builds objects from a flat list of keys and values and compares them
 * with the braced form.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace {

using nlohmann::json;

TEST(CompactDump, WritesWhatTheLibraryDumpWrites) {
  std::string controls;
  // Starts at NUL, so the string is filled byte by byte; one built from a C literal would end at
  // the first zero byte.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // Among the numbers, NaN has no JSON form and dump() writes null for it, while -0.0 keeps its
  // sign.
  const json cases[] = {
      json(nullptr),
      json(true),
      json(false),
      json(0),
      json(-1),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(1.5),
      json(-0.0),
      json(1e300),
      json(std::numeric_limits<double>::quiet_NaN()),
      json(""),
      json(controls + "\"\\/\x7f end"),
      json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      json::object(),
      json::array(),
      json::binary({1, 2, 3}, 7),
      json::parse(R"({"z":1,"a":[1,2.25,{"k\u00e9y":"v","q\"":null}],"m":{"":[]},"\n":"tab\there"})"),
      json{{"delivery_id", "del_1"}, {"seq", 12}, {"timestamp", nullptr}, {"body", "<<mk0>>\r\n"}},
  };
  for (const auto& value : cases) EXPECT_EQ(atb::json::compact_dump(value), value.dump()) << value.dump();
}

TEST(CompactDump, RefusesInvalidUtf8AsTheLibraryDoes) {
  // Four kinds of bad UTF-8: a byte that never occurs, a lead byte cut off at the end, an encoded
  // surrogate (here in a key), and an overlong form.
  for (const json& value : {json("bad \xff byte"), json{{"k", "\xc3"}}, json{{"\xed\xa0\x80", 1}},
                            json::array({"ok", "\xc0\xaf"})}) {
    EXPECT_THROW((void)value.dump(), json::type_error);
    EXPECT_THROW((void)atb::json::compact_dump(value), json::type_error);
    // What the failed call left behind does not reach the next text.
    EXPECT_EQ(atb::json::compact_dump(json{{"after", 1}}), R"({"after":1})");
  }
}

// The object helper builds what the braced list builds, values of every kind.
TEST(ObjectOf, IsTheBracedListsObject) {
  // The length makes an unwanted move visible: a moved-from string of this size is normally left
  // empty, which the last check would notice.
  const std::string text = "a text longer than the short-string buffer";
  json nested = {{"inner", json::array({1, "two"})}};
  // Has to be copied before nested is moved into the call, as it is also the expected value for
  // "nested".
  const json copied_from = nested;
  EXPECT_EQ(atb::json::object_of("kind", "event", "text", text, "n", 7, "flag", false, "none", nullptr, "nested",
                                 std::move(nested), "copy", copied_from),
            (json{{"kind", "event"},
                  {"text", text},
                  {"n", 7},
                  {"flag", false},
                  {"none", nullptr},
                  {"nested", copied_from},
                  {"copy", copied_from}}));
  // No pairs must still give {}, not the null that a default-constructed json holds.
  EXPECT_EQ(atb::json::object_of(), json::object());
  EXPECT_TRUE(atb::json::object_of().is_object());
  // A key given twice keeps its first value, as in a braced list.
  EXPECT_EQ(atb::json::object_of("k", 1, "k", 2), (json{{"k", 1}, {"k", 2}}));
  EXPECT_EQ(atb::json::object_of("k", 1, "k", 2).at("k"), 1);
  EXPECT_EQ(text, "a text longer than the short-string buffer") << "an lvalue is copied, not moved from";
}

}  // namespace
