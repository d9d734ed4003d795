/*
 * Runs real programs on pseudo-terminals and checks what they receive, what they print, what the
 * emulated screen shows and how they end. Two helpers start either the scripted fake agent or a
 * shell script; input goes in through the session's write queue, and PtyOutput collects the output
 * so a test can wait for a piece of text. The child runs on its own time, so tests wait for a
 * prompt or marker before they type, resize or shut down. Tests of blocked writes put the write on
 * a second thread and wait for its result before the session goes away.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "broker/terminal/pty_session.hpp"
#include "broker/terminal/readiness.hpp"
#include "broker/terminal/snapshot.hpp"
#include "fakes/process_runner.hpp"
#include "pty_support.hpp"

using namespace atb::terminal;
using atb_test::fake_agent_path;
using atb_test::PtyOutput;
using namespace std::chrono_literals;

namespace {

// Uses EXPECT because the fatal assertions of GoogleTest work only in functions returning void. A
// failed start is recorded here with its error chain and gives null, so each caller checks the
// pointer before using it.
std::unique_ptr<PtySession> spawn_fake(std::map<std::string, std::optional<std::string>> env = {},
                                       std::vector<std::string> args = {}, uint16_t rows = 24,
                                       uint16_t cols = 80) {
  PtySpawnOptions options;
  options.env = std::move(env);
  auto session = spawn_pty_session(fake_agent_path(), args, rows, cols, options);
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().chain_text());
  return session.ok() ? std::move(session).value() : nullptr;
}

// Runs the script on a terminal of 24 rows and 80 columns. Like spawn_fake it gives null after
// recording a failure.
std::unique_ptr<PtySession> spawn_sh(const std::string& script,
                                     std::map<std::string, std::optional<std::string>> env = {},
                                     std::optional<std::string> cwd = std::nullopt) {
  PtySpawnOptions options;
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  auto session = spawn_pty_session("/bin/sh", {"-c", script}, 24, 80, options);
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().chain_text());
  return session.ok() ? std::move(session).value() : nullptr;
}

// Signal 0 sends nothing and only asks whether the process exists. Any error other than ESRCH,
// such as a missing permission, means it is still there.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the program name in brackets, and that name may itself contain
  // brackets, so the last one counts. In "42 (sh) Z 1" it is at index 6 and the state at 8. A
  // zombie counts as gone: it has ended and only waits for its parent to collect it.
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

}  // namespace

TEST(PtySession, EchoesTypedInputAndHandlesEnter) {
  auto session = spawn_fake({{"FAKE_AGENT_FAMILY", "generic"}});
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_for("> ")) << out.text();
  ASSERT_TRUE(write_pty_queued(*session, "hello world").ok());
  ASSERT_TRUE(out.wait_for("hello world")) << out.text();
  // Enter is a carriage return, as a keyboard sends it, not a line feed.
  ASSERT_TRUE(write_pty_queued(*session, "\r").ok());
  ASSERT_TRUE(out.wait_for("got: hello world\r\n> ")) << out.text();
  // The screen text differs from the raw output: lines are joined by a bare line feed and blanks
  // at their end are dropped, so the prompt "> " shows as ">".
  EXPECT_NE(pty_screen_text(*session).find("> hello world\ngot: hello world\n>\n"), std::string::npos)
      << pty_screen_text(*session);
  EXPECT_FALSE(pty_has_exited(*session));
  // The agent is still at its prompt, so it has to be killed. Its exit status must be known by the
  // time the call returns, as the next checks do not wait.
  shutdown_pty_session(*session);
  EXPECT_TRUE(pty_has_exited(*session));
  ASSERT_TRUE(pty_exit_status(*session).has_value());
  EXPECT_EQ(pty_exit_status(*session)->signal, SIGKILL);
}

TEST(PtySession, ResizeReachesTheChildAndTheEmulator) {
  auto session = spawn_fake({{"FAKE_AGENT_FAMILY", "generic"}});
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_for("> "));
  ASSERT_TRUE(resize_pty_session(*session, 40, 100).ok());
  // The agent prints this when it learns of the new size, which proves that the change reached the
  // child. The emulator and the snapshot are then checked separately.
  ASSERT_TRUE(out.wait_for("winch 40x100")) << out.text();
  auto size = with_screen(*session,
                          [](const TerminalEmulator& e) { return std::pair(e.screen_lines(), e.columns()); });
  EXPECT_EQ(size, std::pair(40, 100));
  auto snap = take_screen_snapshot(*session);
  EXPECT_EQ(snap.screen_lines, 40);
  EXPECT_EQ(snap.columns, 100);
  shutdown_pty_session(*session);
}

TEST(PtySession, EmulatorAnswersTerminalQueries) {
  auto session = spawn_fake({{"FAKE_AGENT_FAMILY", "generic"}, {"FAKE_AGENT_QUERIES", "1"}});
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_for("CPR reply: ")) << out.text();
  // The prompt comes after the replies, so once it is there both can be looked up in the text
  // without further waiting.
  ASSERT_TRUE(out.wait_for("\r\n> ")) << out.text();
  EXPECT_NE(out.text().find("DA reply: \\e[?"), std::string::npos) << out.text();
  // Nothing was printed before the query, so the cursor stood at the top left.
  EXPECT_NE(out.text().find("CPR reply: \\e[1;1R"), std::string::npos) << out.text();
  shutdown_pty_session(*session);
}

TEST(PtySession, ReportsTheChildsExitCodeAndSignal) {
  struct Case {
    std::string command;
    ExitStatus expected;
  };
  // The two kinds of ending exclude each other: "exit 7" gives code 7 and signal 0, while "signal
  // 15" gives no code at all and signal 15.
  for (const auto& c :
       {Case{"exit 7\r", ExitStatus{7, 0}}, Case{"signal 15\r", ExitStatus{std::nullopt, 15}}}) {
    auto session = spawn_fake({{"FAKE_AGENT_FAMILY", "generic"}});
    ASSERT_TRUE(session);
    PtyOutput out(*session);
    ASSERT_TRUE(out.wait_for("> "));
    ASSERT_TRUE(write_pty_queued(*session, c.command).ok());
    ASSERT_TRUE(atb_test::wait_exited(*session)) << c.command;
    EXPECT_EQ(pty_exit_status(*session), std::optional<ExitStatus>(c.expected)) << c.command;
    // The output channel yields what is left and then reports closed.
    EXPECT_TRUE(out.wait_closed()) << c.command;
    // Shutting down an ended session does nothing.
    shutdown_pty_session(*session);
    // The status of the real ending must survive and not be replaced by that of a kill.
    EXPECT_EQ(pty_exit_status(*session), std::optional<ExitStatus>(c.expected));
  }
}

TEST(PtySession, ShutdownEndsTheWholeProcessGroup) {
  auto session = spawn_fake({{"FAKE_AGENT_FAMILY", "generic"}});
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_for("> "));
  out.mark();
  ASSERT_TRUE(write_pty_queued(*session, "spawn-sleeper\r").ok());
  ASSERT_TRUE(out.wait_for("\r\n> ")) << out.text();
  auto at = out.text().find("sleeper ");
  ASSERT_NE(at, std::string::npos);
  // Skips the 8 characters of "sleeper "; stoi then reads the digits and stops at the line end.
  pid_t sleeper = std::stoi(out.text().substr(at + 8));
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(process_gone(sleeper));
  shutdown_pty_session(*session);
  EXPECT_TRUE(pty_has_exited(*session));
  bool gone = false;
  // The sleeper is not a child of this test and may take a moment to vanish, so it is polled for
  // about 5 seconds (200 times 25 ms).
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(sleeper);
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "sleeper " << sleeper << " outlived the shutdown";
  EXPECT_TRUE(out.wait_closed());
}

// A daemon the program starts in a session of its own (as Codex starts its
// app server) goes with the session: whether its parent is still there at
// the shutdown or left it an orphan long before.
TEST(PtySession, ShutdownEndsADaemonInASessionOfItsOwn) {
  // setsid takes the daemon out of the program's process group, so a signal to that group alone
  // would miss it. In the first script the shell becomes the sleep and stays the parent; in the
  // second the bracketed subshell ends at once and orphans it. The inner exec keeps the process
  // id, so the number printed by echo is that of the lasting sleep.
  const std::pair<const char*, const char*> kCases[] = {
      {"its parent still runs", "setsid sh -c 'echo daemon $$; exec sleep 1000' & exec sleep 1000"},
      {"orphaned at once", "(setsid sh -c 'echo daemon $$; exec sleep 1000' &); exec sleep 1000"},
  };
  for (const auto& [what, script] : kCases) {
    SCOPED_TRACE(what);
    auto session = spawn_sh(script);
    ASSERT_TRUE(session);
    PtyOutput out(*session);
    ASSERT_TRUE(out.wait_for("daemon ")) << out.text();
    // The number may arrive in pieces, so the line end is awaited before it is parsed. Otherwise
    // 1234 could be read as 12.
    ASSERT_TRUE(out.wait_for("\n")) << out.text();
    auto at = out.text().find("daemon ");
    pid_t daemon = std::stoi(out.text().substr(at + 7));
    ASSERT_GT(daemon, 0);
    EXPECT_FALSE(process_gone(daemon));
    shutdown_pty_session(*session);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = process_gone(daemon);
      if (!gone) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(gone) << "daemon " << daemon << " outlived the shutdown";
  }
}

// An agent that floods its output and reads no input while a waited write is
// pending: the write waits, output keeps draining, and both finish.
TEST(PtySession, WaitedWriteDoesNotDeadlockWithAFloodingAgent) {
  constexpr long kFlood = 8L * 1024 * 1024;
  auto session = spawn_fake({{"FAKE_AGENT_FAMILY", "generic"}, {"FAKE_AGENT_FLOOD", std::to_string(kFlood)}});
  ASSERT_TRUE(session);
  const std::string payload(64 * 1024, 'x');
  std::promise<bool> written;
  auto done = written.get_future();
  PtySession* raw = session.get();
  // The write runs on its own thread so this one can put a limit on the wait. The thread borrows
  // the payload and the session, so both paths below wait for the result before those go out of
  // scope.
  std::thread([raw, &payload, p = std::move(written)]() mutable {
    p.set_value(write_pty_queued(*raw, payload).ok());
  }).detach();
  // This thread takes no output until the write has been acknowledged.
  if (done.wait_for(90s) != std::future_status::ready) {
    shutdown_pty_session(*session);  // frees the writer so the test can end
    done.wait();
    FAIL() << "queued write deadlocked against the flooding agent";
  }
  EXPECT_TRUE(done.get());
  PtyOutput out(*session);
  EXPECT_TRUE(out.wait_for("flood done", 60s));
  // The agent reads its input only after the flood, so a long run of x coming back shows that the
  // waiting text really arrived.
  EXPECT_TRUE(out.wait_for(std::string(1024, 'x'), 60s));
  shutdown_pty_session(*session);
}

// Typing never waits for the screen: a program that echoes more than the
// terminal's own buffers hold takes a whole text while the parser is held up.
TEST(PtySession, TypedTextGoesInWhileTheParserIsHeld) {
  // Raw mode lifts the terminal's limit on the length of an input line, and with echo off each
  // character comes back once, from cat.
  auto session = spawn_sh("stty raw -echo; echo ready; exec cat");
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_for("ready"));
  const std::string payload = std::string(128 * 1024, 'x') + "END";
  // Holding the parser's lock stands in for a screen that is slow to update.
  std::unique_lock held(session->screen->parser_mutex);
  std::promise<bool> written;
  auto done = written.get_future();
  PtySession* raw = session.get();
  std::thread([raw, &payload, p = std::move(written)]() mutable {
    p.set_value(write_pty_queued(*raw, payload).ok());
  }).detach();
  const bool in_time = done.wait_for(60s) == std::future_status::ready;
  // The lock is released before the result is judged. If the write does depend on the parser it
  // can now finish, and the test fails with a message instead of hanging.
  held.unlock();
  if (!in_time) done.wait();
  EXPECT_TRUE(in_time) << "the write waited for the parser";
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(out.wait_for("END", 60s));
  // The exact count, 131072, shows that nothing was lost or doubled while the parser stood still.
  EXPECT_EQ(std::count(out.text().begin(), out.text().end(), 'x'), 128 * 1024);
  shutdown_pty_session(*session);
}

// A write that waits on a program that never reads fails once the program is gone.
TEST(PtySession, BlockedWriteFailsWhenTheChildIsKilled) {
  auto session = spawn_sh("stty raw -echo; echo ready; exec sleep 300");
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_for("ready"));
  std::promise<atb::Result<void>> written;
  auto done = written.get_future();
  PtySession* raw = session.get();
  std::thread([raw, p = std::move(written)]() mutable {
    // The text is built inside the thread, so apart from the session it borrows nothing from the
    // test.
    p.set_value(write_pty_queued(*raw, std::string(256 * 1024, 'x')));
  }).detach();
  // Still pending after a second: sleep reads nothing, and 256 KiB is more than the terminal takes
  // in by itself.
  EXPECT_EQ(done.wait_for(1s), std::future_status::timeout);
  shutdown_pty_session(*session);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to write queued input to pty");
  // A write that comes after the end is refused at the queue, with another message than the one
  // that was already waiting.
  auto later = write_pty_queued(*session, "more");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "pty write queue is closed (drainer exited before enqueue)");
}

TEST(PtySession, RunsShellCommandsWithSizeEnvironmentAndFolder) {
  auto dir = atb_test::make_temp_dir("atb-pty");
  // TERM=dumb is passed on purpose: the session must replace it with xterm-256color, while a real
  // value such as "screen" is kept, as the next test shows.
  auto session = spawn_sh("stty size; pwd; printf 'TERM=%s\\n' \"$TERM\"; exit 3", {{"TERM", "dumb"}}, dir);
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_closed());
  EXPECT_NE(out.text().find("24 80"), std::string::npos) << out.text();
  // pwd may print the folder with its symbolic links resolved, so the expected path is resolved
  // too.
  EXPECT_NE(out.text().find(std::filesystem::canonical(dir).string()), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("TERM=xterm-256color"), std::string::npos) << out.text();
  ASSERT_TRUE(atb_test::wait_exited(*session));
  EXPECT_EQ(pty_exit_status(*session), std::optional<ExitStatus>(ExitStatus{3, 0}));
}

TEST(PtySession, ChildInheritsARealTermAndRunsInTheCurrentFolderByDefault) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto session = spawn_sh("printf 'TERM=%s\\n' \"$TERM\"; pwd", {{"TERM", "screen"}});
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_closed());
  // The terminal turns the line feed of the program into a carriage return and a line feed.
  // Including both makes sure the value ends there.
  EXPECT_NE(out.text().find("TERM=screen\r\n"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find(std::string(cwd) + "\r\n"), std::string::npos) << out.text();
}

TEST(PtySession, SpawnFailuresAreReported) {
  auto dir = atb_test::make_temp_dir("atb-pty");
  std::string not_executable = dir + "/plain.txt";
  std::ofstream(not_executable) << "text";
  // Covers a bare name not found in PATH, a path that does not exist and a file without execute
  // permission. Each must fail in the spawn call itself, not as a session whose child ends at
  // once.
  for (std::string program : {std::string("atb-no-such-program-xyz"), dir + "/missing", not_executable}) {
    auto session = spawn_pty_session(program, {}, 24, 80);
    ASSERT_FALSE(session.ok()) << program;
    EXPECT_EQ(session.error().message(), "failed to spawn wrapped command") << program;
  }
}

TEST(PtySession, EmptyWriteIsAcknowledgedAfterTheChildEnded) {
  auto session = spawn_sh("exit 0");
  ASSERT_TRUE(session);
  PtyOutput out(*session);
  ASSERT_TRUE(out.wait_closed());
  ASSERT_TRUE(atb_test::wait_exited(*session));
  // There is nothing to deliver, so it succeeds even though the program is gone, unlike a write
  // with text in it.
  EXPECT_TRUE(write_pty_queued(*session, "").ok());
}

TEST(PtySession, BareProgramNamesAreFoundInPath) {
  auto dir = atb_test::make_temp_dir("atb-pty-path");
  atb_test::install_fake_agents(dir, {"claude", "codex", "gemini"});
  struct Case {
    std::string program;
    std::string ready_marker;
  };
  for (const auto& c : {Case{"claude", "Welcome back"}, Case{"codex", "codex> "},
                        Case{"gemini", "Type your message or @path/to/file"}}) {
    PtySpawnOptions options;
    // PATH holds just the folder with the fake agents, so the bare name is resolved there.
    options.env = {{"PATH", dir}, {"FAKE_AGENT_FAMILY", c.program}};
    auto spawned = spawn_pty_session(c.program, {}, 24, 80, options);
    ASSERT_TRUE(spawned.ok()) << c.program << ": " << spawned.error().chain_text();
    auto session = std::move(spawned).value();
    PtyOutput out(*session);
    ASSERT_TRUE(out.wait_for(c.ready_marker)) << c.program << ": " << out.text();
    bool ready = false;
    // The marker in the output does not mean the whole prompt is on the screen yet, so detection
    // is tried for about 6 seconds (300 times 20 ms).
    for (int i = 0; i < 300 && !ready; ++i) {
      ready = detect_shell_prompt(c.program, "", 0, false, false, "", *session);
      if (!ready) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ready) << c.program << ":\n" << pty_screen_text(*session);
    if (c.program == "claude") {
      // Typed but unsent text on the prompt line: no longer a bare prompt.
      ASSERT_TRUE(write_pty_queued(*session, "draft").ok());
      ASSERT_TRUE(out.wait_for("draft"));
      EXPECT_FALSE(detect_shell_prompt(c.program, "", 0, false, false, "", *session))
          << pty_screen_text(*session);
    }
    shutdown_pty_session(*session);
  }
}

// Output held up at the parser is passed on, once it goes on, in chunks of
// 16 KiB at most, in order, each on the screen (or already in its history)
// by the time it is received.
TEST(PtySession, HeldOutputIsPassedOnInChunksAlreadyOnTheScreen) {
  constexpr int kLines = 9000;  // all of them fit in the screen and its history
  // With echo off the typed "go" does not appear in the output. The read keeps the program from
  // printing until the parser is held.
  auto session = spawn_sh("stty -echo; echo ready; read go; i=0; while [ $i -lt " + std::to_string(kLines) +
                          " ]; do i=$((i+1)); echo \"line $i\"; done; echo all done");
  ASSERT_TRUE(session);
  PtyOutput ready(*session);
  ASSERT_TRUE(ready.wait_for("ready"));
  std::string text;
  {
    // The program writes everything while the parser is held: the inbox fills.
    std::unique_lock held(session->screen->parser_mutex);
    ASSERT_TRUE(write_pty_queued(*session, "go\r").ok());
    std::this_thread::sleep_for(300ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (text.find("all done") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> chunk;
    // The chunks are taken straight from the channel, since their sizes and the moment of arrival
    // are what is tested.
    if (session->output.recv_for(1000ms, chunk) != RecvStatus::Item) continue;
    ASSERT_GE(chunk->size(), 1u);
    // With their line ends the 9000 lines come to 97,893 bytes, so they need at least six chunks
    // of 16 KiB.
    ASSERT_LE(chunk->size(), kReadChunkBytes);
    text += *chunk;
    // The last whole line received so far is on the screen or in its history.
    const size_t end = text.rfind("\r\n");
    if (end == std::string::npos) continue;
    const size_t start = text.rfind("\n", end == 0 ? 0 : end - 1);
    const std::string last = text.substr(start == std::string::npos ? 0 : start + 1,
                                         end - (start == std::string::npos ? 0 : start + 1));
    const bool shown = with_screen(*session, [&](const TerminalEmulator& e) {
      for (size_t i = 0; i < e.history_size(); ++i) {
        if (e.history_line(i) == last) return true;
      }
      return e.screen_text().find(last + "\n") != std::string::npos;
    });
    ASSERT_TRUE(shown) << "not on the screen when received: " << last;
  }
  ASSERT_NE(text.find("all done"), std::string::npos);
  // Every line, once and in order.
  size_t at = 0;
  for (int i = 1; i <= kLines; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    // The next search begins behind this line, so a line that came too early is not found and the
    // order is proven.
    at = found + line.size();
  }
  shutdown_pty_session(*session);
}
