// Usage telemetry of the real program: opt-outs, the write key, the notice
// and the files under $HOME, and the capture request a kept-open process sends.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "broker/telemetry/setup.hpp"
#include "fakes/fake_vossmere.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using atb_test::RunOptions;
using atb_test::RunResult;
using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

// The tests compare this text byte for byte, including both line ends. Where the notice must be
// absent they search only for "anonymous usage data", so a partly printed or reworded notice is
// caught as well.
constexpr std::string_view kNotice =
    "Agent Trellan collects anonymous usage data to improve the product.\n"
    "Run `agent-trellan telemetry disable` to opt out.\n";

// A missing file gives an empty string, just like an empty file, so tests that care about the
// difference ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// A fresh home holds no folders, so the parents are made first. The temporary stream closes at the
// end of the statement, which puts the text in the file before the program is started.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test an empty home of its own and a local capture server, then runs the real binary
// against both. What the tests know comes from stderr, the exit code, the files under home_ and
// the requests that fake_ recorded.
class TelemetryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = atb_test::make_temp_dir("atb-telemetry");
    fake_.route("POST", "/capture/", [](const auto&) { return FakeResponse::json(200, "{\"status\":1}"); });
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path prefs_path() const { return fs::path(home_) / ".orlimbe" / "trellan" / "telemetry.json"; }
  fs::path id_path() const { return fs::path(home_) / ".local/share/orlimbe/trellan/machine-id"; }

  // Every variable that steers telemetry is set or removed here.
  Env base_env() const {
    // The base state is telemetry switched on: a key is set and the address leads to the fake
    // server. An empty optional removes the variable, so a DO_NOT_TRACK in the developer's own
    // shell cannot change a result.
    return Env{{"HOME", home_},
               {"AGENT_TRELLAN_BROKER_LOG", "off"},
               {"AGENT_TRELLAN_TELEMETRY_KEY", "phc_testkey"},
               {"AGENT_TRELLAN_TELEMETRY_URL", fake_.base_url()},
               {"AGENT_TRELLAN_TELEMETRY_DISABLED", std::nullopt},
               {"DO_NOT_TRACK", std::nullopt},
               {"AGENT_TRELLAN_CLI_VERSION", std::nullopt},
               {"AGENT_TRELLAN_SDK_VERSION", std::nullopt},
               {"AGENT_TRELLAN_ORCHESTRATOR_HARNESS", std::nullopt},
               {"VOSSMERE_HARNESS", std::nullopt},
               {"X_VOSSMERE_HARNESS", std::nullopt}};
  }

  // A command that makes its telemetry handle and ends at once.
  RunResult run_quick(const Env& changes) const {
    RunOptions o;
    o.args = {"swarm", "--list"};
    o.env = base_env();
    // Changes are laid over the base, so a test can replace a value or, with an empty optional,
    // take away even HOME.
    for (const auto& [k, v] : changes) o.env[k] = v;
    return atb_test::run_program(ATB_BINARY, o);
  }

  // A worker kept open until its first capture request has arrived; gives that body.
  nlohmann::json capture_of_kept_open(const Env& changes) {
    RunOptions o;
    o.args = {"pty", std::string(ATB_FAKES_DIR) + "/fake-echo-agent"};
    o.env = base_env();
    for (const auto& [k, v] : changes) o.env[k] = v;
    // Standard input stays open until the server has recorded a request. Closing it at once could
    // end the worker before its event had gone out.
    o.close_stdin_when = [this] { return !fake_.requests_to("POST", "/capture/").empty(); };
    RunResult r = atb_test::run_program(ATB_BINARY, o);
    EXPECT_FALSE(r.timed_out);
    auto got = fake_.requests_to("POST", "/capture/");
    // Becomes a JSON null, which the callers' ASSERT_TRUE(body.is_object()) turns into a clean
    // stop instead of reading a request that never came.
    if (got.empty()) return nullptr;
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    // The raw text is kept because parsing sorts the keys of an object, and with that the order in
    // which they were sent is lost.
    last_body_ = got[0].body;
    return nlohmann::json::parse(got[0].body);
  }

  std::string home_;
  FakeVossmere fake_;
  std::string last_body_;
};

// Only "1" and "true" in any letter case switch telemetry off. A blank before or after makes it
// another value, so " 1" and "true " leave it on.
TEST_F(TelemetryProcess, SwitchValuesDecideWithoutTrimming) {
  struct Case {
    const char* var;
    const char* value;
    bool off;
  };
  const Case cases[] = {
      {"AGENT_TRELLAN_TELEMETRY_DISABLED", "1", true},
      {"AGENT_TRELLAN_TELEMETRY_DISABLED", "TRUE", true},
      {"DO_NOT_TRACK", "tRuE", true},
      {"DO_NOT_TRACK", "1", true},
      {"AGENT_TRELLAN_TELEMETRY_DISABLED", "yes", false},
      {"AGENT_TRELLAN_TELEMETRY_DISABLED", "0", false},
      {"AGENT_TRELLAN_TELEMETRY_DISABLED", " 1", false},
      {"DO_NOT_TRACK", "true ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=[" + c.value + "]");
    // Each case has to be a first run. The notice recorded by an earlier case would silence this
    // one, and its files would still be there for the checks below.
    fs::remove_all(fs::path(home_) / ".orlimbe");
    fs::remove_all(fs::path(home_) / ".local");
    RunResult r = run_quick({{c.var, c.value}});
    EXPECT_EQ(r.exit_code, 0);
    // The notice, the preferences and the machine id go together: all three appear when telemetry
    // is on and none when it is off.
    EXPECT_EQ(r.err.find(kNotice) != std::string::npos, !c.off) << r.err;
    EXPECT_EQ(fs::exists(prefs_path()), !c.off);
    EXPECT_EQ(fs::exists(id_path()), !c.off);
  }
}

