// Spawn and release requests arriving on the service stream, carried out by
// a real `init` run: pre-registration, the agent's token, de-duplication,
// the broker's own name, refused harness ids, the JSON fallback, release of a
// running, a gone and the broker's own agent, and no credential in the logs.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// All steps share one run and their order matters: the later cases count as repeats only because
// w1 already runs and ev-1 has already been handled.
TEST(ServiceSpawn, RegistersStartsRecordsAndTypesTheTaskThenDropsRepeatsAndRefusals) {
  ServiceRun run;
  auto& broker = run.broker();
  const std::string cli = run.echo_agent();

  run.push(events::spawn_requested(
      {.name = "w1", .cli = cli, .id = "ev-1", .task = "compile the report", .channel = "ops"}));
  ASSERT_TRUE(broker.wait_stderr("[agent-trellan] spawned worker 'w1' via vossmere")) << broker.stderr_text();
  EXPECT_TRUE(broker.wait_stderr("[agent-trellan] received spawn request for 'w1' (cli: " + cli + ")"));
  auto spawns = run.requests("POST", "/v1/agents/spawn");
  // Asserted, not merely expected, because the next line indexes the first element.
  ASSERT_EQ(spawns.size(), 1u);
  // The fake service keeps the body as text, so it is parsed a second time here.
  EXPECT_EQ(json::parse(spawns[0]["body"].get<std::string>())["name"], "w1");
  auto record = run.state_file()["agents"]["w1"];
  EXPECT_EQ(record["parent"], "Vossmere");
  // The event's own channel comes after general and engineering; comparing JSON arrays also checks
  // the order.
  EXPECT_EQ(record["channels"], json({"general", "engineering", "ops"}));
  EXPECT_EQ(record["initial_task"], "compile the report");
  EXPECT_TRUE(record["pid"].is_number());
  EXPECT_TRUE(run.wait_typed("w1", "compile the report")) << run.typed("w1");
  // The service's token reached the agent.
  const std::string registered_token = [&] {
    // Reads the token from the fake service's own agent list; an agent that was never registered
    // yields an empty string.
    const json st = run.fake().state();
    for (auto& a : st["workspaces"][0]["agents"])
      if (a["name"] == "w1") return a["token"].get<std::string>();
    return std::string();
  }();
  // An empty token must stop the test: the search below would then look for the bare variable name
  // and match whatever value the agent was given.
  ASSERT_FALSE(registered_token.empty());
  // The agent's environment shows up only once the agent itself has run, which may be after the
  // spawned line, hence the polling.
  EXPECT_TRUE(eventually([&] { return !run.agent_env("w1").empty(); }));
  EXPECT_NE(run.agent_env("w1").find("TRELLAN_AGENT_TOKEN=" + registered_token), std::string::npos);

  // A token in the event: no registration call, the agent gets that token.
  run.push(events::spawn_requested({.name = "w2", .cli = cli, .id = "ev-2", .token = "tok-given-77"}));
  ASSERT_TRUE(broker.wait_stderr("[agent-trellan] spawned worker 'w2' via vossmere"));
  // The one call is still w1's, so w2 was started without registering.
  EXPECT_EQ(run.request_count("POST", "/v1/agents/spawn"), 1u);
  EXPECT_TRUE(eventually([&] { return !run.agent_env("w2").empty(); }));
  EXPECT_NE(run.agent_env("w2").find("TRELLAN_AGENT_TOKEN=tok-given-77"), std::string::npos);

  // Repeats, the broker itself, a refused harness, and an undecodable request.
  struct Case {
    json event;
    std::string line;
  };
  // The first two cases both name w1 and differ in the event id: the new ev-3 gets as far as the
  // name check, while the repeated ev-1 is dropped by its id. The undecodable fb1 is the only case
  // that still starts a worker.
  const std::vector<Case> cases = {
      {events::spawn_requested({.name = "w1", .cli = cli, .id = "ev-3"}),
       "[agent-trellan] dropping duplicate spawn request for 'w1'"},
      {events::spawn_requested({.name = "w1", .cli = cli, .id = "ev-1"}),
       "dropping duplicate vossmere control event"},
      {events::spawn_requested({.name = "@" + run.own_name(), .cli = cli, .id = "ev-4"}),
       "[agent-trellan] ignoring spawn request for '@" + run.own_name() + "' (broker self)"},
      {events::spawn_requested({.name = "h1", .cli = cli, .id = "ev-5", .harness_id = "hx"}),
       "[agent-trellan] rejecting spawn request for 'h1': harnessId is not supported by Vossmere spawns; "
       "send "
       "harnessConfig"},
      {events::spawn_requested({.name = "fb1", .cli = cli, .id = "ev-6", .undecodable = true}),
       "[agent-trellan] spawned worker 'fb1' via vossmere (JSON fallback)"},
  };
  // Each case's line is awaited before the next event is pushed, so a failure points at one case
  // and the state read afterwards covers them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    run.push(c.event);
    EXPECT_TRUE(broker.wait_stderr(c.line)) << broker.stderr_text();
  }
  EXPECT_TRUE(broker.wait_stderr(
      "[agent-trellan] WARNING: failed to deserialize agent.spawn_requested event: invalid type"));
  EXPECT_TRUE(broker.wait_stderr(
      "[agent-trellan] handling spawn request for 'fb1' via JSON fallback (cli: " + cli + ")"));
  auto agents = run.state_file()["agents"];
  EXPECT_TRUE(agents.contains("fb1"));
  EXPECT_FALSE(agents.contains("h1"));
  EXPECT_FALSE(agents.contains("@" + run.own_name()));
  // The three are w1, w2 and fb1; neither the repeats nor the refusals left a record.
  EXPECT_EQ(agents.size(), 3u);
}

