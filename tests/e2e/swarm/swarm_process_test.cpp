// `swarm` run as a whole process against the scriptable fake child broker.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using atb_test::RunOptions;
using atb_test::RunResult;
using nlohmann::json;

// ATB_FAKES_DIR must be a string literal macro. Tests compare this exact path with argv[0] in the
// child's log, so the value given to --broker-bin and the expected value have to come from here.
std::string fake_child() {
  return std::string(ATB_FAKES_DIR) + "/fake-child-broker";
}

// gtest builds a new fixture object for each test, so folders and logs are not shared between
// tests. Several swarm() calls inside one test do share log_, so a test that reads the log after a
// second run has to delete it in between, or it would also see the entries of the first run.
class SwarmProcess : public ::testing::Test {
 protected:
  // The project folder must exist before swarm starts, because a project directory that cannot be
  // resolved is an error. The log is deliberately left uncreated: its absence is how a test shows
  // that no child was started.
  void SetUp() override {
    dir_ = atb_test::make_temp_dir("atb-swarm");
    log_ = dir_ + "/child.log";
    project_ = dir_ + "/project";
    fs::create_directories(project_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the real binary to its end and returns its exit code and output. The script travels to
  // the fake child as JSON text in an environment variable, and the child reports back through the
  // log file, so the log is complete enough to read once this returns.
  RunResult swarm(std::vector<std::string> args, const json& script = json::object()) {
    RunOptions o;
    // The fake child and the test's project folder unless the case names its own.
    o.args = {"swarm"};
    // Looks for the flag as an argument of its own. A case that wrote --project-dir=/x would not
    // be recognised and would get the default as well, so cases have to pass flag and value as two
    // separate items.
    auto given = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    if (!given("--broker-bin")) o.args.insert(o.args.end(), {"--broker-bin", fake_child()});
    if (!given("--project-dir")) o.args.insert(o.args.end(), {"--project-dir", project_});
    o.args.insert(o.args.end(), args.begin(), args.end());
    // HOME points into the test folder, so whatever is written below the home directory lands
    // where TearDown removes it and the developer's own settings stay out of the run.
    o.env = {{"FAKE_CHILD_SCRIPT", script.dump()},
             {"FAKE_CHILD_LOG", log_},
             {"AGENT_TRELLAN_BROKER_LOG", "off"},
             {"AGENT_TRELLAN_TELEMETRY_KEY", std::nullopt},
             {"HOME", dir_}};
    // This limit also gives the cases with --timeout 1h their meaning: if swarm wrongly waited for
    // its own timeout, the run would be cut off after 60 seconds and the check below would fail.
    o.timeout = std::chrono::seconds(60);
    RunResult r = atb_test::run_program(ATB_BINARY, o);
    // This has to be EXPECT and not ASSERT, since ASSERT returns without a value and the function
    // returns a RunResult. A caller therefore goes on with a timed-out result unless it checks for
    // that itself.
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  // Every log entry of every child start, in order.
  std::vector<json> log_entries() const {
    // Reads the file anew on each call, so callers see the log as it stands at that moment. A
    // missing log gives an empty list, while a line that is not valid JSON makes json::parse throw
    // and fails the test.
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    // Entries with "in" hold a line the child read from its standard input. The others, such as
    // argv, cwd and pid, are skipped here.
    for (const auto& e : log_entries())
      if (e.contains("in")) out.push_back(e["in"]);
    return out;
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    // A second parse is needed: the log entry is JSON whose "in" value is a string, and that
    // string is itself one JSON request.
    for (const auto& l : stdin_lines()) out.push_back(json::parse(l));
    return out;
  }
  // Collects agent names in the order the requests were sent, whether or not the child accepted
  // them. A refused spawn is therefore in the list too.
  std::vector<std::string> names_of(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r["type"] != type) continue;
      // A spawn request nests the name under payload.agent, while a release has it directly under
      // payload. Types without payload.name, such as hello or shutdown, must not be passed:
      // reading a missing key through a const json is undefined.
      out.push_back(type == "spawn_agent" ? r["payload"]["agent"]["name"] : r["payload"]["name"]);
    }
    return out;
  }

  std::string dir_, log_, project_;
};

// The run id is the suffix of each unit id, as in "swarm-team-1-" plus the id. It is new to the
// test on each run, so expected names can be built only after the report has been parsed.
std::string run_id_of(const json& report) {
  return report["runId"];
}

// One team whose agent writes a line and exits with code 0.
json exits_after_output() {
  // The worker key leaves out the run id, which a script cannot know beforehand, and "{name}"
  // stands for the full agent name. In these brace lists nlohmann makes an object when each item
  // is a pair starting with a string, and an array otherwise, so events become objects and the
  // list around them an array.
  return {{"workers",
           {{"swarm-team-1",
             {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "done\n"}},
              {{"kind", "agent_exit"}, {"name", "{name}"}, {"code", 0}, {"signal", nullptr}}}}}}};
}

