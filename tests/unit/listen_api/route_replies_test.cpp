// Every route handler against a loop the test plays: what reaches the loop,
// and how each answer, error and failed hand-over becomes the client's reply.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/listen_api/api_state.hpp"
#include "broker/listen_api/routes/agent_result_route.hpp"
#include "broker/listen_api/routes/delivery_routes.hpp"
#include "broker/listen_api/routes/info_routes.hpp"
#include "broker/listen_api/routes/model_route.hpp"
#include "broker/listen_api/routes/release_route.hpp"
#include "broker/listen_api/routes/send_route.hpp"
#include "broker/listen_api/routes/spawn_route.hpp"
#include "broker/listen_api/routes/terminal_routes.hpp"
#include "net/channel.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using atb::listen_api::ApiState;
using atb::listen_api::HttpRequest;
using atb::listen_api::HttpResponse;
using atb::listen_api::RouteHandler;
using atb::listen_api::RouteOutcome;
using atb::runtime::ListenApiRequest;
namespace rt = atb::runtime;
namespace routes = atb::listen_api::routes;

using Reply = std::pair<unsigned, Json>;

// What the played loop does with each request.
enum class Play { value, error, drop, keep, closed };

// Runs one handler on its own context while the test answers as the loop.
class PlayedLoop {
 public:
  // Splits one channel between the two sides: handlers send through state.request_tx as they would
  // to the broker's loop, and the test takes the requests from rx.
  PlayedLoop() {
    auto channel = atb::net::make_channel<ListenApiRequest>(rt::kApiRequestCapacity);
    state.request_tx = std::move(channel.sender);
    rx = std::move(channel.receiver);
  }

  // Starts the handler as a coroutine and then alternates between running it and playing the loop:
  // poll, hand each waiting request to answer, poll again, until a response is there. Everything
  // runs on the calling thread. It returns once the handler has replied, so a request left
  // unanswered must belong to a handler with a time limit.
  HttpResponse call(const RouteHandler& handler, HttpRequest request,
                    const std::function<void(ListenApiRequest&)>& answer) {
    std::optional<HttpResponse> out;
    auto running = handler(state, std::move(request));
    asio::co_spawn(ioc, std::move(running), [&](std::exception_ptr e, RouteOutcome outcome) {
      // Thrown from a completion handler, the exception leaves through poll() or run_one_for() and
      // so out of call(), where it fails the test.
      if (e) std::rethrow_exception(e);
      out = std::move(outcome.response);
    });
    while (!out) {
      // An io_context that has run out of work is stopped, and later poll() or run calls would
      // return at once without running new handlers. restart() clears that state before each turn.
      ioc.restart();
      ioc.poll();
      // try_recv gives no value both when the queue is empty and when the channel is closed, so
      // this ends in either case.
      for (auto taken = rx.try_recv(); taken.value; taken = rx.try_recv()) {
        // Storing the request keeps its reply sender alive after answer returns, so a silent
        // answer is not mistaken for a dropped one. The reference passed on lasts until the next
        // push_back.
        seen.push_back(std::move(*taken.value));
        answer(seen.back());
      }
      // Nothing more was ready, so this waits up to 20 ms for one handler, such as an expiring
      // timer, instead of spinning. The short limit brings control back to the queue.
      if (!out) {
        ioc.restart();
        ioc.run_one_for(20ms);
      }
    }
    return *out;
  }

  ApiState state;
  atb::net::Receiver<ListenApiRequest> rx;
  std::vector<ListenApiRequest> seen;
  // Declared last and therefore destroyed first: coroutine frames still waiting in the context go
  // away while the state and the channel they may refer to still exist.
  asio::io_context ioc;
};

// The content type is checked without ending the test, so the body is still parsed and compared.
// Plain-text rejections do not pass here and are compared directly.
Reply seen_reply(const HttpResponse& r) {
  EXPECT_EQ(r.content_type, "application/json") << r.body;
  return {r.status, Json::parse(r.body)};
}

