// How the worker ends, its reports from output, and the prompt answers.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/process_runner.hpp"

namespace atb_test {
namespace {

// Signal 0 delivers nothing and just asks whether the process exists. A zombie still exists, so a
// false result needs the process to be reaped too; `ended` below is the looser check.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The last frame is worker_exited and the process ended with 0.
Json expect_orderly_end(WorkerProcess& w) {
  // wait_exit joins the reader once the worker has ended, so the frames read below are complete
  // and back() is the last one sent.
  auto status = w.wait_exit(20s);
  EXPECT_EQ(status, std::optional<int>(0));
  auto frames = w.frames();
  EXPECT_FALSE(frames.empty());
  // The EXPECT above does not stop the function, and back() on an empty vector is undefined. A
  // null Json can still be indexed by key, so callers fail on their comparisons instead.
  if (frames.empty()) return {};
  EXPECT_EQ(frames.back()["type"], "worker_exited");
  EXPECT_EQ(w.frames_of("worker_exited").size(), 1u);
  return frames.back();
}

TEST(PtyWorkerLifecycle, EndOfInputKillsTheAgentAndEndsWithWorkerExited) {
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_BANNER", "->pty:ready\\r\\n"}});
  w.send("init_worker", {{"agent", {{"name", "a"}}}}, "i");
  ASSERT_TRUE(w.wait_type("worker_stream"));
  auto ready = w.wait_type("worker_ready", 30s);
  ASSERT_TRUE(ready);
  pid_t agent = static_cast<pid_t>((*ready)["payload"]["pid"].get<int>());
  w.close_stdin();
  Json exited = expect_orderly_end(w);
  EXPECT_EQ(exited["payload"], Json({{"code", nullptr}, {"signal", "SIGKILL"}}));
  // No polling here: the agent must be dead and reaped by the time the worker itself has ended.
  EXPECT_FALSE(alive(agent));
}

TEST(PtyWorkerLifecycle, ShutdownWorkerEndsTheWorker) {
  WorkerProcess w({fake_echo_agent()});
  ASSERT_TRUE(w.wait_type("worker_stream"));
  w.send("shutdown_worker", {{"grace_ms", 2000}, {"reason", "release"}});
  expect_orderly_end(w);
  // A shutdown asked for from outside yields worker_exited alone; agent_exit is for endings that
  // begin with the agent.
  EXPECT_TRUE(w.frames_of("agent_exit").empty());
}

// An agent that stops reading its input never holds the worker: writes past
// the bound are refused at once, deliveries wait, and ping, shutdown and the
// end of input are served.
TEST(PtyWorkerLifecycle, AgentThatStopsReadingNeverHoldsTheWorker) {
  // Raw mode is set before the 1 is printed, so once that shows the terminal no longer echoes, and
  // the sleeping program leaves all typed bytes unread in the terminal's buffer.
  const std::string cli = "python3 -c 'import tty,time; tty.setraw(0); print(1,flush=True); time.sleep(600)'";
  for (bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown ? "shutdown_worker" : "end of input");
    WorkerProcess w({cli});
    ASSERT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find('1') != std::string::npos; }));
    const std::string data(16000, 'x');
    // 40 writes of 16000 bytes make 640000 bytes, meant to exceed the bound. Early writes are
    // taken and later ones refused, so the error count must lie between 1 and 39.
    constexpr int kWrites = 40;
    for (int i = 0; i < kWrites; ++i) w.send("write_pty", {{"data", data}}, "w" + std::to_string(i));
    for (int i = 0; i < 5; ++i) {
      w.send("deliver_trellan",
             {{"delivery_id", "d" + std::to_string(i)},
              {"event_id", "e"},
              {"from", "bob"},
              {"target", "a"},
              {"body", "hello"}},
             "r");
    }
    // The ping doubles as a marker: it is sent last, so once its pong is here the refusals and
    // queued reports are expected among the frames, and the counts need no wait.
    w.send("ping", {{"ts_ms", 1}}, "alive");
    auto pong = w.wait_for([](const Json& f) { return f["type"] == "pong"; }, 15s);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["request_id"], "alive");
    auto refused = w.frames_of("worker_error");
    ASSERT_FALSE(refused.empty());
    EXPECT_LT(refused.size(), static_cast<size_t>(kWrites));
    for (const auto& e : refused) {
      EXPECT_EQ(e["payload"]["code"], "pty_write_failed");
      EXPECT_EQ(e["payload"]["retryable"], true);
      // rfind at position 0 tests for a prefix: ids such as "w17" belong to the writes, so neither
      // a delivery ("r") nor the ping ("alive") may have been refused.
      EXPECT_EQ(e["request_id"].get<std::string>().rfind('w', 0), 0u);
    }
    EXPECT_EQ(w.frames_of("delivery_queued").size(), 5u);
    if (by_shutdown) {
      w.send("shutdown_worker", Json::object());
    } else {
      w.close_stdin();
    }
    expect_orderly_end(w);
  }
}

