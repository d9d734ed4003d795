// Error texts and worker-call errors to HTTP answers.

#include <gtest/gtest.h>

#include "broker/listen_api/error_responses.hpp"

namespace {

using namespace atb::listen_api;
using atb::runtime::WorkerCallError;

// Checks how error texts and WorkerCallError values become an HTTP status, a code and a JSON body.
// classify_error_code looks at how the text begins, minding case but not where a word ends:
// worker_timeoutish still gives 504, while Agent_not_found falls through to 400 request_failed, as
// does the empty text. The other tests cover the body layout and the worker-call mapping, which
// mostly agrees with the text mapping but departs from it for some kinds.
TEST(ClassifyErrorCode, FirstMatchingPrefixDecides) {
  struct Case {
    std::string text;
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"agent_not_found", 404, "agent_not_found"},
      {"agent_not_found: no worker named 'a'", 404, "agent_not_found"},
      {"Agent_not_found", 400, "request_failed"},
      {"unsupported_operation: x", 400, "unsupported_operation"},
      {"unsupported_runtime: headless", 409, "unsupported_runtime"},
      {"worker_timeout: worker did not respond in time", 504, "worker_timeout"},
      {"worker_timeoutish", 504, "worker_timeout"},
      {"internal_error: internal channel closed", 500, "internal_error"},
      {"invalid_dimensions: rows and cols must be >= 1", 400, "invalid_request"},
      {"invalid_format", 400, "invalid_request"},
      {"invalid", 400, "request_failed"},
      {"", 400, "request_failed"},
      {"send_failed: pipe closed", 400, "request_failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_error_code(c.text), (ClassifiedError{c.status, c.code})) << c.text;
}

// The status and code are passed through as given, even a pair like 418 and teapot that no prefix
// yields. Quotes inside the message must stay escaped, or the body would not parse.
TEST(ErrorResponses, BodiesAreCompactCodeThenMessage) {
  auto r = api_error_response(418, "teapot", "short \"and\" stout");
  EXPECT_EQ(r.status, 418u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"code":"teapot","message":"short \"and\" stout"})");
  auto closed = internal_channel_closed_response();
  EXPECT_EQ(closed.status, 500u);
  EXPECT_EQ(closed.body, R"({"code":"internal_error","message":"internal channel closed"})");
}

TEST(WorkerCallErrorResponse, MapsEachKind) {
  struct Case {
    WorkerCallError error;
    unsigned status;
    std::string body;
  };
  // Three kinds do not follow the text mapping. send_failed becomes 404 agent_not_found, though
  // the same text classifies as 400 request_failed; worker_disappeared gets 503 and keeps its own
  // code; channel_closed loses its message to the fixed internal-channel body. For the others the
  // text "kind: message" decides, so worker_error, matching no prefix, ends as request_failed.
  const std::vector<Case> cases = {
      {{"agent_not_found", "a"}, 404, R"({"code":"agent_not_found","message":"agent_not_found: a"})"},
      {{"unsupported_runtime", "h"},
       409,
       R"({"code":"unsupported_runtime","message":"unsupported_runtime: h"})"},
      {{"send_failed", "pipe"}, 404, R"({"code":"agent_not_found","message":"send_failed: pipe"})"},
      {{"worker_timeout", "worker did not respond in time"},
       504,
       R"({"code":"worker_timeout","message":"worker_timeout: worker did not respond in time"})"},
      {{"worker_disappeared", "worker 'a' exited before responding"},
       503,
       R"({"code":"worker_disappeared","message":"worker_disappeared: worker 'a' exited before responding"})"},
      {{"channel_closed", "broker shut down before responding"},
       500,
       R"({"code":"internal_error","message":"internal channel closed"})"},
      {{"invalid_dimensions", "bad"},
       400,
       R"({"code":"invalid_request","message":"invalid_dimensions: bad"})"},
      {{"internal_error", "x"}, 500, R"({"code":"internal_error","message":"internal_error: x"})"},
      {{"worker_error", "worker reported an error"},
       400,
       R"({"code":"request_failed","message":"worker_error: worker reported an error"})"},
  };
  for (const auto& c : cases) {
    auto r = worker_call_error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.to_string();
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
