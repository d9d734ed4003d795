// Start-up failures of `init` that end the broker with status 1, and what
// start-up does before the service connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/polling.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;

// A row's args replace those from broker_options, while its env entries are added to the ones
// already there or overwrite them. The row with both empty, the unreachable service, runs on the
// defaults alone.
struct FatalCase {
  const char* label;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string expected;  // on standard error after "Error: "
  // True when the failure comes after the API has announced its port on standard output; the false
  // rows must fail before that line is printed.
  bool expects_listening;
};

TEST(InitFatal, StartUpFailuresExitOneWithTheirText) {
  const std::vector<FatalCase> cases = {
      {"disabled service, even empty",
       {},
       {{"AGENT_TRELLAN_DISABLE_VOSSMERE", ""}},
       "AGENT_TRELLAN_DISABLE_VOSSMERE is no longer supported; broker requires Vossmere",
       false},
      {"unresolvable bind", {"--api-bind", "256.0.0.1"}, {}, "failed to bind API on 256.0.0.1:0", false},
      {"runtime folder below a file",
       {"--state-dir", "blocker/sub"},
       {},
       "failed to create runtime dir",
       false},
      {"service unreachable", {}, {}, "failed to initialize vossmere session", true},
      {"path-like channel",
       {"--channels", "general,../x"},
       {},
       "invalid --channels: channel name '../x' must not contain '/' or be '.' or '..'",
       false},
      {"channel without a name", {"--channels", "general,#"}, {}, "invalid --channels: channel name must not be empty",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The service is unreachable in every row, so a start that got past a row's own error would
    // still exit with 1. The text on standard error tells the cases apart, not the status.
    auto o = broker_options(dir, closed_service_url());
    // A regular file in the working folder makes the relative `blocker/sub` impossible to create.
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // broker starts.
    std::ofstream(fs::path(o.cwd) / "blocker") << "x";
    o.args = c.args;
    for (auto& [k, v] : c.env) o.env[k] = v;
    BrokerProcess broker(std::move(o));
    ASSERT_EQ(broker.wait_exit(60s), 1);
    EXPECT_NE(broker.stderr_text().find("Error: " + c.expected), std::string::npos) << broker.stderr_text();
    EXPECT_EQ(!broker.stdout_lines().empty(), c.expects_listening);
  }
}

TEST(InitFatal, ConnectionFileIsWrittenBeforeTheServiceAndKeepsTheKeyAsGiven) {
  struct KeyCase {
    std::optional<std::string> given;
    bool generated;
  };
  // Unset and blank both lead to a generated key. A value with other characters keeps its outer
  // and inner spaces, so `  k 1 ` must come back as the same six characters.
  for (const auto& c : std::vector<KeyCase>{{std::nullopt, true}, {"   ", true}, {"  k 1 ", false}}) {
    SCOPED_TRACE(c.given.value_or("<unset>"));
    TempDir dir;
    // The service holds the registration: the start waits after the file is written.
    auto fake = std::make_unique<FakeServiceProcess>();
    fake->control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents"})");
    auto o = broker_options(dir, fake->base_url());
    o.args = {"--state-dir", dir.path() + "/state"};
    if (c.given) o.env["TRELLAN_BROKER_API_KEY"] = *c.given;
    BrokerProcess broker(std::move(o));
    auto port = broker.wait_listening();
    ASSERT_TRUE(port);
    auto path = fs::path(dir.path()) / "state" / "connection.json";
    // Written whole through a temporary file: once it is there it is complete.
    ASSERT_TRUE(holds_within([&] { return fs::exists(path); }, 30s));
    // Read now and checked later: the broker deletes the file when its start fails, so the text
    // has to be in memory before the service is taken away.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The service goes away: the start fails, and the file it wrote goes with it,
    // so no client sends the key to whatever takes the port next.
    fake.reset();
    ASSERT_EQ(broker.wait_exit(60s), 1);
    EXPECT_EQ(broker.stdout_lines(),
              std::vector<std::string>{"[agent-trellan] API listening on http://127.0.0.1:" +
                                       std::to_string(*port)});
    EXPECT_FALSE(fs::exists(path));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    auto j = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The parsed object iterates in sorted key order, so this proves the exact set of members but
    // says nothing of their order in the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "pid", "port", "url"}));
    EXPECT_EQ(j["port"], *port);
    EXPECT_EQ(j["pid"], broker.pid());
    EXPECT_EQ(j["url"], "http://127.0.0.1:" + std::to_string(*port));
    auto key = j["api_key"].get<std::string>();
    if (c.generated) {
      // Three characters of `br_` and 32 after them.
      EXPECT_EQ(key.size(), 35u);
      EXPECT_EQ(key.rfind("br_", 0), 0u);
    } else {
      EXPECT_EQ(key, *c.given);
    }
  }
}

