// Local API requests carried out by the dispatch against real worker
// processes: one reply per kind, terminal input and resize, worker
// requests, delivery modes and flushing, whole frames under deadlines.
#include <gtest/gtest.h>

#include "broker/delivery/inbound_queues.hpp"
#include "broker/runtime/maintenance/maintenance.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "loop_harness.hpp"
#include "support/beside_calls.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {
namespace {

namespace api = atb::runtime::api_request;
using atb::runtime::ApiErrorText;
using atb::runtime::ApiReply;
using atb::runtime::InboundDeliveryMode;
using atb::runtime::WorkerCallError;
using atb::runtime::WorkerReply;

// Requests go through handle_api_request, and the tests check both ends: the reply that reaches
// the caller's one-shot and the frames a recorder worker wrote to its file. Simple cases use
// h.request, which waits for the reply; cases with several calls open at once, or with their own
// timing, hold the one-shots themselves and run the dispatch directly. Request deadlines are
// reached by passing later instants to run_maintenance_at, not by sleeping. Frames arrive in
// another process, so a test waits for the expected number before it looks at them. The helpers
// turn an unexpected reply into readable text, so that a failed comparison shows what came
// instead.
std::string error_text(const std::optional<ApiReply>& reply) {
  if (!reply) return "<no reply>";
  if (auto* e = std::get_if<ApiErrorText>(&*reply)) return e->message;
  return "<json " + std::get<Json>(*reply).dump() + ">";
}
// Gives a JSON string holding the error text when the reply is not JSON, so an EXPECT_EQ on the
// whole value fails and prints the reason. Indexing such a string by key throws, which also ends
// the test as a failure.
Json json_of(const std::optional<ApiReply>& reply) {
  if (!reply || !std::holds_alternative<Json>(*reply)) return Json("<not json: " + error_text(reply) + ">");
  return std::get<Json>(*reply);
}

// Finds the reply type from the type of a request's sender, so the loop below can build a matching
// one-shot for each kind. The general template is declared but not defined: a reply member that is
// not a OneShotSender stops the build.
template <class S>
struct SenderValue;
template <class T>
struct SenderValue<atb::net::OneShotSender<T>> {
  using type = T;
};

// Every kind, sent once for a worker that does not exist, is answered once
// and the loop state is left usable.
TEST(RequestDispatch, EveryKindIsAnsweredExactlyOnce) {
  LoopHarness h;
  h.state->owner_lease = std::chrono::seconds(120);
  std::vector<atb::runtime::ListenApiRequest> all;
  all.emplace_back(api::Spawn{.name = "x"});
  all.emplace_back(api::SetModel{.name = "x", .model = "m"});
  all.emplace_back(api::Release{.name = "x"});
  all.emplace_back(api::ListAgents{});
  all.emplace_back(api::Threads{});
  all.emplace_back(api::Send{.to = "x", .text = "t"});
  all.emplace_back(api::WritePty{.name = "x", .data = "d"});
  all.emplace_back(api::PtyInputStreamCheck{.name = "x"});
  all.emplace_back(api::ResizePty{.name = "x", .rows = 1, .cols = 1});
  all.emplace_back(api::WorkerRequest{.name = "x", .frame_type = "snapshot_pty"});
  all.emplace_back(api::Metrics{});
  all.emplace_back(api::Status{});
  all.emplace_back(api::GetCrashInsights{});
  all.emplace_back(api::Preflight{});
  all.emplace_back(api::Subscribe{.name = "x"});
  all.emplace_back(api::Unsubscribe{.name = "x"});
  all.emplace_back(api::RenewSession{});
  all.emplace_back(api::GetDeliveryMode{.name = "x"});
  all.emplace_back(api::SetDeliveryMode{.name = "x"});
  all.emplace_back(api::PendingDeliveries{.name = "x"});
  all.emplace_back(api::Flush{.name = "x"});
  all.emplace_back(api::AgentResult{.result_token = "arr_x"});
  // Kept last because it sets shutdown_requested on the shared state; placed earlier, it would
  // have the kinds after it run on a broker already told to stop.
  all.emplace_back(api::Shutdown{});
  // The list must hold each kind once. A kind added to the variant changes its size and fails here
  // until it gets a row above.
  ASSERT_EQ(all.size(), std::variant_size_v<atb::runtime::ListenApiRequest>);
  for (auto& request : all) {
    const auto index = request.index();
    // The reply type differs from kind to kind and is known only inside the visit, so the check is
    // stored behind a plain bool function that can be called after the dispatch.
    std::function<bool()> answered;
    std::visit(
        [&](auto& r) {
          using Value = typename SenderValue<std::decay_t<decltype(r.reply)>>::type;
          // std::function needs a callable that can be copied, so the closure holds the one-shot
          // through a shared_ptr. That also keeps the receiver alive after the visit ends, while
          // the sender travels with the request.
          auto shot = std::make_shared<atb::net::OneShot<Value>>(atb::net::make_oneshot<Value>());
          r.reply = std::move(shot->sender);
          answered = [shot] { return shot->receiver.try_take().value.has_value(); };
        },
        request);
    h.run(atb::runtime::handle_api_request(std::move(request), *h.state));
    // The check below looks at the receiver once and does not wait, so calls running beside the
    // loop are brought to their end first.
    h.run(atb_test::finish_beside_calls(*h.state));
    EXPECT_TRUE(answered()) << "kind #" << index + 1 << " left its caller without a reply";
  }
  EXPECT_TRUE(h.state->shutdown_requested);
  // The WorkerRequest above named a missing worker, so it must be answered at once and not be left
  // here waiting for a response.
  EXPECT_TRUE(h.state->pending_worker_requests.empty());
  EXPECT_TRUE(h.state->inbound_queues.empty()) << "no entry for a worker that does not exist";
}

TEST(TerminalRequests, InputResizeAndCheckOnAPtyWorker) {
  LoopHarness h;
  h.add_recorder("pty");
  // One character, but two bytes in UTF-8: bytes_written is 2 because it counts bytes, not
  // characters.
  auto typed = h.request<ApiReply>(api::WritePty{.name = "pty", .data = "\xc3\xa9"});
  EXPECT_EQ(json_of(typed), (Json{{"bytes_written", 2}, {"name", "pty"}}));
  // Empty input is not dropped: it is answered with 0 bytes and still sends a frame, found below
  // as frames[1] with empty data.
  auto empty = h.request<ApiReply>(api::WritePty{.name = "pty", .data = ""});
  EXPECT_EQ(json_of(empty), (Json{{"bytes_written", 0}, {"name", "pty"}}));
  auto resized = h.request<ApiReply>(api::ResizePty{.name = "pty", .rows = 40, .cols = 120});
  EXPECT_EQ(json_of(resized), (Json{{"cols", 120}, {"name", "pty"}, {"rows", 40}}));
  auto checked = h.request<ApiReply>(api::PtyInputStreamCheck{.name = "pty"});
  EXPECT_EQ(json_of(checked), (Json{{"name", "pty"}, {"runtime", "pty"}}));

  auto frames = h.wait_recorded("pty", 3);
  ASSERT_EQ(frames.size(), 3u) << "the check sends nothing";
  EXPECT_EQ(frames[0]["type"], "write_pty");
  EXPECT_EQ(frames[0]["payload"], (Json{{"data", "\xc3\xa9"}}));
  EXPECT_EQ(frames[1]["payload"], (Json{{"data", ""}}));
  EXPECT_EQ(frames[2]["type"], "resize_pty");
  // The frame carries only the size; the worker's name appears in the reply to the caller.
  EXPECT_EQ(frames[2]["payload"], (Json{{"cols", 120}, {"rows", 40}}));
  const std::string id0 = frames[0]["request_id"], id1 = frames[1]["request_id"];
  EXPECT_EQ(id0.rfind("api_", 0), 0u);
  // The prefix "api_" takes 4 characters and the rest of the id 32, which makes 36.
  EXPECT_EQ(id0.size(), 36u);
  EXPECT_NE(id0, id1);
}

TEST(TerminalRequests, RefusalsWriteNothing) {
  LoopHarness h;
  h.add_recorder("head", atb::types::AgentRuntime::Headless);
  struct Row {
    const char* label;
    atb::runtime::ListenApiRequest request;
    std::string text;
  };
  std::vector<Row> rows;
  // No worker has this name, so getting the dimensions text and not agent_not_found proves that
  // the size is checked before the lookup.
  rows.push_back({"zero rows before the lookup", api::ResizePty{.name = "nobody", .rows = 0, .cols = 80},
                  "invalid_dimensions: rows and cols must be >= 1"});
  rows.push_back({"zero cols", api::ResizePty{.name = "head", .rows = 10, .cols = 0},
                  "invalid_dimensions: rows and cols must be >= 1"});
  // A worker "head" is running, so this shows that the lookup respects case.
  rows.push_back({"name differing in case", api::WritePty{.name = "HEAD", .data = "x"},
                  "agent_not_found: no worker named 'HEAD'"});
  rows.push_back(
      {"headless input", api::WritePty{.name = "head", .data = "x"},
       "unsupported_runtime: worker 'head' is headless; pty input is only supported on PTY workers"});
  rows.push_back(
      {"headless stream", api::PtyInputStreamCheck{.name = "head"},
       "unsupported_runtime: worker 'head' is headless; pty input streams are only supported on PTY "
       "workers"});
  rows.push_back(
      {"headless resize", api::ResizePty{.name = "head", .rows = 10, .cols = 10},
       "unsupported_runtime: worker 'head' is headless; resize_pty is only supported on PTY workers"});
  for (auto& row : rows) {
    auto shot = atb::net::make_oneshot<ApiReply>();
    std::visit(
        [&](auto& r) {
          // std::visit builds this lambda for every kind in the variant, including those whose
          // sender carries another type, for which the assignment would not compile. The rows hold
          // only kinds that answer with an ApiReply, so each one does get its sender.
          if constexpr (std::is_same_v<std::decay_t<decltype(r.reply)>, atb::runtime::ApiReplySender>)
            r.reply = std::move(shot.sender);
        },
        row.request);
    h.run(atb::runtime::handle_api_request(std::move(row.request), *h.state));
    EXPECT_EQ(error_text(shot.receiver.try_take().value), row.text) << row.label;
  }
  // A WorkerRequest answers with a WorkerReply, not an ApiReply, so it cannot be a row of the
  // table and is sent on its own.
  auto snapshot = atb::net::make_oneshot<WorkerReply>();
  h.run(atb::runtime::handle_api_request(
      api::WorkerRequest{.name = "head", .frame_type = "snapshot_pty", .reply = std::move(snapshot.sender)},
      *h.state));
  auto refused = snapshot.receiver.try_take().value;
  ASSERT_TRUE(refused && std::holds_alternative<WorkerCallError>(*refused));
  EXPECT_EQ(std::get<WorkerCallError>(*refused).to_string(),
            "unsupported_runtime: worker 'head' is headless; snapshot_pty is only supported on PTY workers");
  // A frame written straight through marks the end of the pipe's contents.
  ASSERT_TRUE(
      h.run(atb::worker::write_worker_frame(h.state->workers, "head", "marker", std::nullopt, Json())).ok());
  // A pipe keeps its order, so a frame written by any of the refused requests would have come
  // before the marker and shown up as frames[0].
  auto frames = h.wait_recorded("head", 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "marker");
}

TEST(WorkerRequests, ResponsesTimeOutsAndGoneWorkers) {
  LoopHarness h;
  h.add_recorder("pty");
  auto first = atb::net::make_oneshot<WorkerReply>();
  auto second = atb::net::make_oneshot<WorkerReply>();
  // Both one-shots are held here because h.request would wait for a reply, and the recorder never
  // answers. The dispatch returns once the request is sent, leaving an entry in
  // pending_worker_requests.
  h.run(atb::runtime::handle_api_request(api::WorkerRequest{.name = "pty",
                                                            .frame_type = "snapshot_pty",
                                                            .payload = Json{{"format", "plain"}},
                                                            .timeout = 5000ms,
                                                            .reply = std::move(first.sender)},
                                         *h.state));
  h.run(atb::runtime::handle_api_request(api::WorkerRequest{.name = "pty",
                                                            .frame_type = "snapshot_pty",
                                                            .payload = Json{{"format", "ansi"}},
                                                            .timeout = 5000ms,
                                                            .reply = std::move(second.sender)},
                                         *h.state));
  ASSERT_EQ(h.state->pending_worker_requests.size(), 2u);
  auto frames = h.wait_recorded("pty", 2);
  ASSERT_EQ(frames.size(), 2u);
  // The test plays the worker's part: it reads the ids from the recorded frames and uses them to
  // build the responses. Both requests have the same name and frame type, so only the id can tell
  // them apart.
  const std::string id_plain = frames[0]["request_id"], id_ansi = frames[1]["request_id"];
  EXPECT_EQ(id_plain.rfind("req_", 0), 0u);
  EXPECT_EQ(frames[1]["payload"], (Json{{"format", "ansi"}}));
  // Answered in reverse order: each caller gets its own payload.
  EXPECT_TRUE(atb::runtime::complete_worker_request(
      h.state->pending_worker_requests,
      Json{{"type", "snapshot_response"}, {"request_id", id_ansi}, {"payload", {{"screen", "A"}}}}));
  EXPECT_TRUE(atb::runtime::complete_worker_request(
      h.state->pending_worker_requests,
      Json{{"type", "snapshot_response"}, {"request_id", id_plain}, {"payload", {{"screen", "P"}}}}));
  auto a = second.receiver.try_take().value;
  auto p = first.receiver.try_take().value;
  ASSERT_TRUE(a && p);
  EXPECT_EQ(std::get<Json>(*a), (Json{{"screen", "A"}}));
  EXPECT_EQ(std::get<Json>(*p), (Json{{"screen", "P"}}));

  // One left to time out, one for a worker that goes away.
  auto late = atb::net::make_oneshot<WorkerReply>();
  auto orphan = atb::net::make_oneshot<WorkerReply>();
  // Taken before the dispatch, so the deadline is no earlier than before + 5000 ms and the pass at
  // before + 4000 ms must leave the request waiting, however slow the machine is.
  auto before = SteadyClock::now();
  h.run(atb::runtime::handle_api_request(
      api::WorkerRequest{
          .name = "pty", .frame_type = "snapshot_pty", .timeout = 5000ms, .reply = std::move(late.sender)},
      *h.state));
  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, before + 4000ms));
  EXPECT_FALSE(late.receiver.ready()) << "not before its deadline";
  // Here the clock is read again after the dispatch, so adding the full 5000 ms reaches the
  // deadline for certain. With the earlier instant the pass could fall just short of it.
  h.run(atb::runtime::maintenance::run_maintenance_at(*h.state, SteadyClock::now() + 5000ms));
  auto timed_out = late.receiver.try_take().value;
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(std::get<WorkerCallError>(*timed_out).to_string(),
            "worker_timeout: worker did not respond in time");

  h.run(atb::runtime::handle_api_request(
      api::WorkerRequest{
          .name = "pty", .frame_type = "snapshot_pty", .timeout = 5000ms, .reply = std::move(orphan.sender)},
      *h.state));
  // Called directly, while the process is in fact still running, to test this path alone. The
  // caller gets the worker_disappeared error, not the reason text passed in here.
  atb::requests::fail_pending_requests_for_gone_worker(h.state->pending_worker_requests, "pty",
                                                       "worker_exited");
  auto gone = orphan.receiver.try_take().value;
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<WorkerCallError>(*gone).to_string(),
            "worker_disappeared: worker 'pty' exited before responding");
  // Being answered, timing out and losing the worker must each remove the entry; one left behind
  // by any of the four requests would show here.
  EXPECT_TRUE(h.state->pending_worker_requests.empty());
}