// A success or error answer of the kind's own reply type.
void answer_with(ListenApiRequest& request, Play play, const Json& value, const std::string& error) {
  // The request kinds carry reply senders of different types, so the visitor picks the answer by
  // the sender's type at compile time. A sender type without a branch below would be left
  // unanswered.
  std::visit(
      [&](auto& r) {
        using Sender = std::decay_t<decltype(r.reply)>;
        // Moving the sender into a local destroys it on return, which is how the handler learns
        // that no answer will come. The request itself stays in seen.
        if (play == Play::drop) {
          Sender gone = std::move(r.reply);
          return;
        }
        // keep and closed send nothing and leave the sender in the stored request.
        if (play != Play::value && play != Play::error) return;
        bool ok = play == Play::value;
        if constexpr (std::is_same_v<Sender, rt::ApiReplySender>) {
          ok ? r.reply.send(rt::ApiReply(value)) : r.reply.send(rt::ApiReply(rt::ApiErrorText{error}));
        } else if constexpr (std::is_same_v<Sender, atb::net::OneShotSender<rt::WorkerReply>>) {
          // Splits the error text at its first ": " into a code and a message: "send_failed:
          // failed writing frame" becomes "send_failed" and "failed writing frame". A text without
          // that separator does not suit this reply type.
          auto colon = error.find(": ");
          ok ? r.reply.send(rt::WorkerReply(value))
             : r.reply.send(
                   rt::WorkerReply(rt::WorkerCallError{error.substr(0, colon), error.substr(colon + 2)}));
        } else if constexpr (std::is_same_v<Sender, atb::net::OneShotSender<rt::AgentResultReply>>) {
          // The refusal carries no text, so the agent result entry in the table has an empty
          // error, and the 401 text comes from the handler.
          ok ? r.reply.send(rt::AgentResultReply(value))
             : r.reply.send(rt::AgentResultReply(rt::ResultTokenRefused{}));
        } else if constexpr (std::is_same_v<Sender, atb::net::OneShotSender<rt::DeliveryModeReply>>) {
          // Typed replies ignore value and send fixed contents, which the on_value column must
          // repeat: manual_flush here, then 2 flushed with auto_inject, one queued message, and 3
          // flushed.
          ok ? r.reply.send(rt::DeliveryModeReply(rt::InboundDeliveryMode::ManualFlush))
             : r.reply.send(rt::DeliveryModeReply(rt::NoSuchWorker{error}));
        } else if constexpr (std::is_same_v<Sender, atb::net::OneShotSender<rt::SetDeliveryModeReply>>) {
          ok ? r.reply.send(rt::SetDeliveryModeReply(
                   rt::SetDeliveryModeOutcome{2, rt::InboundDeliveryMode::AutoInject}))
             : r.reply.send(rt::SetDeliveryModeReply(rt::NoSuchWorker{error}));
        } else if constexpr (std::is_same_v<Sender, atb::net::OneShotSender<rt::PendingInboundReply>>) {
          // mode and priority are not set, so the reply shows the entry's defaults, which
          // pending_entry in the table expects as "wait" and 0.
          atb::types::InboundQueueEntry entry;
          entry.from = "alice";
          entry.body = "hi";
          entry.target = "w";
          entry.queued_at_ms = 7;
          ok ? r.reply.send(rt::PendingInboundReply(std::vector<atb::types::InboundQueueEntry>{entry}))
             : r.reply.send(rt::PendingInboundReply(rt::NoSuchWorker{error}));
        } else if constexpr (std::is_same_v<Sender, atb::net::OneShotSender<rt::FlushReply>>) {
          // The explicit 64-bit type picks the count alternative of the reply; a plain 3 would be
          // an int.
          ok ? r.reply.send(rt::FlushReply(std::uint64_t{3}))
             : r.reply.send(rt::FlushReply(rt::NoSuchWorker{error}));
        }
      },
      request);
}

HttpRequest request_of(std::string method, std::string target, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> params = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  // A JSON content type is added only along with a body. Requests without a body therefore carry
  // no such header, and tests that need a different pairing change the request afterwards.
  if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  r.params = std::move(params);
  return r;
}

// One of two error shapes the routes use: code and message here, error with success set to false
// in flag_body.
Json error_body(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}
Json flag_body(const std::string& error) {
  return Json{{"error", error}, {"success", false}};
}
// Adds one member that names what the request was about, such as the agent's name or the
// recipient. In the table it appears for errors the loop answered, not for failures of the
// channel.
Json flag_body(const std::string& error, const char* key, const std::string& value) {
  Json b = flag_body(error);
  b[key] = value;
  return b;
}
// Many routes give this same reply whether the hand-over failed or the answer was dropped, so the
// table uses it in both columns.
const Json kClosed = error_body("internal_error", "internal channel closed");

