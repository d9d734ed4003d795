/*
 * Checks the payloads a broker sends to its workers and how a worker reads them back. Builders are
 * compared by their dumped JSON. The check functions give either a value or a refusal with a code
 * and message, and those texts are compared exactly, so changing their wording breaks these tests.
 * The remaining cases cover defaults for missing or mistyped fields and which frame types each
 * kind of worker accepts.
 */
#include "broker/protocol/broker_to_worker.hpp"

#include <gtest/gtest.h>

namespace atb::protocol {
namespace {

using nlohmann::json;

TEST(BrokerToWorker, PayloadTextsHaveSortedKeys) {
  EXPECT_EQ(shutdown_worker_payload(kReleaseGraceLongMs).dump(), R"({"grace_ms":35000,"reason":"release"})");
  // The struct takes rows first, but the keys are sorted, so cols is printed first.
  EXPECT_EQ(resize_pty_payload({24, 80}).dump(), R"({"cols":80,"rows":24})");
  EXPECT_EQ(snapshot_pty_payload(SnapshotFormat::Ansi).dump(), R"({"format":"ansi"})");
  // The input ends in a real carriage return, and the expected text holds its JSON escape.
  EXPECT_EQ(write_pty_payload("ls\r").dump(), R"({"data":"ls\r"})");
  EXPECT_EQ(ping_payload(7).dump(), R"({"ts_ms":7})");
  EXPECT_EQ(init_worker_payload(json{{"name", "a"}}).dump(), R"({"agent":{"name":"a"}})");
}

// Accepts an object or an array in the order rows, cols. Both must fit in 16 bits, so 70000 is
// refused, being above 65535. With "cols" as a string and no rows, the wrong type is reported
// rather than the missing field.
TEST(BrokerToWorker, ResizePayloadReading) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"rows":24,"cols":80})", ""},
      {R"([24,80])", ""},
      {R"({"rows":70000,"cols":80})", "invalid value: integer `70000`, expected u16"},
      {R"({"rows":-1,"cols":80})", "invalid value: integer `-1`, expected u16"},
      {R"({"rows":24})", "missing field `cols`"},
      {R"({"cols":"80"})", "invalid type: string \"80\", expected u16"},
      {R"([24])", "invalid length 1, expected struct ResizePtyPayload with 2 elements"},
      {R"([24,80,1])", "invalid length 3, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct ResizePtyPayload"},
  };
  for (const auto& [input, error] : cases) {
    auto r = resize_pty_payload_from_value(json::parse(input));
    // An empty expected error marks the inputs that must be read successfully.
    if (*error == '\0') {
      EXPECT_TRUE(r.ok()) << input;
      // The expectation above does not stop the test, so the value is read only if there is one.
      if (r.ok()) {
        EXPECT_EQ(*r, (ResizePtyPayload{24, 80}));
      }
    } else {
      ASSERT_FALSE(r.ok()) << input;
      EXPECT_EQ(r.error().message(), error) << input;
    }
  }
}

