// The service connection against the service model: where the keys come
// from, what each refusal leads to, name conflicts, take-over, several
// workspaces, and identity-debug.txt.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "broker/service/connect.hpp"
#include "unit/service/service_test_support.hpp"
#include "vossmere/client/registration.hpp"

namespace {

using namespace service_test;
using atb::service::MultiWorkspaceSession;
using nlohmann::json;

// Gives each test its own fake server, service model, environment, I/O thread and empty directory.
// Tests set up workspaces in the model, set variables through ScopedEnv, call connect(), and then
// compare the session with the requests the fake received and the files in dir. A session that
// opened is ended with shut() before the fixture goes away.
class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() : model(fake), env(fake.base_url()) {
    // The process id and the test's name together keep tests that run at the same time out of each
    // other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("atb-connect-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would bring old state into the test.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ConnectTest() override { std::filesystem::remove_all(dir); }

  // Runs the whole connection on the I/O thread and blocks until it has a session or an error. The
  // directory holds the state file and is also where .mcp.json and identity-debug.txt are looked
  // for.
  atb::Result<MultiWorkspaceSession> connect(std::string name = "lead", bool strict = false,
                                             std::vector<std::string> channels = {"general"}) {
    atb::service::SessionStartOptions options;
    // A short pause keeps the cases that use up their retries quick.
    options.retry_pause = std::chrono::milliseconds(50);
    auto op = atb::service::connect_trellan_with(std::move(channels), dir / "state.json", std::move(name),
                                                 dir, std::string("human"), strict, true, options);
    return await_on(io, std::move(op));
  }

  // Ends every bridge and waits for the session's events to close.
  void shut(MultiWorkspaceSession& session) {
    for (auto& h : session.handles) h.commands.try_send(atb::service::BridgeCommand::shutdown());
    EXPECT_TRUE(wait_closed(session.events));
  }

