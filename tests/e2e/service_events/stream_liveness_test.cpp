// A stream connection that the network silently swallows (open, but no
// pong and no event ever comes back) is noticed, logged, closed and
// replaced; events sent once the new connection stands reach the agents.
#include <gtest/gtest.h>

#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

TEST(StreamLiveness, SilentStreamIsClosedAndReplaced) {
  // The broker's first stream connection swallows everything from its
  // first frame on, as a black-holed path does; later ones are served.
  ServiceRun run({}, [](FakeServiceProcess& fake) {
    fake.control("POST", "/_fake/stream", json{{"silent_next", 1}}.dump());
  });
  ASSERT_TRUE(eventually([&] {
    auto st = run.fake().state();
    return st.is_object() && !st["streams"].empty() && st["streams"][0]["open"] == true;
  })) << run.broker().stderr_text();

  // Pings go every 30 s; the first is unanswered at once, so the silence
  // is taken for a dead connection two intervals (60 s) later.
  ASSERT_TRUE(run.broker().wait_stderr("stream connection silent after ping", std::chrono::seconds(100)))
      << run.broker().stderr_text();
  ASSERT_TRUE(eventually([&] { return run.fake().state()["streams"][0]["open"] == false; }))
      << run.fake().state().dump();
  // The stream client connects again by itself, and that connection is the only one.
  ASSERT_TRUE(run.broker().wait_stderr("SDK WebSocket re-opened")) << run.broker().stderr_text();
  ASSERT_TRUE(run.wait_stream()) << run.fake().state().dump() << run.broker().stderr_text();

  run.spawn("w1");
  run.push(events::channel_message("after-1", "general", "bob", "back again"));
  EXPECT_TRUE(run.wait_typed("w1", "back again")) << run.typed("w1");
}

}  // namespace
}  // namespace atb_test
