// A broker started in this process against the in-process service fake.
#include <gtest/gtest.h>

#include <filesystem>

#include "broker/runtime/handoffs.hpp"
#include "support/in_process_broker.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::InProcessBroker;
using nlohmann::json;
namespace rt = atb::runtime;

TEST(InProcessBroker, FramesOfAWorkerReachTheDashboardNumbered) {
  InProcessBroker broker;
  ASSERT_FALSE(broker.start_error()) << *broker.start_error();
  auto& state = broker.state();
  EXPECT_FALSE(state.runtime_paths.persist);
  // With default options the broker joins a single workspace, so the base environment checked
  // below can carry its one id at index 0 of the workspace list.
  EXPECT_EQ(state.memberships.size(), 1u);
  EXPECT_TRUE(state.own_names.count("harness"));
  auto env = state.workers.base_env;
  // Fatal on purpose: the lines below index up to env[3], and a shorter list would be read past
  // its end.
  ASSERT_GE(env.size(), 6u);
  EXPECT_EQ(env[0].first, "TRELLAN_BASE_URL");
  EXPECT_EQ(env[2].second, "http://127.0.0.1:" + std::to_string(broker.api_port()) + "/api/agent-result");
  EXPECT_EQ(env[3].first, "TRELLAN_WORKSPACES_JSON");
  EXPECT_EQ(json::parse(env[3].second)[0]["workspace_id"], state.default_workspace_id.value());

  broker.run([&]() -> boost::asio::awaitable<void> {
    for (const char* kind : {"worker_stream", "agent_exit"}) {
      json frame = {{"type", kind}, {"payload", {{"chunk", "x"}}}};
      auto handling = rt::handle_worker_frame(state, atb::worker::WorkerFrame{"w", frame});
      co_await std::move(handling);
    }
  });
  broker.settle();
  auto seen = broker.take_dashboard();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["kind"], "worker_stream");
  EXPECT_FALSE(seen[0].contains("seq"));  // live only
  EXPECT_EQ(seen[1]["kind"], "agent_exit");
  // Only frames that carry a seq use up a number. The stream frame went first but took none, so
  // the exit frame gets 1, not 2.
  EXPECT_EQ(seen[1]["seq"], 1);
}

TEST(InProcessBroker, ShutdownRequestEndsAPersistentRunInOrder) {
  InProcessBroker::Options o;
  o.persistent = true;
  InProcessBroker broker(o);
  ASSERT_FALSE(broker.start_error()) << *broker.start_error();
  // A copy, taken before the run, so the folder can still be looked up once the broker has shut
  // down.
  auto state_path = broker.state().runtime_paths.state_path;
  auto reply = atb::net::make_oneshot<rt::ApiReply>();
  // The request is queued before the loop starts, so the loop finds it waiting. Its reply sender
  // moves in with it, and the receiver stays here to be read once the run is over.
  ASSERT_EQ(broker.api_sender().try_send(rt::api_request::Shutdown{std::move(reply.sender)}),
            atb::net::TrySend::sent);
  broker.run_loop_and_shutdown();
  EXPECT_TRUE(reply.receiver.try_take().value);
  // A persistent run cleans up selectively: the connection file is gone from the state folder
  // while the crash insights stay.
  EXPECT_FALSE(std::filesystem::exists(state_path.parent_path() / "connection.json"));
  EXPECT_TRUE(std::filesystem::exists(state_path.parent_path() / "crash-insights.json"));
  auto st = broker.model().state();
  EXPECT_EQ(st["workspaces"][0]["agents"][0]["status"], "offline");
}

}  // namespace
