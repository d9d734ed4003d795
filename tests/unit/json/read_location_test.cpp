// Where a reading error arose (the path kept when asked for), which errors
// count as syntax, and fields written into values only.

#include <gtest/gtest.h>

#include "unit/json/test_records.hpp"

namespace atb::json::testing {
namespace {

struct Entry {
  std::string name;
  std::uint16_t size = 0;
  bool operator==(const Entry&) const = default;
};
// The alias is accepted when reading, but writing uses size. A path shows the key as it stood in
// the input (entries/1/bytes), whereas the missing-field message names size.
constexpr auto json_record(const Entry*) {
  return record<Entry>("Entry", field("name", &Entry::name), field("size", &Entry::size).alias("bytes"));
}

struct Batch {
  std::vector<Entry> entries;
  nlohmann::json extra;
  std::optional<std::string> secret;
  bool operator==(const Batch&) const = default;
};
// secret is read from text like any other field; value_only concerns writing, where it appears in
// a json value but not in text.
constexpr auto json_record(const Batch*) {
  return record<Batch>("Batch", field("entries", &Batch::entries), field("extra", &Batch::extra).defaulted(),
                       field("secret", &Batch::secret).defaulted().omit_if_absent().value_only());
}

// Joins the segments with slashes, so the key entries, the index 1 and the key bytes give
// entries/1/bytes. A segment that is neither key nor index shows as "?", and an empty path,
// meaning the outermost record, gives an empty text.
std::string rendered(const JsonPath& path) {
  std::string out;
  for (const auto& s : path) {
    if (!out.empty()) out += '/';
    out += s.kind == PathSegment::Kind::Key     ? s.key
           : s.kind == PathSegment::Kind::Index ? std::to_string(s.index)
                                                : "?";
  }
  return out;
}

TEST(ReadLocation, InnermostValueOrTheRecordItself) {
  // A record may also be given as an array, and then the path holds an index: in [[], 1, 2] the
  // last element is read as secret, which wants a string, so the location is "2". A fourth element
  // belongs to no field, and its error has an empty path.
  struct Case {
    const char* in;
    const char* location;
    const char* error;
  } cases[] = {
      {R"({"entries":[{"name":"a","size":1},{"name":"b","bytes":70000}]})", "entries/1/bytes",
       "invalid value: integer `70000`, expected u16 at line 1 column 59"},
      // Errors of a record as a whole belong to the record.
      {R"({"entries":[{"name":"a"}]})", "entries/0", "missing field `size` at line 1 column 24"},
      {R"({"entries":[{"name":"a","size":1,"name":"b"}]})", "entries/0",
       "duplicate field `name` at line 1 column 39"},
      {R"({"entries":[["a"]]})", "entries/0",
       "invalid length 1, expected struct Entry with 2 elements at line 1 column 17"},
      {R"({"entries":[5]})", "entries/0",
       "invalid type: integer `5`, expected struct Entry at line 1 column 13"},
      {R"({})", "", "missing field `entries` at line 1 column 2"},
      // Between members and after the value nothing is being read.
      {R"({"entries":[] "x":1})", "", "expected `,` or `}` at line 1 column 15"},
      {R"({"entries":[]} 1)", "", "trailing characters at line 1 column 16"},
      {R"([[], 1, "s", 3])", "", "trailing characters at line 1 column 14"},
      {R"([[], 1, 2])", "2", "invalid type: integer `2`, expected a string at line 1 column 9"},
      // Skipped and free values are located at their member, not inside it.
      {R"({"entries":[],"other":[1,{"k":tru}]})", "other", "expected ident at line 1 column 34"},
      {R"({"entries":[],"extra":[1,{"k":tru}]})", "extra", "expected ident at line 1 column 34"},
      // A key that cannot itself be read.
      {R"({"entries":[{"na\qme":1}]})", "entries/0/?", "invalid escape at line 1 column 18"},
      {R"({"entries":[{"name" 1}]})", "entries/0", "expected `:` at line 1 column 21"},
  };
  for (const auto& c : cases) {
    // Starts with a leftover segment, so that a reader which only appends to the path, or leaves
    // it alone for errors of the outermost record, fails the comparison.
    JsonPath location{{PathSegment::Kind::Key, "stale", 0}};
    auto r = record_from_json_bytes<Batch>(c.in, location);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(rendered(location), c.location) << c.in;
    EXPECT_EQ(r.error().to_string(), c.error) << c.in;
  }
  // Good input has to pass through this overload as well, with one entry given as an array and one
  // as an object.
  JsonPath none;
  EXPECT_TRUE(record_from_json_bytes<Batch>(R"({"entries":[["a",1],{"name":"b","size":2}]})", none).ok());
}

TEST(ReadLocation, SyntaxMessagesAreTold) {
  for (const char* m :
       {"EOF while parsing a value", "trailing characters", "expected value", "recursion limit exceeded",
        "control character (\\u0000-\\u001F) found while parsing a string", "key must be a string"}) {
    EXPECT_TRUE(is_syntax_message(m)) << m;
  }
  // The match is on the bare message: "trailing characters" counts as syntax above, but not once a
  // position has been added to it. An empty message does not count either.
  for (const char* m :
       {"missing field `a`", "invalid length 0, expected struct A with 1 element",
        "invalid type: null, expected a string", "trailing characters at line 1 column 2", ""}) {
    EXPECT_FALSE(is_syntax_message(m)) << m;
  }
}

TEST(ValueOnlyField, InValuesButNeverInText) {
  // extra holds null and is still written in both forms, since it is defaulted but not omitted.
  // Only secret makes the two outputs differ.
  Batch b{{{"a", 1}}, nullptr, "s3cret"};
  EXPECT_EQ(to_json_text_compact(b), R"({"entries":[{"name":"a","size":1}],"extra":null})");
  EXPECT_EQ(record_to_json_value(b).dump(),
            R"({"entries":[{"name":"a","size":1}],"extra":null,"secret":"s3cret"})");
  // Still read from text, so a file that holds one keeps working.
  auto r = record_from_json_bytes<Batch>(R"({"entries":[],"secret":"x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->secret, "x");
}

// write_members and put_members add the fields without braces of their own, so a caller can put
// further members, such as a tag, into the same object. The caller opens the object before the
// call and closes it afterwards.
TEST(RecordMembers, WrittenIntoAnOpenObject) {
  JsonTextWriter w;
  w.begin_object();
  write_field(w, "tag", std::string("entry"));
  Codec<Entry>::write_members(w, Entry{"a", 2});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"tag":"entry","name":"a","size":2})");
  nlohmann::json v = {{"tag", "entry"}};
  Codec<Entry>::put_members(v, Entry{"a", 2});
  // The text writer keeps the order of the calls, with tag first; nlohmann::json sorts its keys,
  // so here tag comes last.
  EXPECT_EQ(v.dump(), R"({"name":"a","size":2,"tag":"entry"})");
}

}  // namespace
}  // namespace atb::json::testing
