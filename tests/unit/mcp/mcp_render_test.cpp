/*
 * Checks the texts that tell an agent program how to start the agent-trellan MCP server: the JSON
 * config, the Codex "--config" overrides, the "mcp add" arguments and the hint for adding it by
 * hand. They combine an McpIdentity, an optional result endpoint and the server command, which
 * AGENT_TRELLAN_MCP_COMMAND can replace and which is npx otherwise. Expected texts are written out
 * in full, so key order, quoting and escaping are part of what is checked. Smaller tests cover
 * program detection, config paths, argument parsing and the wording of registration errors.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "broker/mcp/agent_mcp.hpp"
#include "broker/mcp/config_files.hpp"
#include "broker/mcp/server_command.hpp"

namespace {

using namespace atb::mcp;
using Args = std::vector<std::string>;

// Each test sets or clears the server command variable itself.
class McpRender : public ::testing::Test {
 protected:
  // Cleared before the test as well as after it, since the variable may be inherited from the
  // shell, and the expected texts spell out the npx default.
  void SetUp() override { unsetenv("AGENT_TRELLAN_MCP_COMMAND"); }
  void TearDown() override { unsetenv("AGENT_TRELLAN_MCP_COMMAND"); }
  // Sets the name alone and leaves the rest at its defaults, so a test sees no optional variables
  // it did not ask for.
  static McpIdentity named(std::string name) {
    McpIdentity id;
    id.agent_name = std::move(name);
    return id;
  }
};

TEST_F(McpRender, ServerJsonLiteral) {
  // Keys come out in alphabetical order at every level, which is what makes comparing the whole
  // string possible.
  EXPECT_EQ(
      mcp_servers_json(named("w1"), std::nullopt),
      R"({"mcpServers":{"agent-trellan":{"args":["-y","agent-trellan","mcp"],"command":"npx","env":{"TRELLAN_AGENT_NAME":"w1","TRELLAN_AGENT_TYPE":"agent","TRELLAN_SKIP_BOOTSTRAP":"1","TRELLAN_STRICT_AGENT_NAME":"1"}}}})");
  // The key is trimmed from " k " to "k" and lands at its sorted place, between the agent type and
  // the bootstrap flag.
  auto with_key = mcp_config_with_api_key(mcp_servers_json(named("w1"), std::nullopt), std::string(" k "));
  EXPECT_NE(with_key.find(R"("TRELLAN_AGENT_TYPE":"agent","TRELLAN_API_KEY":"k","TRELLAN_SKIP_BOOTSTRAP")"),
            std::string::npos);
  // Text that does not parse comes back unchanged rather than as an error.
  const std::string not_json = "{nope";
  EXPECT_EQ(mcp_config_with_api_key(not_json, std::string("k")), not_json);
  // A blank key counts as no key. The odd spacing survives, which shows that the text is not
  // parsed and written out again.
  const std::string spaced = R"({ "a" : 1 })";
  EXPECT_EQ(mcp_config_with_api_key(spaced, std::string("  ")), spaced);
  // An "env" that is not an object is replaced by one; without an agent-trellan entry, as in the
  // next case, none is created.
  EXPECT_EQ(mcp_config_with_api_key(R"({"mcpServers":{"agent-trellan":{"env":3}}})", std::string("k")),
            R"({"mcpServers":{"agent-trellan":{"env":{"TRELLAN_API_KEY":"k"}}}})");
  EXPECT_EQ(mcp_config_with_api_key(R"({"mcpServers":{}})", std::string("k")), R"({"mcpServers":{}})");
}

TEST_F(McpRender, EntryEnvironmentRules) {
  // A blank name is left out of the environment altogether, while the base URL is trimmed and
  // kept.
  McpIdentity id = named("   ");
  id.base_url = "  https://api  ";
  // Without a schema the variable is absent. This differs from a JSON null below, which is passed
  // on as the text "null".
  auto entry = mcp_server_entry(id, atb::AgentResultEndpoint{"http://r", "arr_x", std::nullopt});
  EXPECT_FALSE(entry["env"].contains("TRELLAN_AGENT_NAME"));
  EXPECT_EQ(entry["env"]["TRELLAN_BASE_URL"], "https://api");
  EXPECT_EQ(entry["env"]["AGENT_TRELLAN_RESULT_TOKEN"], "arr_x");
  EXPECT_FALSE(entry["env"].contains("AGENT_TRELLAN_RESULT_SCHEMA"));
  EXPECT_LT(entry.dump().find("AGENT_TRELLAN_RESULT_URL"), entry.dump().find("TRELLAN_AGENT_TYPE"));
  // A null schema was sent, so it is one.
  auto null_schema =
      mcp_server_entry(id, atb::AgentResultEndpoint{"http://r", "arr_x", nlohmann::json(nullptr)});
  EXPECT_EQ(null_schema["env"]["AGENT_TRELLAN_RESULT_SCHEMA"], "null");
}

TEST_F(McpRender, CommandOverride) {
  // The text is split at runs of spaces and tabs: the first word is the command, the others are
  // its arguments. A blank value counts as unset.
  setenv("AGENT_TRELLAN_MCP_COMMAND", "  node   /srv/mcp.js\t--stdio  ", 1);
  auto c = mcp_server_command();
  EXPECT_EQ(c.command, "node");
  EXPECT_EQ(c.args, (Args{"/srv/mcp.js", "--stdio"}));
  setenv("AGENT_TRELLAN_MCP_COMMAND", "   ", 1);
  EXPECT_EQ(mcp_server_command().command, "npx");
  // A command without arguments still writes the args override, as an empty list.
  setenv("AGENT_TRELLAN_MCP_COMMAND", "solo", 1);
  Args out;
  codex_mcp_overrides(mcp_server_command(), out);
  EXPECT_EQ(out, (Args{"--config", R"(mcp_servers.agent-trellan.command="solo")", "--config",
                       "mcp_servers.agent-trellan.args=[]"}));
}

TEST_F(McpRender, ProgramKinds) {
  struct Case {
    std::string cli;
    AgentProgramKind kind;
  };
  // The name must match as a whole, ignoring case, the directory, a ":" suffix and later
  // arguments; that is why "claude-code" is Other. The two C:\bin\codex cases differ only in their
  // quotes: just the quoted path is recognised.
  std::vector<Case> cases = {
      {"CLAUDE", AgentProgramKind::Claude},
      {"Claude:opus", AgentProgramKind::Claude},
      {"claude-code", AgentProgramKind::Other},
      {"claude.exe", AgentProgramKind::Other},
      {"/usr/bin/codex --x", AgentProgramKind::Codex},
      {"gemini", AgentProgramKind::Gemini},
      {"droid", AgentProgramKind::Droid},
      {"cursor-agent", AgentProgramKind::Cursor},
      {"agent", AgentProgramKind::Cursor},
      {"opencode", AgentProgramKind::Opencode},
      {R"(C:\bin\codex)", AgentProgramKind::Other},
      {R"("C:\bin\codex")", AgentProgramKind::Codex},
      {"'unclosed", AgentProgramKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_program_kind(c.cli), c.kind) << c.cli;
}

TEST_F(McpRender, CodexArguments) {
  // Unlike in the JSON form, the variables are not sorted here: name, type, strict flag, bootstrap
  // flag.
  auto args = codex_mcp_args("w1", {}, std::nullopt, {});
  EXPECT_EQ(args, (Args{"--config", "check_for_update_on_startup=false", "--config",
                        R"(mcp_servers.agent-trellan.command="npx")", "--config",
                        R"(mcp_servers.agent-trellan.args=["-y", "agent-trellan", "mcp"])", "--config",
                        R"(mcp_servers.agent-trellan.env.TRELLAN_AGENT_NAME="w1")", "--config",
                        R"(mcp_servers.agent-trellan.env.TRELLAN_AGENT_TYPE="agent")", "--config",
                        R"(mcp_servers.agent-trellan.env.TRELLAN_STRICT_AGENT_NAME="1")", "--config",
                        R"(mcp_servers.agent-trellan.env.TRELLAN_SKIP_BOOTSTRAP="1")"}));
  // When the caller's own arguments already configure this server, no server override is added and
  // only the update check setting remains.
  EXPECT_EQ(codex_mcp_args("w1", {}, std::nullopt, {"-c", "mcp_servers.agent-trellan.command=x"}),
            (Args{"--config", "check_for_update_on_startup=false"}));
  McpIdentity id;
  // Holds both characters that need escaping: each quote becomes \" and the backslash in a\b
  // becomes \\.
  id.workspaces_json = R"([{"id":"a\b"}])";
  // A blank name is passed on as it is here, whereas the JSON entry drops it.
  auto quoted = codex_mcp_args("  ", id, atb::AgentResultEndpoint{"u", "t", nlohmann::json(1)}, {});
  EXPECT_NE(
      std::find(quoted.begin(), quoted.end(), R"(mcp_servers.agent-trellan.env.TRELLAN_AGENT_NAME="  ")"),
      quoted.end());
  EXPECT_NE(std::find(quoted.begin(), quoted.end(),
                      R"(mcp_servers.agent-trellan.env.TRELLAN_WORKSPACES_JSON="[{\"id\":\"a\\b\"}]")"),
            quoted.end());
  // The schema is JSON text inside a quoted string, so the number 1 appears as "1".
  EXPECT_EQ(quoted.back(), R"(mcp_servers.agent-trellan.env.AGENT_TRELLAN_RESULT_SCHEMA="1")");
}

TEST_F(McpRender, McpAddArgumentsAndHint) {
  // The flag switches two things together: false gives "--env" and a "--" before the command, true
  // gives "-e" and no separator.
  EXPECT_EQ(mcp_add_args(named("w1"), false),
            (Args{"mcp", "add", "--env", "TRELLAN_AGENT_NAME=w1", "--env", "TRELLAN_AGENT_TYPE=agent",
                  "--env", "TRELLAN_STRICT_AGENT_NAME=1", "--env", "TRELLAN_SKIP_BOOTSTRAP=1",
                  "agent-trellan", "--", "npx", "-y", "agent-trellan", "mcp"}));
  EXPECT_EQ(mcp_add_args(named("w1"), true),
            (Args{"mcp", "add", "-e", "TRELLAN_AGENT_NAME=w1", "-e", "TRELLAN_AGENT_TYPE=agent", "-e",
                  "TRELLAN_STRICT_AGENT_NAME=1", "-e", "TRELLAN_SKIP_BOOTSTRAP=1", "agent-trellan", "npx",
                  "-y", "agent-trellan", "mcp"}));
  EXPECT_EQ(manual_mcp_add_hint("droid", false),
            "droid mcp add --env TRELLAN_API_KEY=<key> --env TRELLAN_BASE_URL=<url> agent-trellan -- npx -y "
            "agent-trellan mcp");
  EXPECT_EQ(manual_mcp_add_hint("gemini", true),
            "gemini mcp add -e TRELLAN_API_KEY=<key> -e TRELLAN_BASE_URL=<url> agent-trellan npx -y "
            "agent-trellan mcp");
}

TEST_F(McpRender, ConfigPathsAndHelpers) {
  // Both files lie under the working directory. An "--agent" among the arguments leaves opencode
  // without a file, and claude has none here.
  EXPECT_EQ(mcp_config_paths("cursor", {}, "/w"),
            (std::vector<std::filesystem::path>{"/w/.cursor/mcp.json"}));
  EXPECT_EQ(mcp_config_paths("opencode", {}, "/w"), (std::vector<std::filesystem::path>{"/w/opencode.json"}));
  EXPECT_TRUE(mcp_config_paths("opencode", {"--agent", "x"}, "/w").empty());
  EXPECT_TRUE(mcp_config_paths("claude", {}, "/w").empty());
  EXPECT_EQ(escape_override_value(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(quote_override_value("x"), "\"x\"");

  // Absent arguments mean an empty list, whereas an empty string is a parse error, as the last
  // case below shows.
  auto none = parse_existing_args(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*parse_existing_args(std::string(R"(["a","b c"])")), (Args{"a", "b c"}));
  // The reader's own words: what was found, what was expected, and where.
  struct Bad {
    const char* text;
    const char* cause;
  };
  // Columns count from 1 within their line: in ["a",1] the number is the sixth character. A wrong
  // type at the top level is reported at column 0.
  for (const Bad& bad : {
           Bad{R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
           Bad{R"({"a":"b"})", "invalid type: map, expected a sequence at line 1 column 0"},
           Bad{"nope", "expected ident at line 1 column 2"},
           Bad{"[\"a\",\n \"b\"", "EOF while parsing a list at line 2 column 4"},
           Bad{R"(["a"] x)", "trailing characters at line 1 column 7"},
           Bad{"", "EOF while parsing a value at line 1 column 0"},
       }) {
    SCOPED_TRACE(bad.text);
    auto r = parse_existing_args(std::string(bad.text));
    ASSERT_FALSE(r.ok());
    // The message is the same for each bad text; the detail travels as the single cause.
    EXPECT_EQ(r.error().message(), "--existing-args must be a JSON array of strings");
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0], bad.cause);
  }
  // The path need not exist: an absolute one is returned as given, a relative one is made
  // absolute.
  EXPECT_EQ(*absolute_path("/no/such/folder"), std::filesystem::path("/no/such/folder"));
  EXPECT_TRUE(absolute_path("no-such-rel")->is_absolute());
}

}  // namespace

#include "vossmere/client/registration.hpp"

namespace {

// Only 401 and 403 count as auth errors; status 500 and a missing token read "register failed".
// The transport text leaves out the agent name.
TEST(RegisterErrorMessage, ByKind) {
  using vossmere::RegistrationError;
  struct Case {
    RegistrationError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {RegistrationError::failed("w1", 401, "no"),
       "register auth error: registration failed for 'w1' (401): no"},
      {RegistrationError::failed("w1", 403, "no"),
       "register auth error: registration failed for 'w1' (403): no"},
      {RegistrationError::failed("w1", 500, "down"),
       "register failed: registration failed for 'w1' (500): down"},
      {RegistrationError::transport("w1", "connection refused"),
       "register transport error: connection refused"},
      {RegistrationError::missing_token("w1"),
       "register failed: registration response missing token for 'w1'"},
  };
  for (const auto& c : cases) {
    auto e = atb::mcp::register_error_message(c.error);
    EXPECT_EQ(e.message(), c.text);
    // The whole explanation is in the message, so no cause may repeat it.
    EXPECT_TRUE(e.causes().empty());
  }
}

}  // namespace
