// What a spawn request may name and what its answer says, on a whole broker
// with real pty agents: names that look like options, names with controls,
// a null result schema, and failures that keep their cause.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;

// Prefers a string "error", then a string "message", and otherwise gives the raw body, so a failed
// comparison still shows what the broker answered.
std::string error_of(const atb_test::ApiReply& r) {
  auto j = r.json();
  if (!j.is_object()) return r.body;
  if (j.contains("error") && j["error"].is_string()) return j["error"];
  if (j.contains("message") && j["message"].is_string()) return j["message"];
  return r.body;
}

TEST(SpawnRequest, NamesThatLookLikeOptionsRunAsAgents) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // Placed bare on a command line, each of these could be read as an option instead of a name.
  for (const std::string name : {"-x", "--help", "--agent-name=evil"}) {
    SCOPED_TRACE(name);
    auto spawned = broker.spawn(name);
    ASSERT_EQ(spawned.status, 200) << spawned.body;
    // The 200 alone does not show that the agent runs under this name; its screen does.
    EXPECT_TRUE(broker.wait_screen(name, "Fake agent")) << broker.process().stderr_text();
  }
  auto listed = broker.call("GET", "/api/spawned").json();
  // The names are looked for with their JSON quotes, so "-x" has to be a whole string and not part
  // of a longer one.
  std::string text = listed.dump();
  for (const std::string name : {"-x", "--help", "--agent-name=evil"})
    EXPECT_NE(text.find("\"" + name + "\""), std::string::npos) << text;
}

TEST(SpawnRequest, NamesWithControlCharactersAreRefused) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  // The length 7 keeps the bytes after the NUL; without it the string would end at "nul", a
  // harmless name. U+009B is a control too, but in UTF-8 it is the bytes C2 9B, so a test for
  // bytes below 0x20 would miss it.
  const std::string names[] = {
      std::string("nul\0cut", 7), "line\nfeed",  "tab\tbed", "clear\x1b[2J",
      "title\x1b]0;owned\x07",    "csi\u009b2J", "del\x7f",  "cr\rname",
  };
  for (const auto& name : names) {
    // Dumped as JSON, the escapes and line breaks in a name are spelled out instead of acting on
    // the terminal that shows the trace.
    SCOPED_TRACE(Json(name).dump());
    auto refused =
        broker.call("POST", "/api/spawn", Json{{"name", name}, {"skip_trellan_prompt", true}}.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_of(refused),
              "agent name must not contain control characters (NUL, line breaks, tabs, escapes)");
  }
  // A model reaches the agent's command line: refused as the model route refuses it.
  for (const std::string model : {"op\x1b[2Jus", "son\nnet", "csi\u009bm", "del\x7f"}) {
    SCOPED_TRACE(Json(model).dump());
    auto refused = broker.call(
        "POST", "/api/spawn", Json{{"name", "cut-model"}, {"model", model}, {"skip_trellan_prompt", true}}.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_of(refused), "Invalid model: control characters are not allowed");
  }
  auto listed = broker.call("GET", "/api/spawned");
  ASSERT_EQ(listed.status, 200);
  // "cut" is in both the NUL name and the "cut-model" agent, and "owned" is in the title sequence,
  // so these searches cover refusals by name and by model.
  EXPECT_EQ(listed.body.find("cut"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("owned"), std::string::npos) << listed.body;
  // No log file was named after one of them.
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(broker.folder(), ec)) {
    const std::string file = e.path().filename().string();
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as below 0x20, failing any file name with UTF-8 in it.
    for (char c : file) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << file;
  }
}

// A key that is present with the value null differs from an absent key: the agent must find the
// variable set to the JSON text null.
TEST(SpawnRequest, ANullResultSchemaIsAPresentSchema) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  auto spawned = broker.spawn("r0", Json{{"agent_result_schema", nullptr}});
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(broker.wait_screen("r0", "Fake agent")) << broker.screen("r0");
  // The \r in the raw string is a JSON escape, decoded to the carriage return that enters the line
  // in the agent's terminal.
  ASSERT_EQ(broker.call("POST", "/api/input/r0", R"({"data":"env AGENT_TRELLAN_RESULT_SCHEMA\r"})").status,
            200);
  EXPECT_TRUE(broker.wait_screen("r0", "AGENT_TRELLAN_RESULT_SCHEMA=null")) << broker.screen("r0");
}

TEST(SpawnRequest, FailuresCarryTheirWholeCause) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  const std::string project = broker.project();
  std::filesystem::create_directories(project + "/cursorish");
  // With a regular file in the folder's place, nothing can be created beneath it, so writing
  // .cursor/mcp.json has to fail.
  std::ofstream(project + "/cursorish/.cursor") << "a file, not a folder\n";
  // The program (Cursor's is named agent) is there; its MCP set-up is what fails.
  std::filesystem::create_symlink(std::string(ATB_FAKES_DIR) + "/fake-agent", broker.folder() + "/bin/agent");
  // Each row lists first the step that failed and then its cause. The last part must be text that
  // also appears on the broker's stderr, since the loop waits for parts.back() there. The
  // 200000-byte argument exceeds Linux's usual limit of 128 KiB for a single argument, so starting
  // the program fails.
  struct Case {
    std::string label;
    Json body;
    std::vector<std::string> parts;
  } cases[] = {
      {"missing folder",
       {{"name", "f1"}, {"cwd", project + "/no/such/folder"}, {"skip_trellan_prompt", true}},
       {"failed to spawn worker", "No such file or directory"}},
      {"argument too long",
       {{"name", "f2"}, {"args", {std::string(200000, 'a')}}, {"skip_trellan_prompt", true}},
       {"failed to spawn worker", "Argument list too long"}},
      {".cursor is a file",
       {{"name", "f3"}, {"cli", "cursor"}, {"cwd", project + "/cursorish"}},
       {"failed to write .cursor/mcp.json", "cursorish/.cursor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto failed = broker.call("POST", "/api/spawn", c.body.dump());
    // These requests are well formed and fail only while being carried out, hence 500 and not the
    // 400 given for a bad name.
    EXPECT_EQ(failed.status, 500) << failed.body;
    const std::string error = error_of(failed);
    for (const auto& part : c.parts) EXPECT_NE(error.find(part), std::string::npos) << error;
    // The broker's own stderr line says the same.
    EXPECT_TRUE(broker.process().wait_stderr(c.parts.back())) << broker.process().stderr_text();
  }
}

}  // namespace
