/*
 * Checks the conversion of a delivery record to and from a generic JSON value. Writing puts out
 * every key, with null for unset optionals, and reading must restore an equal record. The reading
 * table feeds parsed JSON to the reader and compares exact error messages, covering object and
 * array forms, missing members, wrong types and the enum spellings. The last test looks at the
 * values that absent or alternative forms produce.
 */
#include "broker/protocol/trellan_delivery.hpp"

#include <gtest/gtest.h>

namespace atb::protocol {
namespace {

using nlohmann::json;

TEST(TrellanDelivery, ValueHasAllTenKeysInByteOrderWithNulls) {
  // Members not named here keep their defaults, which is how the unset optionals turn into null
  // and the mode into "wait".
  TrellanDelivery d{.delivery_id = "d1", .event_id = "e1", .from = "alice", .target = "bob", .body = "hi"};
  EXPECT_EQ(trellan_delivery_to_value(d).dump(),
            R"({"body":"hi","delivery_id":"d1","event_id":"e1","from":"alice","injection_mode":"wait",)"
            R"("priority":null,"target":"bob","thread_id":null,"workspace_alias":null,"workspace_id":null})");
  d.priority = 0;
  d.injection_mode = MessageInjectionMode::Steer;
  d.workspace_id = "ws";
  auto v = trellan_delivery_to_value(d);
  // Zero is a set priority and must be written as 0, distinct from the null of an unset one.
  EXPECT_EQ(v["priority"].dump(), "0");
  EXPECT_EQ(v["injection_mode"], "steer");
  EXPECT_EQ(v["workspace_id"], "ws");
}

TEST(TrellanDelivery, ReadsBackWhatItWrites) {
  // 255 is the largest priority that fits; 256 is refused in the table below.
  TrellanDelivery d{"d1",       "e1",          "ws", "alias", "alice",
                    "#general", "body\n\"x\"", "t1", 255,     MessageInjectionMode::Steer};
  auto back = trellan_delivery_from_value(trellan_delivery_to_value(d));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, d);
}

// The five members that reading requires, without braces so that more can be added.
const char* kBase = R"("delivery_id":"d","event_id":"e","from":"f","target":"t","body":"b")";

// The extra text is pasted in directly after the last member, so it must be empty or start with a
// comma.
std::string with(const std::string& extra) {
  return "{" + std::string(kBase) + extra + "}";
}

TEST(TrellanDelivery, ReadingTable) {
  // An empty second string means the input must be accepted. The array ["d","e"] reports length 4
  // because the two workspace fields may be absent, so the first required gap is index 4; ["d"]
  // stops at index 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(""), ""},
      {with(R"(,"attachments":[1,{"x":2}])"), ""},
      {with(R"(,"priority":null)"), ""},
      {with(R"(,"priority":256)"), "invalid value: integer `256`, expected u8"},
      {with(R"(,"priority":-1)"), "invalid value: integer `-1`, expected u8"},
      {with(R"(,"priority":1.5)"), "invalid type: floating point `1.5`, expected u8"},
      {with(R"(,"injection_mode":{"steer":null})"), ""},
      {with(R"(,"injection_mode":"Steer")"), "unknown variant `Steer`, expected `wait` or `steer`"},
      {with(R"(,"injection_mode":"WAIT")"), "unknown variant `WAIT`, expected `wait` or `steer`"},
      {with(R"(,"injection_mode":null)"), "invalid type: null, expected string or map"},
      {with(R"(,"injection_mode":{"wait":1})"), "invalid type: integer `1`, expected unit"},
      {with(R"(,"injection_mode":{})"), "invalid value: map, expected map with a single key"},
      {with(R"(,"injection_mode":{"wait":null,"steer":null})"),
       "invalid value: map, expected map with a single key"},
      {with(R"(,"thread_id":5)"), "invalid type: integer `5`, expected a string"},
      {R"({"event_id":"e","body":"b"})", "missing field `delivery_id`"},
      {R"({"delivery_id":"d","event_id":"e","from":"f"})", "missing field `target`"},
      // A wrong member is found before a missing one.
      {R"({"delivery_id":7})", "invalid type: integer `7`, expected a string"},
      {R"(["d","e",null,null,"f","t","b"])", ""},
      {R"(["d","e"])", "invalid length 4, expected struct TrellanDelivery with 10 elements"},
      {R"(["d"])", "invalid length 1, expected struct TrellanDelivery with 10 elements"},
      {R"(["d","e",null,null,"f","t","b",null,null,"wait",1])",
       "invalid length 11, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct TrellanDelivery"},
      {R"("x")", "invalid type: string \"x\", expected struct TrellanDelivery"},
      {"null", "invalid type: null, expected struct TrellanDelivery"},
  };
  for (const auto& [input, error] : cases) {
    // The inputs must be well-formed JSON, as parse throws otherwise; the table is about shape and
    // types, not syntax.
    auto r = trellan_delivery_from_value(json::parse(input));
    if (error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is not read from a
      // successful result.
      EXPECT_TRUE(r.ok()) << input << " -> " << r.error().message();
    } else {
      // Ends the test at once on an unexpected success, before the next line asks for an error.
      ASSERT_FALSE(r.ok()) << input;
      EXPECT_EQ(r.error().message(), error) << input;
    }
  }
}

TEST(TrellanDelivery, AbsentModeReadsAsWaitAndMapFormAsSteer) {
  auto a = trellan_delivery_from_value(json::parse(with("")));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->injection_mode, MessageInjectionMode::Wait);
  EXPECT_FALSE(a->priority.has_value());
  // The map form names the variant as its single key with null as content, and gives the same
  // value as the plain string.
  auto b = trellan_delivery_from_value(json::parse(with(R"(,"injection_mode":{"steer":null})")));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->injection_mode, MessageInjectionMode::Steer);
  // The log text is capitalised, unlike the JSON form "steer"; the reader refuses "Steer", so the
  // two are not interchangeable.
  EXPECT_EQ(message_injection_mode_log_text(b->injection_mode), "Steer");
}

}  // namespace
}  // namespace atb::protocol
