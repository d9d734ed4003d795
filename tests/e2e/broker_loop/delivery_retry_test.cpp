// Pending deliveries on real worker processes: the first write, repeats by
// the retry pass at supplied instants, the attempt limit, closed input,
// gone workers, records loaded with earlier attempts, and records a worker
// has reported queued.
#include <gtest/gtest.h>

#include <fstream>

#include "broker/delivery/pending_deliveries.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/loop_state/pending_file.hpp"
#include "loop_harness.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {
namespace {

using atb::requests::NewDelivery;

NewDelivery message_for(const std::string& worker, std::string event_id = "evt_1") {
  NewDelivery d;
  d.worker = worker;
  d.event_id = std::move(event_id);
  d.from = "Lead";
  d.target = worker;
  d.body = "hello there";
  d.priority = 2;
  return d;
}

std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("kind", "") == kind) out.push_back(e);
  return out;
}

// Runs the retry pass at `start + step * k` for k = 1..ticks.
void tick(LoopHarness& h, SteadyClock::time_point start, int ticks, std::chrono::milliseconds step) {
  for (int k = 1; k <= ticks; ++k)
    h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, start + step * k));
}

TEST(DeliveryRetries, MuteWorkerGetsTenWritesThenTheDeliveryIsGivenUp) {
  LoopHarness h;
  h.add_recorder("mute");
  auto start = SteadyClock::now();
  auto delivered = h.run(atb::requests::deliver_new(*h.state, message_for("mute")));
  ASSERT_TRUE(delivered.result.ok());
  ASSERT_EQ(h.state->pending_deliveries.size(), 1u);
  const std::string id = h.state->pending_deliveries.begin()->first;
  EXPECT_EQ(id.rfind("del_", 0), 0u);
  EXPECT_EQ(id.size(), 4u + 32u);

  tick(h, start, 10, 1100ms);  // each tick passes one retry interval
  auto frames = h.wait_recorded("mute", 10);
  ASSERT_EQ(frames.size(), 10u);
  for (const auto& f : frames) {
    EXPECT_EQ(f["type"], "deliver_trellan");
    EXPECT_TRUE(f["request_id"].is_null());
    EXPECT_EQ(f["payload"]["delivery_id"], id);
    EXPECT_EQ(f["payload"]["body"], "hello there");
    EXPECT_EQ(f["payload"]["priority"], 2);
  }
  auto events = h.take_events();
  auto retries = of_kind(events, "delivery_retry");
  ASSERT_EQ(retries.size(), 9u);
  for (std::size_t i = 0; i < retries.size(); ++i) EXPECT_EQ(retries[i]["attempts"], i + 2);
  auto failed = of_kind(events, "message_delivery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lastError"], "max delivery retries exceeded");
  EXPECT_EQ(failed[0]["attempts"], 10);
  EXPECT_EQ(failed[0]["to"], "mute");
  EXPECT_TRUE(h.state->pending_deliveries.empty());
  EXPECT_EQ(h.recorded("mute").size(), 10u);  // the eleventh due attempt wrote nothing
}

