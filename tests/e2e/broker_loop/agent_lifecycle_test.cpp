// Agents started, re-modelled and released through the broker's requests:
// a whole broker in this process against the service fake with a real PTY
// worker over the echoing fake agent, and the loop harness's child
// processes for releases, model changes, agent results and preflights.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>

#include "broker/delivery/pending_deliveries.hpp"
#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/runtime_paths.hpp"
#include "loop_harness.hpp"
#include "support/beside_calls.hpp"
#include "support/in_process_broker.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {
namespace {

namespace api = atb::runtime::api_request;
using atb::runtime::AgentResultReply;
using atb::runtime::ApiErrorText;
using atb::runtime::ApiReply;

const std::string kEchoAgent = std::string(ATB_FAKES_DIR) + "/fake-echo-agent";

// Flattens the outcomes to one string, so a test can compare an error text directly. A JSON answer
// comes out in marks, such as `<json {"queued":3}>`, and a missing one as `<no reply>`, so neither
// passes for an expected error and the failure shows what came instead.
std::string text_of(const std::optional<ApiReply>& reply) {
  if (!reply) return "<no reply>";
  if (auto* e = std::get_if<ApiErrorText>(&*reply)) return e->message;
  return "<json " + std::get<Json>(*reply).dump() + ">";
}
// An error or a missing reply becomes a JSON string that holds its text. It never equals an
// expected object, and the failed comparison prints the reason.
Json json_of(const std::optional<ApiReply>& reply) {
  if (!reply || !std::holds_alternative<Json>(*reply)) return Json("<not json: " + text_of(reply) + ">");
  return std::get<Json>(*reply);
}
// A file that is not there yet reads as empty, so the input log can be polled before the agent has
// written to it.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Keeps the order of the events. One without a `kind` counts as having an empty one and is left
// out.
std::vector<Json> of_kind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("kind", "") == kind) out.push_back(e);
  return out;
}

// A request through the dispatch of a whole in-process broker, and its
// answer (a release sends it from its own task once the worker is gone).
template <class Reply, class Kind>
std::optional<Reply> ask(InProcessBroker& b, Kind kind) {
  // The sender travels inside the request while the receiver stays here. The coroutine fills
  // `answer` by reference, so it must have run to its end before the return below.
  auto shot = atb::net::make_oneshot<Reply>();
  kind.reply = std::move(shot.sender);
  std::optional<Reply> answer;
  b.run([&]() -> asio::awaitable<void> {
    auto handling =
        atb::runtime::handle_api_request(atb::runtime::ListenApiRequest(std::move(kind)), b.state());
    co_await std::move(handling);
    // Comes before the wait for the answer, so that calls the handler left running beside it are
    // finished when the caller goes on to look at the state.
    auto finishing = finish_beside_calls(b.state());
    co_await std::move(finishing);
    auto waiting = shot.receiver.wait();
    answer = co_await std::move(waiting);
  });
  return answer;
}

// Hands arriving worker frames to the loop's handler until `done` holds (60 s at most).
bool pump_until(InProcessBroker& b, std::vector<Json>& seen, const std::function<bool()>& done) {
  bool reached = false;
  b.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = SteadyClock::now() + 60s;
    // The condition is tested before the time limit and again after each frame, so `reached` holds
    // the result of the last test. If it holds at once, no frame is taken. At the limit the
    // function returns false.
    while (!(reached = done()) && SteadyClock::now() < deadline) {
      auto taken = b.state().worker_frames.try_recv();
      if (taken.value) {
        // Copied before the handler takes the frame by move, so a test can look through the frames
        // afterwards.
        seen.push_back(taken.value->value);
        auto handling = atb::runtime::handle_worker_frame(b.state(), std::move(*taken.value));
        co_await std::move(handling);
        continue;
      }
      // Nothing has arrived. The pause gives other work on this executor a turn, without which no
      // new frame could come in.
      asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  });
  return reached;
}

