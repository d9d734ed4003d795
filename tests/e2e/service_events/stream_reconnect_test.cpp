// A stream connection that the service ends, with a clean close or by
// dropping it, is made again once: the stream client's own task reconnects
// after its first backoff step, and the bridge opens no second connection
// beside it (which would replace the first and take events on a connection
// about to be dropped). A message after the reconnection reaches the agent.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

std::size_t stream_enables(FakeServiceProcess& fake) {
  return fake.state()["workspaces"][0].value("stream_set_count", 0);
}

TEST(StreamReconnect, OneConnectionFollowsEachLoss) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "closed" : "dropped");
    ServiceRun run;
    ASSERT_TRUE(run.wait_stream()) << run.broker().stderr_text();
    run.spawn("w1");
    const auto enables = stream_enables(run.fake());
    run.fake().control("POST", "/_fake/drop", json{{"workspace_id", run.workspace_id()}, {"close", clean}}.dump());
    ASSERT_TRUE(run.broker().wait_stderr("SDK WebSocket re-opened")) << run.broker().stderr_text();
    ASSERT_TRUE(run.wait_stream()) << run.fake().state().dump();
    // Past the bridge's own pause after a loss (3 s), with room to spare:
    // a connection of its own would have come by then.
    std::this_thread::sleep_for(6s);
    auto streams = run.fake().state()["streams"];
    ASSERT_EQ(streams.size(), 2u) << streams.dump();
    EXPECT_EQ(streams[0]["open"], false);
    EXPECT_EQ(streams[1]["open"], true);
    EXPECT_EQ(stream_enables(run.fake()), enables) << "no new cycle of the bridge";

    run.push(events::channel_message("after-loss", "general", "bob", "still here"));
    EXPECT_TRUE(run.wait_typed("w1", "still here")) << run.typed("w1");
  }
}

}  // namespace
}  // namespace atb_test
