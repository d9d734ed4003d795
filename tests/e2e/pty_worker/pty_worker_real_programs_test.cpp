// The worker with real programs in its terminal (cat, sh, bash, python3) and
// with the fake agent started under other names: echo verification, readiness
// from ordinary prompts, the MCP boot line and the name a program runs under.
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

constexpr const char* kFallbackLog = "startup readiness timed out";

Json delivery(const std::string& id, const std::string& body) {
  return {
      {"delivery_id", id}, {"event_id", "ev-" + id}, {"from", "bob"}, {"target", "alice"}, {"body", body}};
}

std::string link_to_fake(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  EXPECT_EQ(::symlink(fake_echo_agent().c_str(), path.c_str()), 0);
  return path;
}

struct Program {
  std::string cli;
  std::map<std::string, std::string> env;
};

// Starts one worker per program, each logging to dir/log<i>.
std::vector<std::unique_ptr<WorkerProcess>> start_workers(const std::vector<Program>& programs,
                                                          const std::string& dir) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (size_t i = 0; i < programs.size(); ++i) {
    workers.push_back(std::make_unique<WorkerProcess>(std::vector<std::string>{programs[i].cli},
                                                      programs[i].env, dir + "/log" + std::to_string(i)));
  }
  return workers;
}

// A delivery typed into a program whose terminal echoes it (each line feed
// shown as CR LF) is verified by its echo, not by the time-out fallback.
TEST(PtyWorkerRealPrograms, EchoOfATypedMessageIsRecognised) {
  const std::vector<Program> programs = {
      {"cat", {}},
      // An interactive sh would run each line as a command, and its errors
      // could land inside the rest of the echo while the terminal still
      // shows it: a broken echo, on the machine's timing. This sh reads
      // every line and says nothing.
      {"sh -c 'while IFS= read -r line; do :; done'", {}},
      {"python3 -c 'import sys\nfor line in sys.stdin: pass'", {}},
      {fake_echo_agent(), {}},
  };
  std::string dir = make_temp_dir("ptyw");
  auto workers = start_workers(programs, dir);
  for (size_t i = 0; i < programs.size(); ++i) {
    workers[i]->send("deliver_trellan", delivery("m" + std::to_string(i), "first line\nsecond line"), "r");
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(programs[i].cli);
    std::string id = "m" + std::to_string(i);
    auto verified = workers[i]->wait_for(
        [&](const Json& f) { return f["type"] == "delivery_verified" && f["payload"]["delivery_id"] == id; },
        20s);
    ASSERT_TRUE(verified);
    auto& w = *workers[i];
    EXPECT_EQ((*verified)["payload"], Json({{"delivery_id", id}, {"event_id", "ev-" + id}})) << w.stream_text();
    EXPECT_TRUE((*verified)["request_id"].is_null());
    // The terminal showed the typed line feeds as CR LF (the program may
    // have written inside the echo, so its pieces are not looked for here).
    const std::string shown = w.stream_text();
    size_t line_feeds = 0;
    for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
      ++line_feeds;
      EXPECT_TRUE(at > 0 && shown[at - 1] == '\r') << shown;
    }
    EXPECT_GE(line_feeds, 2u) << shown;
  }
}

// A program that prints a line of its own after each line it reads (as cat
// does while the kernel is still echoing the rest) stands its output between
// the echoed lines; the echo is still recognised. This program turns the
// terminal's echo off and echoes each line itself, so the order is certain.
TEST(PtyWorkerRealPrograms, EchoWithTheProgramsOwnLinesBetweenIsRecognised) {
  const std::vector<Program> programs = {
      {"python3 -c 'import sys, termios\n"
       "a = termios.tcgetattr(0); a[3] &= ~termios.ECHO; termios.tcsetattr(0, termios.TCSANOW, a)\n"
       "sys.stdout.write(\"echo off> \"); sys.stdout.flush()\n"
       "for line in sys.stdin: sys.stdout.write(line.rstrip(\"\\n\") + \"\\nread a line\\n\"); sys.stdout.flush()'",
       {}},
  };
  std::string dir = make_temp_dir("ptyw");
  auto workers = start_workers(programs, dir);
  auto& w = *workers[0];
  // Typed before the program turned the terminal's echo off, the text would be echoed whole.
  ASSERT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find("echo off> ") != std::string::npos; }))
      << w.stream_text();
  w.send("deliver_trellan", delivery("m0", "first line\nsecond line"), "r");
  auto verified = w.wait_for(
      [&](const Json& f) { return f["type"] == "delivery_verified" && f["payload"]["delivery_id"] == "m0"; },
      20s);
  ASSERT_TRUE(verified);
  EXPECT_EQ((*verified)["payload"], Json({{"delivery_id", "m0"}, {"event_id", "ev-m0"}})) << w.stream_text();
  EXPECT_TRUE(w.wait_for([&](const Json&) {
    return w.stream_text().find("first line\r\nread a line\r\nsecond line\r\nread a line") != std::string::npos;
  })) << w.stream_text();
}

