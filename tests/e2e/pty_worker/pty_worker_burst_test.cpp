// A long burst of deliveries sent to the worker at once: every one is typed
// once, in order, and verified by its echo, never by the time-out fallback.
// Run against the echo agent, which echoes a byte per write, and against `cat`
// on a raw terminal without the terminal's own echo, which writes back what it
// reads, a read at a time, as a full-screen agent does.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/broker/polling.hpp"
#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

constexpr int kBurst = 120;

std::string id_of(int i) {
  return "b" + std::to_string(i);
}

std::vector<std::string> ids_in(const std::vector<Json>& frames) {
  std::vector<std::string> ids;
  for (const auto& f : frames) ids.push_back(f["payload"].value("delivery_id", ""));
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

Json burst_delivery(int i) {
  return {{"delivery_id", id_of(i)},
          {"event_id", "ev-" + id_of(i)},
          {"from", "bob"},
          {"target", "alice"},
          {"body", "burst delivery number " + std::to_string(i) + " of the long queue"},
          {"workspace_id", nullptr},
          {"injection_mode", "wait"}};
}

TEST(PtyWorkerBurst, EveryDeliveryOfALongBurstIsTypedOnceInOrderAndVerifiedByItsEcho) {
  struct Case {
    std::string cli;
    std::string ready_line;
    bool logs_input;
  };
  const Case cases[] = {
      {fake_echo_agent(), "Fake echo agent", true},
      {"sh -c 'stty raw -echo && echo raw-cat-ready && exec cat'", "raw-cat-ready", false},
  };
  std::vector<std::string> sent;
  for (int i = 0; i < kBurst; ++i) sent.push_back(id_of(i));
  // Both programs take their bursts at the same time.
  std::vector<std::string> logs;
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (const auto& c : cases) {
    logs.push_back(make_temp_dir("ptyw") + "/input");
    workers.push_back(
        std::make_unique<WorkerProcess>(std::vector<std::string>{c.cli},
                                        std::map<std::string, std::string>{{"FAKE_INPUT_LOG", logs.back()}}));
  }
  for (size_t k = 0; k < workers.size(); ++k) {
    auto& w = *workers[k];
    // Typing starts once the terminal is in the mode the program set.
    ASSERT_TRUE(w.wait_for([&](const Json&) {
      return w.stream_text().find(cases[k].ready_line) != std::string::npos;
    })) << cases[k].cli;
    for (int i = 0; i < kBurst; ++i) w.send("deliver_trellan", burst_delivery(i), "r-" + id_of(i));
  }
  for (size_t k = 0; k < workers.size(); ++k) {
    SCOPED_TRACE(cases[k].cli);
    auto& w = *workers[k];
    // Generous: the burst needs a small fraction of this.
    size_t seen = 0;
    ASSERT_TRUE(w.wait_for(
        [&](const Json& f) { return f["type"] == "delivery_verified" && ++seen == kBurst; }, 300s));
    EXPECT_EQ(ids_in(w.frames_of("delivery_injected")), sent);
    // Echoes found in one pass are acknowledged newest first: each once, in any order.
    auto verified = w.frames_of("delivery_verified");
    for (const auto& f : verified) EXPECT_FALSE(f["payload"].contains("verification")) << f.dump();
    EXPECT_EQ(sorted(ids_in(verified)), sorted(sent));
    EXPECT_EQ(sorted(ids_in(w.frames_of("delivery_ack"))), sorted(sent));
    if (!cases[k].logs_input) continue;
    // Each text reached the agent once, in order, with its own Enter.
    // The echo verifies a text before its Enter is typed: wait for the last Enter.
    std::string typed;
    EXPECT_TRUE(holds_within([&] {
      typed = read_file(logs[k]);
      return std::count(typed.begin(), typed.end(), '\r') >= kBurst;
    }));
    EXPECT_EQ(std::count(typed.begin(), typed.end(), '\r'), kBurst);
    size_t from = 0;
    for (int i = 0; i < kBurst; ++i) {
      std::string needle = "burst delivery number " + std::to_string(i) + " of";
      size_t at = typed.find(needle, from);
      ASSERT_NE(at, std::string::npos) << needle;
      EXPECT_EQ(typed.find(needle, at + 1), std::string::npos) << needle;
      from = at;
    }
  }
}

}  // namespace
}  // namespace atb_test