// One row per route, with the reply expected for each way the loop can behave. The request is
// copied for each run, so the row can be used again.
struct Route {
  const char* what;
  RouteHandler handler;
  HttpRequest request;
  std::string error;  // the loop's error text for this kind
  Reply on_value;     // the loop answered {"ok":1} (typed kinds: their own value)
  Reply on_error;
  // Closed means the channel was shut before the call, so the request could not be handed over.
  // Dropped means the loop took the request and let go of its sender.
  Reply on_closed;
  Reply on_dropped;
};

std::vector<Route> route_table() {
  const Json ok{{"ok", 1}};
  const Json pending_entry{{"body", "hi"},  {"from", "alice"},   {"mode", "wait"},
                           {"priority", 0}, {"queued_at_ms", 7}, {"target", "w"}};
  // The tests call handlers without a router, so the path parameter is supplied by hand.
  auto name = std::vector<std::pair<std::string, std::string>>{{"name", "w"}};
  // The token has to be in place, or the handler would refuse with 401 before the loop saw the
  // request.
  auto token_request = request_of("POST", "/api/agent-result", R"({"data":1})");
  token_request.headers.push_back({"X-Agent-Result-Token", "t"});
  // The rows differ mainly in how a failure is told. Spawn, release, model, send and agent result
  // use the flag shape and keep closed apart from dropped. Input also keeps them apart but repeats
  // its code inside the message. The agent list and the threads hide failures behind a 200 with an
  // empty list. Resizing to 0 rows and metrics for an empty agent name pass the handler, and the
  // loop's error decides the reply.
  return {
      {"spawn",
       routes::spawn_agent_handler,
       request_of("POST", "/api/spawn", R"({"name":"a"})"),
       "boom",
       {200, ok},
       {500, flag_body("boom", "name", "a")},
       {500, flag_body("internal channel closed")},
       {500, flag_body("internal reply dropped")}},
      {"release",
       routes::release_agent_handler,
       request_of("DELETE", "/api/spawned/w", "", name),
       "boom",
       {200, ok},
       {500, flag_body("boom", "name", "w")},
       {500, flag_body("internal channel closed")},
       {500, flag_body("internal reply dropped")}},
      {"model",
       routes::set_agent_model_handler,
       request_of("POST", "/api/spawned/w/model", R"({"model":" opus "})", name),
       "unknown worker 'w'",
       {200, ok},
       {500, flag_body("unknown worker 'w'", "name", "w")},
       {500, flag_body("internal channel closed")},
       {500, flag_body("internal reply dropped")}},
      {"send",
       routes::send_message_handler(),
       request_of("POST", "/api/send", R"({"to":"bob","text":"hi"})"),
       "Agent \"bob\" not found and Vossmere publish failed: x",
       {200, ok},
       {404, flag_body("Agent \"bob\" not found and Vossmere publish failed: x", "to", "bob")},
       {500, flag_body("internal channel closed")},
       {500, flag_body("internal reply dropped")}},
      {"input",
       routes::write_agent_input_handler,
       request_of("POST", "/api/input/w", R"({"data":"x"})", name),
       "agent_not_found: no worker named 'w'",
       {200, ok},
       {404, error_body("agent_not_found", "agent_not_found: no worker named 'w'")},
       {500, error_body("internal_error", "internal_error: internal channel closed")},
       {500, error_body("internal_error", "internal_error: internal reply dropped")}},
      {"resize",
       routes::resize_agent_pty_handler,
       request_of("POST", "/api/resize/w", R"({"rows":0,"cols":80})", name),
       "invalid_dimensions: rows and cols must be >= 1",
       {200, ok},
       {400, error_body("invalid_request", "invalid_dimensions: rows and cols must be >= 1")},
       {500, kClosed},
       {500, kClosed}},
      {"snapshot",
       routes::get_agent_snapshot_handler,
       request_of("GET", "/api/spawned/w/snapshot?format=ansi", "", name),
       "send_failed: failed writing frame",
       {200, ok},
       {404, error_body("agent_not_found", "send_failed: failed writing frame")},
       {500, kClosed},
       {500, kClosed}},
      {"delivery-mode get",
       routes::get_delivery_mode_handler,
       request_of("GET", "/api/spawned/w/delivery-mode", "", name),
       "w",
       {200, Json{{"mode", "manual_flush"}}},
       {404, error_body("agent_not_found", "agent_not_found: no worker named 'w'")},
       {500, kClosed},
       {500, kClosed}},
      {"delivery-mode put",
       routes::set_delivery_mode_handler,
       request_of("PUT", "/api/spawned/w/delivery-mode", R"({"mode":" Auto_Inject "})", name),
       "w",
       {200, Json{{"flushed", 2}, {"mode", "auto_inject"}}},
       {404, error_body("agent_not_found", "agent_not_found: no worker named 'w'")},
       {500, kClosed},
       {500, kClosed}},
      {"pending",
       routes::list_pending_deliveries_handler,
       request_of("GET", "/api/spawned/w/pending", "", name),
       "w",
       {200, Json{{"pending", Json::array({pending_entry})}}},
       {404, error_body("agent_not_found", "agent_not_found: no worker named 'w'")},
       {500, kClosed},
       {500, kClosed}},
      {"flush",
       routes::flush_pending_deliveries_handler,
       request_of("POST", "/api/spawned/w/flush", "", name),
       "w",
       {200, Json{{"flushed", 3}}},
       {404, error_body("agent_not_found", "agent_not_found: no worker named 'w'")},
       {500, kClosed},
       {500, kClosed}},
      {"subscribe",
       routes::subscribe_channels_handler,
       request_of("POST", "/api/spawned/w/subscribe", R"({"channels":["A"]})", name),
       "unknown worker 'w'",
       {200, ok},
       {404, error_body("agent_not_found", "unknown worker 'w'")},
       {500, kClosed},
       {500, kClosed}},
      {"unsubscribe",
       routes::unsubscribe_channels_handler,
       request_of("POST", "/api/spawned/w/unsubscribe", R"({"channels":[]})", name),
       "unknown worker 'w'",
       {200, ok},
       {404, error_body("agent_not_found", "unknown worker 'w'")},
       {500, kClosed},
       {500, kClosed}},
      {"metrics",
       routes::get_metrics_handler,
       request_of("GET", "/api/metrics?agent="),
       "unknown worker ''",
       {200, ok},
       {404, error_body("agent_not_found", "unknown worker ''")},
       {500, kClosed},
       {500, kClosed}},
      {"status",
       routes::get_status_handler,
       request_of("GET", "/api/status"),
       "oops",
       {200, ok},
       {500, error_body("status_error", "oops")},
       {500, kClosed},
       {500, kClosed}},
      {"crash insights",
       routes::get_crash_insights_handler,
       request_of("GET", "/api/crash-insights"),
       "oops",
       {200, ok},
       {500, error_body("error", "oops")},
       {500, kClosed},
       {500, kClosed}},
      {"shutdown",
       routes::shutdown_broker_handler,
       request_of("POST", "/api/shutdown"),
       "oops",
       {200, ok},
       {500, error_body("shutdown_error", "oops")},
       {500, kClosed},
       {500, kClosed}},
      {"renew",
       routes::renew_session_handler,
       request_of("POST", "/api/session/renew"),
       "oops",
       {200, ok},
       {500, error_body("lease_error", "oops")},
       {500, kClosed},
       {500, kClosed}},
      {"preflight",
       routes::preflight_agents_handler,
       request_of("POST", "/api/preflight", R"({"agents":[{"name":" a ","cli":"claude"}]})"),
       "oops",
       {200, ok},
       {500, error_body("preflight_error", "oops")},
       {500, kClosed},
       {500, kClosed}},
      {"agent list",
       routes::list_spawned_handler,
       request_of("GET", "/api/spawned"),
       "oops",
       {200, ok},
       {200, Json{{"agents", Json::array()}, {"success", false}}},
       {200, Json{{"agents", Json::array()}, {"success", false}}},
       {200, Json{{"agents", Json::array()}, {"success", false}}}},
      {"threads",
       routes::list_threads_handler,
       request_of("GET", "/api/threads"),
       "oops",
       {200, ok},
       {200, Json{{"threads", Json::array()}}},
       {200, Json{{"threads", Json::array()}}},
       {200, Json{{"threads", Json::array()}}}},
      {"agent result",
       routes::agent_result_handler,
       token_request,
       "",
       {200, ok},
       {401, flag_body("invalid_result_token")},
       {500, flag_body("internal channel closed")},
       {500, flag_body("internal reply dropped")}},
  };
}

