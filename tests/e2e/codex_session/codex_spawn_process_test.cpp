// A whole broker spawning a Codex agent: before the agent starts, the Codex
// program (the fake app server, on PATH as "codex") creates a thread, and
// the spawn's answer carries it as the session.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/broker/polling.hpp"
#include "e2e/headless/headless_support.hpp"
#include "e2e/listen_api/api_broker.hpp"

namespace atb_test {
namespace {

TEST(CodexSpawnProcess, ACodexSpawnStartsOnAFreshThread) {
  AgentFolder folder;
  std::filesystem::create_directory(folder.path("codex-bin"));
  std::filesystem::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-codex-app-server",
                                  folder.path("codex-bin") + "/codex");
  ApiBroker broker({}, {{"PATH", folder.path("codex-bin") + ":/usr/bin:/bin"},
                        {"FAKE_CODEX_LOG", folder.path("codex.log")},
                        {"FAKE_CODEX_THREAD_ID", "\"thr-fresh\""}});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  auto reply = broker.spawn("coder", {{"cli", "codex"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["sessionId"], "thr-fresh") << reply.body;

  // The app server was asked for the three steps; the agent resumes the thread.
  std::vector<std::string> methods;
  std::string text = read_file(folder.path("codex.log"));
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto entry = Json::parse(text.substr(start, nl - start));
    if (entry.contains("line")) methods.push_back(Json::parse(entry["line"].get<std::string>())["method"]);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "thread/start", "thread/inject_items"}));
  EXPECT_TRUE(holds_within([&] {
    text = read_file(folder.path("codex.log"));
    return text.find("\"resume\",\"thr-fresh\"]") != std::string::npos;
  })) << text;
}

}  // namespace
}  // namespace atb_test
