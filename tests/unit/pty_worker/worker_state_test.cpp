// The worker's handlers on virtual time, against a real pseudo-terminal
// running a quiet program.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/loop.hpp"

namespace atb::pty_worker {
namespace {

using namespace std::chrono_literals;

// The handlers take their time from here, so tests cover minutes at once by moving t. The child
// process and its terminal still run in real time.
class FakeClock : public WorkerClock {
 public:
  Instant now() override { return t; }
  void sleep_for(nanoseconds d) override { t += std::chrono::duration_cast<Clock::duration>(d); }
  Instant t{std::chrono::hours(5000)};
};

// Sets up a worker whose outbound frames end in a channel that the test reads. The handlers are
// called directly, with no loop running, so ticks and flushes happen only when a test asks for
// them. The clock is declared before the state and therefore outlives it, as the handlers reach
// the clock through the state.
class WorkerFixture : public ::testing::Test {
 protected:
  void start(WorkerCommand cmd = {}) {
    if (cmd.cli.empty()) cmd.cli = "/bin/sh -c 'sleep 60'";
    // Has to come before the spawn: it fills in the program and arguments that the session is
    // started with.
    ASSERT_TRUE(init_worker_state(state, cmd, clock).ok());
    auto session = terminal::spawn_pty_session(state.program, state.program_args, 24, 80);
    ASSERT_TRUE(session.ok());
    state.session = std::move(*session);
    // The state keeps the sending end and the test the receiving end, so frames can be read
    // without a broker.
    auto [tx, rx] = terminal::make_channel<protocol::ProtocolEnvelope>(kOutboundCapacity);
    state.outbound = std::move(tx);
    frames = std::move(rx);
  }
  void TearDown() override {
    // A test that sets up its state without start() has no session to shut down.
    if (state.session) terminal::shutdown_pty_session(*state.session);
  }
  // Frames sent since the last call, worker_stream left out unless asked.
  std::vector<protocol::ProtocolEnvelope> take(bool streams = false) {
    std::vector<protocol::ProtocolEnvelope> out;
    std::optional<protocol::ProtocolEnvelope> f;
    // Stops at the first result that is not an item, so an empty channel ends the loop instead of
    // blocking the test.
    while (frames.try_recv(f) == terminal::RecvStatus::Item) {
      // Skipped stream frames are still taken from the channel; a later take(true) does not bring
      // them back.
      if (streams || f->type != "worker_stream") out.push_back(std::move(*f));
    }
    return out;
  }
  // Sends the frame as text through the same handler that takes input lines, so parsing is tested
  // too.
  void line(const nlohmann::json& frame) { handle_input_line(state, frame.dump()); }

  FakeClock clock;
  PtyWorkerState state;
  FrameReceiver frames;
};

TEST_F(WorkerFixture, ReadinessFallbackComesTwentyFiveSecondsAfterInit) {
  start();
  clock.t += 3s;
  line({{"v", 2}, {"type", "init_worker"}, {"request_id", "i1"}, {"payload", {{"agent", {{"name", "n"}}}}}});
  clock.t += 10s;
  // A second init before readiness replaces the first and starts the wait anew. It comes at 13 s,
  // so the fallback is due at 38 s, not at 28 s.
  line({{"v", 2}, {"type", "init_worker"}, {"request_id", "i2"}, {"payload", {{"agent", {{"name", "m"}}}}}});
  // Now at 37.9 s, which is 24.9 s after the second init.
  clock.t += 24s + 900ms;
  on_tick_200ms(state);
  EXPECT_TRUE(take().empty());
  clock.t += 100ms;
  on_tick_200ms(state);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "worker_ready");
  // Name and request id both come from the latest init, so the broker can match the reply to its
  // last request.
  EXPECT_EQ(got[0].request_id, std::optional<std::string>("i2"));
  EXPECT_EQ(got[0].payload["name"], "m");
  EXPECT_TRUE(got[0].payload["pid"].is_number());
  clock.t += 30s;
  on_tick_200ms(state);
  // Readiness has been reported already, so neither the later tick nor a third init sends it
  // again. The null payload holds no agent name, and the worker name goes back to its default.
  line({{"v", 2}, {"type", "init_worker"}, {"request_id", "i3"}, {"payload", nullptr}});
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(state.worker_name, "pty-worker");
}

TEST_F(WorkerFixture, SilenceGivesIdleOrBlockedOncePerSilence) {
  start();
  clock.t += 119s;
  on_tick_5s(state);
  EXPECT_TRUE(take().empty());
  // Reaches exactly 120 s, which already counts as silence; 119 s did not.
  clock.t += 1s;
  on_tick_5s(state);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "agent_idle");
  EXPECT_EQ(got[0].payload, nlohmann::json({{"idle_secs", 120}, {"reason", "no_output_timeout"}}));
  // The same silence goes on, so there is no second report.
  clock.t += 5s;
  on_tick_5s(state);
  EXPECT_TRUE(take().empty());