// Follows one agent through its whole life, each step building on the state the last one left: the
// spawn gives the token that the results use, the second spawn needs the name taken, the model
// change needs a running agent, and the release must undo what the spawn recorded. Steps cannot be
// moved without checking the counts that follow them.
TEST(AgentLifecycle, SpawnTypesTheTaskRecordsTheAgentChangesModelAndReleases) {
  InProcessBroker::Options o;
  o.worker_program = std::string(ATB_BINARY);
  InProcessBroker b(o);
  ASSERT_FALSE(b.start_error()) << *b.start_error();
  auto& state = b.state();
  const auto input_log = b.folder() / "agent-input";
  // Has to be set before the spawn, as a process gets its environment when it starts. The log is
  // how the test sees what was really typed into the agent.
  state.workers.base_env.emplace_back("FAKE_INPUT_LOG", input_log.string());
  const auto continuity = atb::runtime::continuity_dir(state.runtime_paths.state_path);
  std::filesystem::create_directories(continuity);
  // The file name is the `continue_from` value plus `.json`, and its two fields reappear in the
  // task text expected below.
  std::ofstream(continuity / "old.json") << R"({"initial_task":"triage","summary":"half done"})";

  // Builds a new request each time because ask() moves it away. The same one is sent again later
  // to meet the name that is already taken.
  auto spawn = [] {
    api::Spawn s{.name = "w1", .cli = kEchoAgent, .task = "finish the report", .continue_from = "old"};
    s.agent_result_schema = Json{{"type", "object"}};
    s.restart_policy = Json{{"max_restarts", 2}};
    return s;
  };
  auto reply = json_of(ask<ApiReply>(b, spawn()));
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  EXPECT_EQ(reply["name"], "w1");
  EXPECT_EQ(reply["runtime"], "pty");
  EXPECT_EQ(reply["pre_registered"], true);
  EXPECT_TRUE(reply["warning"].is_null());
  EXPECT_TRUE(reply["model"].is_null());
  ASSERT_TRUE(reply["pid"].is_number_unsigned());
  EXPECT_EQ(reply["pid"], *state.workers.workers.at("w1").child.id());

  // The task as the agent must get it: `triage` and `half done` come from old.json, and the
  // request's own task follows under its heading. The agent's record and its restart inputs must
  // both hold this full text, not just "finish the report".
  const std::string task =
      "## Continuity Context (from previous session as 'old')\nPrevious task: triage\n"
      "Session summary: half done\n\n\n## Current Task\nfinish the report";
  ASSERT_TRUE(state.broker_state.agents.count("w1"));
  // A reference into the map. The release further down erases the entry, so `record` must not be
  // used after it.
  const auto& record = state.broker_state.agents.at("w1");
  EXPECT_EQ(record.parent, "Dashboard");
  EXPECT_EQ(record.initial_task, task);
  EXPECT_EQ(record.pid, reply["pid"].template get<std::uint32_t>());
  EXPECT_EQ(record.channels, (std::vector<std::string>{"general", "engineering"}));
  ASSERT_TRUE(record.spec);
  EXPECT_EQ(record.spec->cli, kEchoAgent);
  ASSERT_EQ(state.result_tokens.size(), 1u);
  // Copied out of the map, as the token is tried once more after the release has removed it.
  const std::string token = state.result_tokens.begin()->first;
  EXPECT_EQ(state.result_tokens.begin()->second, "w1");
  EXPECT_EQ(state.agent_spawn_count, 1u);
  EXPECT_EQ(state.agent_stats.entries.at("w1").spawns, 1u);
  ASSERT_TRUE(state.restart_states.count("w1"));
  EXPECT_EQ(state.restart_states.at("w1").policy.max_restarts, 2u);
  EXPECT_EQ(state.restart_states.at("w1").inputs.initial_task, task);
  EXPECT_EQ(state.restart_states.at("w1").inputs.spawn.parent, "Dashboard");
  EXPECT_FALSE(state.restart_states.at("w1").inputs.spawn.agent_token);
  // The service's own spawn request for this agent will be taken as seen.
  EXPECT_FALSE(state.dedup.insert_if_new(
      "control:" + *state.default_workspace_id + ":agent.spawn_requested:w1", atb::DedupCache::Clock::now()));
  // Registered at the service before the worker started.
  const Json service_state = b.model().state();
  bool registered = false;
  for (const auto& a : service_state["workspaces"][0]["agents"]) registered = registered || a["name"] == "w1";
  EXPECT_TRUE(registered) << service_state.dump();

  b.settle();
  auto spawned = of_kind(b.take_dashboard(), "agent_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["source"], "http_api");
  EXPECT_EQ(spawned[0]["pre_registered"], true);
  EXPECT_EQ(spawned[0]["cli"], kEchoAgent);
  EXPECT_TRUE(spawned[0]["provider"].is_null());
  EXPECT_TRUE(spawned[0]["registration_warning"].is_null());
  EXPECT_EQ(spawned[0]["pid"], reply["pid"]);

  // Once the worker is ready, the first task is typed into the agent.
  std::vector<Json> frames;
  // The text alone is not enough: the task counts as entered when the carriage return has followed
  // it. Looking for the text first also keeps back() from being called on an empty log.
  ASSERT_TRUE(pump_until(b, frames, [&] {
    auto typed = read_all(input_log);
    return typed.find("finish the report") != std::string::npos && typed.back() == '\r';
  })) << read_all(input_log);
  const auto typed = read_all(input_log);
  EXPECT_NE(typed.find("Previous task: triage"), std::string::npos) << typed;
  EXPECT_FALSE(state.workers.initial_tasks.count("w1"));

  // Two results with one token get two ids; the claimed name must match exactly.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto posted = ask<AgentResultReply>(b, api::AgentResult{.result_token = token, .data = Json{{"n", i}}});
    ASSERT_TRUE(posted && std::holds_alternative<Json>(*posted));
    ids.insert(std::get<Json>(*posted)["result_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  // The token is valid here, so the capital letter in `W1` is the sole reason for the refusal.
  auto wrong = ask<AgentResultReply>(b, api::AgentResult{.result_token = token, .name = "W1"});
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(std::holds_alternative<atb::runtime::ResultTokenRefused>(*wrong));

  // A second start of the name fails after the pre-registration and leaves no token behind.
  auto again = ask<ApiReply>(b, spawn());
  EXPECT_EQ(text_of(again), "agent 'w1' already exists");
  EXPECT_EQ(state.result_tokens.size(), 1u);
  EXPECT_EQ(state.agent_spawn_count, 1u);

  // The model command is typed and entered as the agent's own command.
  auto modelled = ask<ApiReply>(b, api::SetModel{.name = "w1", .model = "opus", .timeout_ms = 500});
  EXPECT_EQ(json_of(modelled), (Json{{"model", "opus"}, {"name", "w1"}, {"success", true}}));
  // Marks where the frames of the model change begin, so the check for `worker_error` below leaves
  // out those of the spawn.
  const std::size_t before = frames.size();
  ASSERT_TRUE(pump_until(b, frames, [&] {
    auto t = read_all(input_log);
    // `/model opus` and the carriage return make 11 + 1 = 12 characters. The end of the log is
    // compared, since the first task stands before it.
    return t.size() >= 12 && t.ends_with("/model opus\r");
  })) << read_all(input_log);
  // The worker confirms the first task's delivery.
  ASSERT_TRUE(pump_until(b, frames, [&] { return state.pending_deliveries.empty(); }));
  for (std::size_t i = before; i < frames.size(); ++i)
    EXPECT_NE(frames[i]["type"], "worker_error") << frames[i];

  auto released = ask<ApiReply>(b, api::Release{.name = "w1", .reason = "done"});
  EXPECT_EQ(json_of(released), (Json{{"name", "w1"}, {"success", true}}));
  EXPECT_FALSE(state.workers.workers.count("w1"));
  EXPECT_FALSE(state.broker_state.agents.count("w1"));
  EXPECT_TRUE(state.result_tokens.empty());
  EXPECT_FALSE(state.restart_states.count("w1"));
  // The statistics outlive the agent. Its entry stays, now with one release counted, while the
  // worker, record, token and restart state are gone.
  EXPECT_EQ(state.agent_stats.entries.at("w1").releases, 1u);
  EXPECT_EQ(state.agent_stats.entries.at("w1").status, atb::runtime::AgentLifecycle::Released);
  auto after = ask<AgentResultReply>(b, api::AgentResult{.result_token = token});
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<atb::runtime::ResultTokenRefused>(*after));
  b.settle();
  auto events = b.take_dashboard();
  // Two, from the two accepted results above. The posts refused for a wrong name or a dead token
  // announce nothing.
  EXPECT_EQ(of_kind(events, "agent_result").size(), 2u);
  EXPECT_EQ(of_kind(events, "agent_released").size(), 1u);
  EXPECT_TRUE(of_kind(events, "delivery_dropped").empty()) << Json(events).dump();
  const Json service_after = b.model().state();
  for (const auto& a : service_after["workspaces"][0]["agents"])
    if (a["name"] == "w1") {
      EXPECT_EQ(a["status"], "offline");
    }
}

TEST(AgentLifecycle, SpawnRefusedByTheServiceStartsNothing) {
  InProcessBroker::Options o;
  o.worker_program = std::string(ATB_BINARY);
  InProcessBroker b(o);
  ASSERT_FALSE(b.start_error()) << *b.start_error();
  // Queued before the request, so that the pre-registration itself meets the conflict. Unlike the
  // rate limit in the next test, this error ends the spawn.
  b.model().inject_error("POST", "/v1/agents/spawn", 409, "conflict", "name is taken");
  auto reply = ask<ApiReply>(b, api::Spawn{.name = "w2", .cli = kEchoAgent});
  const auto text = text_of(reply);
  // Just the start is compared, because what follows the colon is the text of the service's error.
  EXPECT_EQ(text.rfind("failed to pre-register worker 'w2': ", 0), 0u) << text;
  EXPECT_TRUE(b.state().workers.workers.empty());
  EXPECT_TRUE(b.state().broker_state.agents.empty());
  EXPECT_EQ(b.state().agent_spawn_count, 0u);

  // A bad option is refused before the service hears of it.
  b.service().clear_requests();
  auto bad = ask<ApiReply>(b, api::Spawn{.name = "w3", .cli = kEchoAgent, .transport = "ssh"});
  EXPECT_EQ(text_of(bad), "unsupported transport 'ssh' (expected 'pty' or 'headless')");
  EXPECT_TRUE(b.service().requests_to("POST", "/v1/agents/spawn").empty());
}

// A rate limit that outlasts the three attempts does not stop the spawn; a
// token of the client's own still counts as registered.
TEST(AgentLifecycle, RateLimitedPreRegistrationGoesOnWithAWarning) {
  InProcessBroker::Options o;
  o.worker_program = std::string(ATB_BINARY);
  InProcessBroker b(o);
  ASSERT_FALSE(b.start_error()) << *b.start_error();
  struct Row {
    std::string name;
    std::optional<std::string> token;
  };
  // The rows differ in the client's token alone: `w6` has none and must report `pre_registered`
  // false, `w7` brings `at_own` and must report true. Both still get the warning.
  for (const auto& row : {Row{"w6", std::nullopt}, Row{"w7", std::string("at_own")}}) {
    // The error is given three times, one for each attempt, and set again in each round because
    // the attempts of the round before have used it up.
    b.model().inject_error("POST", "/v1/agents/spawn", 429, "rate_limited", "slow down", 3);
    auto reply =
        json_of(ask<ApiReply>(b, api::Spawn{.name = row.name, .cli = kEchoAgent, .agent_token = row.token}));
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    EXPECT_EQ(reply["pre_registered"], row.token.has_value()) << row.name;
    ASSERT_TRUE(reply["warning"].is_string()) << reply.dump();
    const std::string warning = reply["warning"];
    EXPECT_EQ(warning.rfind("failed to pre-register worker '" + row.name + "': ", 0), 0u) << warning;
    b.settle();
    // Taking the events also empties the list, so the second round finds the one event of `w7` and
    // not that of `w6` as well.
    auto spawned = of_kind(b.take_dashboard(), "agent_spawned");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0]["registration_warning"], warning);
    EXPECT_EQ(spawned[0]["pre_registered"], row.token.has_value());
    EXPECT_TRUE(b.state().workers.workers.count(row.name));
  }
}

