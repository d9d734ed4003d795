// The broker's main road with each real agent program, from a home set up as
// a user's would be: the program is found ready from its own input row (not
// by the start-up fallback), a multi-line message sent right after the spawn
// and another 10 s later reach it as two prompts, each verified by its echo,
// and its release leaves no process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/broker/polling.hpp"
#include "real_agents/home_seeds.hpp"
#include "real_agents/real_agent_run.hpp"

namespace atb_test::real_agents {
namespace {

struct Program {
  const char* name;
  const char* cli;
  // Seeds the home of a set-up user; records: where the program keeps what it received.
  std::function<void(const fs::path& home, const fs::path& project)> seed;
  const char* records;
  std::map<std::string, std::string> env = {};  // for the program, beside the sandbox's
};

void PrintTo(const Program& c, std::ostream* os) { *os << c.name; }

const Program kPrograms[] = {
    {"ClaudeCode", "claude", [](const fs::path& h, const fs::path& p) { seed_claude(h, p); }, ".claude/projects"},
    {"Codex", "codex", [](const fs::path& h, const fs::path&) { seed_codex(h); }, ".codex/sessions"},
    {"GeminiCli", "gemini", [](const fs::path& h, const fs::path& p) { seed_gemini(h, p); }, ".gemini/tmp"},
    {"Opencode", "opencode", [](const fs::path&, const fs::path&) {}, ".local/state/opencode"},
    {"Droid", "droid", [](const fs::path& h, const fs::path& p) { seed_droid(h, p); }, ".factory/state",
     droid_airgapped()},
};

// A message of three lines that names its own marker on the first and the last.
std::string multi_line_message(const std::string& marker) {
  return "Please note " + marker + " first line.\nThe second line of the same message.\nThe last line ends " +
         marker + "-end.";
}

class DeliveryRoad : public ::testing::TestWithParam<Program> {};

TEST_P(DeliveryRoad, ReadyFromItsInputAndTwoMultiLineMessagesAreTwoVerifiedPrompts) {
  const Program& program = GetParam();
  RealAgentRun run(program.env);
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  program.seed(run.home(), run.project());

  const std::string name = std::string("real-") + program.cli;
  const std::string first = "MARKA" + std::to_string(::getpid());
  const std::string second = "MARKB" + std::to_string(::getpid());
  // The first message goes in right after the spawn, while the program starts.
  ASSERT_TRUE(run.spawn(name, program.cli));
  auto a = run.send_verified(name, multi_line_message(first), 120s);
  ASSERT_TRUE(a) << run.context(name);
  EXPECT_FALSE(run.readiness_fell_back(name)) << "found ready only by the start-up fallback\n" << run.context(name);
  ASSERT_FALSE(run.run().events("worker_ready", name).empty()) << run.context(name);
  EXPECT_NE(a->value("verification", ""), "timeout_fallback") << a->dump() << "\n" << run.context(name);
  std::this_thread::sleep_for(10s);
  auto b = run.send_verified(name, multi_line_message(second));
  ASSERT_TRUE(b) << run.context(name);
  EXPECT_NE(b->value("verification", ""), "timeout_fallback") << b->dump() << "\n" << run.context(name);

  // The program's own records: each message whole in a prompt, never both in one.
  const fs::path records = run.home() / program.records;
  // A record that holds the message from its first marker to its last.
  const auto recorded_whole = [&](const std::string& marker) {
    return holds_within([&] {
      for (const auto& t : recorded_texts(records, marker))
        if (t.find(marker + "-end.") != std::string::npos) return true;
      return false;
    });
  };
  EXPECT_TRUE(recorded_whole(first)) << "the first message is not recorded whole\n" << run.context(name);
  EXPECT_TRUE(recorded_whole(second)) << "the second message is not recorded whole\n" << run.context(name);
  for (const auto& t : recorded_texts(records, first))
    EXPECT_EQ(t.find(second), std::string::npos) << "the two messages went as one prompt: " << t;

  ASSERT_TRUE(run.release(name)) << run.context(name);
  EXPECT_TRUE(holds_within([&] { return run.leftover_processes().empty(); }, 30s))
      << "processes outlive the release:\n" << command_lines(run.leftover_processes()) << run.context(name);
}

INSTANTIATE_TEST_SUITE_P(Programs, DeliveryRoad, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace atb_test::real_agents