// `env` makes the fake agent end in a given way; in the cases below one of `code` and `signal` is
// null, as in the worker_exited payload.
struct AgentEnd {
  std::map<std::string, std::string> env;
  Json code;
  Json signal;
};

TEST(PtyWorkerLifecycle, AgentEndingByItselfReportsItsRealExitStatus) {
  const std::vector<AgentEnd> cases = {
      {{{"FAKE_EXIT", "3"}, {"FAKE_BANNER", "bye now\\r\\n"}}, 3, nullptr},
      {{{"FAKE_SIGNAL", "15"}, {"FAKE_BANNER", "terminated\\r\\n"}}, nullptr, "SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.begin()->first);
    WorkerProcess w({fake_echo_agent()}, c.env);
    Json exited = expect_orderly_end(w);
    EXPECT_EQ(exited["payload"], Json({{"code", c.code}, {"signal", c.signal}}));
    auto exits = w.frames_of("agent_exit");
    ASSERT_EQ(exits.size(), 1u);
    // The terminal's closing and the child's exit are separate events that may be noticed in
    // either order, so both reasons pass; the exit status must be right either way.
    std::string reason = exits[0]["payload"]["reason"];
    EXPECT_TRUE(reason == "pty_closed" || reason == "child_exited") << reason;
  }
}

// Gone, or only a zombie waiting for a parent that does not reap.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // The line reads like "4242 (sleep) Z ...": the last ')' is at 11 and the state at 13. The name
  // may itself hold brackets or spaces, hence rfind.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // If the process vanished after the check above, the text is empty and the result false; the
  // next poll then sees kill fail.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls, because the processes asked about are not children of the test and cannot be waited for.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The number printed after `key` in the stream, once it has come.
std::optional<pid_t> printed_pid(WorkerProcess& w, const std::string& key) {
  std::optional<pid_t> pid;
  // wait_for serves as the retry loop: the predicate ignores its frame and searches the joined
  // text anew, since key and digits may come in different chunks.
  w.wait_for([&](const Json&) {
    std::string text = w.stream_text();
    // An echoed command shows the key without a number. In "echo job=$!\r\njob=4242\r\n" the first
    // hit is followed by '$' and skipped, the second gives 4242.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t digits = at + key.size();
      size_t end = digits;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      // A character must follow the digits: text that stops at "job=42" may be the front half of
      // 4242.
      if (end > digits && end < text.size()) {
        pid = static_cast<pid_t>(std::stol(text.substr(digits, end - digits)));
        return true;
      }
    }
    return false;
  });
  return pid;
}

// An agent that ends by itself takes the processes it started along, even
// one that ignores the hang-up its terminal gives.
TEST(PtyWorkerLifecycle, AgentEndingByItselfTakesItsProcessesAlong) {
  // An ignored signal stays ignored across exec, so the sleep inherits the trap. Its streams are
  // redirected so that it does not hold the terminal open.
  WorkerProcess w({"sh -c 'trap \"\" HUP; sleep 300 </dev/null >/dev/null 2>&1 & echo sleeper=$!; exit 0'"});
  auto sleeper = printed_pid(w, "sleeper=");
  ASSERT_TRUE(sleeper);
  expect_orderly_end(w);
  ASSERT_EQ(w.frames_of("agent_exit").size(), 1u);
  EXPECT_TRUE(ends_within(*sleeper, 10s));
}