// Leaves event_id unset, which the flush test relies on to see an id being made up. A test that
// needs a known id sets it afterwards.
atb::requests::QueuedInboundMessage inbound(std::string from, std::string body) {
  atb::requests::QueuedInboundMessage p;
  p.from = std::move(from);
  p.body = std::move(body);
  p.target = "w";
  return p;
}

TEST(DeliveryModes, ManualFlushHoldsMessagesUntilTheSwitchBack) {
  LoopHarness h;
  h.add_recorder("w");
  // The worker has no queue entry yet, and a missing entry reads as AutoInject.
  auto mode = h.request<atb::runtime::DeliveryModeReply>(api::GetDeliveryMode{.name = "w"});
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<InboundDeliveryMode>(*mode), InboundDeliveryMode::AutoInject);
  EXPECT_TRUE(h.state->inbound_queues.empty()) << "reading the mode creates no entry";

  auto set = h.request<atb::runtime::SetDeliveryModeReply>(
      api::SetDeliveryMode{.name = "w", .mode = InboundDeliveryMode::ManualFlush});
  ASSERT_TRUE(set);
  // Nothing was queued before the switch, so there is nothing to flush and the only event is the
  // mode change.
  EXPECT_EQ(std::get<atb::runtime::SetDeliveryModeOutcome>(*set).flushed, 0u);
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"kind", "agent_inbound_delivery_mode_changed"},
                             {"name", "w"},
                             {"previous_mode", "auto_inject"},
                             {"mode", "manual_flush"}}));
  auto again = h.request<atb::runtime::SetDeliveryModeReply>(
      api::SetDeliveryMode{.name = "w", .mode = InboundDeliveryMode::ManualFlush});
  ASSERT_TRUE(again);
  EXPECT_TRUE(h.take_events().empty()) << "an unchanged mode emits nothing";

  for (const char* body : {"one", "two", "three"}) {
    auto queued = atb::requests::enqueue_inbound_delivery(h.state->inbound_queues, h.state->workers, "w",
                                                          inbound("Lead", body));
    // In manual mode the message must be held. Queued is one of several possible outcomes, so the
    // test checks which one came back before counting on a flush.
    ASSERT_TRUE(std::holds_alternative<atb::requests::enqueue::Queued>(queued));
  }
  auto pending = h.request<atb::runtime::PendingInboundReply>(api::PendingDeliveries{.name = "w"});
  ASSERT_TRUE(pending);
  // Listing only looks: the same three messages are still there for the switch below to flush.
  EXPECT_EQ(std::get<std::vector<atb::types::InboundQueueEntry>>(*pending).size(), 3u);

  auto back = h.request<atb::runtime::SetDeliveryModeReply>(
      api::SetDeliveryMode{.name = "w", .mode = InboundDeliveryMode::AutoInject});
  ASSERT_TRUE(back);
  // Going back to AutoInject sends what was held, in the order it was queued, so no message stays
  // behind in a queue that nobody flushes.
  EXPECT_EQ(std::get<atb::runtime::SetDeliveryModeOutcome>(*back).flushed, 3u);
  auto frames = h.wait_recorded("w", 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["payload"]["body"], "one");
  EXPECT_EQ(frames[1]["payload"]["body"], "two");
  EXPECT_EQ(frames[2]["payload"]["body"], "three");
  const std::string event_id = frames[0]["payload"]["event_id"];
  EXPECT_EQ(event_id.rfind("flush_", 0), 0u) << "a queued message without an event id gets one";
  // "flush_" is 6 characters, followed by 32 for the rest of the id.
  EXPECT_EQ(event_id.size(), 6u + 32u);
  events = h.take_events();
  // The order matters to listeners: first the new mode, then the drain it caused. The reason field
  // separates this drain from one asked for by a Flush request.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "agent_inbound_delivery_mode_changed");
  EXPECT_EQ(events[1], (Json{{"kind", "agent_pending_drained"},
                             {"name", "w"},
                             {"count", 3},
                             {"reason", "delivery_mode_transition"}}));
  EXPECT_EQ(h.state->pending_deliveries.size(), 3u) << "each awaits the worker's confirmation";
}