  // New output ends the reported silence and starts a fresh one, without which the next report
  // would not come.
  handle_pty_output(state, "x");
  line({{"v", 2},
        {"type", "deliver_trellan"},
        {"request_id", nullptr},
        {"payload",
         {{"delivery_id", "d"}, {"event_id", "e"}, {"from", "a"}, {"target", "b"}, {"body", "hi"}}}});
  // Also empties the channel, so that the next take() shows only what the tick sent.
  ASSERT_EQ(take().size(), 1u);  // delivery_queued
  clock.t += 121s;
  on_tick_5s(state);
  got = take();
  ASSERT_EQ(got.size(), 1u);
  // With a delivery pending, the same kind of silence is reported as blocked and gives the number
  // of waiting deliveries instead of plain idleness.
  EXPECT_EQ(got[0].type, "agent_blocked_on_send");
  EXPECT_EQ(got[0].payload,
            nlohmann::json(
                {{"blocked_secs", 121}, {"pending_delivery_count", 1}, {"reason", "no_output_timeout"}}));
}

TEST_F(WorkerFixture, IdleThresholdReportsOnceAndZeroSwitchesItOff) {
  WorkerCommand cmd;
  cmd.idle_threshold_secs = 30;
  start(cmd);
  clock.t += 29s;
  on_tick_2s(state);
  EXPECT_TRUE(take().empty());
  // The check runs at 31 s, and the report gives the measured 31, not the threshold of 30. This
  // payload has no reason, unlike the one from the 5 s tick.
  clock.t += 2s;
  on_tick_2s(state);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, nlohmann::json({{"idle_secs", 31}}));
  clock.t += 2s;
  on_tick_2s(state);
  EXPECT_TRUE(take().empty());

  // Only the settings are looked at here, so this state needs neither a session nor a channel.
  PtyWorkerState off;
  WorkerCommand zero;
  zero.cli = "true";
  zero.idle_threshold_secs = 0;
  ASSERT_TRUE(init_worker_state(off, zero, clock).ok());
  // Zero has to become "no threshold": kept as a length of zero it would be reached at once.
  EXPECT_FALSE(off.idle_threshold);
}

TEST_F(WorkerFixture, ContextLowRepeatsOnlyForANewLowPercentage) {
  start();
  // The repeated 9 is not reported again, 8 is, 50 is not low, and the next 9 is new once more.
  // 150 is capped at 100 and so is not low either.
  for (const char* text : {"Context 9% left\r\n", "context 9% left\r\n", "Context 8% left\r\n",
                           "Context 50% left\r\n", "Context 9% left\r\n", "Context 150% left\r\n"}) {
    clock.t += 1s;
    handle_pty_output(state, text);
  }
  std::vector<int> pcts;
  for (auto& f : take()) {
    if (f.type == "agent_context_low") pcts.push_back(f.payload["pct"].get<int>());
  }
  EXPECT_EQ(pcts, (std::vector<int>{9, 8, 9}));
}