// Several rows contain two faults at once, and the expected message shows which check wins. A bad
// team count is told before a blank task, and a bad timeout unit before an unknown pattern. With
// --list, even --teams 0 is no error.
TEST_F(SwarmProcess, OptionChecksComeInOrderBeforeAnyChild) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;  // on stderr after "Error: ", or on stdout for a listing
  };
  // Values are quoted back untrimmed, as in ' FanOut', although " 0m " is understood as zero
  // minutes despite its blanks. A task of blanks counts as no task.
  const Case cases[] = {
      {{"--list", "--teams", "0"}, 0, "Available swarm patterns:\n- fan-out         Parallel execution"},
      {{"--teams", "0"}, 1, "--teams must be at least 1"},
      {{"--teams", "0", "--task", "   "}, 1, "--teams must be at least 1"},
      {{"--task", "   "}, 1, "--task is required unless --list is used"},
      {{}, 1, "--task is required unless --list is used"},
      {{"--task", "t", "--timeout", "10d", "--pattern", "nope"},
       1,
       "unsupported --timeout unit 'd'. Use s, m, or h (example: 30m)"},
      {{"--task", "t", "--timeout", " 0m "}, 1, "--timeout must be greater than zero"},
      {{"--task", "t", "--pattern", " FanOut"},
       1,
       "unsupported pattern ' FanOut'. Use --list to view valid patterns: fan-out, pipeline,"},
      {{"--task", "t", "--project-dir", "/nonexistent/atb-x"},
       1,
       "failed to resolve project directory /nonexistent/atb-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunResult r = swarm(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.code == 0) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The newline
      // count below pins the length of the whole listing, so adding or dropping a line there means
      // changing the 25.
      EXPECT_EQ(r.out.rfind(c.text, 0), 0u) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 25);
    } else {
      EXPECT_NE(r.err.find("Error: " + c.text), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(log_));  // no child ever started
}