// The agent lets go of its terminal, which closes while the agent still runs:
// agent_exit "pty_closed" carries the last output, and the agent and the job
// it started are ended.
TEST(PtyWorkerLifecycle, ClosedTerminalReportsTheLastOutputAndEndsTheAgent) {
  // `exec` turns the shell into the second sleep under the same pid, with its streams redirected.
  // The terminal thus loses its last user while the agent would live on for 60 s.
  WorkerProcess w(
      {"sh -c 'trap \"\" HUP; sleep 300 </dev/null >/dev/null 2>&1 & echo sleeper=$!; "
       "printf \"\\033[1mfinal\\033[0m words\\n\"; exec sleep 60 </dev/null >/dev/null 2>&1'"});
  auto sleeper = printed_pid(w, "sleeper=");
  ASSERT_TRUE(sleeper);
  // The worker gets 20 s to end, less than the agent's 60 s sleep, so it cannot pass by waiting
  // for the agent to finish.
  expect_orderly_end(w);
  auto exits = w.frames_of("agent_exit");
  ASSERT_EQ(exits.size(), 1u);
  // The bold codes are stripped, the CR LF between the lines becomes a line feed and the final
  // line end is dropped: pid 4242 gives "sleeper=4242\nfinal words".
  EXPECT_EQ(exits[0]["payload"],
            Json({{"last_output", "sleeper=" + std::to_string(*sleeper) + "\nfinal words"}, {"reason", "pty_closed"}}));
  EXPECT_TRUE(ends_within(*sleeper, 10s));
}

// An interactive bash puts each background job in a process group of its own, so a signal to the
// shell's group alone would leave the sleep running.
TEST(PtyWorkerLifecycle, ShutdownEndsTheJobsOfAnInteractiveShell) {
  for (const std::string ending : {"shutdown_worker", "end of input"}) {
    SCOPED_TRACE(ending);
    WorkerProcess w({"bash --norc --noprofile -i"}, {{"PS1", "$ "}});
    ASSERT_TRUE(w.wait_for([&](const Json&) { return w.stream_text().find("$ ") != std::string::npos; }));
    w.send("write_pty", {{"data", "sleep 300 &\r"}});
    w.send("write_pty", {{"data", "echo job=$!\r"}});
    auto job = printed_pid(w, "job=");
    ASSERT_TRUE(job);
    // Without this the final check could pass on a job that had already ended before the shutdown.
    EXPECT_FALSE(ended(*job));
    if (ending == "shutdown_worker") {
      w.send("shutdown_worker", Json::object());
    } else {
      w.close_stdin();
    }
    expect_orderly_end(w);
    EXPECT_TRUE(ends_within(*job, 10s));
  }
}

TEST(PtyWorkerLifecycle, PtyClosedCarriesTheLastOutput) {
  WorkerProcess w({fake_echo_agent()},
                  {{"FAKE_EXIT", "0"}, {"FAKE_BANNER", "\\e[1mfinal words\\e[0m \u00e9\\r\\n"}});
  expect_orderly_end(w);
  auto exit = w.wait_type("agent_exit");
  ASSERT_TRUE(exit);
  // The child's exit may be noticed first here too, so the last output is compared just for
  // pty_closed: bold codes gone, the accented letter kept.
  if ((*exit)["payload"]["reason"] == "pty_closed") {
    EXPECT_EQ((*exit)["payload"]["last_output"], "final words \u00e9");
  }
  EXPECT_NE(w.stream_text().find("final words"), std::string::npos);
}

