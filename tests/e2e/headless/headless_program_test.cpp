// The small headless program beside the main one does what the main
// program's `headless` subcommand does: the same frames, output and exit
// status for the same input, and the broker starts it for a headless run.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/headless/headless_support.hpp"

namespace atb_test {
namespace {

struct Seen {
  std::optional<int> status;
  std::vector<std::string> lines;
  std::string errors;
};

// Instants differ from run to run; everything else must not.
std::string without_instants(const std::string& line) {
  static const std::regex instant(R"re("timestamp":\d+)re");
  return std::regex_replace(line, instant, R"("timestamp":0)");
}

Seen run_one(bool small_program, const std::vector<std::string>& args, const std::vector<std::string>& input,
             std::map<std::string, std::string> env) {
  AgentFolder agents;
  env.emplace("PATH", agents.search_path());
  env["AGENT_TRELLAN_BROKER_LOG"] = "off";
  const std::string errors = agents.path("stderr");
  WorkerProcess w(args, env, errors, small_program ? "" : "headless",
                  small_program ? ATB_HEADLESS_BINARY : ATB_BINARY);
  for (const auto& line : input) w.send_line(line);
  // A delivery ends the worker once its run is over; the end of input would stop the run.
  const bool delivers = !input.empty() && input.back().find("deliver_trellan") != std::string::npos;
  if (delivers) w.wait_type("worker_exited");
  w.close_stdin();
  Seen seen;
  seen.status = w.wait_exit();
  for (const auto& line : w.raw_lines()) seen.lines.push_back(without_instants(line));
  seen.errors = read_file(errors);
  return seen;
}

TEST(HeadlessProgram, DoesWhatTheHeadlessSubcommandDoes) {
  const std::string ping = R"({"v":2,"type":"ping","request_id":"p","payload":{"ts_ms":7}})";
  const std::string init =
      R"({"v":2,"type":"init_worker","request_id":"i","payload":{"agent":{"name":"n"}}})";
  const std::string deliver =
      R"({"v":2,"type":"deliver_trellan","request_id":"r","payload":{"delivery_id":"d","event_id":"e",)"
      R"("from":"alice","target":"bob","body":"hello"}})";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> input;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"frames without a delivery",
       {"--agent-name", "w", "claude"},
       {ping, init, "not json", R"({"v":2})"},
       {}},
      {"a successful run", {"claude"}, {init, deliver}, {{"FAKE_HEADLESS_STDOUT", "a\\nb"}}},
      {"a failing run", {"opencode", "--", "--x"}, {deliver}, {{"FAKE_HEADLESS_EXIT", "3"}}},
      {"help", {"--help"}, {}, {}},
      {"a usage error", {"--agent-name"}, {}, {}},
      {"an unknown provider", {"nobody"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Seen main = run_one(false, c.args, c.input, c.env);
    Seen small = run_one(true, c.args, c.input, c.env);
    ASSERT_TRUE(main.status);
    EXPECT_EQ(small.status, main.status);
    EXPECT_EQ(small.lines, main.lines);
    EXPECT_EQ(small.errors, main.errors);
    if (c.label == "a successful run") {
      EXPECT_EQ(main.lines.size(), 9u) << testing::PrintToString(main.lines);  // the run did happen
    }
  }
}

}  // namespace
}  // namespace atb_test