TEST(DeliveryModes, ExplicitFlushKeepsTheMode) {
  LoopHarness h;
  h.add_recorder("w");
  // Set straight on the state and not by a request, so no mode event is emitted and the event
  // checks below start from an empty queue.
  h.state->inbound_queues["w"].mode = InboundDeliveryMode::ManualFlush;
  auto none = h.request<atb::runtime::FlushReply>(api::Flush{.name = "w"});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<std::uint64_t>(*none), 0u);
  // Flushing an empty queue succeeds with 0 and stays silent; agent_pending_drained is sent only
  // when something was drained.
  EXPECT_TRUE(h.take_events().empty());
  for (const char* body : {"a", "b"}) {
    auto p = inbound("Lead", body);
    p.event_id = std::string("evt_") + body;
    (void)atb::requests::enqueue_inbound_delivery(h.state->inbound_queues, h.state->workers, "w", p);
  }
  auto two = h.request<atb::runtime::FlushReply>(api::Flush{.name = "w"});
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<std::uint64_t>(*two), 2u);
  auto frames = h.wait_recorded("w", 2);
  EXPECT_EQ(frames[0]["payload"]["event_id"], "evt_a") << "an event id is kept";
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      (Json{{"kind", "agent_pending_drained"}, {"name", "w"}, {"count", 2}, {"reason", "explicit_flush"}}));
  // Unlike the switch back to AutoInject, an explicit flush sends what is waiting and goes on
  // holding later messages.
  EXPECT_EQ(h.state->inbound_queues["w"].mode, InboundDeliveryMode::ManualFlush);
  // Differs from the running worker "w" only in case. The refusal comes back as its own
  // alternative of the reply, not as a count of 0, so a caller can tell it from an empty queue.
  auto unknown = h.request<atb::runtime::FlushReply>(api::Flush{.name = "W"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<atb::runtime::NoSuchWorker>(*unknown).name, "W");
}

