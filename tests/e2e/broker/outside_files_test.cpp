// Files a broker reads that others may have put in place (a cloned
// repository carries FIFOs and links): a FIFO, a link to /dev/zero or a file
// beyond its kind's bound is refused at once, counts as an invalid file, and
// the broker starts and stops as with one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"
#include "e2e/broker/polling.hpp"
#include "e2e/listen_api/api_broker.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Kind {
  const char* name;
  std::function<void(const fs::path&, std::uintmax_t bound)> plant;
};

const Kind kKinds[] = {
    {"FIFO", [](const fs::path& at, std::uintmax_t) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"link to /dev/zero", [](const fs::path& at, std::uintmax_t) { fs::create_symlink("/dev/zero", at); }},
    {"beyond its bound",
     [](const fs::path& at, std::uintmax_t bound) {
       std::ofstream(at) << "[";
       fs::resize_file(at, bound + 1);  // sparse: no disk taken
     }},
};

const std::string kKey = "outside-key";

// Until the loop itself answers a keyed request: start-up, the loading of
// every runtime file among it, is over.
bool wait_loop(BrokerProcess& broker) {
  auto listening = broker.wait_listening();
  if (!listening) return false;
  const int port = *listening;
  return holds_within([&] {
    auto answer = http_exchange(port, http_get("/api/spawned", "x-api-key: " + kKey + "\r\n"));
    return answer && answer->rfind("HTTP/1.1 200", 0) == 0;
  });
}

bool moved_aside(const fs::path& file) {
  for (auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0) return true;
  return false;
}

TEST(OutsideFiles, RuntimeFilesThatAreNoRegularFileWithinTheirBoundAreMovedAsideAndTheBrokerRuns) {
  struct Place {
    const char* file;
    std::uintmax_t bound;
  };
  const Place places[] = {
      {"state-hub.json", 256ull << 20},
      {"pending-hub.json", 1024ull << 20},
      {"crash-insights.json", 16ull << 20},
  };
  for (const auto& place : places) {
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(std::string(place.file) + ", " + kind.name);
      FakeServiceProcess fake;
      TempDir dir;
      const fs::path state = fs::path(dir.path()) / "state";
      fs::create_directories(state);
      kind.plant(state / place.file, place.bound);
      auto o = broker_options(dir, fake.base_url());
      o.args = {"--persist", "--state-dir", state.string(), "--name", "hub"};
      o.env["TRELLAN_BROKER_API_KEY"] = kKey;
      BrokerProcess broker(std::move(o));
      ASSERT_TRUE(wait_loop(broker)) << broker.stderr_text();
      EXPECT_TRUE(moved_aside(state / place.file)) << broker.stderr_text();
      EXPECT_TRUE(broker.wait_stderr("moved unreadable runtime file aside"));
      broker.signal(SIGTERM);
      EXPECT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
      EXPECT_FALSE(fs::exists(state / "connection.json"));
    }
  }
}

// The project's .mcp.json may name the broker's agent; one that is no
// regular file within its bound names none, and the broker starts under its
// own name at once.
TEST(OutsideFiles, AProjectMcpFileThatIsNoRegularFileIsPassedOverAtOnce) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    FakeServiceProcess fake;
    TempDir dir;
    auto o = broker_options(dir, fake.base_url());
    const fs::path mcp = fs::path(o.cwd) / ".mcp.json";
    kind.plant(mcp, 4ull << 20);
    o.env["TRELLAN_BROKER_API_KEY"] = kKey;
    BrokerProcess broker(std::move(o));
    ASSERT_TRUE(wait_loop(broker)) << broker.stderr_text();
    EXPECT_TRUE(broker.wait_stderr("ignoring the project's MCP configuration file")) << broker.stderr_text();
    auto st = fake.state();
    bool registered = false;
    for (const auto& ws : st["workspaces"])
      for (const auto& agent : ws["agents"]) registered = registered || agent["name"] == "project";
    EXPECT_TRUE(registered) << st.dump();
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.stderr_text();
  }
}

// An agent's continuity note (read when a spawn continues from it) that is
// no regular file within its bound is skipped with a warning: the agent
// starts with its own task.
TEST(OutsideFiles, AContinuityNoteThatIsNoRegularFileIsSkippedAndTheAgentStarts) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir outer;
    const fs::path state = fs::path(outer.path()) / "state";
    fs::create_directories(state / "continuity");
    kind.plant(state / "continuity" / "before.json", 16ull << 20);
    ApiBroker broker({"--persist", "--state-dir", state.string(), "--name", "hub"});
    ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
    auto spawned = broker.spawn("after", json{{"continue_from", "before"}, {"task", "carry on"}});
    EXPECT_EQ(spawned.status, 200) << spawned.body;
    ASSERT_TRUE(broker.wait_screen("after", "Fake agent")) << broker.screen("after");
    EXPECT_TRUE(holds_within([&] {
      return broker.process().stderr_text().find("failed to read continuity file for HTTP API spawn") !=
             std::string::npos;
    })) << broker.process().stderr_text();
    ASSERT_EQ(broker.call("POST", "/api/shutdown").status, 200);
    EXPECT_EQ(broker.process().wait_exit(), 0);
  }
}

}  // namespace
}  // namespace atb_test
