// Handing requests to the loop over real sockets, the test playing the loop:
// replies, dropped replies, a closed channel, back-pressure at 32, clients
// that leave before and after hand-over, and the input lock's order.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include "broker/listen_api/error_responses.hpp"
#include "broker/listen_api/forward.hpp"
#include "support/api_harness.hpp"
#include "support/wire_client.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace atb::listen_api;
namespace req = atb::runtime::api_request;
using atb::runtime::ApiErrorText;
using atb::runtime::ListenApiRequest;
using atb_test::ApiHarness;
using atb_test::http_request;
using atb_test::WireConnection;

const char* failure_text(LoopFailure f) {
  switch (f) {
    case LoopFailure::none:
      return "none";
    case LoopFailure::closed:
      return "closed";
    case LoopFailure::dropped:
      return "dropped";
    case LoopFailure::timed_out:
      return "timed_out";
  }
  return "?";
}

// Forwards a Status; the answer names what came back.
boost::asio::awaitable<RouteOutcome> status_route(ApiState state, HttpRequest request) {
  std::optional<std::chrono::steady_clock::duration> limit;
  if (request.query() == "limit") limit = std::chrono::milliseconds(200);
  auto forwarding = forward_to_loop(state.request_tx, req::Status{}, limit);
  auto answer = co_await std::move(forwarding);
  if (!answer) co_return api_error_response(500, failure_text(answer.failure), "");
  if (auto* error = std::get_if<ApiErrorText>(&*answer.reply))
    co_return api_error_response(500, "status_error", error->message);
  co_return HttpResponse::json(200, std::get<nlohmann::json>(*answer.reply).dump());
}

// Writes under the agent's input lock, as the input route does.
boost::asio::awaitable<RouteOutcome> input_route(ApiState state, HttpRequest request) {
  auto locking = state.pty_input_locks->lock(request.param("name"));
  auto guard = co_await std::move(locking);
  req::WritePty write;
  write.name = request.param("name");
  write.data = request.body;
  auto forwarding = forward_to_loop(state.request_tx, std::move(write));
  auto answer = co_await std::move(forwarding);
  if (!answer) co_return internal_channel_closed_response();
  co_return HttpResponse::json(200, "{}");
}

ApiHarness::Options options() {
  ApiHarness::Options o;
  o.api_key = std::nullopt;
  o.extra_routes = [](ApiRouter& r) {
    r.add("GET", "/t/status", status_route);
    r.add("POST", "/t/input/{name}", input_route);
  };
  return o;
}

req::Status take_status(ApiHarness& h) {
  auto got = h.next_request();
  EXPECT_TRUE(got);
  EXPECT_TRUE(got && std::holds_alternative<req::Status>(*got));
  return std::get<req::Status>(std::move(*got));
}

TEST(Forwarding, ReplyErrorDroppedAndClosedAreToldApart) {
  ApiHarness h(options());
  WireConnection c(h.port());

  c.send(http_request("GET", "/t/status"));
  take_status(h).reply.send(nlohmann::json{{"ok", true}});
  auto r = c.read_response();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"ok":true})");

  c.send(http_request("GET", "/t/status"));
  take_status(h).reply.send(ApiErrorText{"lease lost"});
  EXPECT_EQ(c.read_response()->body, R"({"code":"status_error","message":"lease lost"})");

  c.send(http_request("GET", "/t/status"));
  { auto dropped = take_status(h); }
  EXPECT_EQ(c.read_response()->body, R"({"code":"dropped","message":""})");

  c.send(http_request("GET", "/t/status?limit"));
  auto kept = take_status(h);  // held past the limit
  EXPECT_EQ(c.read_response()->body, R"({"code":"timed_out","message":""})");
  EXPECT_TRUE(kept.reply.is_closed());

  h.close_loop();
  c.send(http_request("GET", "/t/status"));
  EXPECT_EQ(c.read_response()->body, R"({"code":"closed","message":""})");
}

