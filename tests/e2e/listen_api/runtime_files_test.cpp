// The broker's runtime folder seen from outside: connection.json for an
// IPv6 bind (and dump-pty reading it), two brokers of different names
// sharing one folder, and the modes of the folders and files it makes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"
#include "fakes/process_runner.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Parsing without exceptions turns a missing, empty or half-written file into a discarded value,
// for which is_object() is false.
Json file_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Json::parse(text, nullptr, false);
}

// On failure it returns 07777, which no masked mode can equal and which has group and other bits
// set. Both kinds of check below therefore fail for a missing path.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// Waits until the broker's crash summary counts `count` crashes.
bool wait_crashes(ApiBroker& broker, int count) {
  // The count is a lower bound, and a reply that is not an object means "not yet". After 40
  // seconds the result is false, so callers have to assert it.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto summary = broker.call("GET", "/api/crash-insights").json();
    if (summary.is_object() && summary.value("total_crashes", 0) >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(RuntimeFiles, AnIpv6BindIsWrittenInBracketsAndDumpPtyUsesIt) {
  ApiBroker broker({"--api-bind", "::", "--persist"});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  const std::string port = std::to_string(broker.port());
  auto listening = broker.process().wait_stdout("API listening on");
  ASSERT_TRUE(listening);
  EXPECT_EQ(*listening, "[agent-trellan] API listening on http://[::]:" + port);
  // No --state-dir is given, so the runtime folder is the one inside the project.
  const fs::path runtime = broker.project() + "/.orlimbe/trellan";
  auto conn = file_json(runtime / "connection.json");
  ASSERT_TRUE(conn.is_object());
  EXPECT_EQ(conn["url"], "http://[::]:" + port);

  ASSERT_EQ(broker.spawn("w6").status, 200);
  // The text has to be on the agent's screen before dump-pty runs, as the dump is taken once and
  // not retried.
  ASSERT_TRUE(broker.wait_screen("w6", "Fake agent")) << broker.screen("w6");
  atb_test::RunOptions o;
  o.args = {"dump-pty", "w6"};
  o.cwd = broker.project();
  o.env["HOME"] = broker.folder() + "/home";
  o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
  // The URL and key variables get no value, so dump-pty has to find the broker through the
  // connection.json under its working directory.
  o.env["TRELLAN_BROKER_URL"] = std::nullopt;
  o.env["TRELLAN_BROKER_API_KEY"] = std::nullopt;
  auto dumped = atb_test::run_program(ATB_BINARY, o);
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("Fake agent"), std::string::npos) << dumped.out;
}

TEST(RuntimeFiles, TwoBrokersInOneFolderKeepEachOthersFiles) {
  atb_test::TempDir shared;
  const fs::path state = fs::path(shared.path()) / "state";
  ApiBroker one({"--persist", "--state-dir", state.string(), "--name", "one"});
  ASSERT_TRUE(one.started()) << one.process().stderr_text();
  // Started second on purpose: connection.json then holds this broker's pid, and the first broker
  // must later leave it alone.
  ApiBroker two({"--persist", "--state-dir", state.string(), "--name", "two"});
  ASSERT_TRUE(two.started()) << two.process().stderr_text();
  // The file names the broker that wrote it last.
  ASSERT_EQ(file_json(state / "connection.json").value("pid", -1), two.process().pid());

  // Both brokers were up before either crash, so neither can have read the other's record at its
  // start. Finding both at the end means that saving kept what the other had written.
  ASSERT_EQ(one.spawn("crash-one", Json{{"args", {"FAKE_AGENT_EXIT=3"}}}).status, 200);
  ASSERT_TRUE(wait_crashes(one, 1));
  ASSERT_EQ(two.spawn("crash-two", Json{{"args", {"FAKE_AGENT_EXIT=4"}}}).status, 200);
  ASSERT_TRUE(wait_crashes(two, 1));

  // The broker that no longer owns connection.json stops first. Its clean-up must tell from the
  // file that another process is named there.
  ASSERT_EQ(one.call("POST", "/api/shutdown").status, 200);
  ASSERT_EQ(one.process().wait_exit(), 0) << one.process().stderr_text();
  // The other broker still runs and is still found.
  auto conn = file_json(state / "connection.json");
  // Checked before the pid, since asking a discarded value for a key would throw.
  ASSERT_TRUE(conn.is_object()) << "connection.json of the running broker was removed";
  EXPECT_EQ(conn.value("pid", -1), two.process().pid());

  ASSERT_EQ(two.call("POST", "/api/shutdown").status, 200);
  ASSERT_EQ(two.process().wait_exit(), 0) << two.process().stderr_text();
  // The last broker is the one the file names, so its exit does remove it.
  EXPECT_FALSE(fs::exists(state / "connection.json"));
  auto history = file_json(state / "crash-insights.json");
  ASSERT_TRUE(history.is_object());
  std::vector<std::string> names;
  for (const auto& r : history["records"]) names.push_back(r.value("agent_name", ""));
  // The order of the records is not part of the check. Comparing the whole sorted list also
  // catches a record saved twice.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"crash-one", "crash-two"})) << history.dump(2);
}

TEST(RuntimeFiles, FoldersAndFilesInAnExistingStateDirAreTheUsersAlone) {
  atb_test::TempDir shared;
  const fs::path state = fs::path(shared.path()) / "state";
  fs::create_directories(state);
  // Set to 0755 whatever the umask, so the last line can tell a folder left alone from one
  // tightened to 0700.
  fs::permissions(state, fs::perms(0755));
  ApiBroker broker({"--persist", "--state-dir", state.string(), "--name", "private"});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // The echo agent prints what it is told to ("say"), notes block included.
  ASSERT_EQ(broker.spawn("keeper", Json{{"cli", std::string(ATB_FAKES_DIR) + "/fake-echo-agent"}}).status, 200);
  // Typed before the agent reads its terminal, the line would meet the terminal's own line editing.
  auto prompt_deadline = std::chrono::steady_clock::now() + 40s;
  while (broker.call("GET", "/api/spawned/keeper/snapshot").body.find("> ") == std::string::npos &&
         std::chrono::steady_clock::now() < prompt_deadline)
    std::this_thread::sleep_for(50ms);
  // After JSON decoding, each doubled backslash is a plain backslash followed by a letter; only
  // the final \r is a real carriage return. The whole block thus reaches the agent as one typed
  // line.
  ASSERT_EQ(
      broker
          .call("POST", "/api/input/keeper",
                R"({"data":"say kind: continuity\\r\\naction: save\\r\\n\\r\\nremember the plan\\r\\n\r"})")
          .status,
      200);
  const fs::path notes = state / "continuity" / "keeper.json";
  // The input call returns before the notes are saved, so their file is polled for.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!fs::exists(notes) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(notes)) << broker.process().stderr_text();
  EXPECT_EQ(mode_of(notes), 0600u);
  for (const fs::path& folder : {state / "continuity", state / "team", state / "team" / "worker-logs"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  // The other files may have any owner bits but none for group or others: 0600 & 077 is 0, while
  // 0644 & 077 is 044 and fails.
  for (const auto& e : fs::recursive_directory_iterator(state)) {
    SCOPED_TRACE(e.path().string());
    if (e.is_regular_file()) {
      EXPECT_EQ(mode_of(e.path()) & 077, 0u);
    }
  }
  EXPECT_EQ(mode_of(state), 0755u);  // the user's own folder keeps its mode
}

}  // namespace