TEST(PtyWorkerLifecycle, ExitLineFromTheAgentEndsTheWorker) {
  // The spaces around /exit belong to the case: the line must count despite them. The agent itself
  // is then ended by the worker, hence SIGKILL below.
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_BANNER", "working\\r\\n   /exit  \\r\\n"}});
  Json exited = expect_orderly_end(w);
  auto exits = w.frames_of("agent_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["payload"], Json({{"reason", "agent_requested"}}));
  EXPECT_EQ(exited["payload"]["signal"], "SIGKILL");
}

TEST(PtyWorkerLifecycle, ExitFollowedByWordsIsNotAnExit) {
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_BANNER", "/exit now please\\r\\n"}});
  ASSERT_TRUE(w.wait_type("worker_stream"));
  // The pong shows the worker still serving after the line went through, which gives the missing
  // agent_exit below its meaning.
  w.send("ping", Json::object(), "p");
  ASSERT_TRUE(w.wait_type("pong"));
  EXPECT_TRUE(w.frames_of("agent_exit").empty());
}

TEST(PtyWorkerReports, ContextLowIdleAndContinuity) {
  // The prompt is a bare reset code that shows nothing, so after the banner the agent falls silent
  // and the one-second idle threshold can run out.
  WorkerProcess w(
      {"--idle-threshold-secs", "1", fake_echo_agent()},
      {{"FAKE_BANNER", "Context 9% left\\r\\n"}, {"FAKE_NO_ECHO", "1"}, {"FAKE_PROMPT", "\\e[0m"}});
  auto low = w.wait_type("agent_context_low");
  ASSERT_TRUE(low);
  EXPECT_EQ((*low)["payload"], Json({{"pct", 9}}));
  EXPECT_TRUE((*low)["request_id"].is_null());
  auto idle = w.wait_type("agent_idle", 20s);
  ASSERT_TRUE(idle);
  EXPECT_GE((*idle)["payload"]["idle_secs"].get<int>(), 1);
  EXPECT_FALSE((*idle)["payload"].contains("reason"));

  // The doubled backslashes send the letters \r\n, left for the agent to turn into line ends when
  // it prints; the real carriage return at the close submits it all as one typed line.
  w.send("write_pty",
         {{"data", "say kind: continuity\\r\\naction: save\\r\\n\\r\\nremember the plan\\r\\n\r"}});
  auto cont = w.wait_type("continuity_command");
  ASSERT_TRUE(cont);
  EXPECT_EQ((*cont)["payload"], Json({{"action", "save"}, {"content", "remember the plan"}}));
}

// Notes printed line by line, each line in a chunk of its own, arrive whole.
TEST(PtyWorkerReports, ContinuityNotesInSeveralChunksArriveWhole) {
  WorkerProcess w({fake_echo_agent()}, {{"FAKE_NO_ECHO", "1"}, {"FAKE_PROMPT", "\\e[0m"}});
  ASSERT_TRUE(w.wait_type("worker_stream"));
  // The pauses between the `say` lines make the header and each note arrive in separate chunks.
  // KIND is upper case here and lower case in the test above; both must be recognised.
  w.send("write_pty", {{"data",
                        "say KIND: continuity\\r\\naction: save\\r\\n\\r\\n\r"
                        "pause 150\rsay first note\r"
                        "pause 150\rsay second note\\r\\n\r"}});
  auto cont = w.wait_type("continuity_command");
  ASSERT_TRUE(cont);
  EXPECT_EQ((*cont)["payload"], Json({{"action", "save"}, {"content", "first note\n\nsecond note"}}));
  // One more round trip gives a second, partial report the chance to show up before the count.
  w.send("ping", Json::object(), "p");
  ASSERT_TRUE(w.wait_type("pong"));
  EXPECT_EQ(w.frames_of("continuity_command").size(), 1u);
}

TEST(PtyWorkerReports, ProgressMarksActivityAfterAVerifiedDelivery) {
  WorkerProcess w({"--progress", fake_echo_agent()});
  w.send(
      "deliver_trellan",
      {{"delivery_id", "p1"}, {"event_id", "e1"}, {"from", "bob"}, {"target", "alice"}, {"body", "do it"}});
  ASSERT_TRUE(w.wait_type("delivery_verified"));
  w.send("write_pty", {{"data", "say working on it\\r\\n\r"}});
  auto active = w.wait_type("delivery_active");
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)["payload"],
            Json({{"delivery_id", "p1"}, {"event_id", "e1"}, {"pattern", "any_output"}}));
}

// `banner` holds backslash escapes for the fake agent, `answer` the exact bytes expected in its
// input log; "\x1b[B\r" is the down arrow followed by Enter.
struct PromptCase {
  std::string name;
  std::string banner;
  std::string answer;
};

