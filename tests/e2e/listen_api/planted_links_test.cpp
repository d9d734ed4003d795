// Links planted in the folders a broker writes to (a cloned repository can
// carry them): the broker never writes through one. Files it replaces whole
// replace the link; files it appends to or holds open refuse the link.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/logging/log_writer.hpp"
#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/broker_process.hpp"
#include "e2e/listen_api/api_broker.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The bytes given to target files before a broker starts. The tests compare whole contents, so a
// truncation, an append or a replacement through a link all show as a difference.
const std::string kPrecious = "precious bytes\n";

// A file that is missing or cannot be opened reads as an empty string. A target that was deleted
// therefore fails the comparison with kPrecious instead of throwing.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file outside the broker's folders and a link to it at `at`.
fs::path plant(const fs::path& outside_dir, const fs::path& at, const std::string& tag) {
  // Both parents are made here, so a caller may name folders that do not exist yet; folders
  // already there are left as they are.
  fs::create_directories(outside_dir);
  fs::create_directories(at.parent_path());
  const fs::path target = outside_dir / tag;
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // anything can reach it through the link.
  std::ofstream(target, std::ios::binary) << kPrecious;
  // This throws if something already stands at `at`, so planting has to come before the broker
  // makes its own files. The link stores the target path as given: a relative one would be
  // resolved from the link's folder.
  fs::create_symlink(target, at);
  return target;
}

TEST(PlantedLinks, NoFileTheBrokerWritesIsWrittenThroughALink) {
  atb_test::TempDir shared;
  const fs::path root = shared.path();
  const fs::path state = root / "state";
  const fs::path outside = root / "outside";
  const fs::path app_data = root / "appdata";
  // Taking the name from the log writer's own function keeps the planted link in step with how it
  // builds a dated file name.
  const std::string day_log =
      atb::logging::DailyFileTarget::file_name_for("hub.log", std::chrono::system_clock::now());
  // The kind doubles as the target's file name under `outside`, so kinds must differ or two rows
  // would share one target and a failure could not be told apart.
  struct Planted {
    const char* kind;
    fs::path at;
    fs::path target;
  };
  // The "-hub" in two of the names and "talker.log" have to match the broker name and the agent
  // name used below. Otherwise the link lies where nothing is written and its row proves nothing.
  // Targets stay empty until the loop below fills them.
  std::vector<Planted> planted = {
      {"state file", state / "state-hub.json", {}},
      {"pending file", state / "pending-hub.json", {}},
      {"connection file", state / "connection.json", {}},
      {"crash history", state / "crash-insights.json", {}},
      {"worker log", state / "team" / "worker-logs" / "talker.log", {}},
      {"broker log", app_data / "orlimbe" / "trellan" / "Logs" / day_log, {}},
  };
  for (auto& p : planted) p.target = plant(outside, p.at, p.kind);

  {
    // LOCALAPPDATA points into the temporary folder, which is where the "broker log" link was
    // planted.
    ApiBroker broker({"--persist", "--state-dir", state.string(), "--name", "hub"},
                     {{"LOCALAPPDATA", app_data.string()}});
    ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
    // An agent that prints and ends: worker log lines, a crash record.
    ASSERT_EQ(broker.spawn("talker", Json{{"args", {"FAKE_AGENT_EXIT=3"}}}).status, 200);
    // The crash has to be counted before the shutdown, or the crash history might have nothing to
    // save. A reply without total_crashes counts as 0 and is asked for again.
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline &&
           broker.call("GET", "/api/crash-insights").json().value("total_crashes", 0) < 1)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(broker.call("POST", "/api/shutdown").status, 200);
    // The targets are read only after the process has ended, so whatever it writes while shutting
    // down is covered too.
    ASSERT_EQ(broker.process().wait_exit(), 0) << broker.process().stderr_text();
    // The worker log names its refusal.
    EXPECT_NE(broker.process().stderr_text().find("failed to open worker log file"), std::string::npos)
        << broker.process().stderr_text();
  }
  for (const auto& p : planted) {
    SCOPED_TRACE(p.kind);
    EXPECT_EQ(text_of(p.target), kPrecious);
  }
}