TEST(DeliveryRetries, ClosedInputFailsTenWritesWithoutRetryEvents) {
  LoopHarness h;
  h.add_closed_stdin("deaf");
  auto start = SteadyClock::now();
  auto delivered = h.run(atb::requests::deliver_new(*h.state, message_for("deaf")));
  ASSERT_TRUE(delivered.result.ok()) << "a failed first write is left for retry";
  ASSERT_EQ(h.state->pending_deliveries.size(), 1u);
  const auto& record = h.state->pending_deliveries.begin()->second;
  EXPECT_EQ(record.attempts, 1u);
  EXPECT_EQ(record.last_error, "failed writing frame to worker 'deaf'");

  tick(h, start, 9, 1100ms);
  auto events = h.take_events();
  EXPECT_TRUE(of_kind(events, "delivery_retry").empty());
  auto failed = of_kind(events, "message_delivery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["attempts"], 10);
  EXPECT_EQ(failed[0]["lastError"], "failed writing frame to worker 'deaf'");
  EXPECT_TRUE(h.state->pending_deliveries.empty());
}

TEST(DeliveryRetries, UnknownWorkerIsRecipientGoneAndLeavesNoRecord) {
  LoopHarness h;
  auto delivered = h.run(atb::requests::deliver_new(*h.state, message_for("nobody")));
  ASSERT_FALSE(delivered.result.ok());
  EXPECT_EQ(delivered.result.error().message(), "recipient gone");
  EXPECT_TRUE(h.state->pending_deliveries.empty());
}

TEST(DeliveryRetries, RecordLoadedWithThreeAttemptsGetsSevenMoreWrites) {
  LoopHarness h;
  h.add_recorder("w");
  atb::runtime::PendingDelivery loaded;
  loaded.worker_name = "w";
  loaded.delivery.delivery_id = "del_0123456789abcdef0123456789abcdef";
  loaded.delivery.event_id = "evt_saved";
  loaded.delivery.from = "Lead";
  loaded.delivery.target = "w";
  loaded.delivery.body = "saved";
  loaded.attempts = 3;
  auto start = SteadyClock::now();
  loaded.next_retry_at = start;
  h.state->pending_deliveries.emplace(loaded.delivery.delivery_id, loaded);

  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, start));  // due at the first tick
  tick(h, start, 7, 1100ms);
  auto frames = h.wait_recorded("w", 7);
  EXPECT_EQ(frames.size(), 7u);
  auto events = h.take_events();
  auto retries = of_kind(events, "delivery_retry");
  ASSERT_EQ(retries.size(), 7u);
  EXPECT_EQ(retries.front()["attempts"], 4);
  EXPECT_EQ(retries.back()["attempts"], 10);
  auto failed = of_kind(events, "message_delivery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["delivery_id"], "del_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(failed[0]["lastError"], "max delivery retries exceeded");
}

TEST(DeliveryRetries, LoadedRecordForAWorkerNotRunningIsGivenUpAsRecipientGone) {
  LoopHarness h;
  atb::runtime::PendingDelivery loaded;
  loaded.worker_name = "gone";
  loaded.delivery.delivery_id = "del_ffffffffffffffffffffffffffffffff";
  loaded.delivery.event_id = "evt";
  loaded.attempts = 4;
  auto start = SteadyClock::now();
  loaded.next_retry_at = start;
  h.state->pending_deliveries.emplace(loaded.delivery.delivery_id, loaded);
  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, start));
  auto failed = of_kind(h.take_events(), "message_delivery_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["lastError"], "recipient gone");
  EXPECT_EQ(failed[0]["attempts"], 4);
}

// The bodies of the deliver_trellan frames the worker read, in order.
std::vector<std::string> bodies(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f["payload"].value("body", ""));
  return out;
}

// Waiting messages are tried again in the order they were queued, also
// after the pending file was saved and read back by a later start, where
// their ids (random, or any text) sort another way.
TEST(DeliveryRetries, RetriesKeepTheOrderTheMessagesWereQueuedInAcrossRestarts) {
  LoopHarness h;
  h.add_recorder("w");
  const auto file = h.dir() / "pending.json";
  Json saved = Json::array();
  const std::vector<std::string> queued = {"one", "two", "three", "four"};
  for (std::size_t i = 0; i < queued.size(); ++i)
    saved.push_back({{"worker_name", "w"},
                     {"delivery",
                      {{"delivery_id", "del_" + std::string(1, static_cast<char>('z' - i))},
                       {"event_id", "evt_" + queued[i]},
                       {"from", "Lead"},
                       {"target", "w"},
                       {"body", queued[i]}}},
                     {"attempts", 1},
                     // The same millisecond for the last two: only the file's order tells them apart.
                     {"queued_at_ms", 1000 + std::min<std::size_t>(i, 2)},
                     {"last_error", nullptr}});
  {
    std::ofstream out(file);
    out << saved.dump(2);
  }
  // Read back by one start, saved by it, read back by the next.
  auto first = atb::runtime::load_pending_deliveries(file);
  ASSERT_EQ(first.size(), queued.size());
  ASSERT_TRUE(atb::runtime::save_pending_deliveries(file, first).ok());
  h.state->pending_deliveries = atb::runtime::load_pending_deliveries(file);

  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, SteadyClock::now()));
  EXPECT_EQ(bodies(h.wait_recorded("w", queued.size())), queued);

  // Messages queued in this run: their first writes, then their repeats.
  h.state->pending_deliveries.clear();
  std::vector<std::string> fresh;
  for (int i = 0; i < 8; ++i) {
    fresh.push_back("fresh " + std::to_string(i));
    auto m = message_for("w", "evt_fresh_" + std::to_string(i));
    m.body = fresh.back();
    ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, m)).result.ok());
  }
  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, SteadyClock::now() + 1100ms));
  auto frames = h.wait_recorded("w", queued.size() + 2 * fresh.size());
  std::vector<std::string> want = queued;
  want.insert(want.end(), fresh.begin(), fresh.end());
  want.insert(want.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(bodies(frames), want);
}

