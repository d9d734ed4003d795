// A whole broker handing messages to real pty workers: a worker that stops
// reading costs only itself, a hand-over that did not finish in time is
// still a local delivery (left for retry, never published through the
// service as well), a service message waits one retry interval for a blocked agent,
// repeats come one retry interval apart, a busy worker's queued messages
// are never re-written nor reported failed, and a message a stopped worker
// types after it continues is confirmed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "e2e/maintenance_process/maintenance_run.hpp"
#include "e2e/service_events/event_builders.hpp"
#include "e2e/broker/process_stop.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A message of about `size` bytes that starts with its own marker.
std::string big_message(const std::string& marker, std::size_t size) {
  return marker + " " + std::string(size, 'y') + " end-" + marker;
}

// The service requests recorded with this method and path.
std::size_t service_requests(MaintenanceRun& run, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : run.service().control("GET", "/_fake/requests"))
    if (r["method"] == method && r["path"] == path) ++n;
  return n;
}

// Spawns `name` and stops its pty worker; the worker's pid.
pid_t spawn_stopped(MaintenanceRun& run, const std::string& name) {
  run.spawn(name);
  auto worker = run.worker_pid(name);
  EXPECT_TRUE(worker);
  if (!worker) return -1;
  EXPECT_TRUE(stop_process(*worker));
  return *worker;
}

TEST(DeliveryProcess, StoppedWorkerCostsOnlyItselfAndGetsEachMessageOnceWhenItResumes) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("healthy");
  const pid_t stuck = spawn_stopped(run, "stuck");
  ASSERT_GT(stuck, 0);

  // Far more than its input pipe holds: the rest cannot be written now,
  // yet each is the stopped worker's, left for retry.
  constexpr int kMessages = 12;
  for (int i = 0; i < kMessages; ++i) {
    auto reply = run.send("stuck", big_message("BIG-" + std::to_string(i) + ":", 30 * 1024));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["local"], true) << i << ": " << reply.body;
    EXPECT_EQ(reply.json()["delivered"], 1) << i << ": " << reply.body;
  }
  EXPECT_EQ(service_requests(run, "POST", "/v1/dm"), 0u);

  // The loop is not held by the stopped worker's deliveries.
  auto healthy = run.send("healthy", "hello healthy");
  ASSERT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(healthy.json()["local"], true) << healthy.body;
  EXPECT_EQ(run.api().call("GET", "/api/status").status, 200);
  EXPECT_TRUE(holds_within([&] { return run.typed().find("hello healthy") != std::string::npos; }));

  ASSERT_EQ(::kill(stuck, SIGCONT), 0);
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "stuck", kMessages, 90s))
      << run.process().stderr_text();
  const std::string typed = run.typed();
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(occurrences(typed, "end-BIG-" + std::to_string(i) + ":"), 1u) << i;
  EXPECT_TRUE(run.events("message_delivery_failed", "stuck").empty());
}

