/*
 * Runs the built program's `mcp-args` command as a child process and checks its exit code, its one
 * JSON document on standard output, its error text and the files it leaves behind. The fixture
 * lays out a temporary home, project and folder of fake agent programs; its run method composes
 * the command line and environment, and small helpers parse the document and read the files back.
 * Several tests run the command repeatedly over the same folders, so a later step depends on what
 * the earlier ones left. The fake agents append their calls to one log per test, which shows what
 * was executed and in which order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_vossmere.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that can't be opened gives an empty string instead of an error, so a check for empty
// content also passes when the file is missing. Binary mode keeps the bytes as written for the
// exact comparisons.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content and makes the parent folders first. The unnamed stream closes at the
// end of its statement, so the text is on disk before the next run starts. An existing file keeps
// its mode, which is why tests that care about the mode set it again afterwards.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One JSON value per non-empty line. A missing file gives an empty list, so an empty result for
// the call log means that no fake agent ran. A malformed line throws, which gtest reports as a
// failure.
std::vector<json> json_lines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Runs mcp-args in a clean environment with a temporary home, working folder
// and a PATH whose agent program names lead to the fake agent.
class McpArgs : public ::testing::Test {
 protected:
  // The folders must exist before the links are put in `bin` and before the project path is
  // resolved. The call log is only named here; it appears once a fake agent writes to it.
  McpArgs() : root(atb_test::make_temp_dir("atb-mcpargs")) {
    home = root + "/home";
    cwd = root + "/project";
    bin = root + "/bin";
    calls = root + "/calls.log";
    for (const auto& d : {home, cwd, bin}) fs::create_directories(d);
    for (const char* name : {"claude", "codex", "gemini", "droid", "opencode", "cursor-agent", "agent"})
      fs::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-agent", bin + "/" + name);
    // Resolves links in the temporary path, since the tests compare this text with paths the
    // command writes and reports. It throws on a missing path, so it has to follow the folder
    // creation. `home` is left unresolved, so the Gemini test resolves it for itself.
    cwd = fs::canonical(cwd).string();
  }

  // Settings are layered: first the inherited variables are cleared, then the fixture's own are
  // set, then `env` is applied. The last one wins, so a test can pass its own HOME even with
  // `with_home` false. An entry without a value stands for a variable that is not set, which
  // differs from one set to an empty string.
  atb_test::RunResult run(std::vector<std::string> args,
                          std::map<std::string, std::optional<std::string>> env = {}, bool with_home = true,
                          bool stdout_closed = false) {
    atb_test::RunOptions o;
    // sh closes the command's standard output before it starts: `mcp-args >&-`.
    if (stdout_closed) o.args = {"-c", "exec \"$0\" \"$@\" >&-", ATB_BINARY};
    // Appended, not assigned: with `stdout_closed` the list already holds `-c`, the script and the
    // binary. sh then takes the binary as `$0` and everything from `mcp-args` on as `$@`, so the
    // same command line is run either way.
    o.args.push_back("mcp-args");
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back("--cwd");
    o.args.push_back(cwd);
    // Values from the developer's own shell would change the result; an inherited TRELLAN_API_KEY,
    // for one, would add a row to the written entries. A variable missing from this list is
    // inherited unless the test unsets it, as some do for the log settings.
    for (const char* v :
         {"TRELLAN_API_KEY", "TRELLAN_BASE_URL", "TRELLAN_AGENT_TOKEN", "TRELLAN_WORKSPACES_JSON",
          "TRELLAN_DEFAULT_WORKSPACE", "AGENT_TRELLAN_MCP_COMMAND", "USERPROFILE", "RUST_LOG",
          "AGENT_TRELLAN_LOG", "FAKE_AGENT_MCP_ADD_EXIT", "FAKE_AGENT_MCP_HANG"})
      o.env[v] = std::nullopt;
    o.env["HOME"] = with_home ? std::optional<std::string>(home) : std::nullopt;
    // The fakes come first, so they win over agent programs installed on the machine. The system
    // folders stay for the ordinary tools.
    o.env["PATH"] = bin + ":/usr/bin:/bin";
    o.env["FAKE_AGENT_CALL_LOG"] = calls;
    for (auto& [k, v] : env) o.env[k] = v;
    if (!run_in.empty()) o.cwd = run_in;
    o.timeout = std::chrono::seconds(60);
    return atb_test::run_program(stdout_closed ? "/bin/sh" : ATB_BINARY, o);
  }
  // Parses the whole of standard output, so anything printed besides the one document throws and
  // fails the test.
  static json doc(const atb_test::RunResult& r) { return json::parse(r.out); }

  std::string root, home, cwd, bin, calls;
  std::string run_in;  // the process's own folder when set (else the test's)
};

TEST_F(McpArgs, ClaudeDocumentExactly) {
  auto r = run({"--cli", "claude", "--agent-name", "w1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared byte for byte, so layout, key order and the final newline all count. The server
  // configuration is a JSON text inside a JSON string, hence the double escaping. With no key,
  // token or base URL set, the entry's environment has just the four fixed rows.
  EXPECT_EQ(r.out,
            "{\n  \"args\": [\n    "
            "\"--mcp-config={\\\"mcpServers\\\":{\\\"agent-trellan\\\":{\\\"args\\\":[\\\"-y\\\",\\\"agent-trellan\\\","
            "\\\"mcp\\\"],"
            "\\\"command\\\":\\\"npx\\\",\\\"env\\\":{\\\"TRELLAN_AGENT_NAME\\\":\\\"w1\\\",\\\"TRELLAN_"
            "AGENT_TYPE\\\":"
            "\\\"agent\\\",\\\"TRELLAN_SKIP_BOOTSTRAP\\\":\\\"1\\\",\\\"TRELLAN_STRICT_AGENT_NAME\\\":"
            "\\\"1\\\"}}}}\"\n"
            "  ],\n  \"sideEffectFiles\": [],\n  \"agentToken\": null\n}\n");
  EXPECT_FALSE(fs::exists(cwd + "/.mcp.json"));
}

// The token does appear in the arguments, as a quoted configuration override for codex. What stays
// null is `agentToken`, which carries a token obtained by registering. The blanks around `codex`
// also show that the program name is trimmed.
TEST_F(McpArgs, TokenFromEnvironmentNeverPrinted) {
  auto r = run({"--cli", "  codex ", "--agent-name", "w1"},
               {{"TRELLAN_AGENT_TOKEN", "tk"}, {"TRELLAN_API_KEY", ""}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = doc(r);
  EXPECT_TRUE(d["agentToken"].is_null());
  auto args = d["args"].get<std::vector<std::string>>();
  // Must stop the test when the list is too short, since the index below is not range checked.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[1], "check_for_update_on_startup=false");
  EXPECT_NE(std::find(args.begin(), args.end(), R"(mcp_servers.agent-trellan.env.TRELLAN_AGENT_TOKEN="tk")"),
            args.end());
}

// The order counts: both names are removed before the entry is added. The name reference arrives
// as literal text because no shell expands it on the way.
TEST_F(McpArgs, DroidRunsRemoveRemoveAdd) {
  auto r = run({"--cli", "droid", "--agent-name", "w1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(doc(r)["args"], json::array());
  EXPECT_EQ(doc(r)["sideEffectFiles"], json::array());
  auto ran = json_lines(calls);
  ASSERT_EQ(ran.size(), 3u);
  // A braced list of plain strings becomes a JSON array, while a list made up only of pairs that
  // begin with a string becomes an object. The outer parentheses are needed because braces don't
  // shield commas from the preprocessor, which would split the macro's arguments.
  EXPECT_EQ(ran[0]["argv"], (json{"droid", "mcp", "remove", "agent-trellan"}));
  EXPECT_EQ(ran[1]["argv"], (json{"droid", "mcp", "remove", "vossmere"}));
  EXPECT_EQ(ran[2]["argv"],
            (json{"droid", "mcp", "add", "--env", "TRELLAN_AGENT_NAME=${TRELLAN_AGENT_NAME}", "--env",
                  "TRELLAN_AGENT_TYPE=agent", "--env", "TRELLAN_STRICT_AGENT_NAME=1", "--env",
                  "TRELLAN_SKIP_BOOTSTRAP=1", "agent-trellan", "--", "npx", "-y", "agent-trellan", "mcp"}));
}

// droid keeps its servers in the user's home for every droid agent: the
// identity there is references to each agent's own environment, no key, no token.
TEST_F(McpArgs, DroidEntryHoldsReferencesNotTheAgentsValues) {
  auto r = run({"--cli", "droid", "--agent-name", "w1"},
               {{"TRELLAN_API_KEY", "k-secret"}, {"TRELLAN_AGENT_TOKEN", "tok-1"},
                {"TRELLAN_WORKSPACES_JSON", R"([{"id":"w","api_key":"k-secret"}])"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto ran = json_lines(calls);
  ASSERT_EQ(ran.size(), 3u);
  // Searching the dumped list catches a value in whatever argument it turns up. The key is also
  // inside the workspaces value, so one search covers both ways it could get in. Neither value has
  // characters that the dump would escape.
  const std::string add = ran[2]["argv"].dump();
  EXPECT_EQ(add.find("k-secret"), std::string::npos) << add;
  EXPECT_EQ(add.find("tok-1"), std::string::npos) << add;
  for (const char* row : {"TRELLAN_API_KEY=${TRELLAN_API_KEY}", "TRELLAN_AGENT_TOKEN=${TRELLAN_AGENT_TOKEN}",
                          "TRELLAN_WORKSPACES_JSON=${TRELLAN_WORKSPACES_JSON}", "TRELLAN_AGENT_TYPE=agent"})
    EXPECT_NE(add.find(row), std::string::npos) << row << " in " << add;
}

TEST_F(McpArgs, FailedAddPrintsNothing) {
  auto r = run({"--cli", "droid", "--agent-name", "w1"}, {{"FAKE_AGENT_MCP_ADD_EXIT", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find(
          "failed to configure Agent Trellan MCP for droid: `droid mcp add` exited with code Some(1). "
          "Please configure the Agent Trellan MCP server manually:\n  droid mcp add --env "
          "TRELLAN_API_KEY=<key> --env TRELLAN_BASE_URL=<url> agent-trellan -- npx -y agent-trellan mcp"),
      std::string::npos)
      << r.err;
  // Two removes and one add: the failed add is not tried again.
  EXPECT_EQ(json_lines(calls).size(), 3u);
}

// The stages share one tree and build on each other: a first run on an empty home, a second over
// existing user and project settings, then trust files with other values, and last a run without a
// home.
TEST_F(McpArgs, GeminiSettingsHoldNoSecretAndTrustTheFolder) {
  const std::string user_dir = fs::canonical(home).string() + "/.gemini";
  const fs::path trusted = user_dir + "/trustedFolders.json";
  const fs::path settings = user_dir + "/settings.json";
  const std::map<std::string, std::optional<std::string>> secrets = {{"TRELLAN_API_KEY", "k-secret"},
                                                                     {"TRELLAN_AGENT_TOKEN", "tok-1"}};
  auto r = run({"--cli", "gemini", "--agent-name", "w1"}, secrets);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(doc(r)["sideEffectFiles"], (json{settings.string(), trusted.string()}));
  // Exact text, without a newline at the end.
  EXPECT_EQ(read_file(trusted), "{\n  \"" + cwd + "\": \"TRUST_FOLDER\"\n}");
  // The program itself is never run, and the project is left alone.
  EXPECT_TRUE(json_lines(calls).empty());
  EXPECT_FALSE(fs::exists(cwd + "/.gemini"));
  // Each agent's values come from its own environment when Gemini CLI loads the file.
  const std::string text = read_file(settings);
  EXPECT_EQ(text.find("k-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-1"), std::string::npos) << text;
  EXPECT_EQ(json::parse(text)["mcpServers"]["agent-trellan"],
            (json{{"command", "npx"},
                  {"args", {"-y", "agent-trellan", "mcp"}},
                  {"env",
                   {{"TRELLAN_API_KEY", "${TRELLAN_API_KEY}"},
                    {"TRELLAN_AGENT_NAME", "${TRELLAN_AGENT_NAME}"},
                    {"TRELLAN_AGENT_TOKEN", "${TRELLAN_AGENT_TOKEN}"},
                    {"TRELLAN_AGENT_TYPE", "agent"},
                    {"TRELLAN_STRICT_AGENT_NAME", "1"},
                    {"TRELLAN_SKIP_BOOTSTRAP", "1"}}}}));

  // The user's own settings stay (comments aside); the old entry goes. A project
  // file holding our entry (and so a key) loses it, and is reported.
  write_file(settings, "// mine\n{\"theme\": \"x\", \"mcpServers\": {\"vossmere\": {}, \"own\": {\"command\": \"o\"}}}");
  const fs::path project = cwd + "/.gemini/settings.json";
  // Our entry sits beside a foreign server and a foreign setting, so the check below can tell
  // removing one entry from dropping the whole section or file.
  write_file(project,
             "{\"mcpServers\": {\"agent-trellan\": {\"env\": {\"TRELLAN_API_KEY\": \"old-key\"}}, \"p\": {}}, "
             "\"x\": 1}");
  // The project file comes first in the report and is listed only now that it exists and was
  // changed; the first run reported just the two files under the home.
  auto again = run({"--cli", "gemini", "--agent-name", "w2"}, secrets);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(doc(again)["sideEffectFiles"], (json{project.string(), settings.string(), trusted.string()}));
  // This parser is strict and throws on a comment, so success also shows that the rewritten file
  // has lost the `// mine` line the command had to accept when reading.
  auto kept = json::parse(read_file(settings));
  EXPECT_EQ(kept["theme"], "x");
  EXPECT_EQ(kept["mcpServers"]["own"], (json{{"command", "o"}}));
  EXPECT_FALSE(kept["mcpServers"].contains("vossmere"));
  EXPECT_TRUE(kept["mcpServers"].contains("agent-trellan"));
  EXPECT_EQ(json::parse(read_file(project)), (json{{"mcpServers", {{"p", json::object()}}}, {"x", 1}}));

  // A parent trust is left as it is; any other value becomes TRUST_FOLDER.
  const std::string parent = "{\n  \"" + cwd + "\": \"TRUST_PARENT\",\n  \"/x\": 1\n}";
  // Checked by its bytes, while the next case is parsed because only its values matter there. The
  // `/x` entry shows that trust recorded for other folders survives.
  write_file(trusted, parent);
  ASSERT_EQ(run({"--cli", "gemini", "--agent-name", "w1"}).exit_code, 0);
  EXPECT_EQ(read_file(trusted), parent);
  write_file(trusted, "{\"" + cwd + "\": \"DO_NOT_TRUST\", \"/x\": 1}");
  ASSERT_EQ(run({"--cli", "gemini", "--agent-name", "w1"}).exit_code, 0);
  EXPECT_EQ(json::parse(read_file(trusted)), (json{{cwd, "TRUST_FOLDER"}, {"/x", 1}}));

  // Without a home folder there is nowhere to put the entry: the set-up fails
  // with the command to run by hand, and nothing is written.
  fs::remove_all(home + "/.gemini");
  fs::remove_all(cwd + "/.gemini");
  // The earlier files were removed just above, so the missing trust file afterwards is the result
  // of this run. HOME is unset here and `run` has cleared USERPROFILE.
  auto homeless = run({"--cli", "gemini", "--agent-name", "w1"}, {}, false);
  EXPECT_EQ(homeless.exit_code, 1);
  EXPECT_EQ(homeless.out, "");
  EXPECT_NE(homeless.err.find("gemini mcp add --scope user -e TRELLAN_API_KEY=<key>"), std::string::npos)
      << homeless.err;
  EXPECT_FALSE(fs::exists(trusted));
}

// An empty HOME is no home; a relative one is refused, since what goes under
// it would land in whatever folder the command runs in.
TEST_F(McpArgs, AnEmptyHomeCountsAsUnsetAndARelativeOneIsRefused) {
  // A folder apart from the one given with `--cwd`, empty at the start. A path resolved against
  // the process's folder, such as `rel-home/.gemini`, would show up here.
  run_in = root + "/here";
  fs::create_directories(run_in);
  struct Case {
    std::string home;
    std::string error;
  };
  for (const Case& c : {Case{"", "neither HOME nor USERPROFILE is set"},
                        Case{"rel-home", "HOME must be an absolute path, not \"rel-home\""},
                        Case{".", "HOME must be an absolute path, not \".\""}}) {
    SCOPED_TRACE("HOME=" + c.home);
    // HOME is passed through the map, which is applied after the fixture's own setting. The data
    // folder variables are unset so that no other place stands in for the home when the log is
    // located.
    auto r = run({"--cli", "gemini", "--agent-name", "w1"},
                 {{"HOME", c.home}, {"XDG_DATA_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt},
                  {"AGENT_TRELLAN_BROKER_LOG", std::nullopt}},
                 false);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gemini mcp add --scope user"), std::string::npos) << r.err;
    // Nothing in the folders the command ran in: no trust file, no settings, no log.
    EXPECT_TRUE(fs::is_empty(run_in)) << fs::directory_iterator(run_in)->path();
    EXPECT_FALSE(fs::exists(cwd + "/.gemini"));
  }
}

// A run that logs nothing leaves no log file; the log folder is private.
TEST_F(McpArgs, TheLogIsMadeOnlyForWhatIsWrittenInAPrivateFolder) {
  const fs::path app_data = root + "/appdata";
  const fs::path logs = app_data / "orlimbe" / "trellan" / "Logs";
  // The `info` level lets the note about the trusted folder through; the quiet run uses the same
  // settings, so the difference lies in the command and not in the level.
  const std::map<std::string, std::optional<std::string>> env = {
      {"LOCALAPPDATA", app_data.string()}, {"AGENT_TRELLAN_BROKER_LOG", std::nullopt}, {"RUST_LOG", "info"}};
  auto quiet = run({"--cli", "claude", "--agent-name", "w1"}, env);
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  // The streamed path is evaluated only when the check fails, that is, when the folder has an
  // entry. Evaluating it for an empty or missing folder would be an error of its own.
  EXPECT_FALSE(fs::exists(logs) && !fs::is_empty(logs)) << fs::directory_iterator(logs)->path();

  // Gemini's set-up notes the folder it trusted.
  auto noted = run({"--cli", "gemini", "--agent-name", "w1"}, env);
  ASSERT_EQ(noted.exit_code, 0) << noted.err;
  ASSERT_TRUE(fs::exists(logs));
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // `st_mode` also carries the file type, so it is masked down to the permission bits: 040700 for
  // a folder gives 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<fs::path> files(fs::directory_iterator(logs), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(files[0]).find("Pre-trusted folder"), std::string::npos);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// `cursor-agent`, `agent` and `cursor` all lead to the same file. An object is merged, with
// foreign servers and settings kept; anything else is set aside as a backup and a new file is
// written.
TEST_F(McpArgs, CursorMergesOrReplacesWithBackup) {
  const fs::path file = cwd + "/.cursor/mcp.json";
  write_file(file, R"({"mcpServers":{"other":{"command":"x"},"vossmere":{}},"keep":true})");
  ::chmod(file.c_str(), 0640);
  auto r = run({"--cli", "cursor-agent", "--agent-name", "w1", "--api-key", " k1 "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(doc(r)["sideEffectFiles"], (json{file.string()}));
  auto merged = json::parse(read_file(file));
  EXPECT_EQ(merged["keep"], true);
  EXPECT_EQ(merged["mcpServers"]["other"], (json{{"command", "x"}}));
  EXPECT_FALSE(merged["mcpServers"].contains("vossmere"));
  // The key was passed as ` k1 `, so it is trimmed before it is stored. Cursor's entry holds the
  // value itself, not a reference.
  EXPECT_EQ(merged["mcpServers"]["agent-trellan"]["env"]["TRELLAN_API_KEY"], "k1");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the key now: the user's alone

  // Text that doesn't parse and valid JSON that is no object are handled alike. The second backup
  // becomes `.bak.1` because `.bak` is taken, so the first one is not overwritten. A single server
  // in the new file shows that nothing was carried over.
  write_file(file, "not json at all");
  ASSERT_EQ(run({"--cli", "agent", "--agent-name", "w1"}).exit_code, 0);
  EXPECT_EQ(read_file(file.string() + ".bak"), "not json at all");
  EXPECT_EQ(json::parse(read_file(file))["mcpServers"].size(), 1u);
  EXPECT_EQ(read_file(file).back(), '\n');
  write_file(file, "[1]");
  ASSERT_EQ(run({"--cli", "agent", "--agent-name", "w1"}).exit_code, 0);
  EXPECT_EQ(read_file(file.string() + ".bak.1"), "[1]");

  // A new file holding the key is readable by the user only.
  fs::remove_all(cwd + "/.cursor");
  // The folder was removed first, so the mode seen is that of a newly created file and not one
  // left by the runs above. Here the key comes from the environment instead of the command line.
  ASSERT_EQ(run({"--cli", "cursor", "--agent-name", "w1"}, {{"TRELLAN_API_KEY", "secret"}}).exit_code, 0);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The project's opencode.json names the agent's values by reference: no key
// or token in it, and a value opencode would paste into its text unescaped
// (JSON) is left to the environment opencode hands its server.
TEST_F(McpArgs, OpencodeEntryHoldsReferencesNotTheAgentsValues) {
  const fs::path file = cwd + "/opencode.json";
  auto r = run({"--cli", "opencode", "--agent-name", "w1"},
               {{"TRELLAN_API_KEY", "k-secret"}, {"TRELLAN_AGENT_TOKEN", "tok-1"},
                {"TRELLAN_BASE_URL", "http://127.0.0.1:1"},
                {"TRELLAN_WORKSPACES_JSON", R"([{"id":"w","api_key":"k-secret"}])"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("k-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-1"), std::string::npos) << text;
  // Comparing the whole object also proves an absence: the workspaces variable was set for this
  // run, yet it has no row.
  EXPECT_EQ(json::parse(text)["mcp"]["agent-trellan"]["environment"],
            (json{{"TRELLAN_API_KEY", "{env:TRELLAN_API_KEY}"},
                  {"TRELLAN_BASE_URL", "{env:TRELLAN_BASE_URL}"},
                  {"TRELLAN_AGENT_NAME", "{env:TRELLAN_AGENT_NAME}"},
                  {"TRELLAN_AGENT_TOKEN", "{env:TRELLAN_AGENT_TOKEN}"},
                  {"TRELLAN_AGENT_TYPE", "agent"},
                  {"TRELLAN_STRICT_AGENT_NAME", "1"},
                  {"TRELLAN_SKIP_BOOTSTRAP", "1"}}));
}

// Each stage overwrites the same file, except the last, which relies on the content the refused
// run left in place.
TEST_F(McpArgs, OpencodeFileRules) {
  const fs::path file = cwd + "/opencode.json";
  auto fresh = run({"--cli", "opencode", "--agent-name", "w1"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(doc(fresh)["args"], (json{"--agent", "agent-trellan"}));
  auto created = json::parse(read_file(file));
  EXPECT_EQ(created["mcp"]["agent-trellan"]["command"], (json{"npx", "-y", "agent-trellan", "mcp"}));
  EXPECT_EQ(created["agent"]["agent-trellan"]["tools"], (json{{"agent-trellan_*", true}}));

  // The two sections follow different rules: an existing agent definition is the user's and stays
  // as it is, while an existing server entry under our name is replaced.
  write_file(
      file,
      R"({"agent":{"agent-trellan":{"description":"mine"}},"mcp":{"agent-trellan":{"old":1},"vossmere":{}}})");
  ASSERT_EQ(run({"--cli", "opencode", "--agent-name", "w1"}).exit_code, 0);
  auto merged = json::parse(read_file(file));
  EXPECT_EQ(merged["agent"]["agent-trellan"], (json{{"description", "mine"}}));
  EXPECT_EQ(merged["mcp"]["agent-trellan"]["type"], "local");
  EXPECT_FALSE(merged["mcp"].contains("vossmere"));

  // A section of the wrong type is left alone and the run still succeeds. Exit code 0 therefore
  // doesn't prove that a server entry was written.
  write_file(file, R"({"mcp":"user string","agent":{}})");
  ASSERT_EQ(run({"--cli", "opencode", "--agent-name", "w1"}).exit_code, 0);
  auto kept = json::parse(read_file(file));
  EXPECT_EQ(kept["mcp"], "user string");
  EXPECT_TRUE(kept["agent"].contains("agent-trellan"));

  // Unlike Cursor's file, a document that is no object is refused here: no backup, no new file,
  // and the content stays.
  write_file(file, "[1,2]");
  auto refused = run({"--cli", "opencode", "--agent-name", "w1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("failed to write opencode.json for Agent Trellan MCP"), std::string::npos);
  EXPECT_NE(refused.err.find("opencode.json must be an object"), std::string::npos);
  EXPECT_EQ(read_file(file), "[1,2]");

  // With an agent already chosen by the user, the command adds nothing. The file still holds
  // `[1,2]`, which was just refused, so success shows that it isn't consulted in this case.
  auto own_agent = run({"--cli", "opencode", "--agent-name", "w1", "--existing-args", R"(["--agent","x"])"});
  ASSERT_EQ(own_agent.exit_code, 0);
  EXPECT_EQ(doc(own_agent)["args"], json::array());
  EXPECT_EQ(doc(own_agent)["sideEffectFiles"], json::array());
}

TEST_F(McpArgs, InputErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases also fix the order of the checks: with both names blank, `--cli` is the one
  // reported. An empty `--agent-token` still counts as given. A blank `--api-key` doesn't fall
  // back to the environment, where a usable key is set for every case.
  std::vector<Case> cases = {
      {{"--cli", "   ", "--agent-name", " "}, "Error: --cli must not be empty"},
      {{"--cli", "claude", "--agent-name", "  "}, "Error: --agent-name must not be empty"},
      {{"--cli", "claude", "--agent-name", "a", "--register", "--agent-token", ""},
       "Error: --register and --agent-token are mutually exclusive; pass one or the other"},
      {{"--cli", "claude", "--agent-name", "a", "--existing-args", "[1]"},
       "Error: --existing-args must be a JSON array of strings"},
      {{"--cli", "claude", "--agent-name", "a", "--register", "--api-key", "  "},
       "Error: --register requires an API key (pass --api-key or set TRELLAN_API_KEY)"},
      {{"--cli", "claude", "--agent-name", "a", "--register", "--api-key", "k"},
       "Error: --register requires a base URL (pass --base-url or set TRELLAN_BASE_URL)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, {{"TRELLAN_API_KEY", "valid"}});
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // A search limited to position 0 tests for a prefix: the message has to open the error text,
    // not just occur in it.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
}

TEST_F(McpArgs, RegisterAgainstTheService) {
  atb_test::FakeVossmere fake;
  // The two answers are used in order: the first run gets the token, the second gets the 401.
  fake.script(
      "POST", "/v1/agents/spawn",
      {atb_test::FakeResponse::ok_data(
           R"({"id":"a1","name":"w1","token":"at_new","cli":"claude","task":"t","channel":null,"status":"online","created_at":"now","already_existed":false})"),
       atb_test::FakeResponse::api_error(401, "unauthorized", "bad key")});
  // The program name is reduced before it is sent: `/usr/local/bin/Claude --x` loses its folder
  // and its argument and is lower-cased to `claude`. The agent name loses its blanks.
  auto r = run({"--cli", "/usr/local/bin/Claude --x", "--agent-name", " w1 ", "--register", "--api-key",
                "key", "--base-url", fake.base_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(doc(r)["agentToken"], "at_new");
  auto sent = fake.requests_to("POST", "/v1/agents/spawn");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["name"], "w1");
  EXPECT_EQ(json::parse(sent[0].body)["cli"], "claude");

  auto refused = run({"--cli", "claude", "--agent-name", "w1", "--register", "--api-key", "key", "--base-url",
                      fake.base_url()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("Error: register auth error: registration failed for 'w1' (401)", 0), 0u)
      << refused.err;
}

// Under POSIX a newly opened file gets the lowest free descriptor. With standard output closed
// that can be 1, so a log opened then could receive the document meant for the caller. The data
// folder variables are unset so that logs land under the home, where the walk below looks.
TEST_F(McpArgs, AClosedStandardOutputFailsAndNoLogTakesItsPlace) {
  const std::string key = "key-that-must-stay-private";
  auto r = run({"--cli", "claude", "--agent-name", "w1", "--api-key", key},
               {{"XDG_DATA_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}}, true, true);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("failed to write mcp-args output"), std::string::npos) << r.err;
  // Every log file it made is the user's alone and holds no key.
  std::size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    ++logs;
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(read_file(e.path()).find(key), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Without this the loop could pass by finding no file at all.
  EXPECT_GE(logs, 1u) << "the run should have logged to a file under HOME";
}

TEST_F(McpArgs, ConfigFilesBehindLinksAreWrittenThroughThem) {
  const std::string shared = root + "/shared";
  fs::create_directories(shared);
  struct Case {
    std::string cli;
    fs::path link;
    std::string target_name;
    std::string content;
    std::string entry_pointer;
  } cases[] = {
      {"opencode", cwd + "/opencode.json", "opencode-target.json", R"({"mine":true})", "/mcp/agent-trellan"},
      {"cursor-agent", cwd + "/.cursor/mcp.json", "cursor-target.json", R"({"mine":true,"mcpServers":{}})",
       "/mcpServers/agent-trellan"},
  };
  // The target has to keep its foreign setting and gain the entry, and the link has to remain a
  // link. A writer that renamed a new file over the link would leave the target stale. No key or
  // token is set, so the target's 0640 stays as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    const fs::path target = shared + "/" + c.target_name;
    write_file(target, c.content);
    ::chmod(target.c_str(), 0640);
    // The link text is relative to the link's own folder: `../shared/opencode-target.json` for one
    // case and `../../shared/cursor-target.json` for the other, so it only resolves from there.
    fs::create_directories(c.link.parent_path());
    // Relative, as a user's dotfiles manager makes them.
    fs::create_symlink(fs::relative(target, c.link.parent_path()), c.link);
    auto r = run({"--cli", c.cli, "--agent-name", "w1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(c.link));
    auto written = json::parse(read_file(target));
    EXPECT_EQ(written["mine"], true);
    EXPECT_TRUE(written.contains(json::json_pointer(c.entry_pointer))) << written;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // A link whose target is missing gets the target created.
  const fs::path dangling = shared + "/later.json";
  // Removes the link from the loop above, not the file it leads to.
  fs::remove(cwd + "/opencode.json");
  fs::create_symlink(dangling, cwd + "/opencode.json");
  ASSERT_EQ(run({"--cli", "opencode", "--agent-name", "w1"}).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(cwd + "/opencode.json"));
  EXPECT_TRUE(json::parse(read_file(dangling)).contains(json::json_pointer("/mcp/agent-trellan")));
}

TEST_F(McpArgs, UnreadableOpencodeJsonIsReportedInTheReadersOwnWords) {
  write_file(cwd + "/opencode.json", "{\n  \"mcp\": [1,\n}");
  auto r = run({"--cli", "opencode", "--agent-name", "w1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("opencode.json: "), std::string::npos) << r.err;
  // The text has three lines and the closing brace, which comes where another array element is
  // due, is the first character of the third. The library's own exception prefix must not reach
  // the user.
  EXPECT_NE(r.err.find("at line 3 column 1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
}

// A file that holds a key or a token is the user's alone, also one that was
// there before with a mode others may read.
TEST_F(McpArgs, AnExistingConfigFileThatNowHoldsTheKeyBecomesPrivate) {
  struct Case {
    std::string cli;
    fs::path file;
    std::string content;
  } cases[] = {
      {"opencode", cwd + "/opencode.json", R"({"mine":true})"},
      {"cursor-agent", cwd + "/.cursor/mcp.json", R"({"mine":true,"mcpServers":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    // Three settings for each of two programs. The empty name stands for no variable at all and
    // gives the control case, where the mode stays 0644. Content and mode are reset in each round
    // because the one before may have left 0600.
    for (auto [env, expected] : {std::pair{"", 0644u}, std::pair{"TRELLAN_API_KEY", 0600u},
                                 std::pair{"TRELLAN_AGENT_TOKEN", 0600u}}) {
      SCOPED_TRACE(env);
      write_file(c.file, c.content);
      ::chmod(c.file.c_str(), 0644);
      std::map<std::string, std::optional<std::string>> vars;
      if (*env) vars[env] = "secret-value";
      auto r = run({"--cli", c.cli, "--agent-name", "w1"}, vars);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      struct stat st {};
      ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
      // This holds for opencode too, although its entry names the key or token only by reference.
      EXPECT_EQ(st.st_mode & 0777, expected);
      EXPECT_EQ(json::parse(read_file(c.file))["mine"], true);
    }
  }
}

// A project's configuration file can come with a cloned repository as a
// FIFO, a link to a device or a huge file: it is refused at once, with its name.
TEST_F(McpArgs, AConfigFileThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* error;
  };
  // Each kind plants its file at the given path. An ASSERT inside one of these functions leaves
  // only that function, not the test. The size is 4194305 bytes, one more than the limit named in
  // the message.
  const Kind kinds[] = {
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "it is a character device, not a regular file"},
      {"too large",
       [](const fs::path& at) {
         std::ofstream(at) << "{}";
         fs::resize_file(at, 4 * 1024 * 1024 + 1);  // sparse: no disk taken
       },
       "it is larger than 4194304 bytes"},
  };
  const std::pair<std::string, fs::path> places[] = {{"opencode", cwd + "/opencode.json"},
                                                     {"cursor-agent", cwd + "/.cursor/mcp.json"}};
  for (const auto& [cli, file] : places) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(cli + " " + k.name);
      fs::create_directories(file.parent_path());
      // Making a FIFO or a link fails when the path is taken, so the place is cleared first.
      fs::remove(file);
      k.plant(file);
      auto r = run({"--cli", cli, "--agent-name", "w1"}, {{"TRELLAN_API_KEY", "secret-value"}});
      // Opening a FIFO for reading can block until a writer comes, and `/dev/zero` has no end, so
      // a plain read would run into the fixture's 60 seconds.
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("failed to read " + file.string() + "\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
      // Shows that the planted file was not replaced. The order matters: the size is asked for
      // only when the path is a regular file, since asking it of a FIFO would throw.
      EXPECT_TRUE(fs::is_symlink(file) || !fs::is_regular_file(file) || fs::file_size(file) > 4 * 1024 * 1024);
      fs::remove(file);
    }
  }
}

}  // namespace