// Chunks already waiting join the one the loop took, up to the batch size,
// and are read as one text: a sequence cut between them is removed whole.
TEST_F(WorkerFixture, WaitingChunksAreReadAsOneText) {
  start();
  auto [tx, rx] = terminal::make_channel<std::string>(16);
  // Replaces the output of the real program, so the test decides where chunks are cut.
  state.session->output = std::move(rx);
  // The colour sequence ESC [ 3 1 m is cut after the 3. Read alone, neither half would be
  // recognised as an escape.
  std::string batch = "\x1b[3";
  tx.send("1mContext 5% left\x1b[0m\r\n");
  take_waiting_output(state, batch);
  EXPECT_EQ(batch, "\x1b[31mContext 5% left\x1b[0m\r\n");
  handle_pty_output(state, batch);
  std::vector<int> pcts;
  for (auto& f : take()) {
    if (f.type == "agent_context_low") pcts.push_back(f.payload["pct"].get<int>());
  }
  EXPECT_EQ(pcts, (std::vector<int>{5}));

  const std::string piece(3000, 'x');
  for (int i = 0; i < 3; ++i) tx.send(piece);
  std::string big = piece;
  // 3000 bytes are below the limit, so one piece is added; at 6000 the batch is full and the other
  // two pieces stay queued.
  take_waiting_output(state, big);
  EXPECT_EQ(big.size(), 2 * piece.size());  // stops once the batch holds kOutputBatchBytes
  std::optional<std::string> rest;
  EXPECT_EQ(state.session->output.try_recv(rest), terminal::RecvStatus::Item);
  EXPECT_EQ(state.session->output.try_recv(rest), terminal::RecvStatus::Item);
  EXPECT_EQ(state.session->output.try_recv(rest), terminal::RecvStatus::Empty);
  // Drops the sending end, which closes the channel.
  tx.reset();
  std::string last = "end";
  take_waiting_output(state, last);  // a closed channel ends the batch and stays for the loop to see
  EXPECT_EQ(last, "end");
  EXPECT_EQ(state.session->output.try_recv(rest), terminal::RecvStatus::Closed);
}

TEST_F(WorkerFixture, OutputIsCoalescedIntoStreamFrames) {
  start();
  clock.t += 1s;
  // No frame went out in the last second, so this output is sent at once and not held back.
  handle_pty_output(state, "0123456789");
  auto got = take(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, nlohmann::json({{"chunk", "0123456789"}, {"stream", "stdout"}}));
  clock.t += 5ms;
  handle_pty_output(state, "ab");
  auto deadline = state.stream_flush_deadline;
  ASSERT_TRUE(deadline);
  // Output soon after a frame is buffered, with a deadline 16 ms after the first buffered bytes.
  EXPECT_EQ(*deadline, clock.t + 16ms);
  clock.t += 5ms;
  handle_pty_output(state, "cd");
  // Later chunks must not move the deadline; otherwise steady output could put off the flush again
  // and again.
  EXPECT_EQ(state.stream_flush_deadline, deadline);
  EXPECT_TRUE(take(true).empty());
  clock.t = *deadline;
  flush_stream_buffer(state);
  got = take(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["chunk"], "abcd");
  // An empty buffer has no deadline, so the loop does not wake up for it.
  EXPECT_FALSE(state.stream_flush_deadline);

  clock.t += 1ms;
  // Only 1 ms after the last frame, but 5000 bytes are too many to hold back and go out without a
  // flush call.
  handle_pty_output(state, std::string(5000, 'z'));
  got = take(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["chunk"].get<std::string>().size(), 5000u);

  // Half a character waits for its other half.
  clock.t += 1s;
  uint64_t before = state.total_output_bytes;
  // 0xC3 opens a two-byte UTF-8 character. A frame is JSON text, and nlohmann refuses by default
  // to dump invalid UTF-8, so the half must not be sent alone.
  handle_pty_output(state, "\xC3");
  EXPECT_TRUE(take(true).empty());
  // The counter takes raw bytes as they arrive, even those not yet sent.
  EXPECT_EQ(state.total_output_bytes, before + 1);
  clock.t += 1s;
  handle_pty_output(state, "\xA9");
  got = take(true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["chunk"], "\u00e9");
}

