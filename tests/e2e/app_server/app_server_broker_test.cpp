// A whole broker handing messages to an app-server agent: its worker runs in
// the small program beside the broker; with a slow server the worker takes
// every message as the broker writes it, so the broker does not write it
// again while the prompts ahead of it are posted, and each message reaches
// the server once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e/app_server/app_server_agent.hpp"
#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

TEST(AppServerBroker, TheWorkerRunsInTheSmallProgramBesideTheBroker) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  EXPECT_EQ(app_server_worker_program(broker), std::filesystem::canonical(ATB_HEADLESS_BINARY).string());
}

TEST(AppServerBroker, ASlowServerGetsEachMessageOnce) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto& fake = run.service();
  // The fake plays the agent server too: each prompt takes longer than the
  // broker waits for word of a message before it writes it again.
  const std::string prompt_path = "/session/ses-slow/prompt_async";
  fake.control("POST", "/_fake/script",
               json{{"method", "POST"}, {"path", prompt_path}, {"responses", {{{"status", 204}, {"delay_ms", 7000}}}}}
                   .dump());
  json body = {{"cli", "opencode"},
               {"harnessConfig",
                {{"runtime", "app_server"},
                 {"protocol", "opencode"},
                 {"endpoint", fake.base_url()},
                 {"sessionId", "ses-slow"}}}};
  auto spawned = run.api().spawn("remote", body);
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "remote")) << run.process().stderr_text();

  const std::vector<std::string> notes = {"first note", "second note", "third note"};
  for (const auto& note : notes) {
    auto reply = run.send("remote", note);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "remote", notes.size(), 90s))
      << run.process().stderr_text();

  std::map<std::string, int> posted;
  std::size_t prompts = 0;
  for (const auto& r : fake.control("GET", "/_fake/requests")) {
    if (r.value("method", "") != "POST" || r.value("path", "") != prompt_path) continue;
    ++prompts;
    for (const auto& note : notes)
      if (r.value("body", "").find(note) != std::string::npos) ++posted[note];
  }
  EXPECT_EQ(prompts, notes.size());
  for (const auto& note : notes) EXPECT_EQ(posted[note], 1) << note;
  EXPECT_EQ(run.events("delivery_queued", "remote").size(), notes.size());
  EXPECT_TRUE(run.events("delivery_retry", "remote").empty()) << run.events("delivery_retry", "remote").size();
  EXPECT_TRUE(run.events("message_delivery_failed", "remote").empty());
}

// The agent's state in the listing, or none.
std::string listed_state(MaintenanceRun& run, const std::string& name) {
  auto list = run.api().call("GET", "/api/spawned").json();
  if (!list.is_object() || !list["agents"].is_array()) return "";
  for (const auto& a : list["agents"])
    if (a.value("name", "") == name) return a.value("current_state", "");
  return "";
}

// An app server sends no idle report: the agent is listed working while a
// prompt is outstanding and idle once none is, confirmed or failed.
TEST(AppServerBroker, TheAgentIsIdleOnceNoPromptIsOutstanding) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  auto& fake = run.service();
  const std::string prompt_path = "/session/ses-idle/prompt_async";
  json body = {{"cli", "opencode"},
               {"harnessConfig",
                {{"runtime", "app_server"},
                 {"protocol", "opencode"},
                 {"endpoint", fake.base_url()},
                 {"sessionId", "ses-idle"}}}};
  auto spawned = run.api().spawn("remote", body);
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(run.wait_event("worker_ready", "remote")) << run.process().stderr_text();

  // The server keeps the first prompt: it is outstanding.
  fake.control("POST", "/_fake/script",
               json{{"method", "POST"}, {"path", prompt_path}, {"responses", {{{"status", 204}}}}}.dump());
  fake.control("POST", "/_fake/hold", json{{"method", "POST"}, {"path", prompt_path}}.dump());
  ASSERT_EQ(run.send("remote", "first note").status, 200);
  ASSERT_TRUE(run.wait_event("delivery_queued", "remote")) << run.process().stderr_text();
  ASSERT_TRUE(holds_within([&] { return fake.recorded("POST", prompt_path) == 1; }));
  EXPECT_EQ(listed_state(run, "remote"), "working");
  fake.control("POST", "/_fake/release");
  ASSERT_TRUE(run.wait_event("message_delivery_confirmed", "remote")) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return listed_state(run, "remote") == "idle"; })) << listed_state(run, "remote");

  // A prompt the server refuses leaves nothing outstanding either.
  fake.control("POST", "/_fake/script",
               json{{"method", "POST"}, {"path", prompt_path}, {"responses", {{{"status", 400}}}}}.dump());
  ASSERT_EQ(run.send("remote", "second note").status, 200);
  ASSERT_TRUE(run.wait_event("message_delivery_failed", "remote")) << run.process().stderr_text();
  EXPECT_TRUE(holds_within([&] { return listed_state(run, "remote") == "idle"; })) << listed_state(run, "remote");
}

}  // namespace
}  // namespace atb_test