// The hand-over of a message larger than the worker's input pipe waits for
// the stopped worker beside the loop: other requests are answered meanwhile,
// and once the worker reads again the message counts as delivered.
TEST(DeliveryProcess, HandOverWaitingForAStoppedWorkerLeavesTheLoopFree) {
  // Limits far beyond the test's own waits: a loop that waited for the
  // write would answer the status only with the send.
  MaintenanceRun run(std::map<std::string, std::string>{{"AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS", "30000"},
                                                        {"AGENT_TRELLAN_DELIVERY_RETRY_MS", "30000"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  const pid_t stuck = spawn_stopped(run, "stuck");
  ASSERT_GT(stuck, 0);

  auto send = std::async(std::launch::async, [&] { return run.send("stuck", big_message("WAIT:", 100 * 1024)); });
  ASSERT_TRUE(run.process().wait_stderr("resolved HTTP API send targets")) << run.process().stderr_text();
  auto status = run.api().call("GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(send.wait_for(0s), std::future_status::timeout) << "the status was answered only after the send";
  auto listed = run.api().call("GET", "/api/spawned");
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(send.wait_for(0s), std::future_status::timeout) << "the listing was answered only after the send";

  ASSERT_EQ(::kill(stuck, SIGCONT), 0);
  auto reply = send.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["local"], true) << reply.body;
  EXPECT_EQ(reply.json()["delivered"], 1) << reply.body;
  EXPECT_EQ(service_requests(run, "POST", "/v1/dm"), 0u);
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "stuck", 1, 60s)) << run.process().stderr_text();
  EXPECT_EQ(occurrences(run.typed(), "end-WAIT:"), 1u);
  EXPECT_TRUE(run.events("message_delivery_failed", "stuck").empty());
}

// A write not through before its limit, whichever of the two limits is the
// shorter, is still the worker's: the send is answered as local, nothing is
// published through the service (which would answer a local agent "not
// found", or hand it over twice) and the retry pass delivers it once.
struct UnfinishedCase {
  const char* name;
  const char* retry_ms;
  const char* log_line;  // what the send request logs for it
};

class UnfinishedHandOver : public ::testing::TestWithParam<UnfinishedCase> {};

TEST_P(UnfinishedHandOver, IsAnsweredAsLocalAndDeliveredOnceLater) {
  MaintenanceRun run(
      std::map<std::string, std::string>{{"AGENT_TRELLAN_DELIVERY_RETRY_MS", GetParam().retry_ms}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  const pid_t blocked = spawn_stopped(run, "blocked");
  ASSERT_GT(blocked, 0);

  auto reply = run.send("blocked", big_message("LATE:", 100 * 1024));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["local"], true) << reply.body;
  EXPECT_EQ(reply.json()["delivered"], 1) << reply.body;
  EXPECT_FALSE(reply.json().contains("vossmere_published")) << reply.body;
  EXPECT_TRUE(run.process().wait_stderr(GetParam().log_line)) << run.process().stderr_text();
  EXPECT_TRUE(run.process().wait_stderr("local delivery left for retry")) << run.process().stderr_text();

  ASSERT_EQ(::kill(blocked, SIGCONT), 0);
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "blocked", 1, 60s)) << run.process().stderr_text();
  EXPECT_EQ(occurrences(run.typed(), "end-LATE:"), 1u);
  EXPECT_EQ(service_requests(run, "POST", "/v1/dm"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, UnfinishedHandOver,
                         ::testing::Values(
                             // Equal limits: the retry interval's own ends it.
                             UnfinishedCase{"RetryAsLongAsTheLocalTimeout", "3000",
                                            "pending trellan delivery timed out after 3000ms"},
                             // The local deadline is the shorter.
                             UnfinishedCase{"RetryLongerThanTheLocalTimeout", "5000",
                                            "local delivery attempt timed out"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryProcess, ServiceMessageWaitsOneRetryIntervalForABlockedAgent) {
  // A local delivery time-out far beyond the API's own 30 s: only the retry
  // interval keeps the loop free for the next request.
  MaintenanceRun run(
      std::map<std::string, std::string>{{"AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS", "60000"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("healthy");
  const pid_t blocked = spawn_stopped(run, "blocked");
  ASSERT_GT(blocked, 0);
  run.service().control("POST", "/_fake/dm/conversations",
                        json{{"id", "conv_b"}, {"participants", {"alice", "blocked"}}}.dump());

  run.push(events::direct_message("m1", "conv_b", "alice", big_message("SVC:", 100 * 1024)));
  ASSERT_TRUE(run.process().wait_stderr("DM participant-based routing targets"))
      << run.process().stderr_text();
  auto healthy = run.send("healthy", "still served");
  ASSERT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(healthy.json()["local"], true) << healthy.body;

  // The abandoned record waits as it was made: no attempt counted, no error.
  json record;
  ASSERT_TRUE(holds_within([&] {
    for (const auto& r : run.pending_file())
      if (r.value("worker_name", "") == "blocked") record = r;
    return record.is_object();
  })) << run.process().stderr_text();
  EXPECT_EQ(record["attempts"], 0) << record.dump();
  EXPECT_TRUE(record["last_error"].is_null()) << record.dump();

  ASSERT_EQ(::kill(blocked, SIGCONT), 0);
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "blocked", 1, 60s)) << run.process().stderr_text();
  EXPECT_EQ(occurrences(run.typed(), "end-SVC:"), 1u);
}

TEST(DeliveryProcess, RepeatsToAMuteWorkerComeOneIntervalApartUntilTheTenthWrite) {
  // An interval of one tick: a repeat that slipped would come a tick late.
  MaintenanceRun run(std::map<std::string, std::string>{{"AGENT_TRELLAN_DELIVERY_RETRY_MS", "500"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  const pid_t mute = spawn_stopped(run, "mute");
  ASSERT_GT(mute, 0);

  auto reply = run.send("mute", "are you there");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["local"], true) << reply.body;
  auto failed = run.wait_event("message_delivery_failed", "mute", 1, 60s);
  ::kill(mute, SIGCONT);
  ASSERT_TRUE(failed) << run.process().stderr_text();
  EXPECT_EQ((*failed)["attempts"], 10);
  EXPECT_EQ((*failed)["lastError"], "max delivery retries exceeded");

  auto retries = run.events("delivery_retry", "mute");
  ASSERT_EQ(retries.size(), 9u);
  for (std::size_t i = 0; i < retries.size(); ++i) EXPECT_EQ(retries[i]["attempts"], i + 2);
  // Eight gaps of one interval each; a tick slipped per repeat doubles it.
  auto at = run.arrivals("delivery_retry", "mute");
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(at.back() - at.front());
  EXPECT_LT(span, 6000ms) << span.count();
}

// Many messages for one worker that types them one after another.
struct BusyCase {
  const char* name;
  bool queued_first;  // held in manual_flush, then flushed at once
};

class BusyWorker : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyWorker, GetsEveryMessageOnceInOrderWithoutRewritesOrFailures) {
  // Ten repeats take five seconds: the worker's backlog outlasts them.
  MaintenanceRun run(std::map<std::string, std::string>{{"AGENT_TRELLAN_DELIVERY_RETRY_MS", "500"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("busy");
  if (GetParam().queued_first) {
    auto mode =
        run.api().call("PUT", "/api/spawned/busy/delivery-mode", json{{"mode", "manual_flush"}}.dump());
    ASSERT_EQ(mode.status, 200) << mode.body;
  }
  constexpr int kMessages = 100;
  auto note = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "note-%03d.", i);
    return std::string(text);
  };
  for (int i = 0; i < kMessages; ++i) {
    auto reply = run.send("busy", note(i));
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json()["local"], true) << reply.body;
  }
  if (GetParam().queued_first) {
    auto flushed = run.api().call("POST", "/api/spawned/busy/flush");
    ASSERT_EQ(flushed.status, 200) << flushed.body;
  }

  auto confirmed = [&] { return run.events("message_delivery_confirmed", "busy").size(); };
  auto failed = [&] { return run.events("message_delivery_failed", "busy").size(); };
  ASSERT_TRUE(run.read_events_until([&] { return confirmed() + failed() >= kMessages; }, 100s))
      << run.process().stderr_text();
  EXPECT_EQ(failed(), 0u);
  EXPECT_EQ(confirmed(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(run.events("delivery_retry", "busy").size(), 0u);
  const std::string typed = run.typed();
  std::size_t last = 0;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(occurrences(typed, note(i)), 1u) << note(i);
    auto at = typed.find(note(i));
    EXPECT_TRUE(at != std::string::npos && at >= last) << note(i) << " out of order";
    if (at != std::string::npos) last = at;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BusyWorker,
                         ::testing::Values(BusyCase{"Sends", false}, BusyCase{"FlushedQueue", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker stopped with a message for it, long past the give-up time: once
// it runs again and confirms the message, the confirmation is raised, even
// after a failure was published for it while it stood still.
struct StoppedCase {
  const char* name;
  const char* stop_after;  // the worker's delivery event to stop it after; none: before it reads
  bool failure_published;  // the broker gave up while it was stopped
};

class StoppedWorker : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedWorker, ConfirmsTheMessageItTypesAfterItContinues) {
  // Ten writes take five seconds at one tick apart.
  MaintenanceRun run(std::map<std::string, std::string>{{"AGENT_TRELLAN_DELIVERY_RETRY_MS", "500"}});
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  pid_t worker = -1;
  const std::string stop_after = GetParam().stop_after;
  if (stop_after.empty()) {
    worker = spawn_stopped(run, "napper");
    ASSERT_GT(worker, 0);
  } else {
    run.spawn("napper");
    worker = run.worker_pid("napper").value_or(-1);
    ASSERT_GT(worker, 0);
  }
  auto reply = run.send("napper", "wake-up note");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(reply.json()["local"], true) << reply.body;
  if (!stop_after.empty()) {
    ASSERT_TRUE(run.wait_event(stop_after, "napper")) << run.process().stderr_text();
    ASSERT_TRUE(stop_process(worker));
  }

  if (GetParam().failure_published) {
    auto failed = run.wait_event("message_delivery_failed", "napper", 1, 60s);
    if (!failed) ::kill(worker, SIGCONT);
    ASSERT_TRUE(failed) << run.process().stderr_text();
    EXPECT_EQ((*failed)["lastError"], "max delivery retries exceeded");
  } else {
    // Twice the give-up time of a record its worker does not hold.
    EXPECT_FALSE(run.wait_event("message_delivery_failed", "napper", 1, 12s)) << run.process().stderr_text();
  }
  ASSERT_EQ(::kill(worker, SIGCONT), 0);

  auto confirmed = run.wait_event("message_delivery_confirmed", "napper", 1, 60s);
  ASSERT_TRUE(confirmed) << run.process().stderr_text();
  ASSERT_TRUE(run.wait_event("delivery_verified", "napper", 1, 60s)) << run.process().stderr_text();
  EXPECT_EQ((*confirmed)["to"], "napper") << confirmed->dump();
  EXPECT_EQ(occurrences(run.typed(), "wake-up note"), 1u);
  auto failures = run.events("message_delivery_failed", "napper");
  EXPECT_EQ(failures.size(), GetParam().failure_published ? 1u : 0u);
  for (const auto& f : failures) EXPECT_EQ(f["delivery_id"], (*confirmed)["delivery_id"]);
  // Its repeated frames and second report raise no second confirmation.
  EXPECT_FALSE(run.wait_event("message_delivery_confirmed", "napper", 2, 3s));
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedWorker,
                         ::testing::Values(
                             // Its input took every write; it read none.
                             StoppedCase{"BeforeItReadsTheMessage", "", true},
                             // It holds the message: never given up while it runs.
                             StoppedCase{"AfterItQueuedTheMessage", "delivery_queued", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message its agent never echoed is acknowledged by the time-out, and
// everything that tells of it says so instead of passing for a seen echo:
// the live event, its replay, the broker's log and the demo's summary.
TEST(DeliveryProcess, AnEchoNeverSeenIsReportedAsTheTimeOutFallback) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  run.spawn("silent");
  auto reply = run.send("silent", "a note nobody echoes");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto verified = run.wait_event("delivery_verified", "silent", 1, 60s);
  ASSERT_TRUE(verified) << run.process().stderr_text();
  EXPECT_EQ((*verified)["verification"], "timeout_fallback") << verified->dump();
  EXPECT_EQ((*verified)["reason"], "echo not detected within 5s window") << verified->dump();

  auto replay = run.api().call("GET", "/api/events/replay");
  ASSERT_EQ(replay.status, 200) << replay.body;
  const json replay_events = replay.json()["events"];
  json replayed;
  for (const auto& e : replay_events)
    if (e.value("kind", "") == "delivery_verified" && e.value("name", "") == "silent") replayed = e;
  EXPECT_EQ(replayed, *verified) << replay.body;

  // The log line may reach the pipe after the event reaches the API.
  ASSERT_TRUE(run.process().wait_stderr("delivery acknowledged by time-out fallback; its echo was never seen"))
      << run.process().stderr_text();
  std::string logged;
  for (const auto& line : run.process().stderr_lines())
    if (line.find((*verified)["delivery_id"].get<std::string>()) != std::string::npos &&
        line.find("delivery ") != std::string::npos && line.find("verif") != std::string::npos)
      logged += line + "\n";
  EXPECT_NE(logged.find("delivery acknowledged by time-out fallback; its echo was never seen"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("delivery verified by echo detection"), std::string::npos) << logged;

  RunOptions summary;
  summary.args = {std::string(ATB_SCRIPTS_DIR) + "/delivery-outcome.sh"};
  summary.stdin_text = replay.body;
  auto outcome = run_program("/bin/bash", summary);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "acknowledged by the time-out fallback, its echo never seen: echo not detected within 5s window\n");
}

}  // namespace
}  // namespace atb_test
