// The main loop's select, owner lease and request hand-offs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "broker/runtime/event_loop.hpp"
#include "broker/runtime/handoffs.hpp"
#include "support/loop_state_fixture.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::LoopStateFixture;
using namespace atb::runtime;
using namespace std::chrono_literals;

TEST(OwnerLease, ExpiresOnlyWhenStrictlyLongerThanTheLease) {
  LoopStateFixture f;
  auto& s = f.state();
  // One fixed instant serves as start and base, so the 1 ns step over the 120 s lease is exact.
  auto t0 = SteadyClock::now();
  s.lease_started_at = t0;
  check_owner_lease(s, t0 + 120s);
  EXPECT_FALSE(s.shutdown_requested);
  check_owner_lease(s, t0 + 120s + 1ns);
  EXPECT_TRUE(s.shutdown_requested);
  s.shutdown_requested = false;
  // Without a lease, no amount of time asks for a shutdown.
  s.owner_lease.reset();
  check_owner_lease(s, t0 + 10h);
  EXPECT_FALSE(s.shutdown_requested);
}

TEST(EventLoop, EveryReadySourceIsTakenFromAnyStartAndNothingIsLost) {
  LoopStateFixture f;
  auto& s = f.state();
  auto now = SteadyClock::now();
  // Both schedules start at `now`, so their first ticks are due at once. Every poll gets the same
  // `now`, so a tick that has been taken does not come due again.
  s.maintenance_interval = atb::net::IntervalSchedule(kMaintenancePeriod, now);
  s.lease_interval = atb::net::IntervalSchedule(kLeasePeriod, now);
  s.signals.counts->interrupt = 1;
  s.signals.counts->terminate = 1;
  auto reply = atb::net::make_oneshot<ApiReply>();
  ASSERT_EQ(f.api_sender().try_send(api_request::Status{std::move(reply.sender)}), atb::net::TrySend::sent);
  ASSERT_EQ(f.service_sender().try_send(atb::service::WorkspaceEvent{"ws", {}, {{"type", "x"}}}),
            atb::net::TrySend::sent);
  ASSERT_EQ(f.frame_sender().try_send(atb::worker::WorkerFrame{"w", {{"type", "none"}}}),
            atb::net::TrySend::sent);
  for (unsigned start = 0; start < kLoopSourceCount; ++start) {
    std::vector<unsigned> order;
    // A fresh state for each start, because a poll consumes what it takes.
    LoopStateFixture g;
    // Each start takes the sources in its own rotation.
    g.state().signals.counts->interrupt = 1;
    g.state().signals.counts->terminate = 1;
    g.state().maintenance_interval = atb::net::IntervalSchedule(kMaintenancePeriod, now);
    g.state().lease_interval = atb::net::IntervalSchedule(kLeasePeriod, now);
    auto first = poll_broker_select(g.state(), start, now);
    ASSERT_TRUE(first);
    // Only the signals and the two timers are ready here; the channels are empty. The expected
    // source is the first ready one from `start` onwards, wrapping at the end: start 3 passes 4, 5
    // and 6 and gives 7.
    std::set<unsigned> ready = {0, 1, 2, 7};
    unsigned expected = start;
    while (!ready.count(expected)) expected = (expected + 1) % kLoopSourceCount;
    EXPECT_EQ(static_cast<unsigned>(first->source), expected) << start;
  }
  std::set<unsigned> taken;
  // Seven things are ready in `s`. The varying starts must still take each source once, and a
  // repeat fails the insert.
  for (int i = 0; i < 7; ++i) {
    auto t = poll_broker_select(s, static_cast<unsigned>(i * 3) % kLoopSourceCount, now);
    ASSERT_TRUE(t);
    EXPECT_TRUE(taken.insert(static_cast<unsigned>(t->source)).second);
  }
  // Source 4 was given nothing, so it is the gap in the set.
  EXPECT_EQ(taken, (std::set<unsigned>{0, 1, 2, 3, 5, 6, 7}));
  EXPECT_FALSE(poll_broker_select(s, 0, now));
}

