// The start-up dialogs of the real programs. The trust of the agent's own
// folder is the broker's to give: it is answered by its accepting option and
// the program goes on to take messages. A dialog that is the user's choice
// (which key to use) is never answered by the broker: deliveries wait, the
// agent is reported blocked on it, and once a person has answered through
// the terminal input route the held message goes in.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/broker/polling.hpp"
#include "real_agents/home_seeds.hpp"
#include "real_agents/real_agent_run.hpp"

namespace atb_test::real_agents {
namespace {

struct TrustCase {
  const char* name;
  const char* cli;
  std::function<void(const fs::path& home, const fs::path& project)> seed;  // the project untrusted
  // Whether the program's own settings now trust the project.
  std::function<bool(const fs::path& home, const fs::path& project)> trusted;
  std::map<std::string, std::string> env = {};  // for the program, beside the sandbox's
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

const TrustCase kTrustCases[] = {
    {"ClaudeCode", "claude",
     [](const fs::path& h, const fs::path& p) { seed_claude(h, p, {.project_trusted = false}); },
     [](const fs::path& h, const fs::path& p) {
       auto settings = json::parse(file_text(h / ".claude.json"), nullptr, false);
       return settings.is_object() && settings["projects"][p.string()].value("hasTrustDialogAccepted", false);
     }},
    {"GeminiCli", "gemini", [](const fs::path& h, const fs::path& p) { seed_gemini(h, p, false); },
     [](const fs::path& h, const fs::path& p) {
       auto folders = json::parse(file_text(h / ".gemini" / "trustedFolders.json"), nullptr, false);
       return folders.is_object() && folders.contains(p.string());
     }},
    {"Droid", "droid", [](const fs::path& h, const fs::path& p) { seed_droid(h, p, false); },
     [](const fs::path& h, const fs::path& p) {
       auto settings = json::parse(file_text(h / ".factory" / "settings.json"), nullptr, false);
       return settings.is_object() && settings.value("trustedFolders", json::object()).contains(p.string());
     },
     droid_airgapped()},
};

class TrustDialog : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustDialog, IsPassedAndTheProgramTakesItsFirstMessage) {
  const TrustCase& c = GetParam();
  RealAgentRun run(c.env);
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  c.seed(run.home(), run.project());
  const std::string name = std::string("trusting-") + c.cli;

  ASSERT_TRUE(run.spawn_ready(name, c.cli)) << run.context(name);
  EXPECT_FALSE(run.readiness_fell_back(name)) << run.context(name);
  EXPECT_TRUE(holds_within([&] { return c.trusted(run.home(), run.project()); }, 10s))
      << "the program does not trust its folder\n" << run.context(name);

