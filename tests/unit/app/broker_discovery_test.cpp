/*
 * Checks where a broker's URL and key are taken from: an option, an environment variable or a
 * connection file, in that order. The tests lay out a temporary folder with Folders and pass
 * resolve_broker_connection or resolve_broker_api_key a DiscoveryEnvironment, which supplies the
 * variables, the current folder and, in one test, the answer to whether a process runs. Results
 * therefore do not hang on the folder or the variables the tests are started with. URL and key are
 * looked up separately, so a URL from an option can be paired with a key from a file.
 */
#include "broker/app/broker_discovery.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using atb::Error;
using atb::Result;
using atb::app::BrokerConnection;
using atb::app::DiscoveryEnvironment;
using atb::app::resolve_broker_api_key;
using atb::app::resolve_broker_connection;

using Opt = std::optional<std::string>;

// A temporary current folder with an optional connection file in the
// default runtime folder and another in a separate state folder.
struct Folders {
  // The order of the members matters: the three paths below are built from cwd, which must be
  // initialised first. All of them lie inside it, so removing cwd removes everything.
  fs::path cwd = atb_test::make_temp_dir("atb-discovery");
  fs::path state = cwd / "state";
  fs::path default_file = cwd / ".orlimbe" / "trellan" / "connection.json";
  fs::path state_file = state / "connection.json";

  // Makes the state folder alone. The default file's folder appears when write needs it, so a test
  // that writes nothing has no runtime folder at all.
  Folders() { fs::create_directories(state); }
  ~Folders() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the
    // process from a destructor.
    fs::remove_all(cwd, ec);
  }
  // An object without a "pid" gets this process's: a broker that runs.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Parses without exceptions: broken text gives a discarded value, which is no object, and so
    // falls through to be written byte for byte. The cases with bad JSON or bad UTF-8 depend on
    // that. An object that already has a "pid" is also written unchanged.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object() && !doc.contains("pid")) {
      doc["pid"] = ::getpid();
      std::ofstream(path, std::ios::binary) << doc.dump();
      return;
    }
    std::ofstream(path, std::ios::binary) << text;
  }
  DiscoveryEnvironment env(Opt url_var = std::nullopt, Opt key_var = std::nullopt) const {
    DiscoveryEnvironment e;
    e.broker_url_var = std::move(url_var);
    e.api_key_var = std::move(key_var);
    // The folder is captured by value, so the environment does not refer back to this Folders.
    e.current_dir = [dir = cwd]() -> Result<fs::path> { return dir; };
    return e;
  }
};

// Each row runs in a fresh Folders. An absent Opt means that the source is not there, while an
// empty or blank string is a source that is there and says nothing; the rows pin down how
// differently the two are treated.
TEST(BrokerDiscovery, PrecedenceOfUrlAndKeySources) {
  struct Case {
    const char* what;
    Opt url_option, key_option, url_var, key_var;
    bool use_state_dir;
    Opt default_file, state_file;
    std::string url;
    Opt key;
  };
  const std::string file_a = R"({"url":"http://a:1///","api_key":"file-key","port":1,"pid":2})";
  const std::string file_b = R"({"url":"http://b:2","api_key":"state-key"})";
  const Case cases[] = {
      {"option wins and loses one slash",
       "http://opt:9/",
       {},
       "http://var:8",
       {},
       false,
       file_a,
       {},
       "http://opt:9",
       "file-key"},
      {"option of spaces stays spaces", "   ", {}, {}, {}, false, {}, {}, "   ", {}},
      {"option keeps surrounding blanks", " http://x/ ", {}, {}, {}, false, {}, {}, " http://x/ ", {}},
      {"variable is trimmed, key still from the file",
       {},
       {},
       "  http://var:8// ",
       {},
       false,
       file_a,
       {},
       "http://var:8",
       "file-key"},
      {"blank variable passed over", {}, {}, "   ", {}, false, file_a, {}, "http://a:1", "file-key"},
      {"file url loses every slash", {}, {}, {}, {}, false, file_a, {}, "http://a:1", "file-key"},
      {"state folder file, not the default one",
       {},
       {},
       {},
       {},
       true,
       file_a,
       file_b,
       "http://b:2",
       "state-key"},
      {"key option beats variable and file",
       {},
       "opt-key",
       {},
       "var-key",
       false,
       file_a,
       {},
       "http://a:1",
       "opt-key"},
      {"variable key beats file", {}, {}, {}, "var-key", false, file_a, {}, "http://a:1", "var-key"},
      {"empty key option means no key", {}, "", {}, "var-key", false, file_a, {}, "http://a:1", {}},
      {"blank variable key means no key", {}, {}, {}, "  ", false, file_a, {}, "http://a:1", {}},
      {"blank file key means no key",
       {},
       {},
       {},
       {},
       false,
       R"({"url":"http://c","api_key":" "})",
       {},
       "http://c",
       {}},
      {"file key of another type",
       {},
       {},
       {},
       {},
       false,
       R"({"url":"http://c","api_key":7})",
       {},
       "http://c",
       {}},
      {"key with blanks inside kept untrimmed",
       {},
       {},
       {},
       {},
       false,
       R"({"url":"http://c","api_key":" k "})",
       {},
       "http://c",
       " k "},
      {"unreadable file gives the option url no key",
       "http://o",
       {},
       {},
       {},
       false,
       "not json",
       {},
       "http://o",
       {}},
  };
  for (const auto& c : cases) {
    Folders f;
    if (c.default_file) Folders::write(f.default_file, *c.default_file);
    if (c.state_file) Folders::write(f.state_file, *c.state_file);
    std::optional<fs::path> state_dir;
    // Without a state folder the default file under the current folder is read; with one, the file
    // in the state folder takes its place.
    if (c.use_state_dir) state_dir = f.state;
    auto got = resolve_broker_connection(c.url_option, c.key_option, state_dir, f.env(c.url_var, c.key_var));
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().chain_text();
    EXPECT_EQ(got->url, c.url) << c.what;
    EXPECT_EQ(got->api_key, c.key) << c.what;
  }
}

