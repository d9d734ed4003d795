// Writing records and values as compact and pretty text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "unit/json/test_records.hpp"

namespace atb::json::testing {
namespace {

// Shared by the layout tests and the round trip. It leaves env empty and note and status absent,
// so one sample covers both an empty container and left-out members.
Insights sample_insights() {
  Insights in;
  in.records.push_back(Attachment{"f", "text/plain", -1});
  in.max_records = 50;
  in.metadata = nlohmann::json::object();
  // Added before alpha on purpose: the JSON object sorts its keys, so alpha is written first.
  in.metadata["zeta"] = 1;
  // JSON has no infinity, so this is expected as null in the output.
  in.metadata["alpha"] = std::numeric_limits<double>::infinity();
  return in;
}

TEST(TextWriter, PrettyLayoutPutsEachMemberOnItsOwnLine) {
  EXPECT_EQ(to_json_text_pretty(sample_insights()),
            "{\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"file_id\": \"f\",\n"
            "      \"content_type\": \"text/plain\",\n"
            "      \"size_bytes\": -1\n"
            "    }\n"
            "  ],\n"
            "  \"max_records\": 50,\n"
            "  \"env\": {},\n"
            "  \"metadata\": {\n"
            "    \"alpha\": null,\n"
            "    \"zeta\": 1\n"
            "  }\n"
            "}");
  // Empty containers stay on one line as [] and {}, and metadata that was never set is null.
  Insights empty;
  EXPECT_EQ(to_json_text_pretty(empty),
            "{\n  \"records\": [],\n  \"max_records\": 0,\n  \"env\": {},\n  \"metadata\": null\n}");
}

TEST(TextWriter, CompactLayoutHasNoWhiteSpace) {
  EXPECT_EQ(
      to_json_text_compact(sample_insights()),
      R"({"records":[{"file_id":"f","content_type":"text/plain","size_bytes":-1}],"max_records":50,"env":{},)"
      R"("metadata":{"alpha":null,"zeta":1}})");
  // A priority of 0 is present and must be written as 0; only an empty optional becomes null.
  Delivery d{"d", std::nullopt, 0, Mode::steer};
  EXPECT_EQ(to_json_text_compact(d),
            R"({"delivery_id":"d","workspace_id":null,"priority":0,"injection_mode":"steer"})");
}

TEST(TextWriter, AbsentOptionalsAreNullOrLeftOutAsDeclared) {
  Insights in;
  in.note = "n";
  in.status = Status::completed;
  EXPECT_EQ(to_json_text_compact(in),
            R"({"records":[],"max_records":0,"env":{},"note":"n","metadata":null,"status":"completed"})");
  // The value form sorts members by key, while the text writer above keeps declaration order.
  EXPECT_EQ(record_to_json_value(in).dump(),
            R"({"env":{},"max_records":0,"metadata":null,"note":"n","records":[],"status":"completed"})");
}

TEST(TextWriter, StringsAreEscapedByTheFixedRules) {
  JsonTextWriter w;
  // The slash also ends the \x01 escape, which would otherwise take in any hex digits that follow
  // it. Slash, 0x7f and the two bytes of U+00E9 must come out unchanged.
  w.string("\t\n\"\\\x01/\x7f\xC3\xA9\b\f\r\x1f");
  EXPECT_EQ(w.buffer(), "\"\\t\\n\\\"\\\\\\u0001/\x7f\xC3\xA9\\b\\f\\r\\u001f\"");
}

// Plain text is passed over a word at a time: each kind of byte that needs
// more than copying is found wherever it sits in a word, and at either end.
TEST(TextWriter, EscapesAreFoundAtEveryPlaceInALongString) {
  // The pairs sit on both sides of the edge: 0x1f is escaped and 0x20 is copied. The last two are
  // broken UTF-8 and become U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\x94", "\xE2\x80\x94"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& [raw, written] : cases) {
    // The padding adds up to 19, so only the position changes. Twenty positions cover each offset
    // of an eight-byte word at least twice; at 7 a two-byte character straddles the first
    // boundary, and at 19 the lone \xC3 ends the string.
    for (size_t at = 0; at <= 19; ++at) {
      const std::string before(at, 'a'), after(19 - at, 'z');
      JsonTextWriter w;
      w.string(before + std::string(raw) + after);
      EXPECT_EQ(w.buffer(), "\"" + before + std::string(written) + after + "\"") << "at " << at;
    }
  }
}

TEST(TextWriter, InvalidUtf8IsWrittenWithReplacementCharacters) {
  JsonTextWriter w;
  // The literal is split because b and c are hex digits and would be taken into the escape before
  // them.
  w.string(
      "a\xFF"
      "b\xC3"
      "\xED\xA0\x80"
      "c");
  // \xED\xA0\x80 would encode a surrogate, which UTF-8 forbids, so each of its three bytes gets
  // its own replacement.
  EXPECT_EQ(w.buffer(),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\"");
  nlohmann::json v = std::string("\xFE");
  EXPECT_EQ(json_value_to_text_compact(v), "\"\xEF\xBF\xBD\"");
}

TEST(TextWriter, FloatsUseTheShortestTextThatReadsBack) {
  // Whole values keep a .0 so that they read back as floats. Plain digits are used for 1e15, the
  // exponent form for 1e16.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {123.456, "123.456"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    JsonTextWriter w;
    w.float_number(v);
    EXPECT_EQ(w.buffer(), text) << v;
    // NaN and infinity were written as null, which cannot be read as a double. Since -0.0 equals
    // 0.0, only the text comparison above checks the sign.
    if (std::isfinite(v)) {
      EXPECT_EQ(json_value_from_slice(w.buffer())->get<double>(), v);
    }
  }
}

TEST(TextWriter, WrittenRecordsReadBackEqual) {
  Insights in = sample_insights();
  // Infinity would come back as null and break the equality.
  in.metadata["alpha"] = "x";
  in.env = {{"k", "v"}};
  in.status = Status::failed;
  for (const auto& text : {to_json_text_compact(in), to_json_text_pretty(in)}) {
    auto back = record_from_json_bytes<Insights>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, in);
  }
  // The same record must also survive the path through a value, with no text in between.
  auto back = record_from_json_value<Insights>(record_to_json_value(in));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, in);
}

TEST(KeyMatcher, MatchesWholeKeysAndAliasesExactly) {
  // The result is the position in the record's field list, and an alias shares the index of its
  // main name.
  EXPECT_EQ(field_ident<Attachment>("file_id"), 0u);
  EXPECT_EQ(field_ident<Attachment>("contentType"), 1u);
  EXPECT_EQ(field_ident<Attachment>("size"), 2u);
  EXPECT_EQ(field_ident<Attachment>("size_bytes"), 2u);
  // Near misses in case, trailing space, prefix and extra letters.
  for (const char* other : {"", "File_ID", "file_id ", "file", "file_idx", "sizes"}) {
    EXPECT_EQ(field_ident<Attachment>(other), kIgnoreField) << other;
  }
  EXPECT_EQ(field_ident<Delivery>("size"), kIgnoreField);
}

}  // namespace
}  // namespace atb::json::testing