// Each of the four teams finishes by a different route in the same run, with "noise" switched on
// in the child, so the test also shows that their events are not mixed up.
TEST_F(SwarmProcess, ParallelTeamsCompleteByStreamIdleExitAndMessage) {
  // Team 1 gives its result between markers: the colour codes and the text after >>> are dropped.
  // Team 2 has no marker, so its whole trimmed stream counts once it is idle after delivery. Team
  // 3's marker in last_output beats what it streamed. Team 4 survives an error, an unknown kind
  // and a blank message before its real answer arrives.
  json script = {
      {"noise", true},
      {"workers",
       {{"swarm-team-1",
         {{{"kind", "worker_stream"},
           {"name", "{name}"},
           {"chunk", "\u001b[1mthinking\u001b[0m\n<<<RESULT: alpha done >>> tail"}}}},
        {"swarm-team-2",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "line one\nline two\n"}},
          {{"kind", "delivery_ack"}, {"name", "{name}"}, {"delivery_id", "init_1"}},
          {{"kind", "agent_idle"}, {"name", "{name}"}, {"idle_secs", -1}}}},
        {"swarm-team-3",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "streamed only"}},
          {{"kind", "agent_exited"}, {"name", "{name}"}, {"last_output", "bye\nRESULT: from last output"}}}},
        {"swarm-team-4",
         {{{"kind", "worker_error"}, {"name", "{name}"}, {"error", "boom"}},
          {{"kind", "mystery"}, {"name", "{name}"}},
          {{"kind", "trellan_inbound"}, {"from", "{name}"}, {"body", "   "}},
          {{"kind", "trellan_inbound"}, {"from", "{name}"}, {"body", "  plain answer  "}}}}}}};
  RunResult r = swarm({"--task", "  build it  ", "--teams", "4", "--pattern", "mesh"}, script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "completed");
  EXPECT_EQ(report["summary"], "Collected 4 result(s) from 4 team(s) using mesh pattern.");
  std::map<std::string, std::string> outputs;
  // Keying by unit id makes the following checks independent of the order of the results.
  for (const auto& s : report["results"]) outputs[s["unitId"]] = s["output"];
  EXPECT_EQ(outputs["swarm-team-1-" + id], "alpha done");
  EXPECT_EQ(outputs["swarm-team-2-" + id], "line one\nline two");
  EXPECT_EQ(outputs["swarm-team-3-" + id], "from last output");
  EXPECT_EQ(outputs["swarm-team-4-" + id], "plain answer");
  // The count in brackets is what is left after this team: the first of four leaves 3, and team 4,
  // the last to finish, leaves 0.
  EXPECT_NE(r.err.find("[swarm] swarm-team-1 completed via stream (3 remaining) \u21b3 alpha done\n"),
            std::string::npos);
  // The script reports idle_secs as -1, and the message shows it as 0s, so a negative idle time is
  // raised to zero.
  EXPECT_NE(r.err.find("[swarm] swarm-team-2 idle for 0s \u2014 treating as completed\n"), std::string::npos);
  EXPECT_NE(r.err.find("[swarm] swarm-team-3 completed via agent_exited ("), std::string::npos);
  EXPECT_NE(r.err.find("[swarm] swarm-team-4 ERROR: \"boom\"\n"), std::string::npos);
  EXPECT_NE(r.err.find("[swarm] swarm-team-4 completed via trellan (0 remaining) \u21b3 plain answer\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("[swarm] all 4 workers spawned, waiting for results...\n"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex(R"(\[swarm\] done in \d+\.\ds — 4 completed, 0 timed out\n)")))
      << r.err;
  // The child: its arguments, folder, and the prompt with the task as given.
  auto entries = log_entries();
  // The child logs its arguments first and its folder second, which is why fixed indexes work
  // here.
  EXPECT_EQ(entries[0]["argv"],
            json({fake_child(), "init", "--name", "swarm-orchestrator", "--channels", "general"}));
  // The child reports a path with symbolic links resolved, and a temporary folder may be reached
  // through one, so the expected path has to be made canonical before comparing.
  EXPECT_EQ(entries[1]["cwd"], fs::canonical(project_).string());
  auto spawns = requests();
  // Index 0 is the hello request and index 1 the first spawn. The assertion keeps the index below
  // in range. The blanks around "build it" must survive in the prompt, since trimming serves only
  // to detect an empty task.
  ASSERT_GE(spawns.size(), 2u);
  EXPECT_EQ(
      spawns[1]["payload"]["initial_task"].get<std::string>().rfind(
          "You are team 1/4 in a mesh swarm pattern.\n\nPrimary task:\n  build it  \n\nWhen you are done", 0),
      0u);
  EXPECT_EQ(names_of("release_agent"), names_of("spawn_agent"));
}

// Compares the raw text of the whole conversation and not parsed values, so key order, spacing and
// numbering matter. nlohmann::json writes object keys in sorted order, hence payload, request_id,
// type, v. Request ids count from 1 over all request types.
TEST_F(SwarmProcess, TheExactRequestLines) {
  RunResult r =
      swarm({"--task", "t", "--teams", "1", "--cli", "claude", "--broker-name", "orch", "--channels", "a,b"},
            exits_after_output());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = run_id_of(json::parse(r.out));
  std::string name = "swarm-team-1-" + id;
  std::string cwd = fs::canonical(project_).string();
  // Going through json and dump() gives the prompt with its quotes and with line breaks written as
  // \n, just as it appears inside the request line.
  std::string prompt =
      json(std::string("You are team 1/1 in a fan-out swarm pattern.\n\nPrimary task:\nt\n\nWhen you are "
                       "done, use the `mcp__agent-trellan__remove_agent` MCP tool to release yourself, "
                       "or simply exit. The orchestrator will collect your output automatically."))
          .dump();
  // --channels a,b reaches only the child's command line; the spawned agent still gets
  // ["general"]. The folder is pasted in without escaping, so the test needs a temporary path free
  // of quotes and backslashes.
  std::vector<std::string> expected = {
      R"({"payload":{"client_name":"broker-swarm","client_version":"8.1.1"},"request_id":"swarm_req_1","type":"hello","v":2})",
      R"({"payload":{"agent":{"args":[],"channels":["general"],"cli":"claude","cwd":")" + cwd +
          R"(","name":")" + name + R"(","runtime":"pty"},"idle_threshold_secs":20,"initial_task":)" + prompt +
          R"(},"request_id":"swarm_req_2","type":"spawn_agent","v":2})",
      R"({"payload":{"name":")" + name +
          R"(","reason":"swarm complete"},"request_id":"swarm_req_3","type":"release_agent","v":2})",
      R"({"payload":{},"request_id":"swarm_req_4","type":"shutdown","v":2})",
  };
  EXPECT_EQ(stdin_lines(), expected);
  EXPECT_EQ(log_entries()[0]["argv"], json({fake_child(), "init", "--name", "orch", "--channels", "a,b"}));
  EXPECT_NE(r.err.find("completed via agent_exit (0 remaining) \u21b3 done"), std::string::npos) << r.err;
}

// Stage 1 delivers a result, stage 2 keeps streaming without one until the limit of 1 second (a
// number without a unit means seconds), and stage 3 is never reached. The report still counts
// stage 3 as timed out, which gives 1 result and 2 time-outs for 3 teams.
TEST_F(SwarmProcess, PipelineStageTimesOutAndLaterStagesNeverSpawn) {
  json script = {
      {"workers",
       {{"swarm-stage-1",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: caf\u00e9 first"}}}},
        {"swarm-stage-2", {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "still going"}}}}}}};
  RunResult r = swarm({"--task", "t", "--teams", "3", "--pattern", "pipeline", "--timeout", "1"}, script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "partial");
  EXPECT_EQ(report["summary"], "Collected 1 result(s); 2 team(s) timed out.");
  EXPECT_EQ(report["continuation"]["hint"],
            "Re-run with a larger --timeout (current 1s) to collect all team outputs.");
  EXPECT_EQ(report["errors"][0]["unitId"], "swarm-stage-2-" + id);
  EXPECT_EQ(report["errors"][1]["unitId"], "swarm-stage-3-" + id);
  EXPECT_EQ(names_of("spawn_agent"),
            (std::vector<std::string>{"swarm-stage-1-" + id, "swarm-stage-2-" + id}));
  EXPECT_EQ(names_of("release_agent"), names_of("spawn_agent"));
  EXPECT_NE(r.err.find("[swarm] swarm-stage-1-" + id + " completed (11 chars)\n"), std::string::npos);
  EXPECT_NE(r.err.find("[swarm] swarm-stage-2-" + id + " timed out\n"), std::string::npos);
  // Stage 3 appears in the report's errors but gets no time-out line of its own, because it was
  // never started.
  EXPECT_EQ(r.err.find("swarm-stage-3-" + id + " timed out"), std::string::npos);
  auto spawns = requests();
  // Requests 0 to 2 are hello, stage 1 and stage 2. That stage 2 sits at index 2 also shows that
  // stage 1 is not released before the next stage is spawned.
  std::string stage2 = spawns[2]["payload"]["initial_task"];
  EXPECT_EQ(stage2.rfind("You are pipeline stage 2/3. Build on previous stage output when present.", 0), 0u);
  EXPECT_NE(stage2.find("\n\nPrevious stage result:\ncaf\u00e9 first\n\n"), std::string::npos);
}