TEST_F(WorkerFixture, OneChunkCompletingTwoEchoesAcknowledgesTheNewerFirst) {
  start();
  Instant t = clock.t;
  // The ids have to be set by hand to match the two waits below, because no delivery was really
  // injected.
  state.pending_ids = {"old", "new"};
  state.awaiting_echo.push_back(EchoWait{"old", "e-old", "first text", "r-old", t, 1});
  state.awaiting_echo.push_back(EchoWait{"new", "e-new", "second text", "r-new", t, 1});
  // One chunk holds both texts, the first of them broken by an escape that has to be removed
  // before comparing.
  handle_pty_output(state, "\x1b[1mfirst\x1b[0m text and second text\r\n");
  auto got = take();
  // Two frames for each delivery, the acknowledgement and then the verification, with the pair of
  // the newer delivery first.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, "delivery_ack");
  EXPECT_EQ(got[0].payload["delivery_id"], "new");
  EXPECT_EQ(got[0].request_id, std::optional<std::string>("r-new"));
  EXPECT_EQ(got[1].type, "delivery_verified");
  // Only the acknowledgement answers the request; the verification carries no request id.
  EXPECT_FALSE(got[1].request_id);
  EXPECT_EQ(got[2].payload["delivery_id"], "old");
  EXPECT_TRUE(state.pending_ids.empty());
  // The id moves from the pending set to the memory of acknowledged deliveries.
  EXPECT_TRUE(state.acknowledged.contains("old"));
}

TEST_F(WorkerFixture, DroidEchoWindowIsThreeSeconds) {
  WorkerCommand cmd;
  cmd.cli = "/usr/local/bin/droid --flag";
  // No program is started: the timeout scan only needs the waits, the clock and the outbound
  // channel.
  ASSERT_TRUE(init_worker_state(state, cmd, clock).ok());
  // The program is recognised by its file name, in spite of the directory and the flag.
  EXPECT_EQ(state.echo_window, 3s);
  auto [tx, rx] = terminal::make_channel<protocol::ProtocolEnvelope>(16);
  state.outbound = std::move(tx);
  frames = std::move(rx);
  state.awaiting_echo.push_back(EchoWait{"d", "e", "text", "r", clock.t, 1});
  state.pending_ids.insert("d");
  clock.t += 2999ms;
  scan_echo_timeouts(state);
  EXPECT_TRUE(take().empty());
  // Exactly 3000 ms after the wait began, and the end of the window counts as expired.
  clock.t += 1ms;
  scan_echo_timeouts(state);
  auto got = take();
  ASSERT_EQ(got.size(), 2u);
  // The text is built from this worker's window, so it says 3 s here and not the length used for
  // other programs.
  EXPECT_EQ(got[1].payload["reason"], "echo not detected within 3s window");
  EXPECT_EQ(got[1].request_id, std::optional<std::string>("r"));
}

TEST(WorkerNames, CursorAndReminderChoices) {
  FakeClock clock;
  struct Case {
    const char* cli;
    bool cursor;
  } cases[] = {
      {"agent", true}, {"/opt/Cursor-Agent", true}, {"node /x/cursor/main.js", true}, {"claude", false}};
  for (const auto& c : cases) {
    PtyWorkerState s;
    WorkerCommand cmd;
    cmd.cli = c.cli;
    ASSERT_TRUE(init_worker_state(s, cmd, clock).ok());
    EXPECT_EQ(s.is_cursor, c.cursor) << c.cli;
  }
  PtyWorkerState s;
  WorkerCommand bad;
  bad.cli = "claude 'unclosed";
  auto r = init_worker_state(s, bad, clock);
  ASSERT_FALSE(r.ok());
  // The command is quoted as it was given, so its own unclosed quote shows up in the message.
  EXPECT_EQ(r.error().message(), "invalid CLI command 'claude 'unclosed'");
}

TEST(WorkerPieces, IntervalsSkipMissedTicks) {
  Instant t0{std::chrono::hours(1)};
  Interval tick(50ms, t0);
  EXPECT_TRUE(tick.due(t0));
  tick.consume(t0);
  EXPECT_EQ(tick.next, t0 + 50ms);
  // The ticks at 50, 100 and 150 ms have passed by 175 ms. They count as one, and the next stays
  // on the 50 ms grid at 200 instead of moving to 225.
  tick.consume(t0 + 175ms);
  EXPECT_EQ(tick.next, t0 + 200ms);
  EXPECT_FALSE(tick.due(t0 + 199ms));
}