// Separates two kinds of failure: with no file to read, the message tells the user how to name a
// broker; with a file that is there but unusable, it names that file.
TEST(BrokerDiscovery, ConnectionFileFailures) {
  struct Case {
    const char* what;
    Opt file;  // written as the default connection file
    bool file_is_folder;
    std::string message;
    // True where a lower layer, the reader or the parser, reported an error of its own. A document
    // that parses but lacks a usable "url" has no such cause.
    bool has_cause;
  };
  const std::string not_located =
      "could not locate broker connection. Pass --broker-url, set TRELLAN_BROKER_URL, or run from a "
      "directory containing .orlimbe/trellan/connection.json";
  const Case cases[] = {
      {"no file", {}, false, not_located, false},
      {"a folder in its place", {}, true, not_located, false},
      {"not JSON", "{\"url\":", false, "failed parsing {file}", true},
      {"not UTF-8", "{\"url\":\"\xff\"}", false, "failed reading {file}", true},
      {"url missing", R"({"api_key":"k"})", false, "connection file missing 'url': {file}", false},
      {"url of another type", R"({"url":5})", false, "connection file missing 'url': {file}", false},
      {"not an object", R"(["http://x"])", false, "connection file missing 'url': {file}", false},
  };
  for (const auto& c : cases) {
    Folders f;
    if (c.file) Folders::write(f.default_file, *c.file);
    // A folder at the file's path must count as no file and not as a failed read.
    if (c.file_is_folder) fs::create_directories(f.default_file);
    auto got = resolve_broker_connection(std::nullopt, std::nullopt, std::nullopt, f.env());
    ASSERT_FALSE(got.ok()) << c.what;
    std::string expected = c.message;
    // Each Folders has a new path, so the rows say "{file}", six characters, and the real path is
    // put in here.
    if (auto pos = expected.find("{file}"); pos != std::string::npos)
      expected.replace(pos, 6, f.default_file.string());
    EXPECT_EQ(got.error().message(), expected) << c.what;
    EXPECT_EQ(!got.error().causes().empty(), c.has_cause) << c.what;
  }
}

TEST(BrokerDiscovery, ParentFoldersAreNotSearched) {
  Folders f;
  // A usable file lies one folder up, so the failure below can come only from not looking there.
  Folders::write(f.default_file, R"({"url":"http://parent"})");
  fs::path child = f.cwd / "sub";
  fs::create_directories(child);
  DiscoveryEnvironment env = f.env();
  env.current_dir = [child]() -> Result<fs::path> { return child; };
  auto got = resolve_broker_connection(std::nullopt, std::nullopt, std::nullopt, env);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("could not locate broker connection"), std::string::npos);
}

TEST(BrokerDiscovery, UnreadableCurrentFolder) {
  Folders f;
  DiscoveryEnvironment env = f.env();
  // Stands for a current folder that cannot be read; the text must come back as the cause under
  // the resolver's own message.
  env.current_dir = []() -> Result<fs::path> { return Error("No such file or directory"); };
  // Even with a state folder, the file way reads the current folder first.
  auto got = resolve_broker_connection(std::nullopt, std::nullopt, f.state, env);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to read current directory");
  ASSERT_EQ(got.error().causes().size(), 1u);
  EXPECT_EQ(got.error().causes()[0], "No such file or directory");
  // The key lookup just finds no key.
  EXPECT_EQ(resolve_broker_api_key(f.state, std::nullopt, env), std::nullopt);
  // A URL given as an option needs no file, so the unreadable folder costs the key and nothing
  // else.
  auto with_url = resolve_broker_connection(std::string("http://u"), std::nullopt, std::nullopt, env);
  ASSERT_TRUE(with_url.ok());
  EXPECT_EQ(with_url->api_key, std::nullopt);
}

TEST(BrokerDiscovery, AFileOfABrokerThatIsGoneGivesNoUrlAndNoKey) {
  Folders f;
  // The explicit pid keeps write from putting in this process's, which does run.
  Folders::write(f.default_file, R"({"url":"http://old:1","api_key":"old-key","pid":4242})");
  DiscoveryEnvironment env = f.env();
  std::vector<std::uint32_t> asked;
  // Answers in place of the system, so the result does not depend on whether the machine has a
  // process 4242, and notes which pid was asked about.
  env.process_running = [&asked](std::uint32_t pid, std::uint64_t) {
    asked.push_back(pid);
    return false;
  };
  auto got = resolve_broker_connection(std::nullopt, std::nullopt, std::nullopt, env);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "broker not running: " + f.default_file.string() + " names no running broker process");
  EXPECT_EQ(resolve_broker_api_key(std::nullopt, std::nullopt, env), std::nullopt);
  auto with_url = resolve_broker_connection(std::string("http://u"), std::nullopt, std::nullopt, env);
  ASSERT_TRUE(with_url.ok());
  EXPECT_EQ(with_url->api_key, std::nullopt);
  // One question for each of the three calls above: also the one with a URL option asks, since it
  // still looks to the file for a key.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{4242, 4242, 4242}));
}

}  // namespace
