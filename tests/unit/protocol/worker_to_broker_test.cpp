/*
 * Pins the JSON that a worker sends to the broker and the reading of a delivery acknowledgement.
 * One table pairs each payload builder call with its expected dump, which fixes key names, nulls
 * and left-out keys together. A second table feeds JSON texts to the acknowledgement reader and
 * compares either the resulting struct or the exact error message. The tests keep no common state,
 * so a new case only needs a new row.
 */
#include "broker/protocol/worker_to_broker.hpp"

#include <gtest/gtest.h>

namespace atb::protocol {
namespace {

using nlohmann::json;

TEST(WorkerToBroker, PayloadTexts) {
  // Absent values are not treated alike, and the rows fix which way each payload goes. A missing
  // pid, exit code or signal is null in the ready and worker_exited payloads, but agent_exit
  // leaves out unset last_output, code and signal. An agent_requested exit also drops the output
  // it was given: "x" does not appear in the text. The two delivery step payloads differ as well:
  // the pty one names the worker under worker_name, while the headless one uses agent and accepts
  // a negative timestamp such as -1.
  const std::vector<std::pair<json, const char*>> cases = {
      {pty_worker_ready_payload("a", std::nullopt), R"({"name":"a","pid":null,"runtime":"pty"})"},
      {pty_worker_ready_payload("a", 4242u), R"({"name":"a","pid":4242,"runtime":"pty"})"},
      {headless_worker_ready_payload("h"), R"({"name":"h","runtime":"headless"})"},
      {app_server_worker_ready_payload("s", "sess", std::nullopt),
       R"({"driver":"app_server","name":"s","pid":null,"runtime":"headless","sessionId":"sess"})"},
      {worker_stream_payload(WorkerStream::Stderr, "oops"), R"({"chunk":"oops","stream":"stderr"})"},
      {pty_delivery_step_payload("d", "e", "w", 1700000000000u),
       R"({"delivery_id":"d","event_id":"e","timestamp":1700000000000,"worker_name":"w"})"},
      {headless_delivery_step_payload("d", "e", "w", -1),
       R"({"agent":"w","delivery_id":"d","event_id":"e","timestamp":-1})"},
      {delivery_active_payload("d", "e", headless_activity_pattern(HeadlessProvider::Claude)),
       R"({"delivery_id":"d","event_id":"e","pattern":"headless:claude"})"},
      {delivery_ack_payload_to_value({"d", "e"}), R"({"delivery_id":"d","event_id":"e"})"},
      {delivery_verified_payload("d", "e"), R"({"delivery_id":"d","event_id":"e"})"},
      {delivery_verified_timeout_payload("d", "e", 10),
       R"({"delivery_id":"d","event_id":"e","reason":"echo not detected within 10s window",)"
       R"("verification":"timeout_fallback"})"},
      {delivery_failed_payload("d", "e", program_exit_reason("claude", 2)),
       R"({"delivery_id":"d","event_id":"e","reason":"claude exited with code 2"})"},
      {agent_idle_payload(30), R"({"idle_secs":30})"},
      {agent_idle_watchdog_payload(30), R"({"idle_secs":30,"reason":"no_output_timeout"})"},
      {agent_blocked_on_send_payload(UINT64_MAX, 3),
       R"({"blocked_secs":18446744073709551615,"pending_delivery_count":3,"reason":"no_output_timeout"})"},
      {agent_context_low_payload(100), R"({"pct":100})"},
      {agent_exit_payload(AgentExitReason::AgentRequested, std::string("x")),
       R"({"reason":"agent_requested"})"},
      {agent_exit_payload(AgentExitReason::PtyClosed), R"({"reason":"pty_closed"})"},
      {agent_exit_payload(AgentExitReason::ChildExited, std::string("bye")),
       R"({"last_output":"bye","reason":"child_exited"})"},
      {agent_exit_payload(AgentExitReason::PtyClosed, std::nullopt, 1), R"({"code":1,"reason":"pty_closed"})"},
      {agent_exit_payload(AgentExitReason::ChildExited, std::string("bye"), std::nullopt, std::string("SIGKILL")),
       R"({"last_output":"bye","reason":"child_exited","signal":"SIGKILL"})"},
      {continuity_command_payload("save", "notes"), R"({"action":"save","content":"notes"})"},
      {worker_error_payload("spawn_failed", spawn_failed_message("claude", "not found"), false),
       R"({"code":"spawn_failed","message":"failed to spawn claude: not found","retryable":false})"},
      {worker_exited_payload(std::nullopt, std::nullopt), R"({"code":null,"signal":null})"},
      {worker_exited_payload(-9, std::string("SIGKILL")), R"({"code":-9,"signal":"SIGKILL"})"},
      {snapshot_response_payload({SnapshotFormat::Plain, 24, 80, 3, 5, "$ "}),
       R"({"cols":80,"cursor":[3,5],"format":"plain","rows":24,"screen":"$ "})"},
      {pong_payload(0), R"({"ts_ms":0})"},
      {error_frame_payload("x", "y", true), R"({"code":"x","data":null,"message":"y","retryable":true})"},
      {error_frame_payload("x", "y", false, json{{"k", 1}}),
       R"({"code":"x","data":{"k":1},"message":"y","retryable":false})"},
  };
  // Comparing dumped text rather than JSON values also catches a number that changed its type,
  // since nlohmann treats 1 and 1.0 as equal.
  for (const auto& [value, text] : cases) EXPECT_EQ(value.dump(), text);
  EXPECT_EQ(wait_failed_message("claude", "io"), "failed waiting for claude: io");
  // The three escaped bytes are the UTF-8 form of a long dash.
  EXPECT_EQ(watchdog_idle_log(60), "watchdog: no PTY output for 60s \xE2\x80\x94 marking idle");
}

TEST(WorkerToBroker, DeliveryAckReading) {
  // An empty second string marks input that must be accepted. Objects may have their keys in
  // either order and carry unknown ones such as status; arrays are read by position and need
  // exactly two elements. When both fields are missing, delivery_id is the one reported. A null
  // field is a type error, not a missing field.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"delivery_id":"d","event_id":"e"})", ""},
      {R"({"event_id":"e","delivery_id":"d","status":"ok"})", ""},
      {R"(["d","e"])", ""},
      {R"({"event_id":"e"})", "missing field `delivery_id`"},
      {R"({})", "missing field `delivery_id`"},
      {R"({"delivery_id":"d"})", "missing field `event_id`"},
      {R"({"delivery_id":null,"event_id":"e"})", "invalid type: null, expected a string"},
      {R"(["d"])", "invalid length 1, expected struct DeliveryAckPayload with 2 elements"},
      {R"([])", "invalid length 0, expected struct DeliveryAckPayload with 2 elements"},
      {R"(["d","e","x"])", "invalid length 3, expected fewer elements in array"},
      {R"("d")", "invalid type: string \"d\", expected struct DeliveryAckPayload"},
  };
  for (const auto& [input, error] : cases) {
    auto r = delivery_ack_payload_from_value(json::parse(input));
    if (*error == '\0') {
      // Stops the test before a failed result is dereferenced below.
      ASSERT_TRUE(r.ok()) << input << ": " << r.error().message();
      EXPECT_EQ(*r, (DeliveryAckPayload{"d", "e"}));
    } else {
      ASSERT_FALSE(r.ok()) << input;
      // The whole message is compared, so its wording, backticks and element counts are part of
      // what the reader must keep.
      EXPECT_EQ(r.error().message(), error) << input;
    }
  }
}

}  // namespace
}  // namespace atb::protocol
