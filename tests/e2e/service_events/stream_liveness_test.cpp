// A stream connection that the network silently swallows (open, but no
// pong and no event ever comes back) is noticed, logged and replaced; the
// messages sent after the new connection reach the agents again.
#include <gtest/gtest.h>

#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

std::size_t open_subscribed_streams(ServiceRun& run) {
  std::size_t n = 0;
  for (const auto& s : run.fake().state()["streams"])
    if (s["open"] == true && !s["subscriptions"].empty()) ++n;
  return n;
}

TEST(StreamLiveness, SilentStreamIsReplaced) {
  ServiceRun run;
  run.spawn("w1");
  // The next connection is black-holed from its first frame on; the current
  // one is dropped so the broker makes it.
  run.fake().control("POST", "/_fake/stream", json{{"silent_next", 1}}.dump());
  run.fake().control("POST", "/_fake/drop", json{{"workspace_id", run.workspace_id()}}.dump());
  ASSERT_TRUE(eventually([&] { return run.fake().state()["streams"].size() >= 2; }));
  // Swallowed like everything else on that connection.
  run.fake().push(run.workspace_id(), events::channel_message("lost-1", "general", "bob", "into the hole"));

  // Two ping intervals (30 s each) after the first unanswered ping.
  ASSERT_TRUE(run.broker().wait_stderr("stream connection silent after ping", std::chrono::seconds(100)))
      << run.broker().stderr_text();
  ASSERT_TRUE(
      eventually([&] { return run.fake().state()["streams"].size() >= 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return open_subscribed_streams(run) == 1; }, std::chrono::seconds(30)));
  run.push(events::channel_message("after-1", "general", "bob", "back again"));
  EXPECT_TRUE(run.wait_typed("w1", "back again")) << run.typed("w1");
}

}  // namespace
}  // namespace atb_test