TEST(WorkerPieces, AckMemoryIsBounded) {
  AckMemory m(3);
  // The fourth id pushes out the oldest, "a", which keeps the memory at three.
  for (const char* id : {"a", "b", "c", "d"}) m.remember(id);
  EXPECT_FALSE(m.contains("a"));
  EXPECT_TRUE(m.contains("d"));
  EXPECT_EQ(m.size(), 3u);
}

TEST(WorkerPieces, LineReaderSplitsLinesAndSkipsOversizedOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Lines may hold up to 10 bytes, not counting the line break.
  auto lines = worker_io::start_line_reader(fds[0], 10);
  // "exactly10!" just fits because its carriage return does not count, while 11 bytes are too
  // many. The empty line stays an item of its own, and the last line counts without a line feed.
  std::string input =
      "short\n" + std::string(25, 'x') + "\nok\r\n\nexactly10!\r\n" + std::string(11, 'y') + "\ntail";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::vector<std::string> got;
  // Ends because the writing end of the pipe was closed above; with it open, recv would wait for
  // more input.
  while (auto item = lines.recv())
    got.push_back(item->kind == StdinItem::Kind::Oversize ? "<oversize>" : item->line);
  ::close(fds[0]);
  EXPECT_EQ(got,
            (std::vector<std::string>{"short", "<oversize>", "ok", "", "exactly10!", "<oversize>", "tail"}));
}

// Read on the loop's thread: a line is taken only once it is whole, and
// a check never waits for the rest of one.
TEST(WorkerPieces, LineReaderTakesWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0], 10);
  std::optional<StdinItem> item;
  auto put = [&](std::string_view text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  EXPECT_EQ(reader.try_next(item), terminal::RecvStatus::Empty);
  put("par");
  // The bytes "par" are kept inside the reader until their line feed arrives.
  EXPECT_EQ(reader.try_next(item), terminal::RecvStatus::Empty);
  // One write completes the first line, adds an oversized one and a whole one, and leaves "ta"
  // behind as the start of the next.
  put("tial\r\n" + std::string(11, 'y') + "\nnext\nta");
  ASSERT_EQ(reader.try_next(item), terminal::RecvStatus::Item);
  EXPECT_EQ(item->line, "partial");
  ASSERT_EQ(reader.try_next(item), terminal::RecvStatus::Item);
  EXPECT_EQ(item->kind, StdinItem::Kind::Oversize);
  ASSERT_EQ(reader.try_next(item), terminal::RecvStatus::Item);
  EXPECT_EQ(item->line, "next");
  EXPECT_EQ(reader.try_next(item), terminal::RecvStatus::Empty);
  put("il");
  ::close(fds[1]);
  // The last line counts without its line feed; then the input has ended.
  ASSERT_EQ(reader.try_next(item), terminal::RecvStatus::Item);
  EXPECT_EQ(item->line, "tail");
  EXPECT_EQ(reader.try_next(item), terminal::RecvStatus::Closed);
  // The end is reported again on a further call, so it does not matter how often the loop looks.
  EXPECT_EQ(reader.try_next(item), terminal::RecvStatus::Closed);
  ::close(fds[0]);
}