// The event id also goes into the text, so `e1` gives "hello e1" and deliveries to one worker can
// be told apart.
atb::requests::NewDelivery delivery_to(const std::string& worker, const std::string& event_id) {
  atb::requests::NewDelivery d;
  d.worker = worker;
  d.event_id = event_id;
  d.from = "alice";
  d.target = worker;
  d.body = "hello " + event_id;
  return d;
}

// Fills the tables by hand for two workers and releases one, so that each check can show both that
// the entries of `w` are gone and that those of `v` are untouched.
TEST(AgentLifecycle, ReleaseReportsUnconfirmedDeliveriesAndCanBeRepeated) {
  LoopHarness h;
  h.add_recorder("w");
  h.add_recorder("v");
  h.state->result_tokens = {{"arr_w", "w"}, {"arr_v", "v"}};
  h.state->broker_state.agents["w"] = atb::types::PersistedAgent{};
  h.state->inbound_queues["w"].mode = atb::runtime::InboundDeliveryMode::ManualFlush;
  for (const char* id : {"e1", "e2"})
    ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, delivery_to("w", id))).result.ok());
  ASSERT_TRUE(h.run(atb::requests::deliver_new(*h.state, delivery_to("v", "e3"))).result.ok());
  auto pending_call = atb::net::make_oneshot<atb::runtime::WorkerReply>();
  // The 60 s are far longer than the steps up to the release, so the error this caller gets comes
  // from the worker's going and not from its own time limit.
  api::WorkerRequest call{.name = "w", .frame_type = "snapshot_pty", .timeout = 60s};
  call.reply = std::move(pending_call.sender);
  h.run(atb::runtime::handle_api_request(atb::runtime::ListenApiRequest(std::move(call)), *h.state));
  // Two deliveries and the snapshot request make three frames. With these recorded, the stop frame
  // of the release has something to come after.
  h.wait_recorded("w", 3);
  (void)h.take_events();

  auto released = h.request<ApiReply>(api::Release{.name = "w"});
  EXPECT_EQ(json_of(released), (Json{{"name", "w"}, {"success", true}}));
  auto events = h.take_events();
  // Four events in a fixed order: one `delivery_dropped` with count 2, one failure each for `e1`
  // and `e2`, and the release last. As the request gives no reason, the release event has no such
  // field.
  ASSERT_EQ(events.size(), 4u) << Json(events).dump();
  EXPECT_EQ(events[0],
            (Json{{"count", 2}, {"kind", "delivery_dropped"}, {"name", "w"}, {"reason", "agent_released"}}));
  EXPECT_EQ(events[1]["kind"], "message_delivery_failed");
  EXPECT_EQ(events[2]["kind"], "message_delivery_failed");
  EXPECT_EQ(events[3], (Json{{"kind", "agent_released"}, {"name", "w"}}));
  // The gone worker's caller is answered, its tables are cleared, the other worker keeps its own.
  auto answer = pending_call.receiver.try_take();
  ASSERT_TRUE(answer.value);
  EXPECT_TRUE(std::holds_alternative<atb::runtime::WorkerCallError>(*answer.value));
  // Of the three deliveries made, the one left is `e3`, which belongs to `v`.
  EXPECT_EQ(h.state->pending_deliveries.size(), 1u);
  EXPECT_EQ(h.state->result_tokens, (std::map<std::string, std::string>{{"arr_v", "v"}}));
  EXPECT_FALSE(h.state->inbound_queues.count("w"));
  EXPECT_FALSE(h.state->broker_state.agents.count("w"));
  EXPECT_TRUE(h.state->pending_worker_requests.empty());
  // The worker was told to stop, after the frames it already had.
  auto frames = h.recorded("w");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "shutdown_worker");

  // Again: already gone, still a success, a stale record goes, and nothing is announced.
  h.state->broker_state.agents["w"] = atb::types::PersistedAgent{};
  // There is no worker now, so the request goes the way for an unknown name. The reason given with
  // it appears nowhere, as no event is sent.
  auto twice = h.request<ApiReply>(api::Release{.name = "w", .reason = "again"});
  EXPECT_EQ(json_of(twice), (Json{{"name", "w"}, {"success", true}}));
  EXPECT_FALSE(h.state->broker_state.agents.count("w"));
  EXPECT_TRUE(h.take_events().empty());

  // Nothing pending: no dropped-delivery event.
  h.add_recorder("u");
  (void)h.request<ApiReply>(api::Release{.name = "u"});
  events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "agent_released");
}