// An ordinary prompt at the end of the cursor's row makes the program ready
// at once; the 25 s fallback never has to step in.
TEST(PtyWorkerRealPrograms, OrdinaryPromptsMakeTheProgramReady) {
  std::string dir = make_temp_dir("ptyw");
  const std::vector<Program> programs = {
      {"sh", {{"PS1", "$ "}}},
      {"bash --norc --noprofile -i", {{"PS1", "$ "}}},
      {"python3 -q -i", {}},
      {fake_echo_agent(), {{"FAKE_BANNER", ""}, {"FAKE_PROMPT", "$ "}}},
      // The MCP boot line counts in any letter case.
      {link_to_fake(dir, "codex") + " -c mcp_servers.agent-trellan.command=x",
       {{"FAKE_BANNER", "Booting MCP Server: Agent-Trellan\\r\\n"}, {"FAKE_PROMPT", "codex> ask"}}},
      // Versions that print no boot line: the input row holding the cursor.
      {link_to_fake(make_temp_dir("ptyw"), "codex") + " -c mcp_servers.agent-trellan.command=x",
       {{"FAKE_BANNER", ">_ OpenAI Codex\\r\\n\\r\\n"}, {"FAKE_PROMPT", "\u203A Ask Codex to do anything"}}},
      // No welcome banner: the header, and the cursor on a bare sign inside the input box's rules.
      {link_to_fake(dir, "claude"),
       {{"FAKE_BANNER", "Claude Code v2.1.348\\r\\n\u2500\u2500\u2500\u2500\\r\\n"},
        {"FAKE_PROMPT", "\u276F \\r\\n\u2500\u2500\u2500\u2500\\e[1A\\r\\e[2C"}}},
  };
  auto workers = start_workers(programs, dir);
  for (auto& w : workers) w->send("init_worker", {{"agent", {{"name", "a"}}}}, "init");
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(programs[i].cli);
    auto ready = workers[i]->wait_type("worker_ready", 40s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["request_id"], "init");
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(programs[i].cli);
    workers[i]->close_stdin();
    EXPECT_EQ(workers[i]->wait_exit(20s), std::optional<int>(0));
    // The log is complete once the worker has ended.
    std::string log = read_file(dir + "/log" + std::to_string(i));
    EXPECT_EQ(log.find(kFallbackLog), std::string::npos) << log;
  }
}

// A codex whose boot line never came stays unready: the case-insensitive
// search does not make every output a boot line.
TEST(PtyWorkerRealPrograms, NoBootLineMeansNoReadiness) {
  std::string dir = make_temp_dir("ptyw");
  WorkerProcess w({link_to_fake(dir, "codex") + " -c mcp_servers.agent-trellan.command=x"},
                  {{"FAKE_BANNER", "Booting the model\\r\\n"}, {"FAKE_PROMPT", "codex> ask"}});
  w.send("init_worker", {{"agent", {{"name", "a"}}}}, "init");
  ASSERT_TRUE(
      w.wait_for([&](const Json&) { return w.stream_text().find("codex> ask") != std::string::npos; }));
  w.send("ping", Json::object(), "p");
  ASSERT_TRUE(w.wait_type("pong"));
  EXPECT_TRUE(w.frames_of("worker_ready").empty());
}

// The resolved program is executed under the name it was given.
TEST(PtyWorkerRealPrograms, ProgramRunsUnderTheNameItWasGiven) {
  std::string dir = make_temp_dir("ptyw");
  std::string linked = link_to_fake(dir, "mytool");
  const char* path = std::getenv("PATH");
  struct Case {
    std::string cli;
    std::map<std::string, std::string> env;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {linked, {}, "argv0 [" + linked + "]"},
      {"mytool", {{"PATH", dir + ":" + (path ? path : "/usr/bin:/bin")}}, "argv0 [mytool]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    WorkerProcess w({c.cli}, c.env);
    // Typed only once the agent shows its prompt, that is once its terminal is raw.
    ASSERT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find("> ") != std::string::npos; }));
    w.send("write_pty", {{"data", "argv0\r"}});
    EXPECT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find(c.shown) != std::string::npos; }))
        << w.stream_text();
  }
}

}  // namespace
}  // namespace atb_test