TEST(EventLoop, ClosedChannelsSwitchOnlyTheirSourceOffAndShutdownAnswersFirst) {
  LoopStateFixture f;
  auto& s = f.state();
  // The timers are moved an hour away, so that the closed channel is the only thing a poll can
  // find.
  s.maintenance_interval = atb::net::IntervalSchedule(kMaintenancePeriod, SteadyClock::now() + 1h);
  s.lease_interval = atb::net::IntervalSchedule(kLeasePeriod, SteadyClock::now() + 1h);
  { auto gone = std::move(f.service_sender()); }
  auto closed = poll_broker_select(s, static_cast<unsigned>(LoopSource::ServiceEvent), SteadyClock::now());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->source, LoopSource::ServiceEvent);
  EXPECT_TRUE(closed->closed);
  // Running the closed source is what disables it. Otherwise a closed channel would be ready on
  // every poll and keep the loop spinning.
  f.run([&]() -> boost::asio::awaitable<void> {
    auto running = run_taken_source(s, std::move(*closed));
    co_await std::move(running);
  });
  EXPECT_FALSE(poll_broker_select(s, static_cast<unsigned>(LoopSource::ServiceEvent), SteadyClock::now()));
  auto reply = atb::net::make_oneshot<ApiReply>();
  // Queued before the loop starts, so the loop has a reason to end and the run below returns.
  ASSERT_EQ(f.api_sender().try_send(api_request::Shutdown{std::move(reply.sender)}), atb::net::TrySend::sent);
  f.run([&]() -> boost::asio::awaitable<void> {
    auto looping = run_broker_loop(s);
    co_await std::move(looping);
  });
  EXPECT_FALSE(s.service_events_enabled);
  EXPECT_TRUE(s.api_requests_enabled);
  EXPECT_TRUE(s.shutdown_requested);
  // The loop has already returned, so the answer must be there without waiting.
  auto answer = reply.receiver.try_take();
  ASSERT_TRUE(answer.value);
  EXPECT_EQ(std::get<nlohmann::json>(*answer.value), nlohmann::json({{"status", "shutting_down"}}));
}

TEST(EventLoop, RenewAnswersTheLeaseAndRestartsIt) {
  LoopStateFixture f;
  auto& s = f.state();
  // 100 of the lease's 120 seconds are used up, so a start that was not reset would stand out.
  s.lease_started_at = SteadyClock::now() - 100s;
  auto reply = atb::net::make_oneshot<ApiReply>();
  f.run([&]() -> boost::asio::awaitable<void> {
    auto handling = handle_api_request(api_request::RenewSession{std::move(reply.sender)}, s);
    co_await std::move(handling);
  });
  // Five seconds leave room for a slow machine and are still far from the old start.
  EXPECT_GT(s.lease_started_at, SteadyClock::now() - 5s);
  EXPECT_EQ(std::get<nlohmann::json>(*reply.receiver.try_take().value).dump(),
            R"({"expires_in_secs":120,"persist":false,"renewed":true})");
}

TEST(EventLoop, ShutdownOfAPersistentRunRemovesItsFiles) {
  LoopStateFixture::Options o;
  o.persistent = true;
  LoopStateFixture f(o);
  auto& s = f.state();
  for (auto p : {s.runtime_paths.state_path, s.runtime_paths.pending_path})
    std::ofstream(p) << "{}";
  // The connection file is removed only while it names this broker.
  std::ofstream(s.runtime_paths.connection_path()) << R"({"pid":)" << ::getpid() << "}";
  // Indexing creates the entry, so the shutdown has a pending delivery to clear.
  s.pending_deliveries["d"].worker_name = "w";
  // A request still queued is dropped with the channel, unanswered, at once.
  auto queued = atb::net::make_oneshot<ApiReply>();
  ASSERT_EQ(f.api_sender().try_send(api_request::Status{std::move(queued.sender)}), atb::net::TrySend::sent);
  f.run([&]() -> boost::asio::awaitable<void> {
    auto stopping = shutdown_broker(s);
    co_await std::move(stopping);
  });
  EXPECT_TRUE(f.api_sender().is_closed());
  // The request's reply sender is destroyed with it, so the waiting side sees a closed channel
  // instead of hanging.
  EXPECT_TRUE(queued.receiver.try_take().closed);
  EXPECT_FALSE(std::filesystem::exists(s.runtime_paths.state_path));
  EXPECT_FALSE(std::filesystem::exists(s.runtime_paths.pending_path));
  EXPECT_FALSE(std::filesystem::exists(s.runtime_paths.connection_path()));
  // The crash history outlives the run, unlike the three files above.
  EXPECT_TRUE(std::filesystem::exists(s.crash_insights_path));
  EXPECT_TRUE(s.pending_deliveries.empty());
  // The bridge gets one command, the shutdown, and nothing for the pending delivery.
  auto cmds = f.take_commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, atb::service::BridgeCommand::Kind::Shutdown);
}

}  // namespace