// The refused changes run first and the accepted one last on the same worker `p`. A frame written
// by a refusal would stand before the two expected ones and change their count.
TEST(AgentLifecycle, ModelChangeTypesTwoFramesOrRefusesWritingNothing) {
  LoopHarness h;
  h.add_recorder("p");
  h.add_recorder("head", atb::types::AgentRuntime::Headless);
  h.add_closed_stdin("shut");
  struct Row {
    std::string name, model, text;
  };
  // One row for each ground of refusal. The control characters are tried in the middle and at the
  // end, and `\x7f` lies outside the low range of the other two. In `op\x1bus` the escape ends at
  // the `u` because that is no hex digit; a letter from a to f there would become part of it.
  const std::vector<Row> refusals = {
      {"nobody", "opus", "unknown worker 'nobody'"},
      {"head", "opus",
       "unsupported_runtime: worker 'head' is headless; model change is only supported on PTY workers"},
      {"p", "op\x1bus", "invalid_model: model must not contain control characters"},
      {"p", "opus\n", "invalid_model: model must not contain control characters"},
      {"p", "opus\x7f", "invalid_model: model must not contain control characters"},
      {"shut", "opus", "failed writing model command to worker 'shut'"},
  };
  for (const auto& row : refusals)
    EXPECT_EQ(text_of(h.request<ApiReply>(api::SetModel{.name = row.name, .model = row.model})), row.text)
        << row.name << " " << row.model;

  auto done = h.request<ApiReply>(api::SetModel{.name = "p", .model = "sonnet-4.5"});
  EXPECT_EQ(json_of(done), (Json{{"model", "sonnet-4.5"}, {"name", "p"}, {"success", true}}));
  // The command and the carriage return come as two frames, the text first, so that the agent gets
  // the key press apart from the text.
  auto frames = h.wait_recorded("p", 2);
  ASSERT_EQ(frames.size(), 2u) << "refusals wrote nothing";
  EXPECT_EQ(frames[0]["type"], "write_pty");
  EXPECT_EQ(frames[0]["payload"], (Json{{"data", "/model sonnet-4.5"}}));
  EXPECT_EQ(frames[1]["payload"], (Json{{"data", "\r"}}));
  EXPECT_TRUE(h.recorded("head").empty());
}