TEST_F(SwarmProcess, SpawnFailureReleasesWhatWasSpawnedAndPrintsNoReport) {
  // The answers are used up in order: the first spawn is accepted and the second refused. The
  // refusal carries a code but no message, so the error text has to fall back to "unknown broker
  // error".
  json script = {
      {"answers", {{"spawn_agent", {{{"type", "ok"}}, {{"type", "error"}, {"payload", {{"code", 5}}}}}}}}};
  RunResult r = swarm({"--task", "t", "--teams", "3"}, script);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  auto spawned = names_of("spawn_agent");
  // Two names for three teams: swarm stops asking after the refusal. The assertion also protects
  // spawned[0] and spawned[1] below.
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_NE(r.err.find("Error: failed to spawn worker " + spawned[1]), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("broker request 'spawn_agent' failed (error): unknown broker error"),
            std::string::npos);
  // Only the accepted agent is released. The refused one was never running, though its name is in
  // the list of spawn requests.
  EXPECT_EQ(names_of("release_agent"), std::vector<std::string>{spawned[0]});
  EXPECT_EQ(requests().back()["type"], "shutdown");
}

TEST_F(SwarmProcess, BusyRuntimeRetriesOnceInATemporaryFolder) {
  // The child claims to be busy unless its folder name contains the given text, so the start in
  // the project folder fails and the one in swarm's own temporary folder succeeds. The capitals in
  // the message must not keep swarm from recognising it.
  json script = {
      {"busy", {{"text", "Failed to take the BROKER LOCK"}, {"unless_cwd_contains", "agent-trellan-swarm-"}}},
      {"workers", exits_after_output()["workers"]}};
  RunResult r = swarm({"--task", "t", "--teams", "1"}, script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex(R"(\[swarm\] project broker runtime is busy; using temporary runtime at (\S+)\n)")))
      << r.err;
  std::string temp = m[1];
  EXPECT_NE(temp.find("agent-trellan-swarm-"), std::string::npos);
  // The temporary folder has to be gone by the time swarm exits, even though the child ran inside
  // it.
  EXPECT_FALSE(fs::exists(temp));
  std::vector<std::string> cwds;
  for (const auto& e : log_entries())
    if (e.contains("cwd")) cwds.push_back(e["cwd"]);
  // Exactly two starts, in this order: a third entry would mean more than one retry.
  EXPECT_EQ(cwds, (std::vector<std::string>{fs::canonical(project_).string(), temp}));

  fs::remove(log_);
  // A runtime folder chosen by the user is never swapped for a temporary one, so the busy message
  // becomes the error. The nested folder does not exist beforehand; swarm creates it and leaves it
  // in place after the failure.
  std::string given = dir_ + "/runtime/nested";
  RunResult explicit_dir = swarm({"--task", "t", "--broker-runtime-dir", given}, script);
  EXPECT_EQ(explicit_dir.exit_code, 1);
  EXPECT_NE(explicit_dir.err.find("Error: broker exited before response: Failed to take the BROKER LOCK"),
            std::string::npos)
      << explicit_dir.err;
  EXPECT_EQ(explicit_dir.err.find("temporary runtime"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(given));
}

TEST_F(SwarmProcess, ChildThatEndsBeforeGreetingGivesItsLastErrorLine) {
  // The text is only blanks, so there is no cause to quote. The newline directly after "response"
  // in the expected message shows that no stray colon is added.
  RunResult quiet = swarm({"--task", "t"}, {{"busy", {{"text", "  "}}}});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_NE(quiet.err.find("Error: broker exited before response\n"), std::string::npos) << quiet.err;
  RunResult said =
      swarm({"--task", "t"}, {{"stderr", {"first complaint", "last complaint"}}, {"busy", {{"text", ""}}}});
  EXPECT_NE(said.err.find("Error: broker exited before response: last complaint\n"), std::string::npos)
      << said.err;
  RunResult missing = swarm({"--task", "t", "--broker-bin", dir_ + "/no-such-broker"});
  EXPECT_NE(missing.err.find("Error: failed to start broker binary '" + dir_ + "/no-such-broker'"),
            std::string::npos)
      << missing.err;
}

