// A whole broker handing messages to an app-server agent whose server is
// slow: the worker takes every message as the broker writes it, so the
// broker does not write it again while the prompts ahead of it are posted,
// and each message reaches the server once.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace atb_test
