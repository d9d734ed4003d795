// The child-process layer through its blocking face: both ways of starting
// (posix_spawn, and fork for children that die with their starting thread)
// give the same pipes, folder, environment, process group, signal defaults
// and start errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/blocking_child.hpp"

namespace {

using namespace atb::child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes over the descriptor and closes it. The end of a pipe comes once every copy of its writing
// end is closed, so this also waits for anything the child started that still holds one.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of the data.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fifth field of /proc/<pid>/stat.
pid_t group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program's name stands in parentheses and may itself hold blanks or parentheses, so fields
  // are counted from the last ")". From "12 (sh) S 1 12 ..." the rest is "S 1 12 ...": state,
  // parent, group 12.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// The parameter is kill_with_parent, which selects the way of starting: false for posix_spawn,
// true for fork.
class BothStarts : public ::testing::TestWithParam<bool> {
 protected:
  ChildCommand sh(const std::string& script) {
    ChildCommand c{"sh", {"-c", script}};
    c.kill_with_parent = GetParam();
    return c;
  }
};

TEST_P(BothStarts, PipesFolderEnvironmentAndExitCode) {
  // mkdtemp writes the name it chose into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/atb-child-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The shell waits for a line first, which keeps it running for the checks of the time limit and
  // the group.
  auto c = sh("read line; echo \"got $line in $(pwd) as $CHILD_VAR\"; echo complaint >&2; exit 3");
  c.cwd = dir;
  c.env = environment_with({{"CHILD_VAR", "set"}});
  c.stdin_mode = c.stdout_mode = c.stderr_mode = Stdio::Pipe;
  auto child = BlockingChild::spawn(c);
  ASSERT_TRUE(child.ok()) << child.error().chain_text();
  // Still reading its input: no status within a limit.
  EXPECT_FALSE(child->wait(20ms));
  // A child that leads its own group has its pid as the group's number.
  EXPECT_EQ(group_of(child->pid()), child->pid());
  // take_stdin hands the descriptor to the test, which has to close it.
  int in = child->take_stdin();
  ASSERT_TRUE(write_all_fd(in, "hello\n", 6));
  ::close(in);
  // The temporary path may lead through a link, so the resolved path is compared. Reading one pipe
  // to its end before the other works because the complaint is far too short to fill its pipe and
  // block the shell.
  EXPECT_EQ(read_to_end(child->take_stdout()), "got hello in " + fs::canonical(dir).string() + " as set\n");
  EXPECT_EQ(read_to_end(child->take_stderr()), "complaint\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  // The descriptor was handed over once already, so there is none left to give.
  EXPECT_EQ(child->take_stdout(), -1);
  fs::remove_all(dir);
}

TEST_P(BothStarts, SignalsAreBackToTheirDefaultsAndKillReachesTheGroup) {
  ::signal(SIGPIPE, SIG_IGN);  // as the broker does; its children must not inherit it
  // Ignored signals stay ignored across exec. Had the child inherited that, the shell would
  // outlive its own signal, print "survived" and exit with a code.
  auto piped = BlockingChild::spawn(sh("kill -PIPE $$; echo survived"));
  ASSERT_TRUE(piped.ok());
  auto status = piped->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGPIPE);

  auto c = sh("read never");
  // With a pipe that stays open and empty the shell waits, so the kill is what ends it.
  c.stdin_mode = Stdio::Pipe;
  auto child = BlockingChild::spawn(c);
  ASSERT_TRUE(child.ok());
  child->kill();
  auto killed = child->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_FALSE(killed->code);
}

TEST_P(BothStarts, StartErrorsCarryTheSystemText) {
  char tmpl[] = "/tmp/atb-child-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The temporary stream closes the file at the end of this statement. The file gets no execute
  // permission, hence error 13 for it below.
  std::ofstream(dir / "plain") << "not a program";
  struct Case {
    ChildCommand command;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({ChildCommand{"atb-no-such-program-anywhere"}, "No such file or directory (os error 2)"});
  cases.push_back({ChildCommand{(dir / "missing").string()}, "No such file or directory (os error 2)"});
  cases.push_back({ChildCommand{(dir / "plain").string()}, "Permission denied (os error 13)"});
  cases.push_back({ChildCommand{""}, "No such file or directory (os error 2)"});
  // A missing folder gives the same text as a missing program, although "sh" itself can be found.
  ChildCommand in_missing_folder{"sh", {"-c", "true"}};
  in_missing_folder.cwd = dir / "gone";
  cases.push_back({in_missing_folder, "No such file or directory (os error 2)"});
  // The name is looked up on the PATH given to the child. "Permission denied" shows that the file
  // was found there; a search of the test's own PATH would report error 2.
  ChildCommand bare_name_on_given_path{"plain"};
  bare_name_on_given_path.env = EnvList{{"PATH", dir.string()}};
  cases.push_back({bare_name_on_given_path, "Permission denied (os error 13)"});
  for (auto& c : cases) {
    // These commands are not built by sh(), so the way of starting is set here.
    c.command.kill_with_parent = GetParam();
    auto child = BlockingChild::spawn(c.command);
    ASSERT_FALSE(child.ok()) << c.command.program;
    EXPECT_EQ(child.error().message(), c.text) << c.command.program;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(ChildStart, BothStarts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Forked" : "Spawned"; });

// The thread that starts the child ends while the process lives on, so it is the thread's end that
// must kill the child.
TEST(ChildStart, AChildBoundToItsThreadDiesWithIt) {
  pid_t pid = -1;
  int input = -1;
  std::thread starter([&] {
    ChildCommand c{"sh", {"-c", "read never"}};
    c.stdin_mode = Stdio::Pipe;
    c.kill_with_parent = true;
    auto child = BlockingChild::spawn(c);
    // Inside the lambda a failed ASSERT leaves only the lambda; pid then stays -1 and the check
    // after the join stops the test.
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    input = child->take_stdin();  // kept open: only the thread's end can end it
  });
  starter.join();
  ASSERT_GT(pid, 0);
  // A child belongs to the whole process, so this thread can collect its status after the starter
  // is gone.
  auto status = wait_blocking(pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  ::close(input);
}

TEST(ChildStart, EnvironmentOverridesReplaceAndAppendInOrder) {
  ::setenv("ATB_CHILD_TEST_A", "old", 1);
  auto env =
      environment_with({{"ATB_CHILD_TEST_B", "b"}, {"ATB_CHILD_TEST_A", "new"}, {"ATB_CHILD_TEST_C", ""}});
  std::vector<std::pair<std::string, std::string>> ours;
  // The result also holds the test process's other variables, so only those with the test's prefix
  // are compared.
  for (const auto& kv : env)
    if (kv.first.rfind("ATB_CHILD_TEST_", 0) == 0) ours.push_back(kv);
  // "A" was set before and "B" was not, yet "B" comes first: a replaced variable takes its place
  // among the overrides and does not keep its old one. An empty value stays in the list.
  EXPECT_EQ(ours,
            (EnvList{{"ATB_CHILD_TEST_B", "b"}, {"ATB_CHILD_TEST_A", "new"}, {"ATB_CHILD_TEST_C", ""}}));
  ::unsetenv("ATB_CHILD_TEST_A");
}

TEST(ChildStart, CaptureAndNames) {
  // Only "out" may show up in the captured text; what goes to the error stream is not mixed in.
  auto run = run_and_capture("sh", {"-c", "echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->status.code, 4);
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  // A number without a name still gives readable text.
  EXPECT_EQ(signal_name(200), "signal 200");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