TEST(InitFatal, EphemeralRunWarnsAboutPersistentStateFilesLeftInTheProject) {
  TempDir dir;
  auto o = broker_options(dir, closed_service_url());
  auto left = fs::path(o.cwd) / ".orlimbe" / "trellan";
  fs::create_directories(left);
  // Two of the four names count: `state.json` and `pending-a.json` lack the `state-` prefix and
  // leave the total at 2.
  for (const char* f : {"state-a.json", "state-b.json", "state.json", "pending-a.json"})
    std::ofstream(left / f) << "{}";
  BrokerProcess broker(std::move(o));
  ASSERT_EQ(broker.wait_exit(60s), 1);
  auto err = broker.stderr_text();
  EXPECT_NE(
      err.find(
          "[agent-trellan] WARNING: this run is ephemeral but 2 prior --persist state file(s) remain in " +
          left.string() + ":\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[agent-trellan] WARNING:   " + (left / "state-a.json").string() + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("[agent-trellan] WARNING:   " + (left / "state-b.json").string() + "\n"),
            std::string::npos);
  // Neither `state-a.json` nor `state-b.json` contains `state.json`, so this search can match the
  // unsuffixed file without being misled by the two listed ones.
  EXPECT_EQ(err.find("state.json\n"), std::string::npos);
  EXPECT_NE(err.find("[agent-trellan] WARNING: remove them to avoid confusing spawned agents.\n"),
            std::string::npos);
}

TEST(InitFatal, PersistentRunsReapAgentsWithoutProcessAndMoveAnUnreadableStateFileAside) {
  TempDir dir;
  auto state_dir = fs::path(dir.path()) / "state";
  fs::create_directories(state_dir);
  // "alive" names a process that runs: this test's own.
  std::ofstream(state_dir / "state-b1.json")
      << R"({"agents":{"gone":{"runtime":"pty","parent":null,"channels":[]},)"
         R"("alive":{"runtime":"pty","parent":null,"channels":[],"pid":)"
      << ::getpid() << "}}}";
  std::ofstream(state_dir / "state-b2.json") << "[not json";
  // The two runs share the folder one after the other, and `--name` picks the file: b1 works on
  // `state-b1.json`, b2 on `state-b2.json`. Neither passes --persist; --state-dir is enough here.
  for (const char* name : {"b1", "b2"}) {
    auto o = broker_options(dir, closed_service_url());
    o.args = {"--state-dir", state_dir.string(), "--name", name};
    BrokerProcess broker(std::move(o));
    ASSERT_EQ(broker.wait_exit(60s), 1);
    if (std::string(name) == "b1")
      EXPECT_NE(broker.stderr_text().find("reaped 1 dead agent(s) from previous session"), std::string::npos);
    else
      EXPECT_NE(broker.stderr_text().find("moved unreadable runtime file aside"), std::string::npos);
  }
  std::ifstream in(state_dir / "state-b1.json");
  // `gone` has no pid and is dropped; `alive` has one that is running and stays. The pruned list
  // must be on disk even though that run ended with status 1.
  auto saved = nlohmann::json::parse(in);
  EXPECT_TRUE(saved["agents"].contains("alive"));
  EXPECT_FALSE(saved["agents"].contains("gone"));
  // What follows `.corrupt-` is not fixed, so the folder is searched by prefix. Together with the
  // check that the old name is gone, this shows a move rather than a copy.
  bool aside = false;
  for (auto& e : fs::directory_iterator(state_dir))
    aside = aside || e.path().filename().string().rfind("state-b2.json.corrupt-", 0) == 0;
  EXPECT_TRUE(aside);
  EXPECT_FALSE(fs::exists(state_dir / "state-b2.json"));
}

}  // namespace
}  // namespace atb_test