// The loop closes its channel as it shuts down: what was still queued goes
// with it and is answered as closed, not as a dropped reply.
TEST(Forwarding, RequestStillQueuedWhenTheLoopClosesIsAnsweredClosed) {
  ApiHarness h(options());
  WireConnection c(h.port());
  c.send(http_request("GET", "/t/status"));
  for (int i = 0; i < 2000 && h.queued() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(h.queued(), 1u);
  h.close_loop();
  EXPECT_EQ(c.read_response()->body, R"({"code":"closed","message":""})");
}

TEST(Forwarding, ThirtyThirdRequestWaitsForRoomAndNoneFails) {
  ApiHarness h(options());
  std::vector<std::unique_ptr<WireConnection>> clients;
  for (int i = 0; i < 33; ++i) {
    clients.push_back(std::make_unique<WireConnection>(h.port()));
    clients.back()->send(http_request("GET", "/t/status"));
  }
  // Wait until the channel is full; the last one waits for room.
  for (int i = 0; i < 2000 && h.queued() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.queued(), 32u);
  for (int i = 0; i < 33; ++i) take_status(h).reply.send(nlohmann::json(i));
  for (auto& c : clients) {
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
}

TEST(Forwarding, ClientLeavingBeforeHandOverIsNeverSeenAfterItsReplyIsDropped) {
  ApiHarness h(options());
  std::vector<std::unique_ptr<WireConnection>> fill;
  for (int i = 0; i < 32; ++i) {
    fill.push_back(std::make_unique<WireConnection>(h.port()));
    fill.back()->send(http_request("GET", "/t/status"));
  }
  for (int i = 0; i < 2000 && h.queued() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(h.queued(), 32u);
  {
    WireConnection leaving(h.port());
    leaving.send(http_request("GET", "/t/status"));
    // Its handler waits for room; the client goes away meanwhile. The
    // server closes only once the cancelled handler is gone.
    leaving.shutdown_write();
    EXPECT_TRUE(leaving.wait_closed());
  }
  // A marker request after it: once the marker is in, the leaver would be too.
  WireConnection marker(h.port());
  std::vector<req::Status> taken;
  taken.push_back(take_status(h));  // room for one
  marker.send(http_request("GET", "/t/status"));
  for (int i = 0; i < 32; ++i) taken.push_back(take_status(h));
  EXPECT_FALSE(h.next_request(std::chrono::milliseconds(300)));
  // The first 32 and the marker: 33 in all, the leaver not among them.
  for (auto& s : taken) s.reply.send(nlohmann::json(1));
  for (auto& c : fill) EXPECT_EQ(c->read_response()->status, 200u);
  EXPECT_EQ(marker.read_response()->status, 200u);

  // Leaving after hand-over: the loop's reply channel is closed.
  {
    WireConnection after(h.port());
    after.send(http_request("GET", "/t/status"));
    auto held = take_status(h);
    after.close();
    for (int i = 0; i < 2000 && !held.reply.is_closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(held.reply.is_closed());
  }
}

TEST(Forwarding, InputLockKeepsOneWriteInFlightInArrivalOrderAndFreesOnLeave) {
  ApiHarness h(options());
  WireConnection first(h.port());
  first.send(http_request("POST", "/t/input/a", {}, "one"));
  auto one = h.next_request();
  ASSERT_TRUE(one && std::holds_alternative<req::WritePty>(*one));
  EXPECT_EQ(std::get<req::WritePty>(*one).data, "one");

  // A second writer waits for the lock, then leaves: it must not hold it.
  std::shared_ptr<AsyncMutex> lock_a;
  h.run([&]() -> boost::asio::awaitable<void> {
    auto finding = h.router().state().pty_input_locks->lock_for("a");
    lock_a = co_await std::move(finding);
  });
  {
    WireConnection leaver(h.port());
    leaver.send(http_request("POST", "/t/input/a", {}, "never"));
    for (int i = 0; i < 2000 && lock_a->waiting() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(lock_a->waiting(), 1u);
    leaver.shutdown_write();
    EXPECT_TRUE(leaver.wait_closed());
    EXPECT_EQ(lock_a->waiting(), 0u);
  }
  WireConnection second(h.port());
  second.send(http_request("POST", "/t/input/a", {}, "two"));
  WireConnection other_agent(h.port());
  other_agent.send(http_request("POST", "/t/input/b", {}, "b"));
  auto b = h.next_request();  // another agent's lock is free
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<req::WritePty>(*b).name, "b");
  std::get<req::WritePty>(*b).reply.send(nlohmann::json::object());
  EXPECT_FALSE(h.next_request(std::chrono::milliseconds(200)));  // "two" waits behind "one"
  std::get<req::WritePty>(*one).reply.send(nlohmann::json::object());
  auto two = h.next_request();
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<req::WritePty>(*two).data, "two");
  std::get<req::WritePty>(*two).reply.send(nlohmann::json::object());
  EXPECT_EQ(first.read_response()->status, 200u);
  EXPECT_EQ(second.read_response()->status, 200u);
  EXPECT_EQ(other_agent.read_response()->status, 200u);
}

}  // namespace