TEST(RouteReplies, EachFamilyAnswersValueErrorClosedAndDropped) {
  for (const auto& route : route_table()) {
    SCOPED_TRACE(route.what);
    // Play::keep is left out: it answers nothing, and call() returns only once the handler has
    // replied.
    for (Play play : {Play::value, Play::error, Play::drop, Play::closed}) {
      // A fresh loop for each run keeps a closed channel or earlier requests from reaching into
      // the next one.
      PlayedLoop loop;
      // Closing the receiver before the call makes the hand-over itself fail, so the answer
      // function is not run and seen stays empty.
      if (play == Play::closed) loop.rx.close();
      auto response = loop.call(route.handler, route.request, [&](ListenApiRequest& r) {
        answer_with(r, play, Json{{"ok", 1}}, route.error);
      });
      const Reply& expected = play == Play::value   ? route.on_value
                              : play == Play::error ? route.on_error
                              : play == Play::drop  ? route.on_dropped
                                                    : route.on_closed;
      // The streamed number is the position in Play: 0 value, 1 error, 2 drop, 4 closed.
      EXPECT_EQ(seen_reply(response), expected) << static_cast<int>(play);
      EXPECT_EQ(loop.seen.size(), play == Play::closed ? 0u : 1u);
    }
  }
}

// What the handlers put into the request they hand over.
TEST(RouteReplies, RequestsCarryTheRoutesFields) {
  // Runs one handler, answers with success and hands the captured request back for inspection.
  // at(0) throws if nothing reached the loop, and the std::get around each call throws if the
  // request is of another kind.
  auto one = [](RouteHandler handler, HttpRequest request) {
    PlayedLoop loop;
    loop.call(handler, std::move(request),
              [](ListenApiRequest& r) { answer_with(r, Play::value, Json{}, ""); });
    EXPECT_EQ(loop.seen.size(), 1u);
    return std::move(loop.seen.at(0));
  };
  // The blank in the name shows that path parameters are passed on as they are.
  auto name = std::vector<std::pair<std::string, std::string>>{{"name", "a b"}};

  // Trimming removes the U+2003 in front and the blank behind but keeps the one inside the name.
  // The time limit is given under its second spelling, timeoutMs.
  auto model = std::get<rt::api_request::SetModel>(
      one(routes::set_agent_model_handler,
          request_of("POST", "/x", R"({"model":"\u2003big model ","timeoutMs":5000})", name)));
  EXPECT_EQ(model.name, "a b");
  EXPECT_EQ(model.model, "big model");
  EXPECT_EQ(model.timeout_ms, 5000u);

  // The query value decodes to " TEXT ", yet the payload carries the settled name plain, so the
  // worker does not see the client's spelling.
  auto snapshot = std::get<rt::api_request::WorkerRequest>(
      one(routes::get_agent_snapshot_handler, request_of("GET", "/x?format=%20TEXT%20", "", name)));
  EXPECT_EQ(snapshot.frame_type, "snapshot_pty");
  EXPECT_EQ(snapshot.payload, (Json{{"format", "plain"}}));
  EXPECT_EQ(snapshot.timeout, 5000ms);

  auto resize = std::get<rt::api_request::ResizePty>(
      one(routes::resize_agent_pty_handler, request_of("POST", "/x", R"({"rows":30,"cols":100})", name)));
  EXPECT_EQ(resize.rows, 30);
  EXPECT_EQ(resize.cols, 100);

  // Input is decoded from JSON but not trimmed: the carriage return at the end must survive,
  // because it is part of what was typed.
  auto input = std::get<rt::api_request::WritePty>(
      one(routes::write_agent_input_handler, request_of("POST", "/x", R"({"data":"h\u00e9llo\r"})", name)));
  EXPECT_EQ(input.name, "a b");
  EXPECT_EQ(input.data, "h\xc3\xa9llo\r");

  // agent= with nothing after it is an empty name, while a query without agent, as in the next
  // request, gives no name at all. The two must stay distinct.
  auto metrics = std::get<rt::api_request::Metrics>(
      one(routes::get_metrics_handler, request_of("GET", "/api/metrics?agent=")));
  EXPECT_EQ(metrics.agent, std::optional<std::string>(""));
  auto all = std::get<rt::api_request::Metrics>(
      one(routes::get_metrics_handler, request_of("GET", "/api/metrics?other=1")));
  EXPECT_EQ(all.agent, std::nullopt);

  // Names are neither trimmed nor checked for duplicates here, and the unknown member x is
  // ignored. The loop gets both entries in order.
  auto preflight = std::get<rt::api_request::Preflight>(
      one(routes::preflight_agents_handler,
          request_of("POST", "/x",
                     R"({"agents":[{"name":" a ","cli":"claude"},{"name":" a ","cli":"codex","x":1}]})")));
  ASSERT_EQ(preflight.agents.size(), 2u);
  EXPECT_EQ(preflight.agents[0].name, " a ");
  EXPECT_EQ(preflight.agents[1].cli, "codex");

  // Recipient and text are trimmed and the mode is lower-cased, but the empty sender is passed on
  // as an empty string and not as absent.
  auto send = std::get<rt::api_request::Send>(
      one(routes::send_message_handler(),
          request_of("POST", "/x",
                     R"({"to":" bob ","content":" hi ","from":"","threadId":"t","mode":"STEER"})")));
  EXPECT_EQ(send.to, "bob");
  EXPECT_EQ(send.text, "hi");
  EXPECT_EQ(send.from, std::optional<std::string>(""));
  EXPECT_EQ(send.thread_id, std::optional<std::string>("t"));
  EXPECT_EQ(send.mode, std::optional<std::string>("steer"));

  // Ops and ops both arrive: the handler neither folds case nor removes duplicates.
  auto subscribe = std::get<rt::api_request::Subscribe>(one(
      routes::subscribe_channels_handler, request_of("POST", "/x", R"({"channels":["Ops","ops"]})", name)));
  EXPECT_EQ(subscribe.channels, (std::vector<std::string>{"Ops", "ops"}));

  // The mode is trimmed and compared without regard to case, then travels as an enum value.
  auto set_mode = std::get<rt::api_request::SetDeliveryMode>(
      one(routes::set_delivery_mode_handler, request_of("PUT", "/x", R"({"mode":" MANUAL_flush "})", name)));
  EXPECT_EQ(set_mode.mode, rt::InboundDeliveryMode::ManualFlush);

  // Uses the fallbacks together: result for data, agent for name and the bearer header for the
  // token. The text "yes" is no boolean, so the result stays final.
  auto result_request = request_of("POST", "/x", R"({"result":{"ok":true},"agent":"a","final":"yes"})");
  result_request.headers.push_back({"Authorization", "Bearer tok"});
  auto result = std::get<rt::api_request::AgentResult>(one(routes::agent_result_handler, result_request));
  EXPECT_EQ(result.result_token, "tok");
  EXPECT_EQ(result.name, std::optional<std::string>("a"));
  EXPECT_TRUE(result.final);
  EXPECT_EQ(result.metadata, std::nullopt);
}

