// create_codex_session against the fake Codex app server: the exact request
// lines, the answers it must pass over or refuse, and no process left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "broker/codex_session/session.hpp"
#include "e2e/headless/headless_support.hpp"

namespace atb_test {
namespace {

using atb::codex_session::create_codex_session;
using Env = std::vector<std::pair<std::string, std::string>>;

// Each test gets a fresh fixture, and so its own folder member. The helpers work as a loop: env()
// tells the fake server where to write its log and pid, the call under test runs it, then log()
// and expect_no_process_left() read those files back. They are therefore only useful once
// create_codex_session has returned.
class CodexSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(folder.path("work"));
    // A second name for the same directory, so a test can pass a path that is not canonical and
    // see which form reaches the server.
    std::filesystem::create_directory_symlink(folder.path("work"), folder.path("link"));
  }
  std::string program() const { return std::string(ATB_FAKES_DIR) + "/fake-codex-app-server"; }
  // Takes the variables by value and appends the two paths, so a caller's own list, such as a
  // table row, stays unchanged.
  Env env(Env extra) const {
    extra.emplace_back("FAKE_CODEX_LOG", folder.path("log"));
    extra.emplace_back("FAKE_CODEX_PID_FILE", folder.path("pid"));
    return extra;
  }
  // Parses one JSON value per newline-terminated line. With the text "{}\n{", the newline is found
  // at 2, substr(0, 2) gives "{}", and the unterminated rest is dropped. An empty log yields an
  // empty vector.
  std::vector<Json> log() const {
    std::vector<Json> entries;
    std::string text = read_file(folder.path("log"));
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      entries.push_back(Json::parse(text.substr(start, nl - start)));
    return entries;
  }
  void expect_no_process_left() {
    std::string pid = read_file(folder.path("pid"));
    // Guards std::stol below, which throws on an empty string. A failed ASSERT here leaves only
    // this helper; the calling test carries on.
    ASSERT_FALSE(pid.empty());
    // Reaped before the call returned: not even a zombie is left.
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(pid))));
    // Signal 0 delivers nothing and only checks that the pid exists. It still succeeds for a
    // zombie, so a nonzero result shows the child was waited for.
    EXPECT_NE(::kill(static_cast<pid_t>(std::stol(pid)), 0), 0);
  }

  AgentFolder folder;
};

TEST_F(CodexSession, ThreeRequestsInOrderAndTheThreadId) {
  ::setenv("CODEX_INHERITED", "from-parent", 1);
  // The parent variable must be set before this call for the child to inherit it. It is unset
  // before the first ASSERT, so an early return cannot leak it into later tests.
  auto thread = create_codex_session(
      program(), folder.path("link"),
      env({{"CODEX_SET", "given"}, {"FAKE_CODEX_ENV_NAMES", "CODEX_SET,CODEX_INHERITED"}}),
      {"--model", "o3", "-c", "model_reasoning=high", "--full-auto", "write a poem"});
  ::unsetenv("CODEX_INHERITED");
  ASSERT_TRUE(thread.ok()) << thread.error().chain_text();
  EXPECT_EQ(*thread, "thr-1");
  expect_no_process_left();
  auto entries = log();
  // One start-up entry plus three requests. This has to be an ASSERT because the checks below
  // index up to entries[3].
  ASSERT_EQ(entries.size(), 4u);
  std::string canonical = std::filesystem::canonical(folder.path("work")).string();
  // "--model o3" and the prompt "write a poem" are dropped, while "-c" with its value and
  // "--full-auto" follow the fixed arguments in their given order.
  EXPECT_EQ(entries[0]["argv"],
            Json({"app-server", "--listen", "stdio://", "-c", "model_reasoning=high", "--full-auto"}));
  // The call was given the link, yet the server runs in the resolved directory, and thread/start
  // below names that same path.
  EXPECT_EQ(entries[0]["cwd"], canonical);
  // Variables passed in are added to the parent's environment instead of replacing it.
  EXPECT_EQ(entries[0]["env"], Json({{"CODEX_SET", "given"}, {"CODEX_INHERITED", "from-parent"}}));
  // Compared as raw text, so key order and spacing count too. ATB_VERSION is joined by literal
  // concatenation and must be a string literal.
  EXPECT_EQ(
      entries[1]["line"],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true,"suppressNotifications":[]},"clientInfo":{"name":"agent-trellan","version":")" ATB_VERSION
      R"("}}})");
  EXPECT_EQ(entries[2]["line"], R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"cwd":")" +
                                    canonical + R"(","ephemeral":false}})");
  // The threadId here is the one returned to the caller, so this request can only be built after
  // thread/start is answered.
  EXPECT_EQ(
      entries[3]["line"],
      R"({"id":3,"jsonrpc":"2.0","method":"thread/inject_items","params":{"items":[{"content":[{"text":"","type":"output_text"}],"role":"assistant","type":"message"}],"threadId":"thr-1"}})");
}

