/*
 * Pins down the exact JSON that the message writers produce, mostly by comparing dumped text, so
 * key order, nulls and signs all count. The message cases start from one minimal message and
 * change only the parts under test. The block and message writers return a result holding either
 * the value or an error. The failure used here is a block that cannot be flattened, followed from
 * the block writers up to a whole message and a message list.
 */
#include <gtest/gtest.h>

#include "vossmere/wire/writers.hpp"

namespace vossmere {
namespace {

std::string text_of(const JsonValue& v) {
  return v.dump();
}

MessageWithMeta bare_message() {
  MessageWithMeta m;
  m.id = "m1";
  m.agent_name = "ana";
  m.agent_id = "a1";
  m.text = "hi";
  m.created_at = "2025-01-01T00:00:00Z";
  return m;
}

TEST(MessageWriters, BareMessageWritesAllTwelveKeysInByteOrder) {
  auto v = write_message_with_meta(bare_message());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(
      text_of(*v),
      R"({"agent_id":"a1","agent_name":"ana","attachments":[],"blocks":null,"created_at":"2025-01-01T00:00:00Z",)"
      R"("id":"m1","injection_mode":null,"metadata":{},"reactions":[],"read_by_count":0,"reply_count":0,"text":"hi"})");
}

TEST(MessageWriters, FullMessage) {
  auto m = bare_message();
  // An engaged but empty vector is written as [], while the bare message, whose blocks stay unset,
  // gives null.
  m.blocks = std::vector<MessageBlock>{};
  m.metadata = JsonValue::parse(R"({"z":{"b":1,"a":[true,null]},"a":-2})").get<JsonObject>();
  m.attachments.push_back({"f1", "notes.txt", "text/plain", 12});
  m.reactions.push_back({"+1", -1, {"ana", "bo"}});
  m.reply_count = 3;
  m.read_by_count = -4;
  m.injection_mode = MessageInjectionMode::Steer;
  auto v = write_message_with_meta(m);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["blocks"].dump(), "[]");
  EXPECT_EQ((*v)["metadata"].dump(), R"({"a":-2,"z":{"a":[true,null],"b":1}})");
  EXPECT_EQ((*v)["attachments"].dump(),
            R"([{"content_type":"text/plain","file_id":"f1","filename":"notes.txt","size_bytes":12}])");
  EXPECT_EQ((*v)["reactions"].dump(), R"([{"agents":["ana","bo"],"count":-1,"emoji":"+1"}])");
  EXPECT_EQ((*v)["injection_mode"], "steer");
  EXPECT_EQ((*v)["read_by_count"], -4);
}

TEST(MessageWriters, BlockAsValueAndAsText) {
  MessageBlock block{"text", JsonValue::parse(R"({"text":"hi","format":"md"})")};
  auto v = write_message_block(block);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(text_of(*v), R"({"format":"md","text":"hi","type":"text"})");
  std::string out;
  ASSERT_TRUE(write_message_block_text(block, out).ok());
  // The text form puts type first and the other members after it, whereas the value form sorts
  // type among them, so one block has two spellings.
  EXPECT_EQ(out, R"({"type":"text","format":"md","text":"hi"})");

  // A null remainder counts as having no extra members and leaves only type; the non-object values
  // in the next test are errors.
  MessageBlock empty{"divider", JsonValue(nullptr)};
  out.clear();
  ASSERT_TRUE(write_message_block_text(empty, out).ok());
  EXPECT_EQ(out, R"({"type":"divider"})");
  EXPECT_EQ(text_of(*write_message_block(empty)), R"({"type":"divider"})");
}

TEST(MessageWriters, BlockWhoseRemainderIsNotAnObjectFails) {
  struct Case {
    JsonValue extra;
    const char* kind;
  };
  const Case cases[] = {{JsonValue("x"), "a string"}, {JsonValue(true), "a boolean"},
                        {JsonValue(5), "an integer"}, {JsonValue(-5), "an integer"},
                        {JsonValue(1.5), "a float"},  {JsonValue::array(), "a sequence"}};
  for (const auto& c : cases) {
    MessageBlock block{"t", c.extra};
    auto v = write_message_block(block);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), std::string("can only flatten structs and maps (got ") + c.kind + ")");
    std::string out;
    auto t = write_message_block_text(block, out);
    ASSERT_FALSE(t.ok());
    // The opening brace and type are already written when the bad remainder is met, and they are
    // not rolled back. After an error the buffer holds an unclosed object and must not be used as
    // JSON.
    EXPECT_EQ(out, R"({"type":"t")");
  }
}

TEST(MessageWriters, ListLeavesOutMessagesThatFail) {
  auto good1 = bare_message();
  auto bad = bare_message();
  bad.id = "bad";
  bad.blocks = std::vector<MessageBlock>{{"t", JsonValue("x")}};
  auto good2 = bare_message();
  good2.id = "m2";
  // Three messages go in and two come out in their original order; a smaller size is the sign that
  // one was dropped.
  auto values = message_list_to_values({good1, bad, good2});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["id"], "m1");
  EXPECT_EQ(values[1]["id"], "m2");
  auto failed = write_message_with_meta(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "can only flatten structs and maps (got a string)");
}

TEST(MessageWriters, WorkspaceDmMessageAndFieldWriters) {
  EXPECT_EQ(text_of(write_workspace_dm_message({"", "", "", "", ""})),
            R"({"agent_id":"","agent_name":"","created_at":"","id":"","text":""})");
  JsonObject o;
  i32_option_field_to_value(o, "code", -3);
  // An empty option still writes its key, with null as the value.
  i32_option_field_to_value(o, "none", std::nullopt);
  json_option_field_to_value(o, "metadata", JsonValue::parse(R"({"b":1,"a":2})"));
  json_option_field_to_value(o, "code", std::nullopt);  // replaces
  EXPECT_EQ(JsonValue(o).dump(), R"({"code":null,"metadata":{"a":2,"b":1},"none":null})");
}

}  // namespace
}  // namespace vossmere