TEST_F(WorkerFixture, SelectIsFairFromItsStartAndLosesNoItem) {
  start();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto wakeup = Wakeup::create();
  ASSERT_TRUE(wakeup.ok());
  LoopSources sources(fds[0], std::move(*wakeup), clock.t);
  const std::string input = "one\ntwo\nthree\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Every timer is due at the start; the start index picks the winner.
  auto first = poll_pty_worker_select(state, sources, 3, clock.t);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->branch, Branch::Tick50ms);
  // The clock stands still, so the 50 ms tick that won above is not due a second time.
  first = poll_pty_worker_select(state, sources, 1, clock.t);  // no output yet, no deadline
  ASSERT_TRUE(first);
  EXPECT_EQ(first->branch, Branch::Tick200ms);
  std::vector<std::string> lines;
  // A fixed seed gives the same order of start indexes on each run.
  std::mt19937_64 rng(7);
  // The limit keeps a fault from looping forever; normally the loop ends when no source is ready.
  // Lines have to come out complete and in order whichever index each poll starts from.
  for (int i = 0; i < 50; ++i) {
    auto won = poll_pty_worker_select(state, sources, rng() % kBranchCount, clock.t);
    if (!won) break;
    if (won->branch == Branch::StdinLine && won->stdin_item) lines.push_back(won->stdin_item->line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  // Nothing is ready until the next tick is due.
  EXPECT_FALSE(poll_pty_worker_select(state, sources, 0, clock.t));
  // With nothing to do the worker sleeps until the child-exit check...
  EXPECT_EQ(next_timer_deadline(state, sources), clock.t + 5s);
  // ...and a queued delivery brings back the 50 ms turn.
  state.pending.push_back(QueuedDelivery{{}, std::nullopt, clock.t});
  EXPECT_EQ(next_timer_deadline(state, sources), clock.t + 50ms);
  state.pending.clear();
  ::close(fds[1]);
  // A closed input wins the select as a line branch without an item, and that is how the loop
  // learns of the end.
  auto ended = poll_pty_worker_select(state, sources, 0, clock.t);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->branch, Branch::StdinLine);
  EXPECT_FALSE(ended->stdin_item);
  ::close(fds[0]);
}

}  // namespace
}  // namespace atb::pty_worker

namespace atb::pty_worker {
namespace {

// agent_exit on each of its three paths, with the output each one reports.
TEST_F(WorkerFixture, EachEndOfTheAgentReportsItsOwnLastOutput) {
  // The terminal closed: the escape-free tail, an unfinished character made whole.
  start();
  // Ends in the first half of a two-byte character whose second half will not come.
  handle_pty_output(state, "\x1b[1mbye\x1b[0m \xC3");
  handle_pty_output_closed(state);
  auto closed = take();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].payload,
            nlohmann::json({{"last_output", "bye \xEF\xBF\xBD"}, {"reason", "pty_closed"}}));
  EXPECT_TRUE(state.exit_reported);
}

TEST_F(WorkerFixture, AgentAskingToExitReportsNoOutput) {
  start();
  // The command stands alone on its line; the blanks around it do not matter.
  handle_pty_output(state, "done\r\n   /exit  \r\n");
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "agent_exit");
  EXPECT_EQ(got[0].payload, nlohmann::json({{"reason", "agent_requested"}}));
  EXPECT_FALSE(state.running);
  // Still unset after this path, unlike when the terminal closes, although an agent_exit frame has
  // gone out.
  EXPECT_FALSE(state.exit_reported);
}

TEST_F(WorkerFixture, ChildExitReportsOnlyTheOutputReadAfterIt) {
  WorkerCommand cmd;
  // The shell receives \033 as plain characters, and its printf turns them into the escape byte.
  cmd.cli = "/bin/sh -c 'printf \"\\033[1mlate\\033[0m words\"'";
  start(cmd);
  handle_pty_output(state, "earlier text\r\n");
  // The clock has not moved since the start, so "earlier text" is still buffered and is not taken
  // here; it comes out as the first frame below.
  take(true);
  // Wait until the child has gone and its last output waits in the channel.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Both conditions are needed: the child can be gone before its last bytes have reached the
  // channel. The deadline uses the real clock, because the process does not follow the virtual
  // one.
  while (!(terminal::pty_has_exited(*state.session) && state.session->output_state->size() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  check_child_exit(state);
  auto got = take(true);
  ASSERT_EQ(got.size(), 3u);
  // What was buffered goes out first; then the late output, at once.
  EXPECT_EQ(got[0].payload["chunk"], "earlier text\r\n");
  EXPECT_EQ(got[1].type, "worker_stream");
  EXPECT_EQ(got[1].payload["chunk"], "\x1b[1mlate\x1b[0m words");
  // Only the late output is named, without its escapes; "earlier text" is not repeated.
  EXPECT_EQ(got[2].payload,
            nlohmann::json({{"code", 0}, {"last_output", "late words"}, {"reason", "child_exited"}}));
}

// A program whose every word was read before its exit was seen still names
// its last words: the end of what it wrote.
TEST_F(WorkerFixture, ChildExitWithNothingLateReportsTheEndOfItsOutput) {
  WorkerCommand cmd;
  cmd.cli = "/bin/sh -c 'exit 1'";
  start(cmd);
  // Given by hand, as the program itself prints nothing, so no output is left to read after its
  // exit.
  handle_pty_output(state, "\x1b[31mError:\x1b[0m config not found\r\n");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!terminal::pty_has_exited(*state.session) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  take(true);
  check_child_exit(state);
  auto got = take(true);
  ASSERT_FALSE(got.empty());
  // The exit frame comes last, after the buffered output. Its text falls back to the end of what
  // was read before, with escapes removed and the line break kept.
  EXPECT_EQ(got.back().payload,
            nlohmann::json(
                {{"code", 1}, {"last_output", "Error: config not found\r\n"}, {"reason", "child_exited"}}));
}

}  // namespace
}  // namespace atb::pty_worker