  const std::string marker = "TRUSTED" + std::to_string(::getpid());
  auto verified = run.send_verified(name, "A first note after the trust question, " + marker + ".");
  ASSERT_TRUE(verified) << run.context(name);
  EXPECT_NE(verified->value("verification", ""), "timeout_fallback") << verified->dump() << run.context(name);
  for (const char* kind : {"agent_exit", "agent_exited"})
    EXPECT_TRUE(run.run().events(kind, name).empty()) << kind << "\n" << run.context(name);
  ASSERT_TRUE(run.release(name)) << run.context(name);
}

INSTANTIATE_TEST_SUITE_P(Programs, TrustDialog, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The status entry of `name` in /api/status, or null.
json status_of(RealAgentRun& run, const std::string& name) {
  auto body = run.run().api().call("GET", "/api/status").json();
  if (body.is_object())
    for (const auto& a : body.value("agents", json::array()))
      if (a.value("name", "") == name) return a;
  return nullptr;
}

TEST(UserChoiceDialog, ClaudeKeyQuestionIsHeldAndReportedUntilAPersonAnswers) {
  RealAgentRun run;
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  seed_claude(run.home(), run.project(), {.key_approved = false});
  const std::string name = "chooser";
  auto spawned = run.run().api().spawn(name, json{{"cli", "claude"}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;

  auto blocked = run.run().wait_event("agent_blocked_on_dialog", name, 1, 90s);
  ASSERT_TRUE(blocked) << run.context(name);
  EXPECT_NE(blocked->value("dialog", "").find("Detected a custom API key"), std::string::npos) << blocked->dump();
  auto status = status_of(run, name);
  ASSERT_TRUE(status.is_object()) << run.run().api().call("GET", "/api/status").body;
  EXPECT_NE(status.value("waiting_on_dialog", "").find("custom API key"), std::string::npos) << status.dump();

  // A message meanwhile waits: nothing is typed into the dialog.
  const std::string marker = "HELD" + std::to_string(::getpid());
  ASSERT_EQ(run.run().send(name, "A note that waits for the key question, " + marker + ".").status, 200);
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(run.run().events("delivery_verified", name).empty()) << run.context(name);
  EXPECT_NE(run.screen(name).find("Do you want to use this API key?"), std::string::npos) << run.context(name);
  EXPECT_TRUE(run.run().events("worker_ready", name).empty()) << run.context(name);

  // A person picks "Yes" through the terminal input route.
  run.run().type(name, "\x1b[A");
  std::this_thread::sleep_for(500ms);
  run.run().type(name, "\r");
  ASSERT_TRUE(run.run().wait_event("agent_dialog_cleared", name, 1, 30s)) << run.context(name);
  auto verified = run.run().wait_event("delivery_verified", name, 1, 90s);
  ASSERT_TRUE(verified) << run.context(name);
  EXPECT_NE(verified->value("verification", ""), "timeout_fallback") << verified->dump() << run.context(name);
  EXPECT_TRUE(holds_within([&] { return !recorded_texts(run.home() / ".claude" / "projects", marker).empty(); }))
      << run.context(name);

  // The person's choice is the one the program keeps.
  auto settings = json::parse(file_text(run.home() / ".claude.json"), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  const json answers = settings.value("customApiKeyResponses", json::object());
  EXPECT_FALSE(answers.value("approved", json::array()).empty()) << answers.dump();
  EXPECT_TRUE(answers.value("rejected", json::array()).empty()) << answers.dump();
  ASSERT_TRUE(run.release(name)) << run.context(name);
}

// The sign-in choice of a program with no way of signing in set up yet is
// never answered by the broker: it is reported, and a message waits.
struct SignInCase {
  const char* name;
  const char* cli;
  std::function<void(const fs::path& home, const fs::path& project)> seed;
};

void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

const SignInCase kSignInCases[] = {
    {"Codex", "codex", [](const fs::path&, const fs::path&) {}},
    {"GeminiCli", "gemini",
     [](const fs::path& h, const fs::path& p) {
       write_file(h / ".gemini" / "trustedFolders.json", json{{p.string(), "TRUST_FOLDER"}}.dump());
     }},
    // No Factory account: droid asks to log in.
    {"Droid", "droid", [](const fs::path&, const fs::path&) {}},
};

class SignInChoice : public ::testing::TestWithParam<SignInCase> {};

TEST_P(SignInChoice, IsReportedAndNeverAnsweredByAMessage) {
  const SignInCase& c = GetParam();
  RealAgentRun run;
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  c.seed(run.home(), run.project());
  const std::string name = std::string("new-") + c.cli;
  auto spawned = run.run().api().spawn(name, json{{"cli", c.cli}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  auto blocked = run.run().wait_event("agent_blocked_on_dialog", name, 1, 90s);
  ASSERT_TRUE(blocked) << run.context(name);
  EXPECT_FALSE(blocked->value("dialog", "").empty()) << blocked->dump();

  ASSERT_EQ(run.run().send(name, "A note that must not pick a way to sign in.").status, 200);
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(run.run().events("delivery_verified", name).empty()) << run.context(name);
  EXPECT_TRUE(run.run().events("agent_dialog_cleared", name).empty()) << run.context(name);
  EXPECT_TRUE(run.run().events("worker_ready", name).empty()) << run.context(name);
  ASSERT_TRUE(run.release(name)) << run.context(name);
  EXPECT_TRUE(holds_within([&] { return run.leftover_processes().empty(); }, 30s))
      << command_lines(run.leftover_processes());
}

INSTANTIATE_TEST_SUITE_P(Programs, SignInChoice, ::testing::ValuesIn(kSignInCases),
                         [](const auto& info) { return std::string(info.param.name); });

// droid given a key its service does not take (here: one it cannot check)
// ends after its check. A message sent right after the spawn is never typed
// into its splash or its check: it is reported failed with the agent, never
// verified.
TEST(Droid, FailedKeyCheckFailsTheWaitingMessage) {
  RealAgentRun run(std::map<std::string, std::string>{{"FACTORY_API_KEY", "fk-not-a-valid-key-0000000000"}});
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  const std::string name = "keyless";
  ASSERT_TRUE(run.spawn(name, "droid"));
  ASSERT_EQ(run.run().send(name, "A note droid never gets to read.").status, 200);
  ASSERT_TRUE(run.run().wait_event("agent_exited", name, 1, 90s)) << run.context(name);
  EXPECT_TRUE(holds_within([&] {
    return !run.run().events("delivery_dropped", name).empty() ||
           !run.run().events("message_delivery_failed", name).empty();
  })) << run.context(name);
  EXPECT_TRUE(run.run().events("delivery_verified", name).empty()) << run.context(name);
  EXPECT_TRUE(run.run().events("delivery_injected", name).empty()) << run.context(name);
}

}  // namespace
}  // namespace atb_test::real_agents