TEST_F(CodexSession, AnswersItMustPassOverOrRefuse) {
  struct Case {
    Env env;
    std::optional<std::string> error;  // none: success
  };
  // The first four rows must not disturb the exchange. An error of null still counts as a failure,
  // and an error object is printed with sorted keys: message, code goes in and code, message comes
  // out.
  const std::vector<Case> cases = {
      {{{"FAKE_CODEX_NOISE", "1"}}, std::nullopt},
      {{{"FAKE_CODEX_STRING_ID", "1"}}, std::nullopt},
      {{{"FAKE_CODEX_CRLF", "1"}}, std::nullopt},
      {{{"FAKE_CODEX_STDERR", "warming up\nready"}}, std::nullopt},
      {{{"FAKE_CODEX_ERROR", "initialize:null"}}, "Codex app-server `initialize` failed: null"},
      {{{"FAKE_CODEX_ERROR", R"(thread/start:{"message":"no","code":-1})"}},
       R"(Codex app-server `thread/start` failed: {"code":-1,"message":"no"})"},
      {{{"FAKE_CODEX_THREAD_ID", "42"}}, "Codex app-server thread/start response missing thread.id"},
      {{{"FAKE_CODEX_NO_RESULT", "initialize"}}, "Codex app-server `initialize` response missing result"},
      {{{"FAKE_CODEX_EXIT_BEFORE", "thread/inject_items"}},
       "Codex app-server exited before responding to `thread/inject_items`"},
  };
  for (const auto& c : cases) {
    // Every row shares one pid path. Without the removal, a row whose server wrote no pid would
    // pass on the previous row's dead process.
    std::remove(folder.path("pid").c_str());
    auto thread = create_codex_session(program(), folder.path("work"), env(c.env), {});
    // Reads the first variable, so every row needs at least one.
    std::string label = c.env[0].first + "=" + c.env[0].second;
    if (c.error) {
      ASSERT_FALSE(thread.ok()) << label;
      EXPECT_EQ(thread.error().message(), *c.error) << label;
    } else {
      ASSERT_TRUE(thread.ok()) << label << ": " << thread.error().chain_text();
      EXPECT_EQ(*thread, "thr-1");
    }
    // Runs after success and refusal alike, since both must clean up the child.
    expect_no_process_left();
  }
}

TEST_F(CodexSession, ASilentServerRunsIntoTheLimitAndIsKilled) {
  // The server stays silent, so only the 300 ms limit can end this call.
  auto thread = create_codex_session(program(), folder.path("work"), env({{"FAKE_CODEX_SILENT", "1"}}), {},
                                     std::chrono::milliseconds(300));
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.error().message(),
            "timed out creating Codex session via `" + program() + " app-server --listen stdio://`");
  expect_no_process_left();
  EXPECT_EQ(log().size(), 2u);  // start-up and the initialize line
}

// Long plain-text lines before every answer are passed over whole, and the
// exchange keeps to its limit even while output never pauses. The first
// exchange gets a limit no machine's reading of the noise comes near (the
// speed of that reading is measured in bench/codex_session_bench.cpp).
TEST_F(CodexSession, LongNoiseLinesAreSkippedWithinTheLimit) {
  // The shift gives 48 * 1048576, so the variable reads "1:50331648".
  auto thread = create_codex_session(program(), folder.path("work"),
                                     env({{"FAKE_CODEX_LONG_LINES", "1:" + std::to_string(48u << 20)}}), {},
                                     std::chrono::seconds(100));
  ASSERT_TRUE(thread.ok()) << thread.error().chain_text();
  EXPECT_EQ(*thread, "thr-1");
  expect_no_process_left();

  // Far more output than the limit lets through: the limit ends it.
  auto endless = create_codex_session(program(), folder.path("work"),
                                      env({{"FAKE_CODEX_LONG_LINES", "1000000:" + std::to_string(1u << 20)}}),
                                      {}, std::chrono::milliseconds(500));
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(),
            "timed out creating Codex session via `" + program() + " app-server --listen stdio://`");
  expect_no_process_left();
}

TEST_F(CodexSession, AStartThatFailsNamesTheCommand) {
  struct Case {
    std::string program;
    std::string cwd;
  };
  // One row has a missing working directory, the other a missing program. Both must give the same
  // outer message, which names the command even when the directory is at fault.
  const std::vector<Case> cases = {{program(), folder.path("missing")},
                                   {folder.path("no-such-codex"), folder.path("work")}};
  for (const auto& c : cases) {
    auto thread = create_codex_session(c.program, c.cwd, {}, {});
    ASSERT_FALSE(thread.ok());
    EXPECT_EQ(thread.error().message(), "failed to start `" + c.program + " app-server --listen stdio://`");
    // The system's reason is kept as a separate cause, not in the message. The size is asserted
    // first because the next line indexes the list.
    ASSERT_EQ(thread.error().causes().size(), 1u);
    EXPECT_NE(thread.error().causes()[0].find("No such file or directory"), std::string::npos);
  }
}

}  // namespace
}  // namespace atb_test
