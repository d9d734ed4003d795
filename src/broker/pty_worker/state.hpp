#pragma once
// The state of one PTY worker, owned by its loop alone, and the small pieces
// every handler shares: the clock, the frame sender and the bounded id memory.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/protocol/envelope.hpp"
#include "broker/protocol/trellan_delivery.hpp"
#include "broker/terminal/auto_enter.hpp"
#include "broker/terminal/channel.hpp"
#include "broker/terminal/enter_watch.hpp"
#include "broker/terminal/output_batch.hpp"
#include "broker/terminal/pty_session.hpp"
#include "broker/terminal/screen_echo.hpp"
#include "broker/terminal/utf8_stream.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/worker_io/frame_writer.hpp"
#include "broker/worker_io/stdin_lines.hpp"

namespace atb::pty_worker {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

inline constexpr const char* kWorkerLogTarget = "agent_trellan::worker::pty";
inline constexpr const char* kModuleLogTarget = "trellan_broker::pty_worker";

inline constexpr size_t kOutboundCapacity = 1024;
using worker_io::kStdinLineLimit;
inline constexpr size_t kRememberedAcks = 512;
inline constexpr seconds kReadinessFallback{25};
inline constexpr seconds kSilenceLimit{120};
inline constexpr milliseconds kStreamCoalesce{16};
inline constexpr size_t kStreamFlushBytes = 4096;
using terminal::kOutputBatchBytes;

// Time as the worker sees it. Tests drive a virtual one; sleeps then only move it.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(nanoseconds d) = 0;
};

class RealClock final : public WorkerClock {
 public:
  Instant now() override { return Clock::now(); }
  void sleep_for(nanoseconds d) override;
};

// The worker's part of the `pty` command line.
struct WorkerCommand {
  std::string cli;
  std::vector<std::string> args;
  std::optional<std::string> agent_name;
  bool progress = false;
  uint64_t idle_threshold_secs = 30;
};

using worker_io::enqueue_frame;
using worker_io::FrameReceiver;
using worker_io::FrameSender;

struct QueuedDelivery {
  protocol::TrellanDelivery delivery;
  std::optional<std::string> request_id;
  Instant queued_at;
};

// Whether Enter took a typed message out of the program's input.
enum class Submission : uint8_t {
  NotTracked,   // the program's input is not read back (plain terminals, and the programs that keep the old road)
  Pending,      // Enter pressed; the input still to be seen empty
  Confirmed,    // the input was seen empty after Enter
  Unconfirmed,  // the text stayed in the input through every Enter press
};

struct EchoWait {
  std::string delivery_id;
  std::string event_id;
  std::string typed_text;
  std::optional<std::string> request_id;
  Instant injected_at;
  uint64_t attempts = 1;
  // The typed text as the screen is compared with it, and what the screen
  // showed of it just before it was typed: only what is new counts.
  std::string screen_key;
  terminal::ScreenEchoMarks screen_before;
  // Escape-free output since the text was typed (bounded).
  std::string output_since;
  bool echo_seen = false;
  // Typed while the program's input had never been seen.
  bool blind = false;
  Submission submission = Submission::NotTracked;
  terminal::EnterWatch enter;
};

// A message whose Enter could not be confirmed: later ones wait while its
// text still shows in the input, for a bounded while.
struct UnsentInput {
  std::string screen_key;
  std::string typed_text;
  Instant since;
};

struct ActivityWatch {
  std::string delivery_id;
  std::string event_id;
  std::string typed_text;
  std::string seen_output;
  std::vector<std::string> markers;
  Instant opened_at;
};

// Input handed to the terminal's writer thread and not yet known to be written.
struct PendingInput {
  terminal::Receiver<Result<void>> done;
  size_t bytes = 0;
  std::optional<std::string> request_id;
  bool report = false;                  // a failure is answered with worker_error
  std::optional<Result<void>> outcome;  // taken from `done`, not yet handled
};

// The last few acknowledged delivery ids with their event ids, oldest first.
class AckMemory {
 public:
  explicit AckMemory(size_t capacity = kRememberedAcks) : capacity_(capacity) {}
  void remember(const std::string& delivery_id);
  bool contains(const std::string& delivery_id) const { return ids_.count(delivery_id) != 0; }
  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
};

