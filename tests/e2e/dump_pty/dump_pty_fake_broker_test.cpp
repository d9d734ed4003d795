// dump-pty as a separate process against a scripted stand-in for the
// broker's local API: discovery by option, variable and connection file,
// the output bytes, and each failure's single report with status 1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "fakes/fake_vossmere.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using atb_test::RecordedRequest;
using atb_test::RunResult;

// Each test gets its own temporary root with separate home and project folders, plus a fake
// broker. A test scripts the broker with answer(), plants connection files if it needs them,
// starts the real binary through run(), then checks the exit code, both output streams and the
// requests the fake recorded.
class DumpPtyProcess : public ::testing::Test {
 protected:
  DumpPtyProcess() : root(atb_test::make_temp_dir("atb-dumppty")) {
    home = root + "/home";
    cwd = root + "/project";
    for (const auto& d : {home, cwd}) fs::create_directories(d);
  }
  ~DumpPtyProcess() override {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Answers every snapshot request with `response`.
  void answer(FakeResponse response) {
    // The response is captured by value because the handler runs after this call has returned.
    // Tests that call this once per table row count on the newest route taking over from the
    // earlier one.
    broker.route("GET", "/api/spawned/{name}/snapshot",
                 [response](const RecordedRequest&) { return response; });
  }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    atb_test::RunOptions o;
    o.args = {"dump-pty"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["HOME"] = home;
    o.env["TRELLAN_BROKER_URL"] = std::nullopt;
    o.env["TRELLAN_BROKER_API_KEY"] = std::nullopt;
    o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
    // Applied last, so a test's own entry replaces a default set above, as the tests that pass a
    // URL or a blank key need.
    for (auto& [k, v] : env) o.env[k] = v;
    // The default connection file is looked up below this folder, so what a test writes under cwd
    // decides what is discovered.
    o.cwd = cwd;
    // Longer than the 10 s request limit, so a silent broker is ended by the command itself and
    // not by the runner.
    o.timeout = 60s;
    return atb_test::run_program(ATB_BINARY, o);
  }

  // Existing content is replaced, and the temporary stream closes at the end of its statement, so
  // the file is complete before the command starts.
  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The failure shape: nothing on standard output, one report, status 1.
  static void expect_failure(const RunResult& r, const std::string& first_line) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // further lines such as a cause may follow.
    EXPECT_EQ(r.err.rfind("Error: " + first_line + "\n", 0), 0u) << r.err;
    // Starting at 1 skips the leading report, so any hit is a second one.
    EXPECT_EQ(r.err.find("Error: ", 1), std::string::npos) << r.err;
  }

  // A running process that started before any file the test writes: this one.
  static std::string own_pid() { return std::to_string(::getpid()); }

  FakeVossmere broker;
  std::string root, home, cwd;
};

TEST_F(DumpPtyProcess, PlainScreenByUrlOptionWithKey) {
  answer(FakeResponse::json(200, R"({"cols":10,"rows":2,"screen":"hello\n  there  "})"));
  // The extra slash must not be doubled in the path, and the space in the name must arrive as %20;
  // the recorded target below checks both.
  auto r = run({"agent one", "--broker-url", broker.base_url() + "/", "--api-key", "k1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n  there  ");
  EXPECT_EQ(r.err, "");
  auto seen = broker.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/spawned/agent%20one/snapshot?format=plain");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k1");
}