TEST_F(SwarmProcess, TwelveTeamsReportInByteOrder) {
  // Each team sends a marked result at once, so the order in the report comes from sorting and not
  // from who was slow.
  json workers = json::object();
  for (int i = 1; i <= 12; ++i)
    workers["swarm-team-" + std::to_string(i)] = json::array(
        {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: r" + std::to_string(i)}}});
  RunResult r = swarm({"--task", "t", "--teams", "12", "--pattern", "competitive"}, {{"workers", workers}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  std::vector<std::string> order;
  for (const auto& s : report["results"]) order.push_back(s["output"]);
  // Ids are compared as bytes, not as numbers. "swarm-team-1-" comes before "swarm-team-10-"
  // because '-' is lower than '0', and 10, 11 and 12 come before 2 because '1' is lower than '2'.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r10", "r11", "r12", "r2", "r3", "r4", "r5", "r6", "r7",
                                             "r8", "r9"}));
  // Equal lengths: the later one in the list wins.
  EXPECT_EQ(report["winner"], "swarm-team-12-" + run_id_of(report));
}

TEST_F(SwarmProcess, NoEventsBeforeTheTimeoutIsAFailedReport) {
  // Without a script the child sends no worker events, so both teams run into the limit. The exit
  // code is still 0: a run that only timed out counts as reported, unlike one whose teams all
  // failed.
  RunResult r = swarm({"--task", "t", "--timeout", "1", "--teams", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["summary"], "No team produced a result before timeout (1s).");
  EXPECT_EQ(report["results"], json::array());
  EXPECT_EQ(report["solutions"][1]["status"], "timed_out");
  EXPECT_TRUE(std::regex_match(report["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_NE(r.err.find("0 completed, 2 timed out"), std::string::npos);
}

// The child still runs but writes nothing more: the teams left waiting can
// never finish, and are its failure rather than time-outs.
TEST_F(SwarmProcess, EndOfChildOutputFailsPendingTeams) {
  // The script hangs on team 2, so both teams have been spawned before the output closes. Team 2's
  // result arrives first and is kept, which leaves one error, for team 1.
  json script = {{"workers",
                  {{"swarm-team-2",
                    {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: early"}},
                     {{"close_stdout", true}}}}}}};
  RunResult r = swarm({"--task", "t", "--teams", "2", "--timeout", "1h"}, script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  const std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "partial");
  ASSERT_EQ(report["errors"].size(), 1u) << r.out;
  EXPECT_EQ(report["errors"][0]["unitId"], "swarm-team-1-" + id);
  EXPECT_EQ(report["errors"][0]["code"], "broker_failed");
  EXPECT_EQ(report["errors"][0]["message"], "broker stopped writing output");
  // Releases are still attempted after the output has closed, but no answer can be read any more,
  // so they end in a warning and do not change the exit code.
  EXPECT_NE(r.err.find("[swarm] warning: failed to release "), std::string::npos);
}

// An agent that ends before writing anything never ran: its team failed
// with the worker's error, or with how it ended; a run where no team
// succeeded prints its report and exits non-zero.
TEST_F(SwarmProcess, AgentsThatNeverRanAreFailedTeams) {
  // Team 1's earlier error explains more than its exit code, so it becomes the message. Team 2
  // gives no reason at all and gets a text naming the event that ended it. Team 3's script takes
  // effect only in the second run, which asks for three teams.
  json script = {
      {"workers",
       {{"swarm-team-1",
         {{{"kind", "worker_error"}, {"name", "{name}"}, {"error", "failed to start 'no-such-agent-xyz'"}},
          {{"kind", "agent_exited"}, {"name", "{name}"}, {"code", 127}, {"signal", nullptr}}}},
        {"swarm-team-2", {{{"kind", "agent_exit"}, {"name", "{name}"}}}},
        {"swarm-team-3",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: fine"}}}}}}};
  RunResult none = swarm({"--task", "t", "--teams", "2"}, script);
  EXPECT_EQ(none.exit_code, 1) << none.err;
  json report = json::parse(none.out);
  const std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["summary"], "No team produced a result; 2 team(s) failed.");
  EXPECT_EQ(report["results"], json::array());
  ASSERT_EQ(report["errors"].size(), 2u);
  EXPECT_EQ(report["errors"][0],
            json({{"unitId", "swarm-team-1-" + id},
                  {"code", "agent_failed"},
                  {"message", "failed to start 'no-such-agent-xyz'"},
                  {"retryable", false}}));
  EXPECT_EQ(report["errors"][1]["message"], "agent exited before any output (agent_exit)");
  EXPECT_EQ(report["solutions"][0]["status"], "failed");
  EXPECT_NE(none.err.find("Error: no team produced a result; 2 team(s) failed"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("treating as completed"), std::string::npos);
  // Agents that failed are released just like those that finished.
  EXPECT_EQ(names_of("release_agent"), names_of("spawn_agent"));

  fs::remove(log_);
  // With one success among three teams the same two failures no longer make the exit code
  // non-zero; the status becomes partial instead.
  RunResult some = swarm({"--task", "t", "--teams", "3"}, script);
  EXPECT_EQ(some.exit_code, 0) << some.err;
  json mixed = json::parse(some.out);
  EXPECT_EQ(mixed["status"], "partial");
  EXPECT_EQ(mixed["summary"], "Collected 1 result(s); 2 team(s) failed.");
  // A continuation suggests a larger --timeout, which would not help here, because no team ran out
  // of time.
  EXPECT_FALSE(mixed.contains("continuation"));
}

// A child broker that dies mid-run ends the run at once: the teams it
// leaves are its failure, with its exit and last complaint, not time-outs.
TEST_F(SwarmProcess, DeadChildBrokerIsTheTeamsFailure) {
  // The kill hangs on the last team, so all three are spawned before the child dies. Its complaint
  // is written before the signal and so can be quoted in the errors.
  json script = {{"workers",
                  {{"swarm-team-3",
                    {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: early"}},
                     {{"stderr", "fatal: lost the service"}},
                     {{"kill", 9}}}}}}};
  RunResult r = swarm({"--task", "t", "--teams", "3", "--timeout", "1h"}, script);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  const std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "partial");
  EXPECT_EQ(report["summary"], "Collected 1 result(s); 2 team(s) failed.");
  ASSERT_EQ(report["errors"].size(), 2u);
  for (int team : {1, 2}) {
    const json& error = report["errors"][team - 1];
    EXPECT_EQ(error["unitId"], "swarm-team-" + std::to_string(team) + "-" + id);
    EXPECT_EQ(error["code"], "broker_failed");
    EXPECT_EQ(error["message"], "broker exited (signal: 9): fatal: lost the service");
    EXPECT_EQ(error["retryable"], false);
  }
  // The closing line of a run without failures ends in "0 timed out" and a newline, so this check
  // also requires that line to end differently when teams have failed.
  EXPECT_EQ(r.err.find("timed out\n"), std::string::npos) << r.err;
}

// An agent that ends badly (a non-zero code, a signal) without a result
// failed, whatever it printed first; one that ends with code 0 completed.
TEST_F(SwarmProcess, AgentThatEndsBadlyWithoutAResultFailed) {
  struct Row {
    std::string label;
    json events;  // of team 1
    std::string failure;  // the team's error message; empty: it completed
    std::string result;
  };
  auto stream = [](const char* chunk) {
    return json{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", chunk}};
  };
  // A null last_output leaves the field out altogether instead of sending it as null. A null code
  // or signal is sent as JSON null, which is how the script says that this part is unknown.
  auto exited = [](json code, json signal, const char* last_output) {
    json e = {{"kind", "agent_exited"}, {"name", "{name}"}, {"code", code}, {"signal", signal}};
    if (last_output) e["last_output"] = last_output;
    return e;
  };
  // The terminal closed: how the agent ended is told after.
  auto closed = [](const char* last_output) {
    return json{{"kind", "agent_exit"}, {"name", "{name}"}, {"reason", "pty_closed"}, {"last_output", last_output}};
  };
  // A result marker outranks the exit code, wherever it is found: in last_output, or in a stream
  // that arrives after the terminal closed. Without one, code 0 turns the streamed text into the
  // result, and another code or a signal makes the team fail. If no status ever comes, swarm has
  // to decide on its own within the runner's 60 seconds.
  const Row rows[] = {
      {"exit 1 after a banner",
       {stream("\u001b[1mAcme Agent v2.0\u001b[0m\nLoading...\n"),
        exited(1, nullptr, "Acme Agent v2.0\nLoading...")},
       "agent exited with code 1 without a result",
       ""},
      {"killed by a signal",
       {stream("working on it\n"), exited(nullptr, "SIGKILL", nullptr)},
       "agent ended by signal SIGKILL without a result",
       ""},
      {"exit 0 with output", {stream("all good\n"), exited(0, nullptr, nullptr)}, "", "all good"},
      {"its end first, then code 1",
       {stream("Acme Agent v2.0\n"), closed("Acme Agent v2.0"), exited(1, nullptr, "Acme Agent v2.0")},
       "agent exited with code 1 without a result",
       ""},
      {"its end first, then code 0",
       {stream("all good\n"), closed("all good"), exited(0, nullptr, "all good")},
       "",
       "all good"},
      {"its end first, a marker after it",
       {stream("working\n"), closed("working"), stream("RESULT: late words\n"), exited(1, nullptr, "working")},
       "",
       "late words"},
      {"an end whose status never comes", {stream("working\n"), closed("working")},
       "agent ended without a result, and how it ended was never reported", ""},
      {"exited without a status", {stream("working\n"), exited(nullptr, nullptr, "working")},
       "agent ended without a result, and how it ended was never reported", ""},
      {"exit 1 after a result marker",
       {stream("half way\n"), exited(1, nullptr, "RESULT: saved before the crash")},
       "",
       "saved before the crash"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Removing a file that is not there is no error for fs::remove, so the first row passes
    // through here too.
    fs::remove(log_);
    RunResult r = swarm({"--task", "t", "--teams", "1"}, {{"workers", {{"swarm-team-1", row.events}}}});
    // With exceptions off, bad output gives a discarded value, and the assertion can then print
    // both streams. An ASSERT that fails in this loop ends the whole test, not just its row.
    json report = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.out << r.err;
    const std::string name = "swarm-team-1-" + run_id_of(report);
    // An empty failure text marks a row that must complete; the checks for failed teams further
    // down are skipped for it.
    if (row.failure.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(report["status"], "completed");
      ASSERT_EQ(report["results"].size(), 1u) << r.out;
      EXPECT_EQ(report["results"][0]["output"], row.result);
      EXPECT_EQ(report["errors"], json::array());
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["results"], json::array()) << r.out;
    ASSERT_EQ(report["errors"].size(), 1u) << r.out;
    EXPECT_EQ(report["errors"][0], json({{"unitId", name},
                                         {"code", "agent_failed"},
                                         {"message", row.failure},
                                         {"retryable", false}}));
    EXPECT_EQ(report["solutions"][0]["status"], "failed");
    EXPECT_NE(r.err.find("[swarm] swarm-team-1 failed: " + row.failure + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("completed via"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: no team produced a result; 1 team(s) failed: " + row.failure), std::string::npos)
        << r.err;
  }
}

// A pipeline stage whose agent exits 1 after its banner failed: the stages
// after it build on nothing and are never spawned.
TEST_F(SwarmProcess, PipelineStopsAtAStageWhoseAgentExitedBadly) {
  // Stages 2 and 3 would answer at once if they were spawned, so a pipeline that wrongly went on
  // would show up as extra results.
  json script = {
      {"workers",
       {{"swarm-stage-1",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "Acme Agent v2.0\n"}},
          {{"kind", "agent_exited"}, {"name", "{name}"}, {"code", 1}, {"signal", nullptr}}}},
        {"swarm-stage-2", {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: never"}}}},
        {"swarm-stage-3", {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "RESULT: never"}}}}}}};
  RunResult r = swarm({"--task", "t", "--teams", "3", "--pattern", "pipeline", "--timeout", "1h"}, script);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  json report = json::parse(r.out);
  const std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["results"], json::array());
  ASSERT_EQ(report["errors"].size(), 3u) << r.out;
  EXPECT_EQ(report["errors"][0]["unitId"], "swarm-stage-1-" + id);
  EXPECT_EQ(report["errors"][0]["code"], "agent_failed");
  EXPECT_EQ(report["errors"][0]["message"], "agent exited with code 1 without a result");
  // Stages never started because an earlier one failed are listed as not_run. That differs from a
  // pipeline that ran out of time, where they count as timed out.
  for (int stage : {2, 3}) {
    EXPECT_EQ(report["errors"][stage - 1]["unitId"], "swarm-stage-" + std::to_string(stage) + "-" + id);
    EXPECT_EQ(report["errors"][stage - 1]["code"], "not_run");
  }
  EXPECT_EQ(names_of("spawn_agent"), std::vector<std::string>{"swarm-stage-1-" + id});
  EXPECT_EQ(names_of("release_agent"), names_of("spawn_agent"));
  // The opening bracket matters: it matches the line for a finished stage, such as "completed (11
  // chars)", and not the closing line with its count of completed teams.
  EXPECT_EQ(r.err.find(" completed ("), std::string::npos) << r.err;
}

// A child broker that dies: the teams' failure, and the warning that their
// agents could not be released, quote the last line of its standard error
// that reports an error, never a later informational one.
TEST_F(SwarmProcess, DeadChildBrokerQuotesItsLastErrorLine) {
  struct Row {
    std::string label;
    std::vector<std::string> stderr_lines;
    std::string message;
  };
  // WARN and INFO log lines and bracketed notices are passed over, while a log line at ERROR level
  // or one starting with "Error:" is quoted whole, with colour codes removed. When nothing
  // qualifies, the message ends after the signal without a colon.
  const Row rows[] = {
      {"log lines, an error before the last ones",
       {"2025-01-31T08:09:10.123456Z ERROR agent_trellan::service: lost the service error=\"reset\"",
        "2025-01-31T08:09:10.223456Z  WARN agent_trellan::runtime: retrying",
        "[agent-trellan] identity debug written to /tmp/x/identity.json",
        "2025-01-31T08:09:10.323456Z  INFO agent_trellan::runtime: still here"},
       "broker exited (signal: 9): 2025-01-31T08:09:10.123456Z ERROR agent_trellan::service: lost the service "
       "error=\"reset\""},
      {"coloured log line, then a notice",
       {"\u001b[2m2025-01-31T08:09:10.123456Z\u001b[0m \u001b[31mERROR\u001b[0m \u001b[2mx:\u001b[0m it broke",
        "[agent-trellan][startup +12ms] connected"},
       "broker exited (signal: 9): 2025-01-31T08:09:10.123456Z ERROR x: it broke"},
      {"an error prefix, then a notice",
       {"Error: failed to bind the local API", "[agent-trellan] identity debug written to /tmp/x"},
       "broker exited (signal: 9): Error: failed to bind the local API"},
      {"informational lines only",
       {"[agent-trellan] identity debug written to /tmp/x/identity.json",
        "2025-01-31T08:09:10.123456Z  INFO agent_trellan::runtime: listening on 127.0.0.1:4000"},
       "broker exited (signal: 9)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    json items = json::array();
    // Each line is an event of its own, so the child writes them in the row's order, and the kill
    // comes after the last one.
    for (const auto& line : row.stderr_lines) items.push_back({{"stderr", line}});
    items.push_back({{"kill", 9}});
    RunResult r = swarm({"--task", "t", "--teams", "1", "--timeout", "1h"}, {{"workers", {{"swarm-team-1", items}}}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    json report = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.out << r.err;
    ASSERT_EQ(report["errors"].size(), 1u) << r.out;
    EXPECT_EQ(report["errors"][0]["code"], "broker_failed");
    EXPECT_EQ(report["errors"][0]["message"], row.message);
    // Cuts off the common start and keeps the rest with its colon, for example ": Error: failed to
    // bind the local API". The release warning has to end in the same cause, or in none for the
    // row with informational lines only.
    const std::string cause = row.message.substr(std::string("broker exited (signal: 9)").size());
    EXPECT_NE(r.err.find("[swarm] warning: failed to release " + report["errors"][0]["unitId"].get<std::string>() +
                         ": broker exited before response" + cause + "\n"),
              std::string::npos)
        << r.err;
  }
}

// Before its task was taken an idle agent has not started on it: no result.
// One held on a dialog that only a person answers fails at once, naming it.
TEST_F(SwarmProcess, IdleBeforeTheTaskAndDialogsAreNoResults) {
  // Team 1 goes idle without any delivery event, so it keeps waiting until the 2 seconds are over.
  // Team 2 reports a dialog and fails, and the idle event after that must not turn it into a
  // success. Team 3's delivery is verified before it goes idle, so its streamed text becomes the
  // result.
  json script = {
      {"workers",
       {{"swarm-team-1",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "Acme Agent v2.0\n"}},
          {{"kind", "agent_idle"}, {"name", "{name}"}, {"idle_secs", 20}}}},
        {"swarm-team-2",
         {{{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "Use this API key?\n"}},
          {{"kind", "agent_blocked_on_dialog"}, {"name", "{name}"}, {"dialog", "Use this API key?"}},
          {{"kind", "agent_idle"}, {"name", "{name}"}, {"idle_secs", 20}}}},
        {"swarm-team-3",
         {{{"kind", "worker_ready"}, {"name", "{name}"}},
          {{"kind", "delivery_verified"}, {"name", "{name}"}, {"delivery_id", "init_1"}},
          {{"kind", "worker_stream"}, {"name", "{name}"}, {"chunk", "did the work\n"}},
          {{"kind", "agent_idle"}, {"name", "{name}"}, {"idle_secs", 20}}}}}}};
  RunResult r = swarm({"--task", "t", "--teams", "3", "--timeout", "2"}, script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  const std::string id = run_id_of(report);
  EXPECT_EQ(report["status"], "partial") << r.out;
  ASSERT_EQ(report["results"].size(), 1u) << r.out;
  EXPECT_EQ(report["results"][0]["unitId"], "swarm-team-3-" + id);
  EXPECT_EQ(report["results"][0]["output"], "did the work");
  ASSERT_EQ(report["errors"].size(), 2u) << r.out;
  // Team 2 comes before team 1 here, so errors are not sorted by unit id: the failure known at
  // once precedes the time-out.
  EXPECT_EQ(report["errors"][0], json({{"unitId", "swarm-team-2-" + id},
                                       {"code", "agent_failed"},
                                       {"message", "agent waits on a start-up dialog only a person can answer: "
                                                   "\"Use this API key?\""},
                                       {"retryable", false}}));
  EXPECT_EQ(report["errors"][1]["unitId"], "swarm-team-1-" + id);
  EXPECT_EQ(report["errors"][1]["code"], "timeout");
  EXPECT_NE(r.err.find("[swarm] swarm-team-1 idle for 20s before its task was delivered \u2014 still waiting\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[swarm] swarm-team-3 idle for 20s \u2014 treating as completed\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("swarm-team-1 completed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("swarm-team-2 completed"), std::string::npos) << r.err;
}

TEST_F(SwarmProcess, StopWaitsForAnIgnoredShutdownAndKillsAChildThatStays) {
  // The agent finishes normally in both runs, so the only difference lies in how the child treats
  // the shutdown request. Neither way may change swarm's exit code.
  json exit_team = exits_after_output();
  json ignoring = exit_team;
  ignoring["shutdown"] = "ignore";
  RunResult r1 = swarm({"--task", "t", "--teams", "1"}, ignoring);
  EXPECT_EQ(r1.exit_code, 0) << r1.err;
  EXPECT_EQ(requests().back()["type"], "shutdown");

  // Without this the log would still hold the first child's entries next to those of the child
  // examined below.
  fs::remove(log_);
  json staying = exit_team;
  staying["shutdown"] = "stay";
  RunResult r2 = swarm({"--task", "t", "--teams", "1"}, staying);
  EXPECT_EQ(r2.exit_code, 0) << r2.err;
  // Zero means that no pid was logged. The assertion must stop the test in that case, because
  // kill(0, 0) addresses the test's own process group and would succeed.
  int pid = 0;
  for (const auto& e : log_entries())
    if (e.contains("pid")) pid = e["pid"];
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
  // has waited for would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped by swarm
}

}  // namespace
