// Whole runs of `init` against `fake-vossmere --service`: start-up, the
// start-up API while registration is held, the full run and its shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Finds the runtime folder of a run without --state-dir, under the test's `tmp`. The first match
// wins and the listing order is unspecified, so it suits one such broker per TempDir. A missing
// `tmp` throws.
std::optional<fs::path> find_ephemeral_dir(const TempDir& dir) {
  for (auto& e : fs::directory_iterator(fs::path(dir.path()) / "tmp"))
    if (e.path().filename().string().rfind("agent-trellan-ephemeral-", 0) == 0) return e.path();
  return std::nullopt;
}

// Waits until the loop itself answers a request (the key from connection.json):
// from then on its signal handlers are in place, so a SIGTERM shuts it down.
bool wait_loop_running(const TempDir& dir, std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto runtime = find_ephemeral_dir(dir);
    std::error_code ec;
    if (runtime && fs::exists(*runtime / "connection.json", ec)) {
      // With exceptions off, an empty or unreadable file parses to a value that is not an object,
      // so the loop tries again instead of throwing.
      auto conn = json::parse(std::ifstream(*runtime / "connection.json"), nullptr, false);
      if (conn.is_object() && conn.contains("api_key")) {
        // The start-up API answers 503 to paths other than plain /health, so a 200 here comes from
        // the full API, which a /health request could not show. A failed connection or another
        // status leads to another round.
        auto answer = http_exchange(
            port, http_get("/api/spawned", "x-api-key: " + conn["api_key"].get<std::string>() + "\r\n"));
        if (answer && answer->rfind("HTTP/1.1 200", 0) == 0) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Gives null while no workspace exists. A missing list also reads as null, which counts as empty,
// so the index is not reached.
json workspace0(FakeServiceProcess& fake) {
  auto st = fake.state();
  return st["workspaces"].empty() ? json() : st["workspaces"][0];
}

// Waits (generous deadline) until the fake's state satisfies `pred`.
bool wait_state(FakeServiceProcess& fake, const std::function<bool(const json&)>& pred) {
  // The predicate also sees states from before the broker has reached the service, and a const
  // json must not be indexed at a missing key or position, so it has to test for empty lists
  // first. A timeout returns false and leaves the failure to the caller.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(fake.state())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(InitRun, StartsWithoutKeyServesHealthAndShutsDownInOrderOnSigterm) {
  FakeServiceProcess fake;
  TempDir dir;
  auto o = broker_options(dir, fake.base_url());
  o.args = {"--channels", "dev, ops"};
  BrokerProcess broker(std::move(o));
  auto port = broker.wait_listening();
  ASSERT_TRUE(port);
  // Waits until the fourth channel has its member, not just for the stream, so that the snapshot
  // taken next is complete. The subscriptions hold `ops` without the space given in `dev, ops`,
  // and leave out the two default channels.
  ASSERT_TRUE(wait_state(fake, [](const json& st) {
    if (st["streams"].empty() || st["streams"][0]["subscriptions"] != json({"dev", "ops"})) return false;
    const auto& chans = st["workspaces"][0]["channels"];
    return chans.size() == 4 && chans[3]["members"] == json({"project"});
  }));
  auto ws = workspace0(fake);
  EXPECT_TRUE(ws["stream_enabled"].get<bool>());
  ASSERT_EQ(ws["agents"].size(), 1u);
  EXPECT_EQ(ws["agents"][0]["name"], "project");
  EXPECT_EQ(ws["agents"][0]["type"], "human");
  std::vector<std::string> channels;
  for (auto& c : ws["channels"]) {
    channels.push_back(c["name"]);
    EXPECT_EQ(c["members"], json({"project"}));
  }
  // The two defaults come first, then those from --channels in the order given, which makes the 4
  // awaited above.
  EXPECT_EQ(channels, (std::vector<std::string>{"general", "engineering", "dev", "ops"}));

  auto health = http_exchange(*port, http_get("/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->rfind("HTTP/1.1 200", 0), 0u) << *health;
  auto payload = json::parse(http_body(*health));
  EXPECT_EQ(payload["workspaceId"], ws["workspace_id"]);
  EXPECT_EQ(payload["memberships"][0]["is_default"], true);
  // Start-up made a key of its own: protected paths refuse requests without it.
  auto other = http_exchange(*port, http_get("/api/spawned"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->rfind("HTTP/1.1 401", 0), 0u) << *other;
  EXPECT_EQ(json::parse(http_body(*other))["error"]["code"], "unauthorized");

  auto runtime = find_ephemeral_dir(dir);
  ASSERT_TRUE(runtime);
  auto conn = json::parse(std::ifstream(*runtime / "connection.json"));
  EXPECT_EQ(conn["port"], *port);
  EXPECT_EQ(fs::status(*runtime).permissions() & fs::perms::all, fs::perms::owner_all);

  // Without a greeting these lines get no answer, and the end of standard input does not stop the
  // broker. The single output line and the SIGTERM text checked after the exit show both.
  broker.send_line(R"({"type":"ignored"})");
  broker.send_line("not json at all");
  broker.close_stdin();
  ASSERT_TRUE(wait_loop_running(dir, *port));
  broker.signal(SIGTERM);
  ASSERT_EQ(broker.wait_exit(), 0);
  EXPECT_EQ(broker.stdout_lines().size(), 1u);
  EXPECT_NE(broker.stderr_text().find("received SIGTERM, shutting down"), std::string::npos);
  // An ephemeral run drops its crash history as well, while the persistent run in the next test
  // keeps it.
  EXPECT_FALSE(fs::exists(*runtime / "connection.json"));
  EXPECT_FALSE(fs::exists(*runtime / "crash-insights.json"));
  // Polled, as the broker's exit does not promise that the fake has already noticed the closed
  // stream.
  EXPECT_TRUE(wait_state(fake, [](const json& st) {
    return st["workspaces"][0]["agents"][0]["status"] == "offline" && st["streams"][0]["open"] == false;
  }));
}

TEST(InitRun, PersistentRunOnCtrlCRemovesItsFilesKeepsCrashHistoryAndHoldsTheLock) {
  FakeServiceProcess fake;
  TempDir dir;
  auto state_dir = fs::path(dir.path()) / "state";
  auto o = broker_options(dir, fake.base_url());
  o.args = {"--persist", "--state-dir", state_dir.string(), "--name", "keeper"};
  // Copied before `o` is moved from: the second broker needs the same folder and name to meet the
  // first one's lock.
  auto second_options = o;
  BrokerProcess broker(std::move(o));
  ASSERT_TRUE(broker.wait_listening());
  ASSERT_TRUE(wait_state(fake, [](const json& st) { return !st["streams"].empty(); }));
  EXPECT_TRUE(fs::exists(state_dir / "broker-keeper.lock"));

  BrokerProcess second(std::move(second_options));
  // Awaited while the first broker still runs; after the SIGINT below the lock could be free and
  // the second start would go through.
  ASSERT_EQ(second.wait_exit(), 1);
  EXPECT_NE(
      second.stderr_text().find("Error: another broker instance is already running in this directory (" +
                                state_dir.string() + ")"),
      std::string::npos)
      << second.stderr_text();

  broker.signal(SIGINT);
  ASSERT_EQ(broker.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(state_dir / "connection.json"));
  EXPECT_FALSE(fs::exists(state_dir / "state-keeper.json"));
  EXPECT_FALSE(fs::exists(state_dir / "pending-keeper.json"));
  EXPECT_TRUE(fs::exists(state_dir / "crash-insights.json"));
}

TEST(InitRun, StartUpApiAnswersWhileRegistrationIsHeldThenTheFullApiTakesOver) {
  FakeServiceProcess fake;
  fake.control("POST", "/_fake/hold", R"({"method":"POST","path":"/v1/agents"})");
  TempDir dir;
  BrokerProcess broker(broker_options(dir, fake.base_url()));
  auto port = broker.wait_listening();
  ASSERT_TRUE(port);

  // The start-up API goes by the path and not the method: this POST gets the health answer, while
  // a GET with a query, below, is refused.
  auto health = http_exchange(*port, "POST /health HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(health);
  // The run's identifier: its start in milliseconds and the broker's pid.
  const std::string run_id = json::parse(http_body(*health), nullptr, false).value("runId", "");
  // Takes what follows the first dash: `1700000000000-4242` gives `4242`.
  EXPECT_EQ(run_id.substr(run_id.find('-') + 1), std::to_string(broker.pid())) << run_id;
  // The answer is compared byte for byte, so the members must stand here in the alphabetical order
  // the broker writes. The run id changes with each start and is therefore taken from the answer
  // itself.
  std::string body =
      R"({"agentCount":0,"defaultWorkspaceId":null,"memberships":[],"memoryMb":0,"pendingDeliveryCount":0,)"
      R"("runId":")" + run_id + R"(","service":"agent-trellan-listen","status":"ok","uptimeMs":0,"version":"8.1.1",)"
      R"("vossmereConnected":true,"workspaceId":"ws_unknown","wsConnections":0})";
  EXPECT_EQ(*health, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  const std::string refused =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 32\r\n"
      "connection: close\r\n\r\nBroker is starting, please retry";
  for (const char* request :
       {"GET /health?x=1 HTTP/1.1\r\n\r\n", "GET /api/spawn HTTP/1.1\r\n\r\n", "GET\r\n\r\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(http_exchange(*port, request), refused);
  }
  // A client that closes at once still counts as a request for "/".
  {
    // Just the sending side gets shut down, so the broker sees the end of the request while its
    // answer can still be read.
    int fd = connect_local(*port);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_until_close(fd, 15s), refused);
    ::close(fd);
  }

  fake.control("POST", "/_fake/release");
  // The stream opens before the loop's own API replaces the start-up one, so
  // ask once the loop answers.
  ASSERT_TRUE(wait_state(fake, [](const json& st) { return !st["streams"].empty(); }));
  ASSERT_TRUE(wait_loop_running(dir, *port));
  auto after = http_exchange(*port, http_get("/health"));
  ASSERT_TRUE(after);
  auto payload = json::parse(http_body(*after));
  EXPECT_NE(payload["workspaceId"], "ws_unknown");
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0);
}

// Usage events are sent one at a time; what is still queued behind a slow
// answer when the broker ends goes out before its runtime stops.
TEST(InitRun, TheStopUsageEventQueuedBehindSlowAnswersIsSentBeforeTheBrokerEnds) {
  FakeServiceProcess fake;
  // With one event in flight at a time and 400 ms for each answer, the third cannot leave until
  // about 800 ms after the first, so a broker that ended without draining its queue would lose it.
  fake.control("POST", "/_fake/capture_delay", R"({"ms":400})");
  TempDir dir;
  auto o = broker_options(dir, fake.base_url());
  o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "0";
  o.env["AGENT_TRELLAN_TELEMETRY_KEY"] = "phc_testkey";
  o.env["AGENT_TRELLAN_TELEMETRY_URL"] = fake.base_url();
  BrokerProcess broker(std::move(o));
  auto port = broker.wait_listening();
  ASSERT_TRUE(port);
  ASSERT_TRUE(wait_loop_running(dir, *port));
  // The command's run and the start are still on their way, one answer apart.
  broker.signal(SIGTERM);
  ASSERT_EQ(broker.wait_exit(), 0);
  std::vector<std::string> events;
  // Read once and without polling: the events must have arrived by the time the broker has exited.
  const json state = fake.state();
  for (const auto& c : state["captures"]) events.push_back(c.value("event", ""));
  EXPECT_EQ(events, (std::vector<std::string>{"cli_command_run", "broker_start", "broker_stop"}));
}

}  // namespace
}  // namespace atb_test