TEST_F(DumpPtyProcess, AnsiBytesByVariableWithTheFileKey) {
  // The explicit 14 is the literal's length: 5 bytes of colour code, 3 of text, 4 of reset, then
  // CR and LF. A NUL and 0xfe follow, bytes that text handling would cut short or reject.
  const std::string raw = std::string("\x1b[31mred\x1b[0m\r\n", 14) + std::string(1, '\0') + "\xfe";
  answer(FakeResponse::json(200, R"({"screen":")" + atb::base64::encode(raw) + "\"}"));
  // URL and key come from different places here: the file's address differs from the fake's, so a
  // request that arrives proves the variable won, while the key still comes from the file. The
  // live pid is needed for the file to count.
  write_file(fs::path(cwd) / ".orlimbe/trellan/connection.json",
             R"({"url":"http://127.0.0.1:9","api_key":"from-file","pid":)" + own_pid() + "}");
  auto r = run({"w", "--format", "ansi"}, {{"TRELLAN_BROKER_URL", " " + broker.base_url() + "/ "}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, raw);
  auto seen = broker.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/spawned/w/snapshot?format=ansi");
  EXPECT_EQ(seen[0].header("X-API-Key"), "from-file");
}

TEST_F(DumpPtyProcess, StateFolderConnectionFileWithoutKey) {
  answer(FakeResponse::json(200, R"({"screen":"s"})"));
  write_file(fs::path(root) / "state/connection.json",
             "{\"url\":\"" + broker.base_url() + "///\",\"pid\":" + own_pid() + "}");
  // A key variable that is blank means no key, and no header.
  auto r = run({"w", "--state-dir", root + "/state"}, {{"TRELLAN_BROKER_API_KEY", "  "}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "s");
  auto seen = broker.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_count("X-API-Key"), 0u);
}

TEST_F(DumpPtyProcess, EachAnswerFailureIsOneReport) {
  struct Case {
    FakeResponse response;
    // Matters for the last row: only ansi output is decoded from base64, so plain would print that
    // text as it is.
    std::string format;
    std::string first_line;
  };
  const Case cases[] = {
      {FakeResponse::text(404, "not found", "text/plain"), "plain",
       "broker returned 404 Not Found: not found"},
      {FakeResponse::json(200, R"({"screen":5})"), "plain", "broker response missing 'screen' field"},
      {FakeResponse::text(200, "<html>", "text/html"), "plain", "broker response was not valid JSON"},
      {FakeResponse::json(200, R"({"screen":"not base64!"})"), "ansi",
       "broker returned non-base64 ansi screen"},
  };
  for (const auto& c : cases) {
    answer(c.response);
    auto r = run({"w", "--format", c.format, "--broker-url", broker.base_url()});
    SCOPED_TRACE(c.first_line);
    expect_failure(r, c.first_line);
  }
}

TEST_F(DumpPtyProcess, NoConnectionToFind) {
  // A connection file in a parent folder is not looked at.
  write_file(fs::path(root) / ".orlimbe/trellan/connection.json", R"({"url":"http://127.0.0.1:9"})");
  // The command runs in root/project while the file lies one level up, in root.
  auto r = run({"w"});
  expect_failure(
      r,
      "could not locate broker connection. Pass --broker-url, set TRELLAN_BROKER_URL, or run from a "
      "directory containing .orlimbe/trellan/connection.json");
}

TEST_F(DumpPtyProcess, SilentBrokerEndsAtTheRequestLimit) {
  // Far beyond the 10 s limit, so only the limit can end the command.
  answer(FakeResponse::json(200, R"({"screen":"late"})").after(60s));
  auto started = std::chrono::steady_clock::now();
  auto r = run({"w", "--broker-url", broker.base_url()});
  auto took = std::chrono::steady_clock::now() - started;
  expect_failure(r,
                 "failed reaching broker at " + broker.base_url() + "/api/spawned/w/snapshot?format=plain");
  EXPECT_NE(r.err.find("Caused by:"), std::string::npos);
  // Between the 10 s limit and the 60 s answer: slack for a slow machine, yet too short for the
  // late answer to have ended the run.
  EXPECT_LT(took, 45s);
}

// A broker that crashed leaves its connection file; whatever listens on its
// port later (another user's program) must never get its key.
TEST_F(DumpPtyProcess, AConnectionFileOfABrokerThatIsGoneIsPassedOver) {
  answer(FakeResponse::json(200, R"({"screen":"stranger"})"));
  // Yields a process id that was real but is no longer running. The child leaves with _exit so
  // that it does not run the test program's exit handlers or flush its copied buffers.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  // Until it is reaped, an ended child still occupies its id and could pass for a running process.
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const fs::path file = fs::path(cwd) / ".orlimbe/trellan/connection.json";
  struct Case {
    const char* what;
    std::string pid;
    bool backdated;  // written long before the process of that id started
  };
  const Case cases[] = {
      {"process ended", std::to_string(ended), false},
      {"id taken by a later process", own_pid(), true},
      {"no pid", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = R"({"url":")" + broker.base_url() + R"(","api_key":"secret-key-of-old-broker")";
    if (!c.pid.empty()) text += R"(,"pid":)" + c.pid;
    write_file(file, text + "}");
    // The id belongs to this live test process, so only the file's age can show that it was
    // written for another one. The times are set after the write, which would refresh them.
    if (c.backdated) {
      struct utimbuf old_times {1000000000, 1000000000};
      ASSERT_EQ(::utime(file.c_str(), &old_times), 0);
    }
    auto r = run({"w"});
    expect_failure(r, "broker not running: " + file.string() + " names no running broker process");
    // With the URL given, the stale file gives no key either.
    auto by_url = run({"w", "--broker-url", broker.base_url()});
    EXPECT_EQ(by_url.exit_code, 0) << by_url.err;
    auto seen = broker.requests();
    // Counts both runs: the refused one must send nothing, so the single request is the one with
    // the URL given.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header_count("X-API-Key"), 0u);
    broker.clear_requests();
  }
}

// A connection file planted as a FIFO, a link to /dev/zero or a huge file is
// refused at once.
TEST_F(DumpPtyProcess, AConnectionFileThatIsNoRegularFileWithinItsBoundIsRefusedAtOnce) {
  const fs::path file = fs::path(cwd) / ".orlimbe/trellan/connection.json";
  fs::create_directories(file.parent_path());
  const std::string not_located =
      "could not locate broker connection. Pass --broker-url, set TRELLAN_BROKER_URL, or run from a "
      "directory containing .orlimbe/trellan/connection.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  expect_failure(run({"w"}), not_located);
  fs::remove(file);
  // Reading this device never reaches an end, so a read of the whole file would not finish.
  fs::create_symlink("/dev/zero", file);
  expect_failure(run({"w"}), not_located);
  // Removes the link itself, not its target; left in place, the next write would go through it to
  // the device.
  fs::remove(file);
  write_file(file, "{");
  // One byte over the bound: 65537 against 65536. Being a regular file, it is reported as a failed
  // read, not as a missing connection.
  fs::resize_file(file, 64 * 1024 + 1);
  auto r = run({"w"});
  expect_failure(r, "failed reading " + file.string());
  EXPECT_NE(r.err.find("larger than 65536 bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(broker.requests().empty());
}

}  // namespace
