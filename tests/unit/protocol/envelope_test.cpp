// The frame envelope: encoding, decoding and line splitting.

#include <gtest/gtest.h>

#include "broker/protocol/envelope.hpp"
#include "broker/protocol/line_buffer.hpp"

namespace atb::protocol {
namespace {

// Folds both results into one string, so a table row can expect either a re-encoded frame or an
// error text. A success row therefore checks decoding and encoding together: unknown members
// vanish, and an absent request_id comes back as null.
std::string outcome(std::string_view line) {
  auto r = decode_frame(line);
  return r ? encode_frame(*r) : r.error().to_string();
}

TEST(FrameEnvelope, DecodesLinesAsListed) {
  // Error columns count from 1 and are part of the expected text. In the row without payload,
  // column 38 is the closing brace, where the gap is noticed. 4294967296 is 2^32, one past the u32
  // maximum. The array [2,"ping"] reports length 3 rather than 2: request_id may be absent, so the
  // first required gap is payload at index 3.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"v":2,"type":"ping","payload":{}})", R"({"v":2,"type":"ping","request_id":null,"payload":{}})"},
      {R"({"v":2,"type":"ping","request_id":null,"payload":{}})",
       R"({"v":2,"type":"ping","request_id":null,"payload":{}})"},
      {R"({"v":7,"type":"ping","request_id":"a","payload":{},"extra":[1,2]})",
       R"({"v":7,"type":"ping","request_id":"a","payload":{}})"},
      {R"({"v":2,"type":"ping","request_id":"a"})", "missing field `payload` at line 1 column 38"},
      {R"({"v":2,"type":"ping","payload":null})",
       R"({"v":2,"type":"ping","request_id":null,"payload":null})"},
      {R"({"type":"ping","payload":{}})", "missing field `v` at line 1 column 28"},
      {R"({"payload":{}})", "missing field `v` at line 1 column 14"},
      {R"({"v":-1,"type":"ping","payload":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":2.5,"type":"ping","payload":{}})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 8"},
      {R"({"v":4294967296,"type":"ping","payload":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":"2","type":"ping","payload":{}})",
       "invalid type: string \"2\", expected u32 at line 1 column 8"},
      {R"({"v":2,"v":2,"type":"ping","payload":{}})", "duplicate field `v` at line 1 column 10"},
      {R"([2,"ping",null,{}])", R"({"v":2,"type":"ping","request_id":null,"payload":{}})"},
      {R"([2,"ping","r",{"a":1}])", R"({"v":2,"type":"ping","request_id":"r","payload":{"a":1}})"},
      {R"([2,"ping"])",
       "invalid length 3, expected struct ProtocolEnvelope with 4 elements at line 1 column 10"},
      {R"([2])", "invalid length 1, expected struct ProtocolEnvelope with 4 elements at line 1 column 3"},
      {R"([2,"ping",null,{},5])", "trailing characters at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct ProtocolEnvelope at line 1 column 1"},
      {R"({"v":2,"type":"ping","payload":{}} {})", "trailing characters at line 1 column 36"},
      {" \t{\"v\":2,\"type\":\"ping\",\"payload\":{}}\r",
       R"({"v":2,"type":"ping","request_id":null,"payload":{}})"},
  };
  for (const auto& [in, expected] : rows) EXPECT_EQ(outcome(in), expected) << in;
}

TEST(FrameEnvelope, EncodesCompactlyWithSortedPayloadKeys) {
  ProtocolEnvelope f;
  f.type = "worker_error";
  // Keys are given out of order on purpose of the check: payload keys come out sorted, while v,
  // type, request_id and payload keep their own fixed order. The v of 2 is the default, as it is
  // not set here.
  f.payload = {{"retryable", false}, {"message", "m"}, {"code", "invalid_frame"}};
  EXPECT_EQ(
      encode_frame(f),
      R"({"v":2,"type":"worker_error","request_id":null,"payload":{"code":"invalid_frame","message":"m","retryable":false}})");
  // The same frame is reused, so type stays worker_error. The quote inside the id must be escaped
  // in the output.
  f.request_id = "r\"1";
  f.payload = {{"idle_secs", 30}};
  EXPECT_EQ(encode_frame(f),
            R"({"v":2,"type":"worker_error","request_id":"r\"1","payload":{"idle_secs":30}})");
}

TEST(FrameEnvelope, NestingLimitCountsTheFrameItself) {
  // Builds a frame whose payload is that many nested arrays; a depth of 2 gives [[]].
  auto frame = [](int payload_depth) {
    return R"({"v":2,"type":"t","payload":)" + std::string(static_cast<std::size_t>(payload_depth), '[') +
           std::string(static_cast<std::size_t>(payload_depth), ']') + "}";
  };
  // The frame's own object takes one level: 126 arrays make 127 levels and pass, 127 arrays make
  // 128 and are refused.
  EXPECT_TRUE(decode_frame(frame(126)).ok());
  EXPECT_EQ(decode_frame(frame(127)).error().message, "recursion limit exceeded");
}

TEST(LineBuffer, SplitsAtLineFeedsAndDropsCarriageReturns) {
  LineBuffer b;
  b.append("a\r\n\nb");
  // The carriage return goes together with the line feed, and the empty line after it is still
  // returned as a line.
  EXPECT_EQ(b.next_line(), "a");
  EXPECT_EQ(b.next_line(), "");
  // The trailing "b" has no line feed yet, so it is held back; appending "c\n" completes it as
  // "bc".
  EXPECT_EQ(b.next_line(), std::nullopt);
  b.append("c\n");
  EXPECT_EQ(b.next_line(), "bc");
  b.append("tail");
  EXPECT_EQ(b.next_line(), std::nullopt);
  // Hands out the unfinished text and empties the buffer, so a second call finds nothing.
  EXPECT_EQ(b.take_rest(), "tail");
  EXPECT_EQ(b.take_rest(), std::nullopt);
}

}  // namespace
}  // namespace atb::protocol