// A periodic tick: the first at once, missed ones skipped (the next stays on the grid).
struct Interval {
  Interval(nanoseconds p, Instant start) : period(p), next(start) {}
  nanoseconds period;
  Instant next;
  bool first = true;  // not consumed yet
  bool due(Instant now) const { return now >= next; }
  void consume(Instant now);
  // The first turn on the grid at or after `t` (not before the next one).
  Instant turn_at_or_after(Instant t) const;
};

// The start-up dialog on the agent's screen, as the worker last read it.
struct DialogWatch {
  std::optional<std::string> kind;   // none: no known dialog shows
  std::string title;
  bool user_choice = false;
  std::optional<Instant> shown_since;
  std::optional<Instant> missing_since;  // not found on the screen since then
  std::optional<Instant> next_key_at;  // an Accept dialog: not before then
  uint32_t keys_sent = 0;
  uint32_t enters = 0;
  bool reported = false;  // the broker was told the agent waits on it
};

struct PtyWorkerState {
  WorkerCommand command;
  std::string program;
  std::vector<std::string> program_args;
  std::unique_ptr<terminal::PtySession> session;
  FrameSender outbound;
  WorkerClock* clock = nullptr;

  terminal::AutoEnterState auto_enter;
  DialogWatch dialog;
  // Every program the broker knows by name: once started by init_worker,
  // nothing is typed into it before it is ready.
  bool typing_waits_for_ready = false;
  // Its own input row is known (terminal::input_row_known): the start-up
  // fallback reports the worker ready but types nothing until that row shows.
  bool input_row_known = false;
  // Such a program's input has shown without a break since then.
  std::optional<Instant> input_shown_since;
  // Typing may begin: the program showed its input, or (for a program whose
  // input row is not known) the start-up fallback let it.
  bool input_seen = false;
  // Ready only by the start-up fallback, its input never seen: a typed text
  // whose echo is not seen either is reported as not delivered.
  bool typing_blind = false;
  std::optional<nanoseconds> idle_threshold;

  std::string worker_name = "pty-worker";
  bool agent_token_present = false;
  std::optional<std::string> env_agent_name;
  std::optional<Instant> last_reminder_at;

  std::deque<PendingInput> unwritten;
  size_t unwritten_bytes = 0;

  // The header lines of typed messages that hold a "/exit" line: while one is
  // in the recent output, a "/exit" line there is the message shown again.
  std::deque<std::string> typed_exit_anchors;

  std::deque<QueuedDelivery> pending;
  std::set<std::string> pending_ids;
  AckMemory acknowledged;

  bool mcp_boot_expected = false;
  std::string clean_output, post_boot_output, raw_output, continuity_scan, stream_buffer, late_output;
  uint64_t total_output_bytes = 0;
  bool mcp_booted = false;
  std::optional<std::string> ready_request_id;
  std::optional<Instant> init_received_at;
  bool is_cursor = false;
  nanoseconds echo_window = seconds(5);
  std::deque<EchoWait> awaiting_echo;
  std::optional<UnsentInput> unsent_input;
  // The program's input is read back from the screen after Enter.
  bool confirm_submission = true;
  std::deque<ActivityWatch> activity_watch;
  std::optional<std::vector<std::string>> progress_markers;
  terminal::PollBackoff pacing;
  terminal::Utf8StreamDecoder utf8_decoder;
  Instant last_stream_flush;
  std::optional<Instant> stream_flush_deadline;
  Instant last_output_at;
  // A continuity block that runs to the end of the output so far is reported
  // once this passes without more output for it.
  std::optional<Instant> continuity_quiet_deadline;
  bool context_low_reported = false;
  uint8_t last_context_pct = 0;
  bool worker_ready_sent = false;
  bool silence_reported = false;
  bool running = true;
  bool exit_reported = false;

  Instant now() const { return clock->now(); }
  void sleep_for(nanoseconds d) const { clock->sleep_for(d); }
  void send(std::string_view type, std::optional<std::string> request_id, nlohmann::json payload) const {
    enqueue_frame(outbound, type, std::move(request_id), std::move(payload));
  }
};

// Fills the state from the command (steps that need no process): program
// names, per-program choices, environment readings, initial instants.
// `session` and `outbound` are set by the caller.
Result<void> init_worker_state(PtyWorkerState& state, WorkerCommand command, WorkerClock& clock);

// Whole seconds between two instants, 0 when `later` is earlier.
uint64_t whole_secs(Instant earlier, Instant later);

}  // namespace atb::pty_worker
