// The spawn and release actions of a whole wrap session: their registration,
// invocations pushed on the stream and read back from the service, child
// agents that are further wrap sessions, and the completions reported.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "e2e/wrap/wrap_fixture.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// Runs whole wrap sessions in a pseudo-terminal against a fake service and checks what they do
// from outside. A test waits for the session's ready line on standard error, then has ActionWorld
// store an invocation and push its event, and polls the service's state for the completion that
// the session posts back. Pids come from the session's messages and from files the fake agent
// writes, and /proc tells whether those processes live. The polling helpers give up at a deadline
// and return false or null instead of failing, so the caller must assert on the result. The world
// is declared before the terminal, so the session is torn down first.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing; the call only asks whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for its parent has ended as well.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // If the process vanishes after the check above, the text is empty and no parenthesis is found.
  // The answer is then false, and a polling caller learns the truth on its next pass.
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is sought. In "12 (a) b) Z 1" it is at index 8, and the state letter is two
  // further on, at index 10.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The deadline is tested before the process, so a limit of zero returns false without looking even
// once.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A file that does not exist yet gives an empty list, not an error, which lets callers poll for a
// file another process will create. Blank lines are dropped, and a last line without a newline
// still counts.
std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Reads the whole file again on each pass and accepts more lines than asked for, so a caller that
// needs an exact number must check it afterwards.
bool wait_lines(const std::string& path, std::size_t count, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_lines(path).size() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A wrap session of the echo agent (agent name "codex") and the actions' service side.
struct ActionWorld : WrapWorld {
  // Fetches a fresh snapshot on each call and returns this world's workspace by value, because the
  // snapshot dies with the function. An unknown workspace gives an empty object, in which the
  // callers' lookups find nothing.
  json workspace_state() {
    auto all = fake.state();
    for (const auto& w : all["workspaces"])
      if (w["workspace_id"] == workspace_id) return w;
    return json::object();
  }
  std::optional<json> agent(const std::string& name) {
    // The snapshot needs a name of its own: looping directly over a member of the returned
    // temporary would leave the loop with a dangling reference. A missing "agents" key becomes
    // null here, and looping over null does nothing.
    auto ws = workspace_state();
    for (const auto& a : ws["agents"])
      if (a["name"] == name) return a;
    return std::nullopt;
  }
  // Looks the id up anew each time under the name the wrapped session registers with. Before that
  // registration the result is an empty string, so callers wait for the ready line first.
  std::string self_id() { return agent("codex").value_or(json::object()).value("id", ""); }

  // Stores the invocation at the service and announces it on the stream.
  bool invoke(const std::string& action, const std::string& id, const std::string& caller,
              std::optional<json> input, std::optional<std::string> handler = std::string("self")) {
    // The service must hold the invocation before the event goes out, because the event carries no
    // input and the session reads it back by id. With the two steps swapped, a quick session could
    // ask for something not yet stored.
    json stored = {{"workspace_id", workspace_id}, {"action_name", action}, {"invocation_id", id}};
    if (!caller.empty()) stored["caller_name"] = caller;
    // No input leaves the key out altogether, which is a different case from storing an empty
    // object.
    if (input) stored["input"] = *input;
    fake.control("POST", "/_fake/invocations", stored.dump());
    json event = {{"type", "action.invoked"}, {"action_name", action}, {"invocation_id", id}};
    if (!caller.empty()) event["caller_name"] = caller;
    // "self" stands for the session's current agent id, any other string is sent as it is, and an
    // empty optional leaves the field out so that tests can push an event addressed to nobody.
    if (handler) event["handler_agent_id"] = *handler == "self" ? self_id() : *handler;
    return push(event);
  }
  // Returns every completion recorded for the id, so a test can also show that none came, or look
  // at the path the session posted to.
  std::vector<json> completions_of(const std::string& id) {
    std::vector<json> out;
    auto ws = workspace_state();
    for (const auto& c : ws["completions"])
      if (c["invocation_id"] == id) out.push_back(c);
    return out;
  }
  // The body of the first completion of that invocation; null when none came.
  json wait_completion(const std::string& id, std::chrono::milliseconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = completions_of(id);
      // The body is stored as text and parsed here, so tests compare its content and not its
      // spacing or key order. Success is an empty object, which differs from the null returned at
      // the deadline, so a timeout cannot pass for success.
      if (!found.empty()) return json::parse(found.front()["body"].get<std::string>());
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
};

// Waits until the session's standard error holds `needle` at least `count` times.
bool wait_lines_in(const WrapTerminal& wrap, const std::string& needle, std::size_t count,
                   std::chrono::milliseconds limit = 40s) {
  // The standard error of child sessions ends up in the same file as the parent's, so the count
  // can cover several sessions at once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(wrap.err_text(), needle) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The file name of the program `pid` runs.
std::string running_program(pid_t pid) {
  // The error code form does not throw when the process has already gone. The path is then empty,
  // and the caller's comparison fails with a readable message instead of an exception.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// The pid of "spawned child '<name>' (pid N)".
std::optional<pid_t> spawned_pid(const std::string& err, const std::string& name) {
  // The name goes into the pattern unescaped, so it must be free of characters that mean something
  // in a regular expression. For a name spawned twice the first pid is returned.
  std::smatch m;
  std::regex re("\r\n\\[agent-trellan\\] spawned child '" + name + "' \\(pid ([0-9]+)\\)\r\n");
  if (!std::regex_search(err, m, re)) return std::nullopt;
  return static_cast<pid_t>(std::stol(m[1]));
}

TEST(WrapActions, BothActionsAreRegisteredWithTheirExactBodiesInEveryWorkspace) {
  WrapWorld world;
  auto second = world.fake.control("POST", "/_fake/workspaces", R"({"name":"other"})");
  auto o = world.options({"codex"});
  // Two workspaces are given to one session, so each action has to be registered once in each of
  // them.
  o.env["TRELLAN_WORKSPACES_JSON"] =
      json::array({{{"workspace_id", world.workspace_id}, {"api_key", world.api_key}},
                   {{"workspace_id", second["workspace_id"]}, {"api_key", second["api_key"]}}})
          .dump();
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // Compared as text, byte for byte: another key order or an added space fails the test even if
  // the JSON means the same.
  const std::string spawn_body =
      R"({"name":"spawn","description":"Spawn a child agent in this broker's runtime.","handler_agent":"codex",)"
      R"("input_schema":{"properties":{"args":{"items":{"type":"string"},"type":"array"},)"
      R"("cli":{"description":"CLI/harness to launch","type":"string"},)"
      R"("name":{"description":"Worker agent name","type":"string"}},"required":["name","cli"],"type":"object"}})";
  const std::string release_body =
      R"({"name":"release","description":"Release a child agent spawned by this broker.","handler_agent":"codex",)"
      R"("input_schema":{"properties":{"name":{"description":"Worker agent name","type":"string"}},)"
      R"("required":["name"],"type":"object"}})";
  auto state = world.fake.state();
  ASSERT_EQ(state["workspaces"].size(), 2u);
  for (const auto& w : state["workspaces"]) {
    SCOPED_TRACE(w["workspace_id"].get<std::string>());
    ASSERT_EQ(w["actions"].size(), 2u);
    EXPECT_EQ(w["actions"][0]["body"], spawn_body);
    EXPECT_EQ(w["actions"][1]["body"], release_body);
  }
  // Two actions in two workspaces make four registrations.
  EXPECT_EQ(count_of(wrap.err_text(), "registered broker action"), 4u);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapActions, SpawnStartsAWrapChildWithItsEnvironmentAndReleaseFollowsTheOwnerRule) {
  ActionWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // The main program hands `wrap` to the small program beside it.
  EXPECT_EQ(running_program(wrap.pid()), "agent-trellan-broker-wrap");
  // The two files reach the fake agent as NAME=value arguments of the spawn, not through the
  // environment, which is why they turn up again at the end of the logged argv.
  const std::string env_log = world.path("kid-env.log");
  const std::string pidfile = world.path("kid.pid");
  ASSERT_TRUE(
      world.invoke("spawn", "inv 1/a", "alice",
                   json{{"name", "kid"},
                        {"cli", "claude --verbose"},
                        {"args", {"FAKE_AGENT_ENV_LOG=" + env_log, "FAKE_AGENT_PIDFILE=" + pidfile}}}));
  ASSERT_EQ(world.wait_completion("inv 1/a"), json::object()) << wrap.err_text();
  // Each path segment is percent-encoded on its own.
  EXPECT_EQ(world.completions_of("inv 1/a").at(0)["path"],
            "/v1/actions/spawn/invocations/inv%201%2Fa/complete");
  // Read without waiting, so the test also requires the spawn message to be written before the
  // completion is posted. The agent's own log needs a wait, as the agent starts later, inside the
  // child session.
  auto child = spawned_pid(wrap.err_text(), "kid");
  ASSERT_TRUE(child) << wrap.err_text();
  ASSERT_TRUE(wait_lines(env_log, 1)) << wrap.err_text();
  auto logged = json::parse(file_lines(env_log).at(0));
  auto kid = world.agent("kid");
  ASSERT_TRUE(kid) << "the child was not pre-registered";
  auto argv = logged["argv"].get<std::vector<std::string>>();
  // Five is the program, one MCP argument, the flag from "claude --verbose" and the two entries of
  // "args". The check also keeps argv.end() - 3 below within the vector.
  ASSERT_GE(argv.size(), 5u);  // the MCP server is one argument
  EXPECT_EQ(std::filesystem::path(argv[0]).filename(), "claude");
  EXPECT_EQ(argv[1].rfind("--mcp-config={", 0), 0u) << argv[1];
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"--verbose", "FAKE_AGENT_ENV_LOG=" + env_log,
                                      "FAKE_AGENT_PIDFILE=" + pidfile}));
  auto env = logged["env"];
  EXPECT_EQ(env["TRELLAN_AGENT_NAME"], "kid");
  EXPECT_EQ(env["TRELLAN_API_KEY"], world.api_key);
  EXPECT_EQ(env["TRELLAN_BASE_URL"], world.fake.base_url());
  EXPECT_EQ(env["TRELLAN_CHANNELS"], "general");
  EXPECT_EQ(env["TRELLAN_STRICT_AGENT_NAME"], "1");
  // The token of the pre-registration (the child's own connection may rotate it later).
  ASSERT_TRUE(env.contains("TRELLAN_AGENT_TOKEN"));
  EXPECT_TRUE(env["TRELLAN_AGENT_TOKEN"].get<std::string>().starts_with("at_"));
  // The child must get a token of its own. Handing down the parent's would still pass the prefix
  // check above.
  EXPECT_NE(env["TRELLAN_AGENT_TOKEN"], world.agent("codex").value_or(json::object()).value("token", ""));
  EXPECT_EQ(env["CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION"], "false");
  EXPECT_EQ(env["DISABLE_AUTOUPDATER"], "1");
  auto workspaces = json::parse(env["TRELLAN_WORKSPACES_JSON"].get<std::string>());
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0]["workspace_id"], world.workspace_id);
  EXPECT_EQ(workspaces[0]["api_key"], world.api_key);
  if (env.contains("TRELLAN_DEFAULT_WORKSPACE")) {
    EXPECT_EQ(env["TRELLAN_DEFAULT_WORKSPACE"], world.workspace_id);
    EXPECT_EQ(env["TRELLAN_WORKSPACE_ID"], world.workspace_id);
  }
  // The child is a wrap session of its own: it offers the actions under its name.
  ASSERT_TRUE(wrap.wait_err("wrapping claude (agent: kid")) << wrap.err_text();
  // Started through the main program, as `wrap` names it, whichever runs the parent.
  EXPECT_EQ(running_program(*child), "agent-trellan-broker-wrap");
  // This is the agent inside the child session, a different process from *child, which is the wrap
  // session around it. Both must be gone after the release.
  pid_t agent_pid = std::stoi(file_lines(pidfile).at(0));

  ASSERT_TRUE(world.invoke("release", "rel-bob", "bob", json{{"name", "kid"}}));
  EXPECT_EQ(world.wait_completion("rel-bob"), (json{{"error", "release denied: bob is not owner or human"}}));
  // Has to come before the next release: it shows that the refused one left the child running.
  EXPECT_FALSE(process_gone(*child));
  // The spaces and the capital are deliberate: the caller's name must be accepted as human in
  // spite of both.
  ASSERT_TRUE(world.invoke("release", "rel-human", "  Human ", json{{"name", "kid"}}));
  EXPECT_EQ(world.wait_completion("rel-human"), json::object());
  EXPECT_NE(wrap.err_text().find("\r\n[agent-trellan] released child 'kid'\r\n"), std::string::npos);
  EXPECT_TRUE(wait_gone(*child));
  EXPECT_TRUE(wait_gone(agent_pid));
  // The child is already released. A human caller passes the owner rule and fails at the lookup,
  // while bob, below, still gets the denial, so the owner rule is applied before the name is
  // looked up.
  ASSERT_TRUE(world.invoke("release", "rel-ghost", "human:ops", json{{"name", "kid"}}));
  EXPECT_EQ(world.wait_completion("rel-ghost"),
            (json{{"error", "failed to release 'kid': unknown child kid"}}));
  ASSERT_TRUE(world.invoke("release", "rel-ghost-agent", "bob", json{{"name", "kid"}}));
  EXPECT_EQ(world.wait_completion("rel-ghost-agent"),
            (json{{"error", "release denied: bob is not owner or human"}}));
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapActions, RefusedAndIgnoredInvocations) {
  ActionWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  // Another handler's invocation is not even read: it is unknown to the service here.
  ASSERT_TRUE(world.push(json{{"type", "action.invoked"},
                              {"action_name", "spawn"},
                              {"invocation_id", "foreign"},
                              {"handler_agent_id", "agent_elsewhere"}}));
  // The invocations that must get no completion are sent before the cases that do get one. A
  // missing "cli" or a missing input is ignored, whereas an empty "cli" in the cases below is
  // answered with an error.
  ASSERT_TRUE(world.invoke("spawn", "no-cli", "alice", json{{"name", "x"}}));
  ASSERT_TRUE(world.invoke("spawn", "no-input", "alice", std::nullopt));
  struct Case {
    const char* id;
    json input;
    std::string error;
  } cases[] = {
      {"empty-cli", json{{"name", "x"}, {"cli", ""}}, "spawn action missing name or cli"},
      {"shell", json{{"name", "bad"}, {"cli", "sh -c 'echo owned'"}},
       "failed to spawn 'bad': unsupported agent program 'sh'"},
      {"path", json{{"name", "bad2"}, {"cli", "/tmp/claude-not/python3"}},
       "failed to spawn 'bad2': unsupported agent program 'python3'"},
  };
  // Without a handler id the invocation is refused, with a warning: every
  // session on the stream would run it.
  ASSERT_TRUE(
      world.invoke("spawn", "no-handler", "alice", json{{"name", "y"}, {"cli", "claude"}}, std::nullopt));
  // All cases are sent before the first wait, so they queue up behind the silent ones and their
  // completions prove that those have been dealt with.
  for (const auto& c : cases) ASSERT_TRUE(world.invoke("spawn", c.id, "alice", c.input));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(world.wait_completion(c.id), (json{{"error", c.error}}));
  }
  EXPECT_NE(wrap.err_text().find("action has no handler_agent_id; refusing it"), std::string::npos);
  EXPECT_FALSE(world.agent("y"));
  // Handled in order: the earlier ones are done by now.
  EXPECT_TRUE(world.completions_of("no-handler").empty());
  EXPECT_TRUE(world.completions_of("no-cli").empty());
  EXPECT_TRUE(world.completions_of("no-input").empty());
  EXPECT_TRUE(world.completions_of("foreign").empty());
  auto err = wrap.err_text();
  EXPECT_NE(err.find("ignoring action event for a different handler"), std::string::npos);
  // The foreign event was pushed without being stored, so an attempt to read its input would have
  // failed and left this message.
  EXPECT_EQ(err.find("failed to read action invocation input"), std::string::npos);
  // The two are "no-cli" and "no-input". "foreign" is dropped earlier for its handler, and
  // "no-handler" has a warning of its own.
  EXPECT_EQ(count_of(err, "ignoring action with unrecognized name or input"), 2u);
  EXPECT_NE(err.find("\r\n[agent-trellan] failed to spawn 'bad': unsupported agent program 'sh'\r\n"),
            std::string::npos);
  // Nothing was pre-registered or started for a refused program.
  EXPECT_FALSE(world.agent("bad"));
  EXPECT_FALSE(world.agent("bad2"));
  // The refusal names only the program, 'sh', so this word could appear only if the rest of the
  // command line were printed or run.
  EXPECT_EQ(err.find("owned"), std::string::npos);
  EXPECT_EQ(wrap.screen().find("owned"), std::string::npos);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapActions, NamesWithControlCharactersAreRefusedAndNothingRawReachesTheTerminal) {
  ActionWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  const std::string refusal =
      "agent name must not contain control characters (NUL, line breaks, tabs, escapes)";
  struct Case {
    const char* id;
    const char* action;
    // A std::string and not a char pointer, because one name holds a NUL: built with length 3 it
    // keeps all of "x\0y", where a pointer would stop after the x.
    std::string name;
  } cases[] = {
      {"clear", "spawn", "x\x1b[2J"},
      {"title", "spawn", "x\x1b]0;owned\x07"},
      {"csi", "spawn", "x\u009b2J"},
      {"nul", "spawn", std::string("x\0y", 3)},
      {"line", "spawn", "x\ny"},
      {"tab", "spawn", "x\ty"},
      {"rel-clear", "release", "x\x1b[2J"},
      {"rel-line", "release", "kid\n[agent-trellan] released child 'kid'"},
  };
  // The caller counts as human, so a release cannot be turned down by the owner rule and the
  // answer must come from the check of the name.
  for (const auto& c : cases) {
    json input = {{"name", c.name}};
    if (std::string(c.action) == "spawn") input["cli"] = "claude";
    ASSERT_TRUE(world.invoke(c.action, c.id, "human:ops", input));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(world.wait_completion(c.id), (json{{"error", refusal}}));
  }
  EXPECT_FALSE(world.agent("x\x1b[2J"));
  auto err = wrap.err_text();
  EXPECT_EQ(err.find("spawned child"), std::string::npos) << err;
  EXPECT_EQ(err.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(err.find("\x1b]0;"), std::string::npos);
  // In UTF-8 this is the two bytes C2 9B, a single control character that does the work of escape
  // and '[' together, so the search for the escape byte would miss it.
  EXPECT_EQ(err.find("\u009b"), std::string::npos);
  EXPECT_EQ(wrap.screen().find("owned"), std::string::npos);

  // A program the allow-list refuses, named with controls: its operator line shows them escaped.
  ASSERT_TRUE(world.invoke("spawn", "shown", "alice", json{{"name", "ok"}, {"cli", "evil\x1b[2J"}}));
  // The completion is data for the service and keeps the real escape character. The operator's
  // line, checked next, shows the same name with a backslash, an x and the digits 1b instead.
  EXPECT_EQ(world.wait_completion("shown"),
            (json{{"error", "failed to spawn 'ok': unsupported agent program 'evil\x1b[2J'"}}));
  ASSERT_TRUE(wrap.wait_err("failed to spawn 'ok': unsupported agent program 'evil\\x1b[2J'\r\n"))
      << wrap.err_text();
  // The text is read again because the earlier search was made before this message existed.
  EXPECT_EQ(wrap.err_text().find("\x1b[2J"), std::string::npos);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapActions, WithAChildAliveAnInvocationWithoutAHandlerIsRunByNoSession) {
  ActionWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(world.invoke("spawn", "first", "alice", json{{"name", "kid"}, {"cli", "claude"}}));
  ASSERT_EQ(world.wait_completion("first"), json::object()) << wrap.err_text();
  // The child is a wrap session of its own, on the same stream.
  ASSERT_TRUE(wrap.wait_err("wrapping claude (agent: kid")) << wrap.err_text();
  // Two actions from each of two sessions: the child must have registered its own before the test
  // goes on.
  ASSERT_TRUE(wait_lines_in(wrap, "registered broker action", 4)) << wrap.err_text();
  // Both sessions hold the stream: an event for another handler reaches two connections.
  const json probe = {{"type", "action.invoked"},
                      {"action_name", "spawn"},
                      {"invocation_id", "probe"},
                      {"handler_agent_id", "agent_elsewhere"}};
  // Posted directly and not through push, because the number of connections reached is needed from
  // the reply.
  const json body = {{"workspace_id", world.workspace_id}, {"text", probe.dump()}};
  int reached = 0;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  // A registered child may not be on the stream yet, so the probe is repeated until two
  // connections get it. Repeating it does no harm, as it is addressed to another handler and each
  // session ignores it.
  while (reached < 2 && std::chrono::steady_clock::now() < deadline) {
    reached = world.fake.control("POST", "/_fake/push", body.dump()).value("pushed", 0);
    if (reached < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(reached, 2);

  ASSERT_TRUE(
      world.invoke("spawn", "unscoped", "alice", json{{"name", "twin"}, {"cli", "claude"}}, std::nullopt));
  // Both sessions saw it and refused it.
  ASSERT_TRUE(wait_lines_in(wrap, "action has no handler_agent_id; refusing it", 2)) << wrap.err_text();
  // A later invocation for this session is carried out, so the earlier one is done.
  ASSERT_TRUE(world.invoke("spawn", "marker", "alice", json{{"name", "m"}, {"cli", "sh"}}));
  // The marker asks for a program that is refused, so it proves the order without starting another
  // child and leaves the count of spawned children at one.
  EXPECT_EQ(world.wait_completion("marker"),
            (json{{"error", "failed to spawn 'm': unsupported agent program 'sh'"}}));
  EXPECT_TRUE(world.completions_of("unscoped").empty());
  EXPECT_FALSE(world.agent("twin"));
  EXPECT_EQ(count_of(wrap.err_text(), "[agent-trellan] spawned child '"), 1u);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
}

TEST(WrapActions, DuplicateNameFailsAndAChildThatEndsIsReportedOnceThenFree) {
  ActionWorld world;
  WrapTerminal wrap(world.options({"codex"}));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  const std::string pidfile = world.path("pids");
  ASSERT_TRUE(
      world.invoke("spawn", "s1", "alice",
                   json{{"name", "kid"}, {"cli", "claude"}, {"args", {"FAKE_AGENT_PIDFILE=" + pidfile}}}));
  EXPECT_EQ(world.wait_completion("s1"), json::object());
  ASSERT_TRUE(world.invoke("spawn", "s2", "alice", json{{"name", "kid"}, {"cli", "claude"}}));
  EXPECT_EQ(world.wait_completion("s2"),
            (json{{"error", "failed to spawn 'kid': child kid already exists"}}));
  auto first = spawned_pid(wrap.err_text(), "kid");
  ASSERT_TRUE(first);
  // The refused duplicate must neither replace nor end the child that already holds the name.
  EXPECT_FALSE(process_gone(*first));
  EXPECT_EQ(count_of(wrap.err_text(), "spawned child 'kid'"), 1u);
  // A second child whose agent ends at once: its wrap session ends and the walk reports it.
  ASSERT_TRUE(world.invoke("spawn", "s3", "alice",
                           json{{"name", "brief"}, {"cli", "claude"}, {"args", {"FAKE_AGENT_EXIT=3"}}}));
  // The spawn succeeds although the agent exits at once: the completion reports the start, and the
  // end shows up later as a separate message.
  EXPECT_EQ(world.wait_completion("s3"), json::object());
  ASSERT_TRUE(wrap.wait_err("\r\n[agent-trellan] child 'brief' exited\r\n", 40s)) << wrap.err_text();
  // Its name is free again; it ends again and is reported a second time, no more.
  ASSERT_TRUE(world.invoke("spawn", "s4", "alice",
                           json{{"name", "brief"}, {"cli", "claude"}, {"args", {"FAKE_AGENT_EXIT=0"}}}));
  EXPECT_EQ(world.wait_completion("s4"), json::object());
  auto deadline = std::chrono::steady_clock::now() + 40s;
  // Waits for at least two, then the exact comparison after the loop catches a third. It is made
  // once more after the shutdown, which must not report the same child again.
  while (count_of(wrap.err_text(), "child 'brief' exited") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_of(wrap.err_text(), "child 'brief' exited"), 2u);
  EXPECT_EQ(count_of(wrap.err_text(), "child 'kid' exited"), 0u);
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
  EXPECT_EQ(count_of(wrap.err_text(), "child 'brief' exited"), 2u);
}

TEST(WrapActions, ShutdownEndsEveryChildAndItsAgent) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each signal gets a fresh world and session, as the first one has already ended its own.
    SCOPED_TRACE(sig);
    ActionWorld world;
    WrapTerminal wrap(world.options({"codex"}));
    ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
    const std::string pidfile = world.path("pids");
    for (const char* name : {"one", "two"}) {
      std::string id = std::string("spawn-") + name;
      ASSERT_TRUE(
          world.invoke("spawn", id, "",
                       json{{"name", name}, {"cli", "claude"}, {"args", {"FAKE_AGENT_PIDFILE=" + pidfile}}}));
      EXPECT_EQ(world.wait_completion(id), json::object());
    }
    // Both agents write to the same file, one line each, so two lines mean that both are running
    // before the signal is sent.
    ASSERT_TRUE(wait_lines(pidfile, 2)) << wrap.err_text();
    auto err = wrap.err_text();
    std::vector<pid_t> pids;
    for (const char* name : {"one", "two"}) {
      auto p = spawned_pid(err, name);
      ASSERT_TRUE(p) << err;
      pids.push_back(*p);
    }
    // Gathered before the signal, while the processes still exist: two wrap children and the agent
    // inside each, four pids in all.
    for (const auto& line : file_lines(pidfile)) pids.push_back(std::stoi(line));
    wrap.signal(sig);
    EXPECT_EQ(wrap.wait_exit(), 0);
    // Waiting for all four comes before the count below, because the children write their last
    // lines to the same file as the parent.
    for (pid_t p : pids) EXPECT_TRUE(wait_gone(p, 10s)) << p;
    // The parent's own last line, and each child's.
    EXPECT_EQ(count_of(wrap.err_text(), "[agent-trellan] session ended\n"), 3u);
  }
}

TEST(WrapActions, UsageEventsOfInjectionSpawnReleaseAndExit) {
  ActionWorld world;
  auto o = world.options({"codex"});
  // Usage events are switched on for this test and sent to the fake service, where they can be
  // read back as captures.
  o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "0";
  o.env["AGENT_TRELLAN_TELEMETRY_KEY"] = "phc_testkey";
  o.env["AGENT_TRELLAN_TELEMETRY_URL"] = world.fake.base_url();
  WrapTerminal wrap(std::move(o));
  ASSERT_TRUE(wrap.wait_err("[agent-trellan] ready\n")) << wrap.err_text();
  ASSERT_TRUE(world.push(json{{"type", "message.created"},
                              {"channel", "general"},
                              {"text", "hello"},
                              {"from", "alice"},
                              {"event_id", "m1"}}));
  ASSERT_TRUE(wrap.wait_err("wrap: delivery echo verified")) << wrap.err_text();
  ASSERT_TRUE(world.invoke("spawn", "t1", "alice", json{{"name", "kid"}, {"cli", "claude --x"}}));
  EXPECT_EQ(world.wait_completion("t1"), json::object());
  ASSERT_TRUE(world.invoke("release", "t2", "human", json{{"name", "kid"}}));
  EXPECT_EQ(world.wait_completion("t2"), json::object());
  ASSERT_TRUE(world.invoke("spawn", "t3", "alice",
                           json{{"name", "brief"}, {"cli", "claude"}, {"args", {"FAKE_AGENT_EXIT=1"}}}));
  EXPECT_EQ(world.wait_completion("t3"), json::object());
  ASSERT_TRUE(wrap.wait_err("child 'brief' exited", 40s)) << wrap.err_text();
  // Usage events arrive on their own time, so this polls the captures and returns the properties
  // of the first one with the given name, or nothing at the deadline.
  auto find = [&](const std::string& event) -> std::optional<json> {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = world.fake.state();
      for (const auto& c : all["captures"])
        if (c.value("event", "") == event) return c["properties"];
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  auto sent = find("message_send");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["is_broadcast"], true);
  EXPECT_EQ((*sent)["has_thread"], false);
  auto spawned = find("agent_spawn");
  ASSERT_TRUE(spawned);
  // The event carries the whole command as requested, flag included. That also tells the spawn of
  // "kid" from the later one of "brief", whose command is a bare "claude".
  EXPECT_EQ((*spawned)["cli"], "claude --x");
  EXPECT_EQ((*spawned)["runtime"], "pty");
  EXPECT_EQ((*spawned)["spawn_source"], "agent");
  auto released = find("agent_release");
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["release_reason"], "ws_action");
  // The source follows the caller: "human" released the child, while alice's spawn above is put
  // down to an agent.
  EXPECT_EQ((*released)["release_source"], "human_cli");
  EXPECT_TRUE(find("agent_crash"));
  wrap.signal(SIGTERM);
  EXPECT_EQ(wrap.wait_exit(), 0);
  // The children's sessions report their own stops; the parent's counts its two spawns.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The stop event belongs to the end of a session, so it is looked for only after the exit. The
  // count of two, for "kid" and "brief", picks out the parent, as the children spawned nothing.
  bool counted = false;
  while (!counted && std::chrono::steady_clock::now() < deadline) {
    auto all = world.fake.state();
    for (const auto& c : all["captures"])
      if (c.value("event", "") == "broker_stop" && c["properties"].value("agent_spawn_count", 0) == 2)
        counted = true;
    if (!counted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace atb_test