  // A missing file reads as an empty string, so the comparisons fail plainly instead of throwing.
  std::string identity() {
    std::ifstream in(dir / "identity-debug.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The model's record of the workspace with this key.
  json workspace_with_key(const std::string& key) {
    // The loop runs over a local value that stays alive until it ends.
    auto state = model.state();
    for (const auto& w : state["workspaces"])
      if (w["api_key"] == key) return w;
    // An unknown key gives JSON null.
    return json();
  }

  // Members are built in this order, and the model and the environment both take the fake in the
  // constructor, so it has to stay first. They are destroyed in reverse, which keeps it alive for
  // them to the end.
  atb_test::FakeVossmere fake;
  atb_test::FakeServiceModel model;
  ServiceEnv env;
  atb_test::IoThread io;
  std::filesystem::path dir;
};

TEST_F(ConnectTest, WithoutKeyCreatesFreshWorkspaceAndRegistersHuman) {
  auto session = connect();
  ASSERT_TRUE(session.ok()) << session.error().chain_text();
  ASSERT_EQ(session->handles.size(), 1u);
  const auto& h = session->handles[0];
  EXPECT_EQ(session->default_workspace_id, h.workspace_id);
  EXPECT_EQ(session->base_url, fake.base_url());
  EXPECT_EQ(h.agent_name, "lead");
  EXPECT_TRUE(h.self_names.count("lead"));

  auto creates = fake.requests_to("POST", "/v1/workspaces");
  ASSERT_EQ(creates.size(), 1u);
  // With no key given, the workspace name is made up: "trellan-" and eight hex digits.
  EXPECT_TRUE(std::regex_match(json::parse(creates[0].body)["name"].get<std::string>(),
                               std::regex("trellan-[0-9a-f]{8}")));
  auto registers = fake.requests_to("POST", "/v1/agents");
  ASSERT_EQ(registers.size(), 1u);
  // The exact body shows that nothing beyond the name and the type is sent.
  EXPECT_EQ(registers[0].body, R"({"name":"lead","type":"human"})");

  // The bridge enables the stream and connects with the workspace key.
  auto first = wait_value(session->events);
  // The connection notice has to be the first event of all, before anything from the stream.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->workspace_id, h.workspace_id);
  EXPECT_EQ(first->event, atb::service::connection_notice("connected"));
  EXPECT_TRUE(workspace_with_key(h.api_key)["stream_enabled"].get<bool>());

  // The timestamp changes from run to run, so the text before it is compared exactly and the rest
  // only by its form.
  EXPECT_EQ(identity().substr(0, identity().find("timestamp=")),
            "agent_name='lead'\nrequested='lead'\nagent_id='" + h.agent_id + "'\ndefault_workspace='" +
                h.workspace_id + "'\nworkspace_count='1'\n");
  EXPECT_TRUE(std::regex_search(
      identity(), std::regex(R"(timestamp='\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00'\n$)")));
  shut(*session);
}

// One row of the key table. A key of nullopt stands for no key given, which differs from a blank
// one, and error is read only when ok is false.
struct KeyCase {
  const char* name;
  std::optional<std::string> key;  // "<known>" stands for a key the model knows
  std::vector<std::tuple<std::string, std::string, int, std::string>>
      injections;  // method, route, status, code
  bool ok;
  int fresh_creates;
  std::string error;  // chain text when not ok
};

TEST_F(ConnectTest, KeySourcesTable) {
  // The rows separate a refused key from a failed request. An environment key answered with 401 or
  // 429 leads on to a fresh workspace, so one is created; a 400 ends the attempt with none
  // created. A refused fresh key has nothing left to fall back on.
  const std::vector<KeyCase> cases = {
      {"none", std::nullopt, {}, true, 1, ""},
      {"valid", "<known>", {}, true, 0, ""},
      {"valid with blanks", "  <known>  ", {}, true, 0, ""},
      {"bad prefix", "xx_123", {}, true, 1, ""},
      {"blank", "   ", {}, true, 1, ""},
      {"unknown key answers 401", "vm_unknown", {}, true, 1, ""},
      {"env key rate-limited", "<known>", {{"POST", "/v1/agents", 429, "rate_limited"}}, true, 1, ""},
      {"fresh key refused",
       std::nullopt,
       {{"POST", "/v1/agents", 403, "forbidden"}},
       false,
       1,
       "failed to initialize vossmere session: all workspace keys were rejected (fresh key rejected)"},
      {"env rejected, fresh fails otherwise",
       "vm_unknown",
       {{"POST", "/v1/agents", 500, "boom"}},
       false,
       1,
       "failed to initialize vossmere session: failed registering agent with fresh workspace key: "
       "Invalid response: Max retries exceeded"},
      {"env key fails otherwise",
       "<known>",
       {{"POST", "/v1/agents", 400, "bad_request"}},
       false,
       0,
       "failed to initialize vossmere session: failed registering agent with env workspace key: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    // Added before the workspaces are counted, so it never shows up as one made by the connection.
    auto known = model.add_workspace();
    std::optional<std::string> key = c.key;
    if (key) {
      auto at = key->find("<known>");
      // Replaces just the 7 characters of the marker, so blanks around it stay and the trimming is
      // really tested.
      if (at != std::string::npos) key->replace(at, 7, known.api_key);
    }
    ScopedEnv k("TRELLAN_API_KEY", key);
    // A 500 is injected three times because the client retries it and a single one would be
    // overcome; the other codes are injected once. In the row with an unknown key the errors are
    // left for the fresh key, since the unknown one gets its 401 first.
    for (const auto& [method, route, status, code] : c.injections)
      model.inject_error(method, route, status, code, "no", status == 500 ? 3 : 1);
    // The model keeps its workspaces from row to row, so only the difference says what this
    // connection made.
    auto before = model.state()["workspaces"].size();
    auto session = connect();
    // Workspaces made by this connection (a later case meets the name taken and uses the fallback).
    EXPECT_EQ(static_cast<int>(model.state()["workspaces"].size() - before), c.fresh_creates);
    if (!c.ok) {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().chain_text(), c.error);
      continue;
    }
    ASSERT_TRUE(session.ok()) << session.error().chain_text();
    const auto& h = session->handles.at(0);
    if (c.fresh_creates == 0)
      EXPECT_EQ(h.api_key, known.api_key);
    else
      EXPECT_NE(h.api_key, known.api_key);
    // The workspace the agent is in is the one the handle names.
    EXPECT_EQ(workspace_with_key(h.api_key)["agents"].at(0)["name"], "lead");
    // Ends this row's bridges before the next row clears the request log and connects again.
    shut(*session);
  }
}

TEST_F(ConnectTest, NameConflictTakesSuffixAndWarns) {
  auto w = model.add_workspace();
  // Takes the name in advance, so that the first registration meets a real conflict in the model.
  model.add_agent(w.workspace_id, "lead");
  ScopedEnv k("TRELLAN_API_KEY", w.api_key);
  testing::internal::CaptureStderr();
  auto session = connect("lead");
  // Fetched before the first assertion, because a failed ASSERT returns at once and would leave
  // the capture running.
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session.ok()) << session.error().chain_text();
  const auto& name = session->handles[0].agent_name;
  EXPECT_TRUE(std::regex_match(name, std::regex("lead-[0-9a-f]{8}"))) << name;
  EXPECT_NE(err.find("[agent-trellan] WARNING: registered as '" + name + "' (requested 'lead')\n"),
            std::string::npos)
      << err;
  // The debug file keeps both names: the one obtained and the one asked for.
  EXPECT_NE(identity().find("agent_name='" + name + "'\nrequested='lead'\n"), std::string::npos);
  shut(*session);
}

TEST_F(ConnectTest, SecondConflictIsAnError) {
  auto w = model.add_workspace();
  ScopedEnv k("TRELLAN_API_KEY", w.api_key);
  // Two conflicts are injected: the first meets "lead" and the second its suffixed form, which the
  // model would otherwise accept.
  model.inject_error("POST", "/v1/agents", 409, "agent_already_exists", "taken", 2);
  auto session = connect("lead");
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(
      std::regex_match(session.error().chain_text(),
                       std::regex("failed to initialize vossmere session: failed registering agent with env "
                                  "workspace key: agent name 'lead-[0-9a-f]{8}' already exists after retry")))
      << session.error().chain_text();
  // Two requests and no more: a second conflict does not lead to a third name.
  EXPECT_EQ(fake.requests_to("POST", "/v1/agents").size(), 2u);
}

TEST_F(ConnectTest, StrictNameTakesTheAgentOver) {
  auto w = model.add_workspace();
  // The blank in the name shows that it is encoded in request paths, as the %20 below confirms.
  auto old = model.add_agent(w.workspace_id, "lead one");
  ScopedEnv k("TRELLAN_API_KEY", w.api_key);
  testing::internal::CaptureStderr();
  auto session = connect("lead one", true);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session.ok()) << session.error().chain_text();
  const auto& h = session->handles[0];
  EXPECT_EQ(h.agent_name, "lead one");
  // The same id means that the existing agent was taken over and not replaced by a new one.
  EXPECT_EQ(h.agent_id, old->id);
  EXPECT_EQ(err.find("WARNING: registered as"), std::string::npos);
  // The take-over first looks up the agent and then asks for a new token, each exactly once.
  EXPECT_EQ(fake.requests_to("GET", "/v1/agents/lead%20one").size(), 1u);
  EXPECT_EQ(fake.requests_to("POST", "/v1/agents/lead%20one/rotate-token").size(), 1u);
  // The old token is dead; the session's cached token is the rotated one.
  auto agents = workspace_with_key(h.api_key)["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_NE(agents[0]["token"], old->token);
  // The client must hold the token the model now has, or its later calls would go out with the
  // dead one.
  EXPECT_EQ(vossmere::cached_registration_token(*h.client.registration, "lead one"),
            agents[0]["token"].get<std::string>());
  shut(*session);
}

TEST_F(ConnectTest, TwoWorkspacesWithAliasDefault) {
  auto a = model.add_workspace();
  auto b = model.add_workspace();
  // The two entries spell the id key differently, workspace_id and workspaceId, and both are
  // understood. The second has no alias.
  json config =
      json::array({{{"workspace_id", a.workspace_id}, {"workspace_alias", "Alpha"}, {"api_key", a.api_key}},
                   {{"workspaceId", b.workspace_id}, {"api_key", b.api_key}}});
  ScopedEnv ws("TRELLAN_WORKSPACES_JSON", config.dump());
  // The default is named by its alias in another case, "alpha" for "Alpha", and still finds the
  // first workspace.
  ScopedEnv def("TRELLAN_DEFAULT_WORKSPACE", "alpha");
  auto session = connect();
  ASSERT_TRUE(session.ok()) << session.error().chain_text();
  ASSERT_EQ(session->handles.size(), 2u);
  EXPECT_EQ(session->default_workspace_id, a.workspace_id);
  // Compares addresses: the lookup returns a pointer into the session's own handles, not a copy.
  EXPECT_EQ(session->find_by_alias("ALPHA"), &session->handles[0]);
  EXPECT_EQ(session->handles[1].workspace_alias, std::nullopt);
  EXPECT_TRUE(fake.requests_to("POST", "/v1/workspaces").empty());

  // Each workspace's events arrive tagged with its own id and alias.
  std::map<std::string, std::optional<std::string>> seen;
  // The two bridges may report in either order, so the loop runs until both ids have been seen and
  // does not count events. If the events end early, the assertion stops it.
  while (seen.size() < 2) {
    auto e = wait_value(session->events);
    ASSERT_TRUE(e);
    seen[e->workspace_id] = e->workspace_alias;
  }
  EXPECT_EQ(seen[a.workspace_id], std::optional<std::string>("Alpha"));
  EXPECT_EQ(seen[b.workspace_id], std::nullopt);
  EXPECT_NE(identity().find("default_workspace='" + a.workspace_id + "'\nworkspace_count='2'\n"),
            std::string::npos);
  shut(*session);
}

TEST_F(ConnectTest, ConfiguredWorkspaceRejections) {
  // The variables set in each block below end with it, so one configuration does not reach the
  // next.
  auto good = model.add_workspace();
  {
    // The first source is refused (unknown key, no id), the second serves.
    json config = json::array({{{"api_key", "vm_unknown"}}, {{"api_key", good.api_key}}});
    ScopedEnv ws("TRELLAN_WORKSPACES_JSON", config.dump());
    auto session = connect();
    ASSERT_TRUE(session.ok()) << session.error().chain_text();
    ASSERT_EQ(session->handles.size(), 1u);
    EXPECT_EQ(session->handles[0].api_key, good.api_key);
    // No default is configured, so the workspace that was accepted becomes the default.
    EXPECT_EQ(session->default_workspace_id, session->handles[0].workspace_id);
    shut(*session);
  }
  {
    // Both refused: 401 and 429, no ids.
    model.inject_error("POST", "/v1/agents", 429, "rate_limited", "slow");
    json config = json::array({{{"api_key", "vm_unknown"}}, {{"api_key", good.api_key}}});
    ScopedEnv ws("TRELLAN_WORKSPACES_JSON", config.dump());
    auto session = connect();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(
        session.error().chain_text(),
        "failed to initialize vossmere session: all configured multi-workspace memberships were rejected "
        "(env, env_rate_limited)");
  }
  {
    // A malformed key in this list ends the attempt at once, whereas a malformed TRELLAN_API_KEY
    // only leads to a fresh workspace.
    json config = json::array({{{"api_key", "nope"}}});
    ScopedEnv ws("TRELLAN_WORKSPACES_JSON", config.dump());
    auto session = connect();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(
        session.error().chain_text(),
        "failed to initialize vossmere session: TRELLAN_WORKSPACES_JSON contained an invalid workspace key");
  }
}

TEST_F(ConnectTest, NoDebugFilesEvenWhenZero) {
  // Being set is what counts: even "0" turns the debug file off.
  ScopedEnv off("AGENT_TRELLAN_NO_DEBUG_FILES", "0");
  auto session = connect();
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "identity-debug.txt"));
  shut(*session);
}

TEST_F(ConnectTest, McpAgentNameJoinsSelfNames) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // connect() reads it. The first server's agent name is empty and is passed over for the
  // second's.
  std::ofstream(dir / ".mcp.json")
      << R"({"mcpServers":{"agent-trellan":{"env":{"TRELLAN_AGENT_NAME":""}},"vossmere":{"env":{"TRELLAN_AGENT_NAME":"mcp-me"}}}})";
  auto session = connect();
  ASSERT_TRUE(session.ok());
  // Compared as a whole set, so an empty name slipping in would fail the test.
  EXPECT_EQ(session->handles[0].self_names, (std::unordered_set<std::string>{"lead", "mcp-me"}));
  shut(*session);
}

}  // namespace