// A stopped worker whose pipe is full: the loop hands the frame over and
// goes on; a caller waiting for it beside the loop gives up at its
// deadline, yet the frame begun is finished whole once the worker reads
// again, and the next frame follows intact. Until then its input counts as
// stalled and further deliveries are not even queued behind the frame.
TEST(WholeFrames, DeadlineOnAStoppedWorkerNeverCutsAFrame) {
  LoopHarness h;
  h.add_recorder("slow");
  h.add_recorder("other");
  // The process stays alive with its pipe open but stops reading, so writes to it fill the pipe
  // and then block instead of failing.
  h.signal_worker("slow", SIGSTOP);
  atb::types::InboundQueueEntry big;
  big.from = "Lead";
  big.target = "slow";
  big.event_id = "evt_big";
  // 200 * 1024 is 204,800 bytes, well above the 65,536 a Linux pipe holds by default, so the write
  // must stop partway through the frame.
  big.body = std::string(200 * 1024, 'x');
  auto flushed = h.run(atb::requests::flush_pending_with_timeout(*h.state, "slow", big, 100ms));
  ASSERT_TRUE(flushed.result.ok());
  ASSERT_TRUE(flushed.on_its_way) << "the loop waited for the stopped worker";
  ASSERT_EQ(h.state->pending_deliveries.size(), 1u);
  EXPECT_TRUE(h.state->pending_deliveries.begin()->second.in_flight);
  // The frame is unfinished, but its deadline has not yet been seen to pass, so the input does not
  // count as stalled yet.
  EXPECT_FALSE(atb::worker::worker_input_stalled(h.state->workers, "slow"));
  // This is the wait that runs out. It gives up on the caller's behalf only: the record stays, and
  // so does the half-written frame.
  auto waited = h.run(atb::requests::wait_on_its_way(flushed.on_its_way));
  EXPECT_TRUE(waited.timed_out);
  EXPECT_EQ(h.state->pending_deliveries.begin()->second.attempts, 0u) << "left as created, due at once";
  EXPECT_TRUE(atb::worker::worker_input_stalled(h.state->workers, "slow"));
  atb::requests::NewDelivery more{"slow", "evt_more", "Lead", "slow", "more", {}, {}, {}, 2, {}};
  // Given 10 s, yet it reports a timeout, because the input is already marked stalled and the
  // message is not handed to the writer.
  auto behind = h.run(atb::requests::inject_and_wait(*h.state, more, 10s));
  EXPECT_TRUE(behind.timed_out);
  // Zero although the big frame is still being written: the count covers frames waiting behind it.
  // Had "more" been queued, it would reach the worker after SIGCONT and upset the frame order
  // checked below.
  EXPECT_EQ(h.state->workers.workers.at("slow").stdin->queued(), 0u);
  // The second message is not lost: its record remains for a later retry pass. No maintenance runs
  // in this test, so it is not written here.
  EXPECT_EQ(h.state->pending_deliveries.size(), 2u);

  // Another worker is served meanwhile.
  auto typed = h.request<ApiReply>(api::WritePty{.name = "other", .data = "hi"});
  EXPECT_EQ(json_of(typed)["bytes_written"], 2);

  h.signal_worker("slow", SIGCONT);
  // Sent straight after the worker resumes, so this frame has to wait until the rest of the big
  // one has gone out.
  auto after = h.request<ApiReply>(api::WritePty{.name = "slow", .data = "next"});
  EXPECT_EQ(json_of(after)["bytes_written"], 4);
  auto frames = h.wait_recorded("slow", 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "deliver_trellan");
  // The full 204,800 bytes arrived. A cut frame would already have failed in wait_recorded, which
  // parses each recorded line as JSON.
  EXPECT_EQ(frames[0]["payload"]["body"].get<std::string>().size(), 200u * 1024u);
  EXPECT_EQ(frames[1]["type"], "write_pty");
  EXPECT_EQ(frames[1]["payload"]["data"], "next");
  // Once the held frame has been finished, the stalled mark clears by itself, and the worker can
  // be given deliveries again.
  EXPECT_FALSE(atb::worker::worker_input_stalled(h.state->workers, "slow"));
}

}  // namespace
}  // namespace atb_test