namespace atb::pty_worker {
namespace {

// Takes the frames by value, so the matching ones can be moved out without touching the caller's
// list.
std::vector<protocol::ProtocolEnvelope> of_type(std::vector<protocol::ProtocolEnvelope> frames,
                                                const std::string& type) {
  std::vector<protocol::ProtocolEnvelope> out;
  for (auto& f : frames) {
    if (f.type == type) out.push_back(std::move(f));
  }
  return out;
}

// Notes printed line by line arrive whole: the block is reported once it is
// complete, never with the part that came first.
TEST_F(WorkerFixture, ContinuityNotesPrintedLineByLineArriveWhole) {
  start();
  for (const char* chunk :
       {"KIND: continuity\r\n", "action: save\r\n", "\r\n", "first note\r\n", "second note\r\n"}) {
    handle_pty_output(state, chunk);
    // 300 ms of quiet between lines is too short to close the block, so no tick in this loop may
    // report it.
    clock.t += 300ms;
    on_tick_200ms(state);
  }
  EXPECT_TRUE(of_type(take(), "continuity_command").empty());
  // Brings the quiet to 1.1 s since the last line, which is long enough to take the block as
  // complete.
  clock.t += 800ms;
  on_tick_200ms(state);
  auto got = of_type(take(), "continuity_command");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, nlohmann::json({{"action", "save"}, {"content", "first note\nsecond note"}}));
  // Silence that goes on must not report the same block a second time.
  clock.t += 5s;
  on_tick_200ms(state);
  EXPECT_TRUE(of_type(take(), "continuity_command").empty());
}

TEST_F(WorkerFixture, ContinuityBlockEndsAtTheNextHeaderOrWhenTheAgentEnds) {
  start();
  // The second header closes the first block at once, with no tick and no waiting; the second
  // block stays open.
  handle_pty_output(state, "kind: continuity\naction: load\n\nwhat I did\nkind: continuity\naction: save\n");
  auto first = of_type(take(), "continuity_command");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, nlohmann::json({{"action", "load"}, {"content", "what I did"}}));
  handle_pty_output(state, "\nlast words\n");
  // No more text can follow once the terminal has closed, so the open block is reported as it
  // stands.
  handle_pty_output_closed(state);
  auto second = of_type(take(), "continuity_command");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].payload, nlohmann::json({{"action", "save"}, {"content", "last words"}}));
}

TEST_F(WorkerFixture, LongContinuityBlockIsReportedBeforeTheBufferCutsIt) {
  start();
  handle_pty_output(state, "kind: continuity\naction: save\n\n");
  std::string line(99, 'n');
  line += "\n";
  // 60 lines of 100 bytes make 6000 bytes. Neither the clock nor a tick moves in between, so only
  // the size can bring about the report.
  for (int i = 0; i < 60; ++i) handle_pty_output(state, line);
  auto got = of_type(take(), "continuity_command");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["action"], "save");
  std::string content = got[0].payload["content"];
  EXPECT_GT(content.size(), 3000u);
  // The content still begins with the first whole line, which shows that nothing was cut from its
  // front.
  EXPECT_EQ(content.substr(0, 99), line.substr(0, 99));
}

}  // namespace
}  // namespace atb::pty_worker
