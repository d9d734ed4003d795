// Whole-process tests of the `app-server` worker against an in-process agent
// server with the three session routes, in both programs that run it: the
// small one the broker starts (which posts with the local HTTP client) and
// the main one (libcurl's, for endpoints the small one hands over).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "e2e/broker/polling.hpp"
#include "e2e/pty_worker/worker_process.hpp"
#include "fakes/fake_vossmere.hpp"

namespace atb_test {
namespace {

// Builds a delivery payload from alice whose event id follows from the delivery id: "d1" gives
// "ev-d1", which the failure tests look for.
Json delivery(const std::string& id, const std::string& body, const std::string& target = "bob") {
  return {
      {"delivery_id", id}, {"event_id", "ev-" + id}, {"from", "alice"}, {"target", target}, {"body", body}};
}

std::vector<std::string> frame_types(const std::vector<Json>& frames) {
  std::vector<std::string> types;
  // A frame without a type shows up as "?", so it still takes its place in a compared list.
  for (const auto& f : frames) types.push_back(f.value("type", "?"));
  return types;
}

// Frames of one kind or the others, each with its place among all frames.
struct FramesAt {
  // The two vectors run in parallel: at[i] is the index that frames[i] had in the worker's whole
  // output.
  std::vector<Json> frames;
  std::vector<size_t> at;
};
// The delivery_queued frames, which the worker writes as it reads, and the rest.
std::pair<FramesAt, FramesAt> queued_apart(const std::vector<Json>& frames) {
  // Each side keeps the original order. With queued, queued, injected, the queued side gets places
  // 0 and 1 and the other side gets place 2. Tests split the frames because a queued report may
  // fall before or after an earlier delivery's outcome, depending on timing.
  FramesAt queued, others;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto& side = frames[i].value("type", "") == "delivery_queued" ? queued : others;
    side.frames.push_back(frames[i]);
    side.at.push_back(i);
  }
  return {std::move(queued), std::move(others)};
}

// A worker that took two deliveries and then its end of input: each was
// reported queued, then injected and acked in turn, and the worker exited 0.
void expect_two_acked_in_order_then_exit(WorkerProcess& w) {
  // Waiting for the exit first makes the frame list complete. An ASSERT here leaves just this
  // helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(w.wait_exit(), 0);
  auto [queued, outcomes] = queued_apart(w.frames());
  EXPECT_EQ(queued.frames.size(), 2u);
  ASSERT_EQ(frame_types(outcomes.frames), (std::vector<std::string>{"delivery_injected", "delivery_ack",
                                                                    "delivery_injected", "delivery_ack",
                                                                    "worker_exited"}));
}

// The program and the subcommand word it takes.
struct WorkerProgram {
  // Becomes the last part of the test's name.
  const char* label;
  // Path of the binary to start; the subcommand word is passed separately by start.
  const char* program;
};

// Runs each test once per program against a fresh in-process server. The server belongs to the
// fixture, so it outlives the worker a test holds in a local variable.
class AppServerWorker : public ::testing::TestWithParam<WorkerProgram> {
 protected:
  void SetUp() override {
    // Every session route answers 204 unless a test says otherwise.
    for (const char* route : {"/session/{id}/prompt_async", "/session/{id}/abort"})
      server.script("POST", route, {FakeResponse::no_content()});
    // Scripted apart from the loop because the method differs. Together these defaults let a test
    // that is not about answers see its prompts and releases succeed.
    server.script("DELETE", "/session/{id}", {FakeResponse::no_content()});
  }

  // Starts the worker with working defaults that a test overrides by naming the same option. An
  // overridden option must be followed by its value, since args[i + 1] is read unchecked.
  std::unique_ptr<WorkerProcess> start(std::vector<std::string> args,
                                       std::map<std::string, std::string> env = {}) {
    // An override is written into this list in place, so the worker never sees --endpoint or
    // --session-id twice. With "--session-id", "a b/c" the "s1" here becomes "a b/c".
    std::vector<std::string> full = {"--endpoint", server.base_url(), "--session-id", "s1"};
    bool has_protocol = false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--endpoint" || args[i] == "--session-id") {
        // The search cannot miss, as both options are in the defaults above.
        auto it = std::find(full.begin(), full.end(), args[i]);
        *(it + 1) = args[i + 1];
        // Steps over the value just used, which would otherwise be added as an option of its own.
        ++i;
        continue;
      }
      has_protocol = has_protocol || args[i] == "--protocol";
      full.push_back(args[i]);
    }
    // The default protocol is added only when the test names none, so that tests can pass odd
    // spellings without a second --protocol beside them.
    if (!has_protocol) {
      full.push_back("--protocol");
      full.push_back("opencode");
    }
    return std::make_unique<WorkerProcess>(full, std::move(env), "/dev/null", "app-server", GetParam().program);
  }

  FakeVossmere server;
};