TEST(AgentLifecycle, AgentResultsNeedAKnownTokenAndTheExactName) {
  LoopHarness h;
  // The one known token. Its owner has a capital letter, which lets the rows below try the name in
  // another case.
  h.state->result_tokens = {{"arr_1", "Worker"}};
  struct Row {
    std::string token;
    std::optional<std::string> name;
    bool accepted;
  };
  // The name may be left out, but if given it must match exactly. An unknown or empty token is
  // refused even when the name is right.
  const std::vector<Row> rows = {{"arr_1", std::nullopt, true},
                                 {"arr_1", std::string("Worker"), true},
                                 {"arr_1", std::string("worker"), false},
                                 {"arr_2", std::nullopt, false},
                                 {"", std::string("Worker"), false}};
  // regex_match() compares the whole string, so an id is exactly `ar_` and 32 lower-case hex
  // digits, 35 characters in all.
  const std::regex id_form("ar_[0-9a-f]{32}");
  std::set<std::string> ids;
  for (const auto& row : rows) {
    auto reply = h.request<AgentResultReply>(api::AgentResult{
        .result_token = row.token, .name = row.name, .data = Json{{"ok", 1}}, .final = true});
    ASSERT_TRUE(reply);
    auto events = h.take_events();
    if (!row.accepted) {
      EXPECT_TRUE(std::holds_alternative<atb::runtime::ResultTokenRefused>(*reply)) << row.token;
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Json>(*reply));
    const auto& body = std::get<Json>(*reply);
    const std::string id = body["result_id"];
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    ids.insert(id);
    EXPECT_EQ(body, (Json{{"name", "Worker"}, {"result_id", id}, {"success", true}}));
    ASSERT_EQ(events.size(), 1u);
    // The whole object is compared, so a new field in the event fails here. The id must be the one
    // the caller was given, and `metadata` is null because the request sets none.
    EXPECT_EQ(events[0], (Json{{"data", {{"ok", 1}}},
                               {"final", true},
                               {"kind", "agent_result"},
                               {"metadata", nullptr},
                               {"name", "Worker"},
                               {"result_id", id}}));
  }
  // Two of the five rows are accepted, and the same token and data must still give two different
  // ids.
  EXPECT_EQ(ids.size(), 2u);
}