// Refusals the handlers make before anything reaches the loop.
TEST(RouteReplies, RefusedBeforeTheLoop) {
  struct Case {
    const char* what;
    RouteHandler handler;
    HttpRequest request;
    unsigned status;
    std::string body_start;  // JSON compared whole when it starts with "{"
  };
  auto name = std::vector<std::pair<std::string, std::string>>{{"name", "w"}};
  // The body lacks data as well, so the 401 shows that the token is judged before the body.
  auto no_token = request_of("POST", "/api/agent-result", R"({"x":1})");
  // With no content type an empty release is accepted, as the route table shows. Once the header
  // is there the body is judged, so text/plain gives 415 and, in the next request, JSON with an
  // empty body gives 400.
  auto text_release = request_of("DELETE", "/x", "", name);
  text_release.headers.push_back({"Content-Type", "text/plain"});
  auto empty_json_release = request_of("DELETE", "/x", "", name);
  empty_json_release.headers.push_back({"Content-Type", "application/json"});
  // The body is set after request_of so that no content type is added to it.
  auto spawn_text = request_of("POST", "/api/spawn");
  spawn_text.body = R"({"name":"a"})";
  // The delivery mode and snapshot format refusals quote the client's text unchanged, so ' Later '
  // keeps its blanks, whereas an unknown send mode is quoted trimmed and in lower case. 70000 rows
  // fail while the body is read, unlike the 0 rows of the route table, which reach the loop.
  // Giving both spellings of the model's time limit is a refusal, not a choice of one. The J in
  // the raw strings is needed because their text contains a parenthesis followed by a quote.
  const Case cases[] = {
      {"bad mode", routes::set_delivery_mode_handler, request_of("PUT", "/x", R"({"mode":" Later "})", name),
       400,
       R"J({"code":"invalid_mode","message":"unsupported inbound delivery mode ' Later ' (expected 'auto_inject' or 'manual_flush')"})J"},
      {"empty mode", routes::set_delivery_mode_handler, request_of("PUT", "/x", R"({"mode":""})", name), 400,
       R"J({"code":"invalid_mode","message":"unsupported inbound delivery mode '' (expected 'auto_inject' or 'manual_flush')"})J"},
      {"mode missing", routes::set_delivery_mode_handler, request_of("PUT", "/x", R"({})", name), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"svg", routes::get_agent_snapshot_handler, request_of("GET", "/x?format=svg", "", name), 400,
       R"J({"code":"invalid_format","message":"unsupported snapshot format 'svg' (expected 'plain' or 'ansi')"})J"},
      {"format twice", routes::get_agent_snapshot_handler,
       request_of("GET", "/x?format=plain&format=ansi", "", name), 400,
       "Failed to deserialize query string: "},
      {"rows too big", routes::resize_agent_pty_handler,
       request_of("POST", "/x", R"({"rows":70000,"cols":80})", name), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"model blank", routes::set_agent_model_handler, request_of("POST", "/x", R"({"model":"  "})", name),
       400, R"({"error":"Missing required field: model","success":false})"},
      {"model line break", routes::set_agent_model_handler,
       request_of("POST", "/x", R"({"model":"a\n/quit"})", name), 400,
       R"({"error":"Invalid model: control characters are not allowed","success":false})"},
      {"model both names", routes::set_agent_model_handler,
       request_of("POST", "/x", R"({"model":"a","timeout_ms":1,"timeoutMs":2})", name), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"send missing", routes::send_message_handler(), request_of("POST", "/x", R"({"to":"  ","text":"hi"})"),
       400, R"({"error":"Missing required fields: to, message","success":false})"},
      {"send array", routes::send_message_handler(), request_of("POST", "/x", "[1]"), 400,
       R"({"error":"Missing required fields: to, message","success":false})"},
      {"spawn without json type", routes::spawn_agent_handler, spawn_text, 415,
       "Expected request with `Content-Type: application/json`"},
      {"spawn no name", routes::spawn_agent_handler, request_of("POST", "/x", R"({"name":7})"), 400,
       R"({"error":"Missing required field: name","success":false})"},
      {"release text body", routes::release_agent_handler, text_release, 415,
       "Expected request with `Content-Type: application/json`"},
      {"release empty json", routes::release_agent_handler, empty_json_release, 400,
       "Failed to parse the request body as JSON"},
      {"no token", routes::agent_result_handler, no_token, 401,
       R"({"error":"missing_result_token","success":false})"},
      {"preflight without cli", routes::preflight_agents_handler,
       request_of("POST", "/x", R"({"agents":[{"name":"a"}]})"), 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayedLoop loop;
    // Nothing is answered, because nothing should arrive. A handler that did pass its request on
    // would be left waiting for a reply.
    auto response = loop.call(c.handler, c.request, [](ListenApiRequest&) {});
    EXPECT_TRUE(loop.seen.empty());
    EXPECT_EQ(response.status, c.status) << response.body;
    // JSON refusals are compared as parsed values. The plain-text ones are matched by their start,
    // since what may follow is a detail not fixed here.
    if (c.body_start.starts_with("{")) {
      EXPECT_EQ(Json::parse(response.body), Json::parse(c.body_start));
    } else {
      EXPECT_EQ(response.body.rfind(c.body_start, 0), 0u) << response.body;
    }
  }
}

TEST(RouteReplies, SendGivesUpAfterItsLimitAndTheLateAnswerIsDropped) {
  PlayedLoop loop;
  // Holding the moved request keeps its reply sender alive. If it were destroyed, the handler
  // would report a dropped reply with 500 instead of running into its limit.
  std::optional<ListenApiRequest> kept;
  // The handler factory takes the limit, so 50 ms can stand in for its default and keep the test
  // short.
  auto response = loop.call(routes::send_message_handler(50ms),
                            request_of("POST", "/api/send", R"({"to":"bob","text":"hi"})"),
                            [&](ListenApiRequest& r) { kept = std::move(r); });
  EXPECT_EQ(seen_reply(response), (Reply{504, flag_body("broker request timed out")}));
  ASSERT_TRUE(kept);
  auto& send = std::get<rt::api_request::Send>(*kept);
  // After the timeout the receiving half is gone, so send() reports false and the late answer
  // reaches no one.
  EXPECT_FALSE(send.reply.send(rt::ApiReply(Json{{"late", true}})));
}

TEST(RouteReplies, LocalAnswers) {
  PlayedLoop loop;
  // Entries are workspace id, alias and whether it is the default. The first has no alias, so its
  // object leaves workspace_alias out, while an unset workspace key is written as null.
  loop.state.memberships = {{"ws1", std::nullopt, true}, {"ws2", "two", false}};
  loop.state.default_workspace_id = "ws1";
  loop.state.persist = true;
  // The bodies here are compared as text, so the sorted member order matters too. The two handlers
  // spell the same setting differently: defaultWorkspaceId here and default_workspace_id in the
  // session.
  auto config =
      loop.call(routes::get_config_handler, request_of("GET", "/api/config"), [](ListenApiRequest&) {});
  EXPECT_EQ(config.body,
            R"({"defaultWorkspaceId":"ws1","memberships":[{"is_default":true,"workspace_id":"ws1"},)"
            R"({"is_default":false,"workspace_alias":"two","workspace_id":"ws2"}],"workspaceKey":null})");
  // The version comes from ApiState's default, as the test sets none. An uptime of 0 holds because
  // less than a second should have passed since the state was made.
  auto session =
      loop.call(routes::get_session_handler, request_of("GET", "/api/session"), [](ListenApiRequest&) {});
  EXPECT_EQ(session.body,
            R"({"broker_version":"8.1.1","default_workspace_id":"ws1","mode":"persist","protocol_version":2,)"
            R"("uptime_secs":0,"workspace_key":null})");
  // Passing the time in avoids waiting: 2999 ms after the start is 2 whole seconds, cut down and
  // not rounded.
  EXPECT_EQ(routes::session_payload(loop.state, loop.state.started_at + 2999ms)["uptime_secs"], 2);
  EXPECT_EQ(session.content_type, "application/json");
  auto stats = loop.call(routes::history_stats_handler, request_of("GET", "/api/history/stats"),
                         [](ListenApiRequest&) {});
  EXPECT_EQ(
      stats.body,
      R"({"activeSessions":0,"messageCount":0,"oldestMessageDate":null,"sessionCount":0,"uniqueAgents":0})");
  // The 501 answer repeats the name from the path parameters and does not ask the loop whether
  // such an agent exists.
  auto interrupt = loop.call(routes::interrupt_agent_handler, request_of("POST", "/x", "", {{"name", "x y"}}),
                             [](ListenApiRequest&) {});
  EXPECT_EQ(interrupt.status, 501u);
  EXPECT_EQ(
      interrupt.body,
      R"({"error":"Agent interrupt is not yet supported by the broker HTTP API.","name":"x y","success":false})");
  // The answer functions above do nothing, so this confirms that the replies came from the state
  // or the handler itself.
  EXPECT_TRUE(loop.seen.empty());
}

TEST(RouteReplies, SessionTextIsTheSessionObjectsDump) {
  struct Case {
    std::optional<std::string> default_id, workspace_key;
    std::string version;
    bool persist;
    std::chrono::milliseconds after;
  };
  // The values exercise what writing JSON text must get right: null against an empty string,
  // quotes and a backslash, control characters, and a non-ASCII letter. 90061000 ms gives an
  // uptime of 90061 seconds.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "8.1.1", false, 0ms},
      {"ws1", "wk_\"quoted\"\\", "8.1.1", true, 2999ms},
      {"w\u00e9\n\t\x01", "", "", false, 90061000ms},
  };
  for (const auto& c : cases) {
    ApiState state;
    state.default_workspace_id = c.default_id;
    state.workspace_key = c.workspace_key;
    state.version = c.version;
    state.persist = c.persist;
    // Both functions get the same moment, so their uptimes can't differ by a second that passes
    // between the two calls.
    const auto now = state.started_at + c.after;
    EXPECT_EQ(routes::session_text(state, now), routes::session_payload(state, now).dump()) << c.version;
  }
  ApiState state;
  // A clock reading 5 s before the start has to give the same text from both as well; which number
  // they show is not fixed here.
  EXPECT_EQ(routes::session_text(state, state.started_at - 5s),
            routes::session_payload(state, state.started_at - 5s).dump());
}

}  // namespace