TEST(DeliveryRetries, RecordNotYetDueIsNotWritten) {
  LoopHarness h;
  h.add_recorder("w");
  auto start = SteadyClock::now();
  ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, message_for("w"))).result.ok());
  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, start + 500ms));
  // A second delivery marks the end of what the pass could have written.
  ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, message_for("w", "evt_marker"))).result.ok());
  auto frames = h.wait_recorded("w", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["payload"]["event_id"], "evt_marker");
  EXPECT_TRUE(h.take_events().empty());
}

TEST(DeliveryRetries, RecordItsWorkerQueuedIsLeftToThatWorkerAndWrittenToTheNextOne) {
  LoopHarness h;
  h.add_recorder("w");
  auto start = SteadyClock::now();
  ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, message_for("w"))).result.ok());
  const std::string id = h.state->pending_deliveries.begin()->first;
  h.run(atb::runtime::handle_worker_frame(
      *h.state,
      {"w", Json{{"type", "delivery_queued"}, {"payload", {{"delivery_id", id}, {"event_id", "evt_1"}}}}}));

  tick(h, start, 30, 1100ms);  // three times the attempt limit
  // A second delivery marks the end of what the passes could have written.
  ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, message_for("w", "evt_marker"))).result.ok());
  auto frames = h.wait_recorded("w", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["payload"]["delivery_id"], id);
  EXPECT_EQ(frames[1]["payload"]["event_id"], "evt_marker");
  auto events = h.take_events();
  EXPECT_TRUE(of_kind(events, "delivery_retry").empty());
  EXPECT_TRUE(of_kind(events, "message_delivery_failed").empty());
  ASSERT_TRUE(h.state->pending_deliveries.count(id));
  EXPECT_EQ(h.state->pending_deliveries[id].attempts, 1u);

  // A new worker under the name (a restart) has not got it.
  h.add_recorder("w");
  tick(h, start + 30 * 1100ms, 1, 1100ms);
  h.wait_until([&] {
    for (const auto& f : h.recorded("w"))
      if (f["payload"]["delivery_id"] == id) return true;
    return false;
  });
}

TEST(DeliveryRetries, AckNamingAnotherEventLeavesTheRecordToBeWrittenAgain) {
  LoopHarness h;
  h.add_recorder("w");
  auto start = SteadyClock::now();
  ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, message_for("w"))).result.ok());
  const std::string id = h.state->pending_deliveries.begin()->first;
  for (const char* type : {"delivery_queued", "delivery_ack"})
    h.run(atb::runtime::handle_worker_frame(
        *h.state,
        {"w", Json{{"type", type}, {"payload", {{"delivery_id", id}, {"event_id", "evt_other"}}}}}));
  ASSERT_TRUE(h.state->pending_deliveries.count(id));

  // Once the worker has been quiet for its hold, the record is written again.
  tick(h, start, 5, 1100ms);
  auto frames = h.wait_recorded("w", 2);
  EXPECT_EQ(frames[1]["payload"]["delivery_id"], id);
  auto retries = of_kind(h.take_events(), "delivery_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]["attempts"], 2);
}

}  // namespace
}  // namespace atb_test
