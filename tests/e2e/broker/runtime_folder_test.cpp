// The runtime folder of whole `init` runs: links in the default folder's
// path, the .gitignore of a new .orlimbe, and what an ended run leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/polling.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a missing .gitignore or log shows up
// as a failed comparison in the test and not as an exception.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists the run folders by the start of their name, as the rest of it differs from run to run. The
// `tmp` folder under `dir` must exist, since this form of directory_iterator throws when it does
// not.
std::vector<fs::path> ephemeral_dirs(const TempDir& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(fs::path(dir.path()) / "tmp"))
    if (e.path().filename().string().rfind("agent-trellan-ephemeral-", 0) == 0) out.push_back(e.path());
  return out;
}

// Until the loop answers a keyed request: from then on a signal is the loop's.
bool wait_loop(BrokerProcess& broker, const std::string& key) {
  auto port = broker.wait_listening();
  if (!port) return false;
  // The port is announced before the loop runs, so a failed exchange or another status than 200
  // just means "not yet" and is tried again, up to the 30 s of holds_within.
  return holds_within([&] {
    auto answer = http_exchange(*port, http_get("/api/spawned", "x-api-key: " + key + "\r\n"));
    return answer && answer->rfind("HTTP/1.1 200", 0) == 0;
  });
}

TEST(RuntimeFolder, ALinkInPlaceOfADefaultFolderIsRefusedAndNothingLandsAtItsTarget) {
  // The link stands once for the top folder and once one level down. In the second round
  // create_directories() makes `.orlimbe` a real folder first, so the refusal must come from
  // checking the deeper part of the path too.
  for (const char* linked : {".orlimbe", ".orlimbe/trellan"}) {
    SCOPED_TRACE(linked);
    TempDir dir;
    // No service answers here. A start that got past the folder would also exit with 1, but with
    // the "failed to initialize vossmere session" error that the last test expects, so the message
    // checked below shows that the folder is refused first.
    auto o = broker_options(dir, closed_service_url());
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path link = fs::path(o.cwd) / linked;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(elsewhere, link);
    o.args = {"--persist"};
    BrokerProcess broker(std::move(o));
    ASSERT_EQ(broker.wait_exit(60s), 1);
    const std::string err = broker.stderr_text();
    EXPECT_NE(err.find("Error: failed to create runtime dir"), std::string::npos) << err;
    EXPECT_NE(err.find(link.string() + " is a symbolic link"), std::string::npos) << err;
    EXPECT_TRUE(broker.stdout_lines().empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST(RuntimeFolder, AStateFolderTheUserNamesMayBeALink) {
  FakeServiceProcess fake;
  TempDir dir;
  auto o = broker_options(dir, fake.base_url());
  const fs::path real = fs::path(dir.path()) / "real-state";
  fs::create_directories(real);
  const fs::path link = fs::path(dir.path()) / "state-link";
  fs::create_directory_symlink(real, link);
  o.args = {"--persist", "--state-dir", link.string(), "--name", "hub"};
  o.env["TRELLAN_BROKER_API_KEY"] = "k";
  BrokerProcess broker(std::move(o));
  ASSERT_TRUE(wait_loop(broker, "k")) << broker.stderr_text();
  // Looked up through the real folder and not through the link, so the file is known to have
  // landed at the link's target.
  EXPECT_TRUE(fs::exists(real / "connection.json"));
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0);
}

TEST(RuntimeFolder, ANewOrlimbeFolderIgnoresItselfAndAUsersOwnIsLeftAsItIs) {
  FakeServiceProcess fake;
  // One service fake serves both rounds, which is why each round gives its broker a name of its
  // own, b1 and then b2.
  for (bool made_by_user : {false, true}) {
    SCOPED_TRACE(made_by_user ? "made by the user" : "made by the broker");
    TempDir dir;
    auto o = broker_options(dir, fake.base_url());
    const fs::path top = fs::path(o.cwd) / ".orlimbe";
    // Must come before the broker starts: whether the folder is already there at that moment is
    // what decides between the two outcomes below.
    if (made_by_user) fs::create_directories(top);
    o.args = {"--persist", "--name", made_by_user ? "b2" : "b1"};
    o.env["TRELLAN_BROKER_API_KEY"] = "k";
    BrokerProcess broker(std::move(o));
    ASSERT_TRUE(wait_loop(broker, "k")) << broker.stderr_text();
    if (made_by_user) {
      EXPECT_FALSE(fs::exists(top / ".gitignore"));
    } else {
      // The pattern `*` also matches the .gitignore itself, so git shows nothing of the new
      // folder.
      EXPECT_EQ(text_of(top / ".gitignore"), "*\n");
      // The mask drops the set-id and sticky bits, leaving the plain mode to compare: 0700, with
      // nothing for group or others.
      EXPECT_EQ(fs::status(top).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_TRUE(fs::exists(top / "trellan" / "connection.json"));
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0);
  }
}

// An ephemeral run's folder holds worker logs with the messages: an orderly
// end removes it, a crash leaves it to look at.
TEST(RuntimeFolder, AnEphemeralFolderGoesWithAnOrderlyEndAndStaysAfterACrash) {
  struct End {
    const char* name;
    int signo;
    bool removed;
  };
  // SIGKILL cannot be caught, so no clean-up code of the broker can run in the last row, and the
  // folder must still be there.
  for (const End& end : {End{"Ctrl-C", SIGINT, true}, End{"SIGTERM", SIGTERM, true},
                         End{"killed outright", SIGKILL, false}}) {
    SCOPED_TRACE(end.name);
    FakeServiceProcess fake;
    TempDir dir;
    auto o = broker_options(dir, fake.base_url());
    o.env["TRELLAN_BROKER_API_KEY"] = "k";
    BrokerProcess broker(std::move(o));
    ASSERT_TRUE(wait_loop(broker, "k")) << broker.stderr_text();
    // Taken before the signal: the path in `made[0]` is needed afterwards to tell whether that
    // same folder is gone.
    auto made = ephemeral_dirs(dir);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(fs::exists(made[0] / "connection.json"));
    broker.signal(end.signo);
    // Asks just for an end and not for code 0, which the killed broker cannot give.
    ASSERT_TRUE(broker.wait_exit());
    EXPECT_EQ(fs::exists(made[0]), !end.removed);
  }
}

TEST(RuntimeFolder, AStartEndedBeforeItsLoopLeavesNoConnectionFileNorEphemeralFolder) {
  // A stop signal while the service holds the registration.
  {
    FakeServiceProcess fake;
    // Set before the broker starts, or the registration could slip through and the start-up would
    // be over before the signal.
    fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents"})");
    TempDir dir;
    BrokerProcess broker(broker_options(dir, fake.base_url()));
    ASSERT_TRUE(broker.wait_listening());
    // Waits until there is something to remove. With an earlier signal the check for no folders
    // would pass even if the broker cleaned nothing up.
    ASSERT_TRUE(holds_within([&] {
      auto made = ephemeral_dirs(dir);
      return made.size() == 1 && fs::exists(made[0] / "connection.json");
    }));
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0);
    EXPECT_TRUE(ephemeral_dirs(dir).empty());
    fake.control("POST", "/_fake/release");
  }
  // A fatal error (no service): it goes to the log file as well, for a
  // broker whose standard error nobody reads.
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "ephemeral");
    TempDir dir;
    auto o = broker_options(dir, closed_service_url());
    const fs::path app_data = fs::path(dir.path()) / "appdata";
    // The log goes below the test's own folder, where the search at the end can find it without
    // knowing its name.
    o.env["LOCALAPPDATA"] = app_data.string();
    o.env["AGENT_TRELLAN_BROKER_LOG"] = "file";
    const fs::path state = fs::path(dir.path()) / "state";
    if (persistent) o.args = {"--state-dir", state.string(), "--name", "hub"};
    BrokerProcess broker(std::move(o));
    ASSERT_EQ(broker.wait_exit(60s), 1);
    const std::string err = broker.stderr_text();
    ASSERT_NE(err.find("Error: failed to initialize vossmere session"), std::string::npos) << err;
    EXPECT_TRUE(ephemeral_dirs(dir).empty());
    if (persistent) {
      EXPECT_FALSE(fs::exists(state / "connection.json"));
    }
    std::string logged;
    std::error_code ec;
    // With the error_code forms a missing log folder just ends the loop. `logged` then stays empty
    // and the expectations below fail with a message instead of an exception.
    for (fs::recursive_directory_iterator it(app_data, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) logged += text_of(it->path());
    EXPECT_NE(logged.find("broker start-up failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("failed to initialize vossmere session"), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace atb_test
