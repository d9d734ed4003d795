// The terminal-input WebSocket with the test playing the loop: the check,
// the frame table, failures that close, writes serialised per agent, and a
// vanished client that never keeps the lock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/ws_test_client.hpp"
#include "support/api_harness.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace req = atb::runtime::api_request;
using atb::runtime::ApiErrorText;
using atb_test::ApiHarness;
using atb_test::WsTestClient;
using Kind = WsTestClient::Received::Kind;

// Each test connects a WebSocket client and answers by hand the requests that reach the harness's
// queue. A new stream first causes a PtyInputStreamCheck; once that is answered well the client
// gets a ready frame, and from then on an accepted frame becomes a WritePty whose reply releases
// the acknowledgement. Nothing moves on until the test replies, which lets it hold a write open
// and watch what other streams to the same agent do meanwhile.
const WsTestClient::Headers kKey = {{"X-API-Key", "test-key"}};

// A request of another type fails the expectation, and std::get then throws, which ends the test.
// The request is moved out together with its reply channel, so the caller decides when it is
// answered, or drops it unanswered.
template <class T>
T take(ApiHarness& h) {
  auto got = h.next_request();
  EXPECT_TRUE(got);
  EXPECT_TRUE(got && std::holds_alternative<T>(*got));
  return std::get<T>(std::move(*got));
}

// Connected, checked and greeted.
std::unique_ptr<WsTestClient> ready_stream(ApiHarness& h, const std::string& name) {
  // The upgrade completes before the check is answered, so a connected client does not yet mean an
  // accepted stream.
  auto [c, refused] = WsTestClient::connect(h.port(), "/api/input/" + name + "/stream", kKey);
  EXPECT_TRUE(c) << refused.status;
  // ASSERT macros need a void function, so failure is passed on as null and the tests assert on
  // that.
  if (!c) return nullptr;
  auto check = take<req::PtyInputStreamCheck>(h);
  EXPECT_EQ(check.name, name);
  check.reply.send(nlohmann::json{{"ok", true}});
  auto ready = c->next_message();
  EXPECT_TRUE(ready);
  if (ready) {
    // The name goes into the expected JSON unescaped, so use only names that need no escaping.
    EXPECT_EQ(ready->data, R"({"name":")" + name + R"(","type":"pty_input_ready"})");
  }
  return std::move(c);
}

std::string error_frame(unsigned status, const std::string& code, const std::string& message) {
  nlohmann::json f = {{"code", code},
                      {"message", message},
                      {"retryable", false},
                      {"statusCode", status},
                      {"type", "pty_input_error"}};
  return f.dump();
}

TEST(PtyInputWs, FrameTable) {
  ApiHarness h;
  auto c = ready_stream(h, "a");
  ASSERT_TRUE(c);
  struct Step {
    bool binary;
    std::string sent;
    std::optional<std::string> written;  // none: refused with this answer
    std::string answer;
  };
  const std::string missing = "pty_input frame must include a string 'data' field";
  // All steps share one connection, so a refused frame must leave the stream usable for the next.
  // Only a text frame holding JSON of type pty_input is unwrapped; other JSON, and the same JSON
  // in a binary frame, is written as it stands. Counts are in UTF-8 bytes: the é takes two, making
  // 6 for five letters. An empty frame still goes to the loop as a write of 0 bytes.
  const std::vector<Step> steps = {
      {false, "ls\r", "ls\r", R"({"bytes_written":3,"name":"a","type":"pty_input_ack"})"},
      {false, R"({"type":"pty_input","data":"h\u00e9llo"})", "h\xC3\xA9llo",
       R"({"bytes_written":6,"name":"a","type":"pty_input_ack"})"},
      {false, "", "", R"({"bytes_written":0,"name":"a","type":"pty_input_ack"})"},
      {false, R"({"type":"pty_input"})", std::nullopt, error_frame(400, "invalid_input", missing)},
      {false, R"({"type":"pty_input","data":42})", std::nullopt, error_frame(400, "invalid_input", missing)},
      {false, R"({"type":"other","data":"x"})", R"({"type":"other","data":"x"})",
       R"({"bytes_written":27,"name":"a","type":"pty_input_ack"})"},
      {false, " {\"type\":\"pty_input\",\"data\":\"x\"}\n", "x",
       R"({"bytes_written":1,"name":"a","type":"pty_input_ack"})"},
      {true, R"({"type":"pty_input","data":"x"})", R"({"type":"pty_input","data":"x"})",
       R"({"bytes_written":31,"name":"a","type":"pty_input_ack"})"},
      {true, "\xFF", std::nullopt,
       error_frame(400, "invalid_input", "binary input frames must be valid UTF-8")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sent);
    ASSERT_TRUE(s.binary ? c->send_binary(s.sent) : c->send_text(s.sent));
    // A refused frame is answered without the loop, so there is no request to take.
    if (s.written) {
      auto write = take<req::WritePty>(h);
      EXPECT_EQ(write.name, "a");
      EXPECT_EQ(write.data, *s.written);
      write.reply.send(nlohmann::json{{"bytes_written", write.data.size()}});
    }
    auto answer = c->next_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::Text);
    EXPECT_EQ(answer->data, s.answer);
  }
  // A Ping is answered with the same payload, a Pong not at all.
  ASSERT_TRUE(c->ping("p"));
  auto pong = c->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, Kind::Pong);
  EXPECT_EQ(pong->data, "p");
  ASSERT_TRUE(c->pong("q"));
  // The next frame to arrive must be the acknowledgement of this text, which shows that the Pong
  // before it brought no answer.
  ASSERT_TRUE(c->send_text("z"));
  take<req::WritePty>(h).reply.send(nlohmann::json::object());
  auto after = c->next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, Kind::Text);
}