TEST_F(TelemetryProcess, DoNotTrackOutranksEnabledPreference) {
  // The compact form differs from the indented layout the program writes, so even a rewrite with
  // the same values would fail the comparison below.
  write_file(prefs_path(), "{\"enabled\":true}");
  RunResult r = run_quick({{"DO_NOT_TRACK", "1"}});
  EXPECT_EQ(r.err.find("anonymous usage data"), std::string::npos);
  EXPECT_EQ(read_file(prefs_path()), "{\"enabled\":true}");
  EXPECT_FALSE(fs::exists(id_path()));
}

TEST_F(TelemetryProcess, WithoutWriteKeyNothingIsShownOrStored) {
  // A key made of blanks counts as no key. Both runs share one home, which works because neither
  // may create anything in it.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    RunResult r = run_quick({{"AGENT_TRELLAN_TELEMETRY_KEY", key}});
    EXPECT_EQ(r.err.find("anonymous usage data"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(home_) / ".orlimbe"));
    EXPECT_FALSE(fs::exists(fs::path(home_) / ".local"));
  }
}

TEST_F(TelemetryProcess, PreferenceFalseSwitchesOff) {
  write_file(prefs_path(), "{\"enabled\": false}");
  RunResult r = run_quick({});
  EXPECT_EQ(r.err.find("anonymous usage data"), std::string::npos);
  EXPECT_EQ(read_file(prefs_path()), "{\"enabled\": false}");
  EXPECT_FALSE(fs::exists(id_path()));
}

TEST_F(TelemetryProcess, NoticeOnceAndTheStoredFile) {
  RunResult first = run_quick({});
  // The notice must be the very first thing on stderr, not just somewhere in it.
  EXPECT_EQ(first.err.substr(0, kNotice.size()), kNotice);
  std::string text = read_file(prefs_path());
  // The whole file has to match: "enabled" stays null because the user has made no choice, the
  // time is in UTC with 0, 3, 6 or 9 digits of fraction, and no line end follows the closing
  // brace.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\{\n  "enabled": null,\n  "notified_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00"\n\})")))
      << text;
  // The recorded time silences the notice, and the unchanged text shows that the second run did
  // not stamp a new one.
  RunResult second = run_quick({});
  EXPECT_EQ(second.err.find("anonymous usage data"), std::string::npos);
  EXPECT_EQ(read_file(prefs_path()), text);
}