TEST(AgentLifecycle, PreflightAnswersBeforeTheRegistrationsFinish) {
  InProcessBroker b;
  ASSERT_FALSE(b.start_error()) << *b.start_error();
  b.service().clear_requests();
  // Set before the request, so that no registration can finish. An answer that waited for one of
  // them would then not come.
  b.service().hold("POST", "/v1/agents/spawn");
  api::Preflight preflight;
  preflight.agents = {{"p1", "claude"}, {"p2", "codex"}, {"p3", "claude"}};
  // ask() returns here although the service still holds the registrations, so its wait for calls
  // beside the loop does not cover them.
  auto reply = ask<ApiReply>(b, std::move(preflight));
  EXPECT_EQ(json_of(reply), (Json{{"queued", 3}}));
  // The three registrations run on their own while the service holds them.
  b.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = SteadyClock::now() + 30s;
    while (b.service().held_count() < 3 && SteadyClock::now() < deadline) {
      asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(b.service().held_count(), 3u);
  std::set<std::string> names;
  // The three may arrive in any order, hence the set of names.
  for (const auto& r : b.service().requests_to("POST", "/v1/agents/spawn"))
    names.insert(Json::parse(r.body).value("name", ""));
  EXPECT_EQ(names, (std::set<std::string>{"p1", "p2", "p3"}));
  // Lets the held registrations go on, so that they are not left waiting for the service for the
  // rest of the test.
  b.service().release_held();

  // An empty list is a valid request and is answered with a count of 0, not with an error.
  auto none = ask<ApiReply>(b, api::Preflight{});
  EXPECT_EQ(json_of(none), (Json{{"queued", 0}}));
}

}  // namespace
}  // namespace atb_test
