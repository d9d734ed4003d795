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

// A thread id the app server answers is outside input: one that is empty,
// would be read as an option, or carries control characters never reaches
// the agent's command line; the agent starts without a session, and the
// broker says why.
TEST(CodexSpawnProcess, AMalformedThreadIdStartsTheAgentWithoutASession) {
  struct Row {
    std::string label;
    std::string thread_id;  // the JSON value the app server answers
  };
  for (const auto& row : {Row{"empty", R"("")"},
                          Row{"an option", R"("--dangerously-bypass-approvals-and-sandbox")"},
                          Row{"controls", R"("thr\n\u001b[31mred")"}}) {
    SCOPED_TRACE(row.label);
    AgentFolder folder;
    std::filesystem::create_directory(folder.path("codex-bin"));
    std::filesystem::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-codex-app-server",
                                    folder.path("codex-bin") + "/codex");
    ApiBroker broker({}, {{"PATH", folder.path("codex-bin") + ":/usr/bin:/bin"},
                          {"FAKE_CODEX_LOG", folder.path("codex.log")},
                          {"FAKE_CODEX_THREAD_ID", row.thread_id}});
    ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
    auto reply = broker.spawn("coder", {{"cli", "codex"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.json()["sessionId"].is_null()) << reply.body;

    // The agent's own start follows the app server's: it names no thread.
    std::vector<Json> starts;
    EXPECT_TRUE(holds_within([&] {
      starts.clear();
      std::string text = read_file(folder.path("codex.log"));
      for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto entry = Json::parse(text.substr(start, nl - start));
        if (entry.contains("argv")) starts.push_back(entry["argv"]);
      }
      return starts.size() == 2;
    })) << read_file(folder.path("codex.log"));
    ASSERT_EQ(starts.size(), 2u);
    const Json& agent = starts[1];
    for (const auto& arg : agent) EXPECT_NE(arg.get<std::string>(), "resume") << agent.dump();
    EXPECT_TRUE(broker.process().wait_stderr("spawning without sessionId")) << broker.process().stderr_text();
  }
}

}  // namespace
}  // namespace atb_test