TEST_F(TelemetryProcess, EnabledTrueIsKeptWhenTheNoticeIsRecorded) {
  // A null time means the user has not been told yet, so the notice is due although telemetry was
  // explicitly enabled.
  write_file(prefs_path(), "{\"enabled\":true,\"notified_at\":null}");
  RunResult r = run_quick({});
  EXPECT_NE(r.err.find(kNotice), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the varying time out.
  EXPECT_EQ(read_file(prefs_path()).rfind("{\n  \"enabled\": true,\n  \"notified_at\": \"", 0), 0u);
}

TEST_F(TelemetryProcess, UnparsablePreferencesAreLeftAsTheyAre) {
  const std::string broken = "{\"enabled\": fals";
  write_file(prefs_path(), broken);
  // With a file it cannot parse the program has no place to record the notice, so it shows on both
  // runs. Telemetry still counts as on, which is why the id exists afterwards.
  for (int run = 0; run < 2; ++run) {
    RunResult r = run_quick({});
    EXPECT_NE(r.err.find(kNotice), std::string::npos);
    EXPECT_EQ(read_file(prefs_path()), broken);
  }
  EXPECT_TRUE(fs::exists(id_path()));
}

TEST_F(TelemetryProcess, FoldersInPlaceOfItsFilesFallBackToTheDefaults) {
  struct Case {
    std::string label;
    std::vector<fs::path> folders;
  } cases[] = {
      {"preferences", {prefs_path()}},
      {"machine id", {id_path()}},
      {"both", {prefs_path(), id_path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_);
    // A folder at the file's path makes both reading and writing fail. This call also brings back
    // the home removed just above.
    for (const auto& f : c.folders) fs::create_directories(f);
    RunResult r = run_quick({});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_NE(r.err.find(kNotice), std::string::npos) << r.err;
    for (const auto& f : c.folders) EXPECT_TRUE(fs::is_directory(f));
    // The += appends to the name without a separator, giving "machine-id.tmp" beside the id. No
    // such leftover may stay when the id cannot be put in place.
    EXPECT_FALSE(fs::exists(fs::path(id_path()) += ".tmp"));
  }
  // A worker still sends its usage event, under a fresh id.
  fs::remove_all(home_);
  fs::create_directories(id_path());
  auto body = capture_of_kept_open({});
  ASSERT_TRUE(body.is_object());
  EXPECT_TRUE(body["distinct_id"].is_string());
}

TEST_F(TelemetryProcess, MachineIdIsMadeOnceAndReused) {
  run_quick({});
  std::string id = read_file(id_path());
  // The id is some prefix, a dash and 32 lowercase hex digits, with no line end after it.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(.+-[0-9a-f]{32})"))) << id;
  EXPECT_FALSE(fs::exists(fs::path(id_path()) += ".tmp"));
  run_quick({});
  EXPECT_EQ(read_file(id_path()), id);

  // A file with nothing but blanks counts as holding no id, so a new one is made and stored.
  write_file(id_path(), "  \n");
  run_quick({});
  std::string fresh = read_file(id_path());
  EXPECT_TRUE(std::regex_match(fresh, std::regex(R"(.+-[0-9a-f]{32})"))) << fresh;
  EXPECT_NE(fresh, id);
}

TEST_F(TelemetryProcess, StoredIdWithBlanksGivesTheDigestOfTheBareId) {
  // The blanks around the id must be cut before hashing, or the same machine would be reported
  // under a different digest.
  write_file(id_path(), "  host-0123456789abcdef0123456789abcdef \n");
  auto body = capture_of_kept_open({});
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["distinct_id"], atb::telemetry::sha256_hex("host-0123456789abcdef0123456789abcdef"));
}

TEST_F(TelemetryProcess, CaptureBodyOfTheCommandRun) {
  // The first harness variable holds a value that is refused because of its bar, so the next one
  // is used, trimmed and in lower case: "  Claude Code (CLI) v1.2 " becomes "claude code (cli)
  // v1.2".
  auto body = capture_of_kept_open({{"AGENT_TRELLAN_CLI_VERSION", " 2.0.1 "},
                                    {"AGENT_TRELLAN_SDK_VERSION", "0.9.0"},
                                    {"AGENT_TRELLAN_ORCHESTRATOR_HARNESS", "bad|value"},
                                    {"VOSSMERE_HARNESS", "  Claude Code (CLI) v1.2 "}});
  ASSERT_TRUE(body.is_object());
  std::string distinct = body["distinct_id"];
  EXPECT_EQ(distinct, atb::telemetry::sha256_hex(read_file(id_path())));
  std::string expected_start =
      "{\"api_key\":\"phc_testkey\",\"event\":\"cli_command_run\",\"distinct_id\":\"" + distinct +
      "\",\"properties\":{\"agent_trellan_version\":\"8.1.1\",\"app\":\"broker\",";
  // Checked on the raw text, since only that shows the order of the outer fields.
  EXPECT_EQ(last_body_.rfind(expected_start, 0), 0u) << last_body_;
  const auto& p = body["properties"];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Written in byte order; nlohmann keeps that order too.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_trellan_version", "app", "arch", "broker_version",
                                            "cli_version", "command_name", "orchestrator_harness", "os",
                                            "os_version", "sdk_version", "surface"}));
  EXPECT_EQ(p["command_name"], "pty");
  EXPECT_EQ(p["cli_version"], "2.0.1");
  EXPECT_EQ(p["sdk_version"], "0.9.0");
  EXPECT_EQ(p["orchestrator_harness"], "claude code (cli) v1.2");
  EXPECT_EQ(p["os"], "linux");
  EXPECT_EQ(p["surface"], "broker");
  EXPECT_FALSE(p["os_version"].get<std::string>().empty());
}

TEST_F(TelemetryProcess, WithoutUnameOrHomeTheFallbacksApply) {
  // An empty folder as PATH hides uname, so os_version is left out of the event rather than sent
  // empty.
  std::string empty_bin = home_ + "/empty-bin";
  fs::create_directories(empty_bin);
  auto body = capture_of_kept_open({{"PATH", empty_bin}, {"HOME", std::nullopt}});
  ASSERT_TRUE(body.is_object());
  // Without a home there is no stored id, and the plain word is sent, not its digest.
  EXPECT_EQ(body["distinct_id"], "unknown");
  EXPECT_FALSE(body["properties"].contains("os_version"));
  EXPECT_FALSE(body["properties"].contains("cli_version"));
  EXPECT_EQ(body["properties"]["orchestrator_harness"], "unknown");
}

TEST_F(TelemetryProcess, WithoutHomeTheNoticeShowsEveryTime) {
  // With no home the notice cannot be recorded, so it is due on each run, and the command still
  // succeeds.
  for (int run = 0; run < 2; ++run) {
    RunResult r = run_quick({{"HOME", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find(kNotice), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