TEST(PtyInputWs, FailedCheckSendsErrorThenCloseWithoutCode) {
  struct Case {
    std::string how;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"not found", error_frame(404, "agent_not_found", "agent_not_found: no worker named 'nope'")},
      {"headless", error_frame(409, "unsupported_runtime",
                               "unsupported_runtime: worker 'nope' is headless; pty input streams are only "
                               "supported on PTY workers")},
      {"dropped", error_frame(500, "internal_error", "internal_error: internal reply dropped")},
      {"closed", error_frame(500, "internal_error", "internal_error: internal channel closed")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.how);
    ApiHarness h;
    // The loop is closed before the client connects, so the check cannot be handed over and there
    // is nothing to take below.
    if (tc.how == "closed") h.close_loop();
    auto [c, refused] = WsTestClient::connect(h.port(), "/api/input/nope/stream", kKey);
    ASSERT_TRUE(c);
    if (tc.how != "closed") {
      // Lives only until the end of this block. In the dropped case its destruction is what
      // triggers the error frame, so the frame must be read after the block.
      auto check = take<req::PtyInputStreamCheck>(h);
      if (tc.how == "not found") check.reply.send(ApiErrorText{"agent_not_found: no worker named 'nope'"});
      if (tc.how == "headless")
        check.reply.send(
            ApiErrorText{"unsupported_runtime: worker 'nope' is headless; pty input streams are only "
                         "supported on PTY workers"});
      // "dropped": the reply goes out of scope unanswered
    }
    auto frame = c->next_message();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, tc.frame);
    auto close = c->next();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, Kind::Close);
    EXPECT_EQ(close->data, "0");
  }
}

// Unlike an invalid frame, which leaves the stream open, an error from the loop ends it: the error
// frame comes first, then the close.
TEST(PtyInputWs, FailedWriteClosesTheStream) {
  ApiHarness h;
  auto c = ready_stream(h, "a");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_text("x"));
  take<req::WritePty>(h).reply.send(ApiErrorText{"agent_not_found: no worker named 'a'"});
  auto frame = c->next_message();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, error_frame(404, "agent_not_found", "agent_not_found: no worker named 'a'"));
  auto close = c->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Kind::Close);
  EXPECT_EQ(close->data, "0");
}

TEST(PtyInputWs, WritesToOneAgentAreSerialisedAndAVanishedClientFreesItsPlace) {
  ApiHarness h;
  auto one = ready_stream(h, "a");
  auto two = ready_stream(h, "a");
  auto gone = ready_stream(h, "a");
  ASSERT_TRUE(one && two && gone);
  std::shared_ptr<atb::listen_api::AsyncMutex> lock_a;
  // Fetches the very mutex the streams to "a" use, so that the test can watch its queue instead of
  // guessing with sleeps.
  h.run([&]() -> boost::asio::awaitable<void> {
    auto finding = h.router().state().pty_input_locks->lock_for("a");
    lock_a = co_await std::move(finding);
  });
  ASSERT_TRUE(one->send_text("1"));
  // Kept unanswered, so stream one holds the lock until first.reply is sent.
  auto first = take<req::WritePty>(h);
  EXPECT_EQ(first.data, "1");
  ASSERT_TRUE(gone->send_text("never"));
  for (int i = 0; i < 2000 && lock_a->waiting() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The client must be in the queue before it is destroyed, or its leaving would not exercise the
  // removal of a waiter.
  ASSERT_EQ(lock_a->waiting(), 1u);
  gone.reset();  // the client vanishes while queued for the lock
  for (int i = 0; i < 2000 && lock_a->waiting() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(lock_a->waiting(), 0u);
  ASSERT_TRUE(two->send_text("2"));
  for (int i = 0; i < 2000 && lock_a->waiting() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.queued(), 0u);  // "2" waits behind "1"
  first.reply.send(nlohmann::json::object());
  // Had the vanished client kept its place ahead of this one, its "never" would arrive here
  // instead of "2".
  auto second = take<req::WritePty>(h);
  EXPECT_EQ(second.data, "2");
  second.reply.send(nlohmann::json::object());
  // The loop replied with an empty object, so the count of 1 does not depend on a bytes_written
  // field in the reply.
  EXPECT_EQ(one->next_message()->data, R"({"bytes_written":1,"name":"a","type":"pty_input_ack"})");
  EXPECT_EQ(two->next_message()->data, R"({"bytes_written":1,"name":"a","type":"pty_input_ack"})");
  // Checked straight after the last acknowledgement, so this relies on a stream letting go of the
  // lock before it acknowledges.
  EXPECT_FALSE(lock_a->locked());
}

TEST(PtyInputWs, UpgradeRefusalsAreHttpAnswers) {
  ApiHarness h;
  auto [keyless, unauthorized] = WsTestClient::connect(h.port(), "/api/input/a/stream", {});
  EXPECT_FALSE(keyless);
  EXPECT_EQ(unauthorized.status, 401u);
  // %FF decodes to a byte that is not valid UTF-8, so the name is rejected before the upgrade.
  // Neither refusal may leave a check in the loop's queue.
  auto [bad, invalid] = WsTestClient::connect(h.port(), "/api/input/%FF/stream", kKey);
  EXPECT_FALSE(bad);
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_TRUE(invalid.body.starts_with("Invalid URL: ")) << invalid.body;
  EXPECT_EQ(h.queued(), 0u);
}

}  // namespace