TEST(ServiceRelease, StopsTheWorkerForgetsItThenIgnoresItAndTheBrokerItself) {
  ServiceRun run;
  auto& broker = run.broker();
  run.spawn("w1");
  // Taken before the release, since the worker is forgotten afterwards and its process could no
  // longer be looked up.
  auto pid = run.agent_pid("w1");
  ASSERT_TRUE(pid);

  run.push(events::release_requested("w1", "rel-1"));
  ASSERT_TRUE(broker.wait_stderr("[agent-trellan] released worker 'w1' via vossmere"))
      << broker.stderr_text();
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process still
  // exists until it is reaped, so this polls.
  EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; }));
  EXPECT_FALSE(run.state_file()["agents"].contains("w1"));

  // The fresh id keeps this from being dropped as a repeated event; it has to get as far as
  // finding that the worker is gone.
  run.push(events::release_requested("w1", "rel-2"));
  EXPECT_TRUE(broker.wait_stderr("ignoring duplicate vossmere release for already exited worker"));

  // w2 is the bystander that must survive the self release below.
  run.spawn("w2");
  auto pid2 = run.agent_pid("w2");
  run.push(events::release_requested(run.own_name(), "rel-3"));
  EXPECT_TRUE(broker.wait_stderr("ignoring vossmere release request for broker self"));
  // A later event handled proves the self release touched nothing.
  run.push(events::release_requested("nobody", "rel-4"));
  // One line comes from rel-2 and the second from this unknown name. Reaching two means rel-4 was
  // handled, and with it the earlier rel-3.
  ASSERT_TRUE(eventually([&] { return count_of(broker.stderr_text(), "already exited worker") == 2; }));
  EXPECT_TRUE(run.state_file()["agents"].contains("w2"));
  ASSERT_TRUE(pid2);
  EXPECT_EQ(::kill(*pid2, 0), 0);
}

TEST(ServiceEventLog, SpawnTokensNeverReachTheLog) {
  ServiceRun run;
  auto& broker = run.broker();
  run.push(events::spawn_requested(
      {.name = "w9", .cli = run.echo_agent(), .id = "ev-9", .token = "tok-SECRET-4242"}));
  ASSERT_TRUE(broker.wait_stderr("[agent-trellan] spawned worker 'w9' via vossmere"));
  // Log lines come from a background writer: wait for the spawn's, by its blanked token.
  auto line = broker.wait_stderr("REDACTED");
  ASSERT_TRUE(line) << broker.stderr_text();
  // The blanked line must be the one for this event, not some other line that happens to be
  // redacted.
  EXPECT_NE(line->find("received vossmere ws event"), std::string::npos) << *line;
  EXPECT_NE(line->find("w9"), std::string::npos) << *line;
  // Ending the broker first means that nothing is still being written when its output and files
  // are searched.
  broker.signal(SIGTERM);
  ASSERT_EQ(broker.wait_exit(), 0);
  EXPECT_EQ(broker.stderr_text().find("tok-SECRET-4242"), std::string::npos);
  // Searches every regular file under the state directory, at any depth, so a token saved outside
  // the log would be found as well.
  for (auto& entry : fs::recursive_directory_iterator(run.state_dir())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("tok-SECRET-4242"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace atb_test