// A link in place of a folder the broker makes: its logs and its mode change
// stay out of the folder the link names.
TEST(PlantedLinks, ALinkInPlaceOfTheWorkerLogFolderTurnsWorkerLogsOff) {
  // The link stands either for the log folder's parent or for the log folder itself. With "team"
  // the logs would land in elsewhere/worker-logs, with "team/worker-logs" in elsewhere directly.
  for (const char* linked : {"team", "team/worker-logs"}) {
    SCOPED_TRACE(linked);
    atb_test::TempDir shared;
    const fs::path root = shared.path();
    const fs::path state = root / "state";
    const fs::path elsewhere = root / "elsewhere";
    const fs::path link_at = state / linked;
    // What the link leads to looks just like the folder the broker would make.
    const fs::path target_logs = std::string(linked) == "team" ? elsewhere / "worker-logs" : elsewhere;
    fs::create_directories(target_logs);
    // The mode is set explicitly, whatever the umask, and differs from the 0700 the broker gives
    // its own log folder. A mode change that followed the link would show in the last check.
    fs::permissions(target_logs, fs::perms(0755));
    // Named after the agent spawned below, so a log opened through the link would hit this very
    // file.
    std::ofstream(target_logs / "talker.log", std::ios::binary) << kPrecious;
    fs::create_directories(link_at.parent_path());
    fs::create_directory_symlink(elsewhere, link_at);
    {
      ApiBroker broker({"--persist", "--state-dir", state.string(), "--name", "hub"});
      ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
      ASSERT_EQ(broker.spawn("talker").status, 200);
      // The agent must still come up and print with its log refused: losing the log does not fail
      // the spawn.
      ASSERT_TRUE(broker.wait_screen("talker", "Fake agent")) << broker.screen("talker");
      ASSERT_EQ(broker.call("POST", "/api/shutdown").status, 200);
      ASSERT_EQ(broker.process().wait_exit(), 0) << broker.process().stderr_text();
      EXPECT_NE(broker.process().stderr_text().find("failed to create worker log directory"),
                std::string::npos)
          << broker.process().stderr_text();
    }
    EXPECT_EQ(text_of(target_logs / "talker.log"), kPrecious);
    EXPECT_EQ(fs::status(target_logs).permissions() & fs::perms::all, fs::perms(0755));
  }
}

// The lock is unlike the log files above: without it the broker does not run at all, so a link
// there has to end the start with an error.
TEST(PlantedLinks, ALinkInPlaceOfTheLockStopsTheStartAndKeepsItsTarget) {
  atb_test::TempDir dir;
  const fs::path state = fs::path(dir.path()) / "state";
  const fs::path target = plant(fs::path(dir.path()) / "outside", state / "broker-hub.lock", "lock");
  // BrokerProcess is used directly because this broker is expected to exit, not to come up and
  // answer on its API.
  auto o = atb_test::broker_options(dir, atb_test::closed_service_url());
  o.args = {"--persist", "--state-dir", state.string(), "--name", "hub"};
  atb_test::BrokerProcess broker(std::move(o));
  auto code = broker.wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(text_of(target), kPrecious);
  const std::string err = broker.stderr_text();
  // The message must name the full path, and the next check its reason, so a user can find the
  // link and remove it.
  EXPECT_NE(err.find("failed to create lock file " + (state / "broker-hub.lock").string()), std::string::npos)
      << err;
  EXPECT_NE(err.find("is a symbolic link"), std::string::npos) << err;
}

TEST(PlantedLinks, SomethingOtherThanAFileInPlaceOfTheLockIsRefused) {
  atb_test::TempDir dir;
  const fs::path state = fs::path(dir.path()) / "state";
  fs::create_directories(state);
  // Opening a FIFO can block until someone opens the other end, and nobody does here. The time
  // limit on the exit below turns such a hang into a failure.
  ASSERT_EQ(::mkfifo((state / "broker-hub.lock").c_str(), 0600), 0);
  auto o = atb_test::broker_options(dir, atb_test::closed_service_url());
  o.args = {"--persist", "--state-dir", state.string(), "--name", "hub"};
  atb_test::BrokerProcess broker(std::move(o));
  auto code = broker.wait_exit(30s);
  ASSERT_TRUE(code) << "a FIFO must not hold the start";
  EXPECT_NE(*code, 0);
  EXPECT_NE(broker.stderr_text().find("is not a regular file"), std::string::npos) << broker.stderr_text();
}

}  // namespace
