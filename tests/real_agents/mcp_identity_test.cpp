// The MCP server set up for opencode (a file in the project) and droid (its
// user-wide list of servers): two agents of the same program, spawned as
// the service's agents, each start the server with their own name and
// token, while the files they share hold no key, no token and neither
// agent's name. The server here is a stand-in for `npx` first on the PATH
// that notes the environment it was started with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/broker/polling.hpp"
#include "real_agents/home_seeds.hpp"
#include "real_agents/real_agent_run.hpp"

namespace atb_test::real_agents {
namespace {

// A folder holding the stand-in `npx`: each start writes its TRELLAN_*
// environment to <notes>/server-<pid>.env, then serves nothing until its
// program closes its input.
fs::path server_stand_in(const fs::path& folder, const fs::path& notes) {
  fs::create_directories(folder);
  fs::create_directories(notes);
  const fs::path npx = folder / "npx";
  write_file(npx, "#!/bin/sh\nf='" + notes.string() +
                      "'/server-$$.env\n{ echo \"args=$*\"; env | grep '^TRELLAN_'; } > \"$f.part\"\n"
                      "mv \"$f.part\" \"$f\"\nexec cat >/dev/null\n");
  fs::permissions(npx, fs::perms::owner_all);
  return folder;
}

using Environment = std::map<std::string, std::string>;

// The environments the stand-in noted, by the agent name each holds.
std::map<std::string, Environment> noted_servers(const fs::path& notes) {
  std::map<std::string, Environment> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(notes, ec)) {
    if (entry.path().extension() != ".env") continue;
    Environment env;
    std::istringstream lines(file_text(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    out[env["TRELLAN_AGENT_NAME"]] = env;
  }
  return out;
}

// The regular files under `folder` that hold any of `needles`, with the one found.
std::vector<std::string> files_holding(const fs::path& folder, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->file_size(ec) > 16 * 1024 * 1024) continue;
    if (it->path().extension() == ".env") continue;  // the stand-in's own notes
    const std::string text = file_text(it->path());
    for (const auto& needle : needles)
      if (!needle.empty() && text.find(needle) != std::string::npos) out.push_back(it->path().string() + ": " + needle);
  }
  return out;
}

struct Program {
  const char* name;
  const char* cli;
  std::function<void(const fs::path& home, const fs::path& project)> seed;
  Environment env;
  // The file of the program's that names the server, relative to the home
  // (or, starting with "project/", to the project).
  const char* server_file;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const Program kPrograms[] = {
    {"Opencode", "opencode", [](const fs::path&, const fs::path&) {}, {}, "project/opencode.json"},
    {"Droid", "droid", [](const fs::path& h, const fs::path& p) { seed_droid(h, p); }, droid_airgapped(),
     ".factory/mcp.json"},
};

class McpIdentity : public ::testing::TestWithParam<Program> {};

TEST_P(McpIdentity, EachAgentsServerHasItsOwnIdentityAndNoFileHoldsOne) {
  const Program& program = GetParam();
  // The stand-in lives beside the run's folders: a file of its own, never the project's.
  const fs::path scratch = fs::temp_directory_path() / ("atb-mcp-identity-" + std::to_string(::getpid()));
  const fs::path notes = scratch / "notes";
  Environment env = program.env;
  env["PATH"] = server_stand_in(scratch / "bin", notes).string();
  RealAgentRun run(env);
  ASSERT_TRUE(run.ready()) << run.run().process().stderr_text();
  program.seed(run.home(), run.project());

  const std::vector<std::string> names = {std::string(program.cli) + "-one", std::string(program.cli) + "-two"};
  for (const auto& name : names) {
    ASSERT_TRUE(run.spawn(name, program.cli, true));
    ASSERT_TRUE(run.run().wait_event("worker_ready", name, 1, 120s)) << run.context(name);
  }
  ASSERT_TRUE(holds_within(
      [&] {
        auto servers = noted_servers(notes);
        return servers.count(names[0]) && servers.count(names[1]);
      },
      60s))
      << "the servers did not start for both agents\n" << run.context(names[1]);

  auto servers = noted_servers(notes);
  std::vector<std::string> identities = run.service_secrets();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const Environment& server = servers[name];
    const std::string token = run.agent_token(name);
    ASSERT_FALSE(token.empty()) << run.run().service().state().dump();
    EXPECT_EQ(server.at("TRELLAN_AGENT_TOKEN"), token);
    EXPECT_EQ(server.at("args"), "-y agent-trellan mcp");
    EXPECT_FALSE(server.count("TRELLAN_API_KEY") == 0 || server.at("TRELLAN_API_KEY").empty());
    EXPECT_TRUE(json::parse(server.count("TRELLAN_WORKSPACES_JSON") ? server.at("TRELLAN_WORKSPACES_JSON") : "",
                            nullptr, false)
                    .is_array())
        << server.count("TRELLAN_WORKSPACES_JSON");
    identities.push_back(name);
  }

  // The program's file names the server, but no agent's key, token or name.
  const std::string where = program.server_file;
  const fs::path file = where.rfind("project/", 0) == 0 ? run.project() / where.substr(8) : run.home() / where;
  const std::string text = file_text(file);
  EXPECT_NE(text.find("agent-trellan"), std::string::npos) << file << "\n" << text;
  for (const auto& identity : identities)
    EXPECT_EQ(text.find(identity), std::string::npos) << file << " holds " << identity << "\n" << text;
  // Nothing in the project holds a key or a token.
  for (const auto& held : files_holding(run.project(), run.service_secrets())) ADD_FAILURE() << held;

  for (const auto& name : names) ASSERT_TRUE(run.release(name)) << run.context(name);
  EXPECT_TRUE(holds_within([&] { return run.leftover_processes().empty(); }, 30s))
      << command_lines(run.leftover_processes());
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

INSTANTIATE_TEST_SUITE_P(Programs, McpIdentity, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace atb_test::real_agents