TEST_P(AppServerWorker, ProtocolIsNormalisedAndWorkerReadyCarriesTheSession) {
  // The protocol must be trimmed and lowercased before it goes into the agent name, while the
  // session id keeps its blanks.
  auto w = start({"--protocol", " OpenCode ", "--session-id", " s 1 ", "--host-pid", "4242"});
  // Sent ahead of any init_worker: a delivery is served under the default agent name without
  // waiting for one.
  w->send("deliver_trellan", delivery("d1", "hi"), "r1");
  // A name that is not a string is passed over and the default stays; the string in the next frame
  // is taken.
  w->send("init_worker", {{"agent", {{"name", 7}}}}, "i1");
  w->send("init_worker", {{"agent", {{"name", "named"}}}}, "i2");
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(), 0);
  auto frames = w->frames();
  // The delivery must be settled before either init is answered, so the replies follow the order
  // of the input here.
  ASSERT_EQ(frame_types(frames),
            (std::vector<std::string>{"delivery_queued", "delivery_injected", "delivery_ack", "worker_ready",
                                      "worker_ready", "worker_exited"}));
  EXPECT_EQ(frames[0]["payload"]["agent"], "app-server-opencode");
  EXPECT_EQ(frames[1]["payload"]["agent"], "app-server-opencode");
  EXPECT_EQ(frames[2]["request_id"], "r1");
  EXPECT_EQ(frames[3]["payload"], Json({{"driver", "app_server"},
                                        {"name", "app-server-opencode"},
                                        {"pid", 4242},
                                        {"runtime", "headless"},
                                        {"sessionId", " s 1 "}}));
  EXPECT_EQ(frames[4]["payload"]["name"], "named");
  EXPECT_EQ(frames[4]["request_id"], "i2");
  // Compares the raw line, which also fixes member order and spacing; the parsed comparison above
  // does not see those. Index 3 is the answer to i1, after the three delivery frames.
  EXPECT_EQ(
      w->raw_lines()[3],
      R"({"v":2,"type":"worker_ready","request_id":"i1","payload":{"driver":"app_server","name":"app-server-opencode","pid":4242,"runtime":"headless","sessionId":" s 1 "}})");
  ASSERT_EQ(server.requests().size(), 1u);
  // The blanks that worker_ready shows unchanged are percent-encoded in the URL, three of them
  // here.
  EXPECT_EQ(server.requests()[0].path, "/session/%20s%201%20/prompt_async");
}

TEST_P(AppServerWorker, TheAgentNameOptionWinsAndHostPidIsNullWithoutTheOption) {
  auto w = start({"--agent-name", "fixed"});
  // The init frame offers another name, which must not displace the one from the command line.
  w->send("init_worker", {{"agent", {{"name", "other"}}}}, "i1");
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(), 0);
  auto ready = w->frames_of("worker_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["payload"]["name"], "fixed");
  EXPECT_TRUE(ready[0]["payload"]["pid"].is_null());
}