// Zero fits in 16 bits and is read without error, then refused with a code of its own. A number
// that does not fit, or a missing field, fails in the reading and keeps the reader's message.
TEST(BrokerToWorker, ResizeCheckSeparatesBadPayloadFromZeroDimension) {
  auto zero = check_resize_pty(json::parse(R"({"rows":0,"cols":80})"));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.refusal->payload().dump(),
            R"({"code":"invalid_dimensions","message":"rows and cols must be >= 1","retryable":false})");
  auto big = check_resize_pty(json::parse(R"({"rows":70000,"cols":80})"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.refusal->code, "invalid_payload");
  EXPECT_EQ(big.refusal->message, "invalid value: integer `70000`, expected u16");
  auto missing = check_resize_pty(json::parse(R"({"rows":24})"));
  EXPECT_EQ(missing.refusal->message, "missing field `cols`");
  // 1 by 1 is the smallest size accepted.
  auto fine = check_resize_pty(json::parse(R"({"rows":1,"cols":1})"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value->rows, 1);
}

// A wrong type, a missing field and a payload that is no object all give the same message.
TEST(BrokerToWorker, WritePtyNeedsStringData) {
  for (const char* bad : {R"({"data":5})", R"({})", R"(null)", R"("x")"}) {
    auto r = check_write_pty(json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.refusal->code, "invalid_payload");
    EXPECT_EQ(r.refusal->message, "write_pty payload must include 'data' string");
  }
  auto ok = check_write_pty(json::parse(R"({"data":"hi"})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok.value, "hi");
}

// The mode is matched by exact case, so "Steer" is unknown although "steer" is valid.
TEST(BrokerToWorker, DeliveryCheckGivesReadingErrorAsInvalidDelivery) {
  auto r = check_deliver_trellan(json::parse(
      R"({"delivery_id":"d","event_id":"e","from":"f","target":"t","body":"b","injection_mode":"Steer"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.refusal->payload().dump(),
            R"({"code":"invalid_delivery","message":"unknown variant `Steer`, expected `wait` or `steer`",)"
            R"("retryable":false})");
  auto five = check_deliver_trellan(json(5));
  EXPECT_EQ(five.refusal->message, "invalid type: integer `5`, expected struct TrellanDelivery");
}

// A missing, empty or non-string format falls back to plain, and "text" is another word for it.
// Any other string is refused, "ANSI" too, since case matters.
TEST(BrokerToWorker, SnapshotFormatChoice) {
  const std::vector<std::pair<const char*, std::optional<SnapshotFormat>>> cases = {
      {R"({"format":"ansi"})", SnapshotFormat::Ansi},  {R"({"format":"plain"})", SnapshotFormat::Plain},
      {R"({"format":"text"})", SnapshotFormat::Plain}, {R"({"format":""})", SnapshotFormat::Plain},
      {R"({"format":3})", SnapshotFormat::Plain},      {R"({})", SnapshotFormat::Plain},
      {R"({"format":"html"})", std::nullopt},          {R"({"format":"ANSI"})", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    auto r = check_snapshot_pty(json::parse(input));
    EXPECT_EQ(r.format, expected) << input;
  }
  // This refusal is nested under "error" and has no retryable member, unlike the refusals of the
  // other checks.
  EXPECT_EQ(
      check_snapshot_pty(json::parse(R"({"format":"html"})")).refusal.dump(),
      R"x({"error":{"code":"invalid_format","message":"unsupported snapshot format 'html' (expected 'plain' or 'ansi')"}})x");
}

// Only a non-negative integer is taken, up to the full 64-bit range. A negative number gives 0
// instead of wrapping round, and a fraction is not truncated.
TEST(BrokerToWorker, PingTimestampDefaultsToZero) {
  EXPECT_EQ(ping_ts_ms(json::parse(R"({"ts_ms":17})")), 17u);
  EXPECT_EQ(ping_ts_ms(json::parse(R"({"ts_ms":18446744073709551615})")), UINT64_MAX);
  EXPECT_EQ(ping_ts_ms(json::parse(R"({"ts_ms":-5})")), 0u);
  EXPECT_EQ(ping_ts_ms(json::parse(R"({"ts_ms":"x"})")), 0u);
  EXPECT_EQ(ping_ts_ms(json::parse(R"({"ts_ms":1.5})")), 0u);
  EXPECT_EQ(ping_ts_ms(json::parse(R"(null)")), 0u);
}

// The explicit name wins, then agent.name from the payload, then the default. A name that is not a
// string, or a payload that is not an object, counts as absent.
TEST(BrokerToWorker, InitWorkerName) {
  const json named = json::parse(R"({"agent":{"name":"alice"}})");
  const json unnamed = json::parse(R"({"agent":{"name":5}})");
  EXPECT_EQ(init_worker_name(std::string("opt"), named, pty_worker_default_name()), "opt");
  EXPECT_EQ(init_worker_name(std::nullopt, named, pty_worker_default_name()), "alice");
  EXPECT_EQ(init_worker_name(std::nullopt, unnamed, pty_worker_default_name()), "pty-worker");
  EXPECT_EQ(init_worker_name(std::nullopt, json::parse("[]"), "x"), "x");
  EXPECT_EQ(headless_worker_default_name(HeadlessProvider::Opencode), "headless-opencode");
  // The provider's name is put in lower case.
  EXPECT_EQ(app_server_worker_default_name("Codex"), "app-server-codex");
}

// The first four types are common to all three worker kinds; the terminal ones belong to Pty
// alone.
TEST(BrokerToWorker, FrameTypesByWorkerKind) {
  for (auto type : {"init_worker", "deliver_trellan", "ping", "shutdown_worker"}) {
    EXPECT_TRUE(worker_handles_type(WorkerKind::Pty, type));
    EXPECT_TRUE(worker_handles_type(WorkerKind::Headless, type));
    EXPECT_TRUE(worker_handles_type(WorkerKind::AppServer, type));
  }
  for (auto type : {"write_pty", "resize_pty", "snapshot_pty"}) {
    EXPECT_TRUE(worker_handles_type(WorkerKind::Pty, type));
    EXPECT_FALSE(worker_handles_type(WorkerKind::Headless, type));
    EXPECT_FALSE(worker_handles_type(WorkerKind::AppServer, type));
  }
  // Type names are compared by exact case.
  EXPECT_FALSE(worker_handles_type(WorkerKind::Pty, "Ping"));
  EXPECT_EQ(unknown_type_reply("write_pty").payload().dump(),
            R"({"code":"unknown_type","message":"unsupported message type 'write_pty'","retryable":false})");
  EXPECT_EQ(invalid_frame_reply("expected value at line 1 column 1").payload().dump(),
            R"({"code":"invalid_frame","message":"expected value at line 1 column 1","retryable":false})");
  // A failed write may be tried again, whereas the two replies above are final.
  EXPECT_TRUE(pty_write_failed_reply("queue closed").retryable);
}

}  // namespace
}  // namespace atb::protocol
