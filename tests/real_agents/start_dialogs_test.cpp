// The start-up dialogs of the real programs. The trust of the agent's own
// folder is the broker's to give: it is answered by its accepting option and
// the program goes on to take messages. A dialog that is the user's choice
// (which key to use) is never answered by the broker: deliveries wait, the
// agent is reported blocked on it, and once a person has answered through
// the terminal input route the held message goes in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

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
};

class TrustDialog : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustDialog, IsPassedAndTheProgramTakesItsFirstMessage) {
  const TrustCase& c = GetParam();
  RealAgentRun run;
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

}  // namespace
}  // namespace atb_test::real_agents