TEST_P(AppServerWorker, AnotherProtocolStartsButMakesNoRequest) {
  // The protocol is not checked at startup: the worker runs and reports the problem when a
  // delivery or a release needs it. The release policy abort is a valid one, so the second error
  // comes from the protocol alone.
  auto w = start({"--protocol", "ACP", "--release", "abort"});
  w->send("deliver_trellan", delivery("d1", "hi"), "r1");
  w->send("shutdown_worker", Json::object(), "s1");
  // The process itself ends with 0 even though worker_exited reports code 1 below; the two are
  // separate.
  ASSERT_EQ(w->wait_exit(), 0);
  auto frames = w->frames();
  ASSERT_EQ(frame_types(frames), (std::vector<std::string>{"delivery_queued", "delivery_failed",
                                                           "worker_error", "worker_error", "worker_exited"}));
  EXPECT_EQ(frames[0]["payload"]["agent"], "app-server-acp");
  const std::string reason = "unsupported app_server protocol 'acp' (supported: opencode)";
  EXPECT_EQ(frames[1]["payload"], Json({{"delivery_id", "d1"}, {"event_id", "ev-d1"}, {"reason", reason}}));
  // The failure frame names the delivery but no request. The worker_error after it carries the
  // request id.
  EXPECT_TRUE(frames[1]["request_id"].is_null());
  EXPECT_EQ(frames[2]["payload"],
            Json({{"code", "app_server_delivery_failed"}, {"message", reason}, {"retryable", false}}));
  EXPECT_EQ(frames[2]["request_id"], "r1");
  EXPECT_EQ(frames[3]["payload"]["message"], "release is unsupported for app_server protocol 'acp'");
  EXPECT_EQ(frames[3]["request_id"], "s1");
  EXPECT_EQ(frames[4]["payload"], Json({{"code", 1}, {"signal", nullptr}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(AppServerWorker, SessionUrlsAndThePromptBody) {
  // Blanks around the endpoint and its trailing slashes must go, or the paths below would not
  // match. The slash inside the session id has to be encoded, or it would split the id into two
  // path segments.
  auto w = start(
      {"--endpoint", "  " + server.base_url() + "///  ", "--session-id", "a b/c", "--release", "delete"});
  // A blank target is written as "agent" in the prompt, while "#general" in the next delivery is
  // kept as given.
  w->send("deliver_trellan", delivery("d1", "hello\nthere", "  "), "r1");
  w->send("deliver_trellan", delivery("d2", "x", "#general"), "r2");
  w->send("shutdown_worker", Json::object(), "s1");
  ASSERT_EQ(w->wait_exit(), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/session/a%20b%2Fc/prompt_async");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The body is compared as text: the parts member, its key order and the blank line after the
  // heading are all fixed.
  EXPECT_EQ(requests[0].body,
            R"({"parts":[{"text":"Trellan message from alice to agent:\n\nhello\nthere","type":"text"}]})");
  EXPECT_EQ(requests[1].body,
            R"({"parts":[{"text":"Trellan message from alice to #general:\n\nx","type":"text"}]})");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].target, "/session/a%20b%2Fc");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_FALSE(requests[0].header("Authorization"));
  // The prompts share one kept connection; the release, which has no body
  // that could stop a resend, goes out on a connection of its own.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_P(AppServerWorker, AuthorizationFromTheEnvironment) {
  // The environment of one worker and the Authorization header its requests must carry, or none.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> header;
  };
  const std::string T = "AGENT_TRELLAN_APP_SERVER_AUTH_TYPE", K = "AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN",
                    U = "AGENT_TRELLAN_APP_SERVER_AUTH_USERNAME",
                    P = "AGENT_TRELLAN_APP_SERVER_AUTH_PASSWORD";
  // The type is trimmed and matched without regard to case, but the token is sent as it stands:
  // "Bearer", a blank and " tok" give two blanks in a row. A blank or missing token gives no
  // header. Basic needs both a user and a password, and types other than these two send nothing
  // even with credentials set.
  const std::vector<Case> cases = {
      {{{T, " Bearer "}, {K, " tok"}}, "Bearer  tok"},
      {{{T, "bearer"}, {K, "   "}}, std::nullopt},
      {{{T, "bearer"}}, std::nullopt},
      {{{T, "basic"}, {U, "user"}, {P, ""}}, "Basic dXNlcjo="},
      {{{T, "BASIC"}, {U, "aladdin"}, {P, "open sesame"}}, "Basic YWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {{{T, "basic"}, {U, "user"}}, std::nullopt},
      {{{T, "digest"}, {K, "tok"}, {U, "u"}, {P, "p"}}, std::nullopt},
      {{{T, "NONE"}, {K, "tok"}}, std::nullopt},
      {{{T, ""}, {K, "tok"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The server is shared by the cases, so the count of 2 below holds only after a reset.
    server.clear_requests();
    auto w = start({"--release", "abort"}, c.env);
    w->send("deliver_trellan", delivery("d1", "hi"), "r1");
    w->send("shutdown_worker", Json::object(), "s1");
    ASSERT_EQ(w->wait_exit(), 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both the prompt and the release request must carry the header.
    for (const auto& r : requests) {
      EXPECT_EQ(r.header("Authorization"), c.header) << r.path << " " << c.env.at(T);
      // Checks that the header is not sent twice, which comparing a single value would not show.
      EXPECT_LE(r.header_count("Authorization"), 1u);
    }
  }
}

TEST_P(AppServerWorker, PromptAnswersInOrder) {
  struct Case {
    FakeResponse answer;
    std::optional<std::string> reason;  // none: delivered
  };
  // The status alone decides: a 202 with a broken JSON body still counts as delivered. A status
  // without a known phrase, 599, gets a placeholder, and the byte \xff comes back as U+FFFD, the
  // bytes EF BF BD. The success at the end shows that the failures before it did not stop the
  // worker.
  const std::vector<Case> cases = {
      {FakeResponse::no_content(), std::nullopt},
      {FakeResponse::text(202, "{not json", "application/json"), std::nullopt},
      {FakeResponse::text(500, "boom", "text/plain"),
       "app-server request failed with status 500 Internal Server Error: boom"},
      {FakeResponse::json(500, ""), "app-server request failed with status 500 Internal Server Error: "},
      {FakeResponse::text(404, "no such session", "text/plain"),
       "app-server request failed with status 404 Not Found: no such session"},
      {FakeResponse::text(599, "odd", "text/plain"),
       "app-server request failed with status 599 <unknown status code>: odd"},
      {FakeResponse::text(500, "bad \xff byte", "text/plain"),
       "app-server request failed with status 500 Internal Server Error: bad \xEF\xBF\xBD byte"},
      {FakeResponse::no_content(), std::nullopt},
  };
  std::vector<FakeResponse> script;
  for (const auto& c : cases) script.push_back(c.answer);
  // One answer per delivery in the same order, so case i answers delivery "d" + i only if prompts
  // are posted in the order they were read.
  server.script("POST", "/session/{id}/prompt_async", script);
  auto w = start({});
  for (size_t i = 0; i < cases.size(); ++i)
    w->send("deliver_trellan", delivery("d" + std::to_string(i), "m"), "r" + std::to_string(i));
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(), 0);
  // Every case adds two outcome frames, so the eight cases and the exit give 17.
  std::vector<std::string> want;
  for (const auto& c : cases)
    for (const char* t : c.reason ? std::vector<const char*>{"delivery_failed", "worker_error"}
                                  : std::vector<const char*>{"delivery_injected", "delivery_ack"})
      want.push_back(t);
  want.push_back("worker_exited");
  // Each delivery is reported queued as it is read, in order, and before its outcome.
  auto [queued, outcomes] = queued_apart(w->frames());
  ASSERT_EQ(frame_types(outcomes.frames), want);
  ASSERT_EQ(queued.frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(queued.frames[i]["payload"]["delivery_id"], "d" + std::to_string(i));
    // Case i has its outcomes at 2 * i and 2 * i + 1; case 3 has them at 6 and 7. The places in
    // the whole output are compared with "less than" only, since other frames may lie between.
    EXPECT_LT(queued.at[i], outcomes.at[2 * i]) << i;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& second = outcomes.frames[2 * i];
    const Json& third = outcomes.frames[2 * i + 1];
    EXPECT_EQ(second["payload"]["delivery_id"], "d" + std::to_string(i));
    EXPECT_EQ(third["request_id"], "r" + std::to_string(i));
    if (!cases[i].reason) continue;
    EXPECT_EQ(second["payload"]["reason"], *cases[i].reason) << i;
    EXPECT_EQ(third["payload"]["code"], "app_server_delivery_failed");
    EXPECT_EQ(third["payload"]["message"], *cases[i].reason) << i;
  }
  // Failed deliveries do not count against the worker: its exit code stays null, unlike after a
  // failed release.
  EXPECT_EQ(outcomes.frames.back()["payload"], Json({{"code", nullptr}, {"signal", nullptr}}));
}

// A 2xx answer is a success at its status line and headers: its body is
// neither waited for nor read.
TEST_P(AppServerWorker, ASuccessIsTakenAtTheHeadersWhenTheBodyNeverEnds) {
  // A worker that read the first body to its end would never reach the second delivery or exit.
  server.script("POST", "/session/{id}/prompt_async",
                {FakeResponse::endless_body(200), FakeResponse::no_content()});
  auto w = start({});
  w->send("deliver_trellan", delivery("d1", "m"), "r1");
  w->send("deliver_trellan", delivery("d2", "m"), "r2");
  w->close_stdin();
  ASSERT_NO_FATAL_FAILURE(expect_two_acked_in_order_then_exit(*w));
  EXPECT_EQ(server.requests().size(), 2u);
}

// While a prompt is on its way the worker goes on reading: it reports each
// delivery queued as it reads it, answers pings, and takes a delivery the
// broker writes again only once, so the server gets each prompt once.
TEST_P(AppServerWorker, DeliveriesAreTakenOnceAndReportedQueuedWhileAPromptIsOnItsWay) {
  // Set before the worker starts, so that the first prompt is sure to be held.
  server.hold("POST", "/session/{id}/prompt_async");
  auto w = start({});
  w->send("deliver_trellan", delivery("d1", "one"), "r1");
  // From here d1 is with the server and d2 will wait behind it, so the repeats below cover both a
  // delivery on its way and one still in line.
  ASSERT_TRUE(holds_within([&] { return server.requests().size() == 1; }));
  w->send("deliver_trellan", delivery("d2", "two"), "r2");
  w->send("deliver_trellan", delivery("d1", "one"), "r1-again");
  w->send("deliver_trellan", delivery("d2", "two"), "r2-again");
  // Sent after the repeats, so its pong shows that they were read; the counts below are then not
  // taken too early.
  w->send("ping", {{"ts_ms", 7}}, "p1");
  ASSERT_TRUE(w->wait_type("pong")) << "a ping is answered while the prompt is held";
  auto queued = w->frames_of("delivery_queued");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["payload"]["delivery_id"], "d1");
  EXPECT_EQ(queued[1]["payload"]["delivery_id"], "d2");
  EXPECT_TRUE(w->frames_of("delivery_ack").empty());
  EXPECT_EQ(server.requests().size(), 1u);

  // Let go before the end of input, so the worker can finish both deliveries and exit.
  server.release_held();
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("one"), std::string::npos);
  EXPECT_NE(requests[1].body.find("two"), std::string::npos);
  auto acks = w->frames_of("delivery_ack");
  ASSERT_EQ(acks.size(), 2u);
  // The acks carry the request ids of the first writing, not those ending in "-again".
  EXPECT_EQ(acks[0]["request_id"], "r1");
  EXPECT_EQ(acks[1]["request_id"], "r2");
  // Counted again after the exit, when no late queued report can follow.
  EXPECT_EQ(w->frames_of("delivery_queued").size(), 2u);
}

// A gate a route handler waits at (on the server's thread, for 10 s at most)
// until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true once set, so a handler that comes after the opening passes at once, and opening
  // twice changes nothing.
  bool open = false;
  void let_through() {
    {
      // Setting the flag under the lock keeps a waiter from missing the notice between its check
      // and its sleep.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate guards against spurious wakeups. When the time runs out the handler simply
    // goes on and answers, so a failed test cannot block the server for good.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
};

// A delivery's outcome does not wait behind a slow answer to the next
// prompt: the broker hears of it while that prompt still waits.
TEST_P(AppServerWorker, AnOutcomeIsWrittenWhileTheNextPromptWaits) {
  // Shared ownership, because the server keeps the route handler and outlives this test's local
  // variables.
  auto both_queued = std::make_shared<Gate>();
  auto second_answer = std::make_shared<Gate>();
  auto prompts = std::make_shared<std::atomic<int>>(0);
  // The handler's captures are copies of the shared pointers. The first prompt waits at
  // both_queued and later ones at second_answer, so the test opens the two answers separately.
  server.route("POST", "/session/{id}/prompt_async", [=](const RecordedRequest&) {
    // The first answer comes once the second delivery is queued behind it.
    (++*prompts == 1 ? both_queued : second_answer)->wait();
    return FakeResponse::no_content();
  });
  // Opens the gates when an ASSERT leaves the test early, before the fixture's server is torn down
  // with a handler still waiting.
  struct Opened {
    std::vector<std::shared_ptr<Gate>> gates;
    ~Opened() {
      for (auto& g : gates) g->let_through();
    }
  } opened{{both_queued, second_answer}};
  auto w = start({});
  w->send("deliver_trellan", delivery("d1", "one"), "r1");
  w->send("deliver_trellan", delivery("d2", "two"), "r2");
  // Only when d2 is reported queued may the first answer go out; otherwise there might be no next
  // prompt for the outcome to wait behind.
  ASSERT_TRUE(w->wait_for([](const Json& f) {
    return f.value("type", "") == "delivery_queued" && f["payload"]["delivery_id"] == "d2";
  }));
  both_queued->let_through();
  auto ack = w->wait_type("delivery_ack");
  ASSERT_TRUE(ack) << "the first delivery's ack is written while the second prompt waits";
  EXPECT_EQ((*ack)["request_id"], "r1");
  EXPECT_EQ(w->frames_of("delivery_injected").size(), 1u);
  // Makes sure the second prompt really reached the server, so the single ack below is seen while
  // its answer is held.
  EXPECT_TRUE(holds_within([&] { return server.requests().size() == 2; }));
  EXPECT_TRUE(w->frames_of("delivery_ack").size() == 1) << "the second prompt is still waiting";
  second_answer->let_through();
  w->close_stdin();
  ASSERT_NO_FATAL_FAILURE(expect_two_acked_in_order_then_exit(*w));
  EXPECT_EQ(w->frames_of("delivery_ack")[1]["request_id"], "r2");
}

// Deliveries that fail, each with what reached the server: a token that
// cannot form a header fails before anything is sent; what is read of an
// error answer's body, and so put in the reason, is bounded; a dropped
// connection fails the prompt, and on a kept connection too, where a client
// could otherwise send it once more on a new one.
TEST_P(AppServerWorker, FailedDeliveriesAndWhatReachedTheServer) {
  const std::string prefix = "app-server request failed with status 500 Internal Server Error: ";
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::vector<FakeResponse> answers;  // each prompt's, in order; the last one fails
    std::string reason;
    // How many requests must reach the server. It also sets the number of deliveries sent, except
    // that 0 still sends one.
    std::size_t requests;
  };
  // The error body is 4u << 20 bytes, 4 MiB, of which 64u << 10, or 65536, may appear in the
  // reason. In the last case the first prompt opens the connection and the second is dropped on
  // it. The third answer is a spare success: a resend would take it and show up as an extra
  // request and ack.
  const std::vector<Case> cases = {
      {"token with a line break",
       {{"AGENT_TRELLAN_APP_SERVER_AUTH_TYPE", "bearer"},
        {"AGENT_TRELLAN_APP_SERVER_AUTH_TOKEN", "secret\nInjected: 1"}},
       {FakeResponse::no_content()},
       "app-server request failed",
       0},
      {"large error body",
       {},
       {FakeResponse::text(500, std::string(4u << 20, 'e'), "text/plain")},
       prefix + std::string(64u << 10, 'e'),
       1},
      {"dropped connection", {}, {FakeResponse::dropped()}, "app-server request failed", 1},
      {"dropped kept connection",
       {},
       {FakeResponse::no_content(), FakeResponse::dropped(), FakeResponse::no_content()},
       "app-server request failed",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear_requests();
    server.script("POST", "/session/{id}/prompt_async", c.answers);
    auto w = start({}, c.env);
    // The case that sends nothing still needs one delivery to fail.
    const std::size_t prompts = c.requests == 0 ? 1 : c.requests;
    for (std::size_t i = 0; i < prompts; ++i)
      w->send("deliver_trellan", delivery("d" + std::to_string(i), "m"), "r" + std::to_string(i));
    w->close_stdin();
    ASSERT_EQ(w->wait_exit(), 0);
    // All deliveries but the last succeed: none in the first three cases, one in the last.
    EXPECT_EQ(w->frames_of("delivery_ack").size(), prompts - 1);
    auto failed = w->frames_of("delivery_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["payload"]["delivery_id"], "d" + std::to_string(prompts - 1));
    const std::string reason = failed[0]["payload"]["reason"];
    // The size is compared by itself and the text through EXPECT_TRUE, so a mismatch prints 100
    // characters and not 64 KiB.
    EXPECT_EQ(reason.size(), c.reason.size());
    EXPECT_TRUE(reason == c.reason) << reason.substr(0, 100);
    EXPECT_EQ(server.requests().size(), c.requests);
    // The token's text must not turn up in any line the worker writes, the error frames included.
    for (const auto& line : w->raw_lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

TEST_P(AppServerWorker, ReleasePolicies) {
  struct Case {
    std::vector<std::string> args;
    bool shutdown;  // else end of input
    std::optional<FakeResponse> answer;
    std::vector<std::string> requests;  // "METHOD target"
    std::optional<std::string> error;
  };
  // Policies are trimmed and matched without regard to case, and having none means detach, which
  // sends nothing. Delete followed by end of input sends nothing either: the release belongs to
  // shutdown_worker. An unknown policy does not stop the start; it is reported when the release
  // comes.
  const std::vector<Case> cases = {
      {{}, true, std::nullopt, {}, std::nullopt},
      {{"--release", " DETACH "}, true, std::nullopt, {}, std::nullopt},
      {{"--release", ""}, true, std::nullopt, {}, std::nullopt},
      {{"--release", " Abort "}, true, std::nullopt, {"POST /session/s1/abort"}, std::nullopt},
      {{"--release", "delete"}, true, std::nullopt, {"DELETE /session/s1"}, std::nullopt},
      {{"--release", "delete"}, false, std::nullopt, {}, std::nullopt},
      {{"--release", "kill"},
       true,
       std::nullopt,
       {},
       "unsupported app_server release policy 'kill' (expected abort, detach, or delete)"},
      {{"--release", "abort"},
       true,
       FakeResponse::text(500, "no", "text/plain"),
       {"POST /session/s1/abort"},
       "app-server request failed with status 500 Internal Server Error: no"},
      {{"--release", "delete"},
       true,
       FakeResponse::dropped(),
       {"DELETE /session/s1"},
       "app-server request failed"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    // Both routes get the answer, and the policy decides which one is asked.
    if (c.answer) {
      server.script("POST", "/session/{id}/abort", {*c.answer});
      server.script("DELETE", "/session/{id}", {*c.answer});
    } else {
      // Sets the routes back to success, since the server still holds the answer of an earlier
      // case.
      server.script("POST", "/session/{id}/abort", {FakeResponse::no_content()});
      server.script("DELETE", "/session/{id}", {FakeResponse::no_content()});
    }
    auto w = start(c.args);
    if (c.shutdown) {
      w->send("shutdown_worker", {{"grace_ms", 2000}, {"reason", "release"}}, "s1");
      // Written after the shutdown, so it must stay unanswered: the frame lists below have no
      // place for a pong.
      w->send("ping", Json::object(), "after");
    } else {
      w->close_stdin();
    }
    ASSERT_EQ(w->wait_exit(), 0);
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.target);
    // The value of --release, which follows the option in args.
    std::string label = c.args.empty() ? "default" : c.args[1];
    EXPECT_EQ(seen, c.requests) << label;
    auto frames = w->frames();
    if (c.error) {
      ASSERT_EQ(frame_types(frames), (std::vector<std::string>{"worker_error", "worker_exited"})) << label;
      EXPECT_EQ(frames[0]["request_id"], "s1");
      EXPECT_EQ(frames[0]["payload"],
                Json({{"code", "app_server_release_failed"}, {"message", *c.error}, {"retryable", false}}));
      // A failed release is reported as code 1, while the process still exits with 0.
      EXPECT_EQ(frames[1]["payload"], Json({{"code", 1}, {"signal", nullptr}}));
    } else {
      ASSERT_EQ(frame_types(frames), std::vector<std::string>{"worker_exited"}) << label;
      EXPECT_EQ(frames[0]["payload"], Json({{"code", nullptr}, {"signal", nullptr}}));
    }
  }
}

// Each bad line gets one worker_error and must not end the loop, which the two pongs after them
// show.
TEST_P(AppServerWorker, RefusedLinesAreAnsweredAndTheWorkerKeepsReading) {
  auto w = start({});
  w->send_line("");
  // Message types are case-sensitive, so "Ping" is refused. The frame itself is readable, so its
  // request id comes back, unlike that of the empty line before it.
  w->send_line(R"({"v":2,"type":"Ping","request_id":"c1","payload":{}})");
  // A delivery with just an event id; it is refused before any queued report.
  w->send("deliver_trellan", {{"event_id", "e"}}, "bad");
  w->send("ping", {{"ts_ms", 42}}, "p1");
  // A negative time is answered as 0, while 42 comes back unchanged.
  w->send("ping", {{"ts_ms", -1}}, "p2");
  w->close_stdin();
  ASSERT_EQ(w->wait_exit(), 0);
  auto frames = w->frames();
  ASSERT_EQ(frame_types(frames), (std::vector<std::string>{"worker_error", "worker_error", "worker_error",
                                                           "pong", "pong", "worker_exited"}));
  EXPECT_EQ(frames[0]["payload"]["code"], "invalid_frame");
  EXPECT_TRUE(frames[0]["request_id"].is_null());
  EXPECT_EQ(frames[1]["payload"]["message"], "unsupported message type 'Ping'");
  EXPECT_EQ(frames[1]["request_id"], "c1");
  EXPECT_EQ(frames[2]["payload"]["code"], "invalid_delivery");
  EXPECT_EQ(frames[2]["request_id"], "bad");
  EXPECT_EQ(frames[3]["payload"]["ts_ms"], 42);
  EXPECT_EQ(frames[4]["payload"]["ts_ms"], 0);
}

// The small program serves plain HTTP on this machine itself and hands to
// the main program what takes libcurl: TLS, and a proxy, which then carries
// the prompt as libcurl sends it there.
TEST(AppServerWorkerProgram, TheSmallProgramLeavesWhatTakesLibcurlToTheMainOne) {
  // A plain TEST outside the fixture, since it always starts the small program and checks which
  // one ends up running.
  FakeVossmere server;
  server.script("POST", "/session/{id}/prompt_async", {FakeResponse::no_content()});
  FakeVossmere proxy;
  proxy.set_fallback([](const RecordedRequest&) { return FakeResponse::no_content(); });
  // Nothing listens there: only the proxy can answer.
  const std::string far = "http://127.0.0.1:9";
  struct Case {
    std::string label;
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string program;
    bool delivered;
  };
  // The TLS case points at a server that speaks plain HTTP, so no handshake can succeed; it shows
  // the choice of program and expects no ack.
  const std::vector<Case> cases = {
      {"local", server.base_url(), {}, ATB_HEADLESS_BINARY, true},
      {"localhost", "http://localhost:" + std::to_string(server.port()), {}, ATB_HEADLESS_BINARY, true},
      {"proxy", far, {{"http_proxy", proxy.base_url()}}, ATB_BINARY, true},
      {"tls", "https://127.0.0.1:" + std::to_string(server.port()), {}, ATB_BINARY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.clear_requests();
    proxy.clear_requests();
    WorkerProcess w({"--protocol", "opencode", "--endpoint", c.endpoint, "--session-id", "s1"}, c.env, "/dev/null",
                    "app-server", ATB_HEADLESS_BINARY);
    w.send("init_worker", Json::object(), "i1");
    // By the time this frame arrives the choice of program has been made, so the link read below
    // is settled.
    ASSERT_TRUE(w.wait_type("worker_ready"));
    std::error_code ec;
    // The process was started from the small binary. Seeing the main one under the same pid means
    // the hand-over replaces the program in place. A link that cannot be read gives an empty path
    // and fails the comparison without throwing.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(w.pid()) + "/exe", ec).string(), c.program);
    w.send("deliver_trellan", delivery("d1", "hi"), "r1");
    w.close_stdin();
    ASSERT_EQ(w.wait_exit(), 0);
    EXPECT_EQ(w.frames_of("delivery_ack").size(), c.delivered ? 1u : 0u);
    if (c.label == "proxy") {
      auto via = proxy.requests();
      ASSERT_EQ(via.size(), 1u);
      // A proxy is sent the whole URL as the request target, not just the path, which shows that
      // the request was meant for the far host.
      EXPECT_EQ(via[0].target, far + "/session/s1/prompt_async");
    } else if (c.delivered) {
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

// The label becomes the name suffix, so it has to keep to characters that gtest allows in test
// names.
INSTANTIATE_TEST_SUITE_P(Programs, AppServerWorker,
                         ::testing::Values(WorkerProgram{"SmallProgram", ATB_HEADLESS_BINARY},
                                           WorkerProgram{"MainProgram", ATB_BINARY}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace atb_test