// One worker per case, each agent showing the case's banner and showing it
// again after `again_ms`; what the worker types is logged to dir/in<i>.
std::vector<std::unique_ptr<WorkerProcess>> start_banner_workers(const std::vector<PromptCase>& cases,
                                                                 const std::string& again_ms,
                                                                 const std::string& dir) {
  // Held by pointer, since a WorkerProcess cannot be moved: it owns a mutex, and its reader thread
  // keeps `this`.
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(std::make_unique<WorkerProcess>(
        std::vector<std::string>{fake_echo_agent()},
        std::map<std::string, std::string>{{"FAKE_BANNER", cases[i].banner},
                                           {"FAKE_NO_ECHO", "1"},
                                           {"FAKE_BANNER_AGAIN_MS", again_ms},
                                           {"FAKE_INPUT_LOG", dir + "/in" + std::to_string(i)}}));
  }
  return workers;
}

TEST(PtyWorkerPrompts, EachStartUpPromptIsAnsweredOnce) {
  const std::vector<PromptCase> cases = {
      {"claude trust", "Do you trust the files in this folder?\\r\\n1. Yes, proceed\\r\\n2. No, exit\\r\\n",
       "\r"},
      {"codex upgrade", "Codex just got an upgrade. Try the new model?\\r\\n2. Use existing model\\r\\n",
       "\x1b[B\r"},
      {"gemini trust", "Modify Trust Level\\r\\n1. Trust this folder\\r\\n", "\r"},
      {"mcp approval", "MCP Server Approval Required\\r\\n[a] Approve all servers\\r\\n", "a"},
  };
  std::string dir = make_temp_dir("ptyw");
  auto workers = start_banner_workers(cases, "1500", dir);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string log = dir + "/in" + std::to_string(i);
    EXPECT_EQ(wait_file(log, [&](const std::string& s) { return s == cases[i].answer; }), cases[i].answer);
    // The banner comes again; it is not answered again.
    auto shown = [&](const Json&) {
      // The banner's first ten characters, such as "Do you tru", found at two different places
      // mean that it has been shown twice.
      std::string t = workers[i]->stream_text();
      return t.find(cases[i].banner.substr(0, 10)) != t.rfind(cases[i].banner.substr(0, 10));
    };
    EXPECT_TRUE(workers[i]->wait_for(shown, 15s));
    // Leaves time for an unwanted second answer to reach the log, which is then compared whole.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(read_file(log), cases[i].answer);
  }
}

TEST(PtyWorkerPrompts, CooldownPromptsAnswerAgainOnlyAfterTwoSeconds) {
  const std::vector<PromptCase> cases = {
      {"bypass y/n", "Running with --dangerously-skip-permissions. Proceed? (y/n) ", "y\n"},
      {"bypass menu",
       "Bypass Permissions mode\\r\\n1. No, exit\\r\\n2. Yes, I accept\\r\\nEnter to confirm\\r\\n",
       "\x1b[B\r"},
      {"gemini action", "Action Required\\r\\n1. Allow once\\r\\n2. Allow for this session\\r\\n", "2\n"},
      {"opencode execute", "EXECUTE rm -rf build\\r\\nimpact: high\\r\\nYes, allow\\r\\n", "\x1b[B\r"},
      {"gemini untrusted", "This folder is untrusted. Use /permissions to change it.\\r\\n",
       "/permissions\n"},
  };
  std::string dir = make_temp_dir("ptyw");
  auto workers = start_banner_workers(cases, "3000", dir);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string log = dir + "/in" + std::to_string(i);
    std::string once = cases[i].answer;
    // A prefix is enough: all workers started together and are checked in turn, so a later case
    // may already have its second answer in the log.
    std::string first = wait_file(log, [&](const std::string& s) { return s.rfind(once, 0) == 0; });
    EXPECT_EQ(first.substr(0, once.size()), once);
    if (cases[i].name == "gemini untrusted") {
      // Answered once for the agent's life, even when shown again.
      std::this_thread::sleep_for(3500ms);
      EXPECT_EQ(read_file(log), once);
      continue;
    }
    // Shown again 3 s later, past the cooldown: answered a second time.
    EXPECT_EQ(wait_file(
                  log, [&](const std::string& s) { return s == once + once; }, 20s),
              once + once);
  }
}

}  // namespace
}  // namespace atb_test
