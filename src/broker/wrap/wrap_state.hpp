#pragma once
// Everything one wrap session owns. The session's one loop task fills it at
// start-up and lends it to each branch handler in turn; nothing else touches it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/loop_state/runtime_paths.hpp"
#include "broker/service/session.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "broker/terminal/auto_enter.hpp"
#include "broker/terminal/channel.hpp"
#include "broker/terminal/enter_watch.hpp"
#include "broker/terminal/pty_session.hpp"
#include "broker/terminal/screen_echo.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/util/dedup_cache.hpp"
#include "broker/worker/child_release.hpp"
#include "net/interval.hpp"
#include "vossmere/client/dm_participants.hpp"

namespace atb::wrap {

inline constexpr const char* kWrapLogTarget = "trellan_broker::wrap";
inline constexpr std::size_t kKeystrokeCapacity = 64;
inline constexpr std::size_t kResizeCapacity = 4;

using Clock = std::chrono::steady_clock;

// One accepted message waiting to be typed.
struct WrapDelivery {
  std::string from;
  std::string event_id;
  std::string body;
  std::string target;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  Clock::time_point queued_at;
};

// One typed message awaiting its echo.
struct WrapInFlightDelivery {
  std::string delivery_id;
  std::string event_id;
  std::string text;  // exactly what was typed, without the Enter
  std::string from;
  std::string body;
  std::string target;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  Clock::time_point injected_at;
  std::uint64_t attempts = 1;
  // One attempt only: a message is never typed twice.
  std::uint64_t max_attempts = 1;
  // What the agent's screen showed of the text before it was typed, and the
  // output since: only what is new counts as its echo.
  std::string screen_key;
  terminal::ScreenEchoMarks screen_before;
  std::string output_since;
  bool echo_seen = false;
  // Enter is pressed again while the text stays in the agent's input (bounded).
  bool submission_pending = false;
  terminal::EnterWatch enter;
};

struct WrapLoopState {
  std::string program;
  std::vector<std::string> program_args;
  Clock::time_point started_at;
  std::uint32_t agent_spawn_count = 0;
  telemetry::TelemetryClient telemetry_handle;
  std::string agent_name;
  std::string channel_text;
  std::vector<std::string> channels;
  bool skip_prompt = false;
  bool strict_agent_name = false;
  std::filesystem::path project_dir;
  runtime::RuntimePaths runtime_paths;
  service::MultiWorkspaceSession session;
  std::vector<service::WorkspaceHandle> memberships;
  std::map<std::string, service::WorkspaceHandle> memberships_by_id;
  service::WorkspaceHandle default_membership;
  std::string workspaces_json;
  worker::ChildrenMap children;
  std::unique_ptr<terminal::PtySession> agent_pty;
  terminal::Receiver<std::string> keystrokes;
  bool keystrokes_enabled = true;
  bool service_events_enabled = true;
  bool pty_output_enabled = true;
  DedupCache dedup{std::chrono::seconds(300), std::chrono::nanoseconds(0), 8192};
  vossmere::DmParticipantsCache dm_participants_cache = vossmere::dm_participants_cache_new();
  std::string outbound_id_buffer;
  terminal::AutoEnterState auto_enter;
  net::IntervalSchedule nudge_interval{std::chrono::seconds(2), Clock::now()};
  net::IntervalSchedule delivery_interval{std::chrono::milliseconds(50), Clock::now()};
  std::deque<WrapDelivery> pending_deliveries;
  std::deque<WrapInFlightDelivery> in_flight_deliveries;
  terminal::PollBackoff injection_pacing;
  std::string echo_buffer;
  // The agent switched bracketed paste on (mode 2004).
  bool bracketed_paste = false;
  std::string paste_mode_tail;
  net::IntervalSchedule echo_interval{std::chrono::milliseconds(200), Clock::now()};
  net::IntervalSchedule children_interval{std::chrono::seconds(5), Clock::now()};
  // Each tick's first turn comes at once; later ones only with work to do.
  bool nudge_first = true, delivery_first = true, echo_first = true, children_first = true;
  terminal::Receiver<terminal::ConsoleResized> resize_events;
  int stdout_fd = 1;
  // The controlling terminal, read for its size when no standard stream is a terminal; -1 for none.
  int console_tty_fd = -1;
  bool running = true;
};

// "wrap_<event id>".
std::string wrap_delivery_id(const std::string& event_id);

}  // namespace atb::wrap
