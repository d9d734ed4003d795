#pragma once
// The broker's registry of running workers: one handle per worker by exact
// name, the initial tasks waiting for workers, and what every spawn needs
// (frame channel, base environment, log folder). Owned by the main loop and
// touched only there; nothing here is locked but the set of names still
// being released (releasing_names.hpp), which release tasks share.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/types/agent_spec.hpp"
#include "broker/util/main_helpers.hpp"
#include "broker/worker/releasing_names.hpp"
#include "common/child_process.hpp"
#include "common/error.hpp"
#include "net/channel.hpp"

namespace atb::worker {

using SteadyClock = std::chrono::steady_clock;

enum class WorkerActivityState { Working, Idle, BlockedOnSend };
// "working", "idle", "blocked_on_send".
std::string_view worker_activity_state_text(WorkerActivityState state);

// One line a worker printed, as the main loop receives it.
struct WorkerFrame {
  std::string worker;
  nlohmann::json value;
};
using WorkerFrameSender = net::Sender<WorkerFrame>;
inline constexpr std::size_t kWorkerFrameCapacity = 1024;

class StdinWriter;   // worker/stdin_writer.hpp
struct HeadlessRuns;  // worker/headless_runs.hpp
class WorkerLog;      // worker/worker_log.hpp

// How a worker's agent ended, as the worker reported it.
struct AgentExit {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;  // as the worker wrote it ("SIGKILL")
};

struct WorkerHandle {
  child::ChildProcess child;
  types::AgentSpec spec;
  std::optional<std::string> parent;
  std::optional<std::string> workspace_id;
  std::optional<std::string> exit_reason;
  // The agent program's last output when it ended (its terminal closed).
  std::optional<std::string> exit_output;
  // The only writer of the worker's standard input (whole frames, FIFO).
  std::shared_ptr<StdinWriter> stdin;
  std::optional<std::uint32_t> host_pid;
  // When that process started (clock ticks after boot), read as it was reported.
  std::optional<std::uint64_t> host_started;
  SteadyClock::time_point started_at;
  SteadyClock::time_point last_activity;
  std::optional<std::uint8_t> context_budget_pct;
  WorkerActivityState current_state = WorkerActivityState::Working;
  // The first line of the start-up dialog the agent waits on for a person, as its worker reported it.
  std::optional<std::string> blocked_dialog;
  // The agent's own end as the worker's worker_exited frame reported it.
  std::optional<AgentExit> agent_exit;
  // Set once the standard-output task has read to the end; absent for
  // children that have no such task.
  std::shared_ptr<std::atomic<bool>> output_finished;
  // Its log file, for the tick to close once the worker has gone quiet.
  std::shared_ptr<WorkerLog> log;
  // When a tick first found the process ended while its output was still
  // being read.
  std::optional<SteadyClock::time_point> exit_seen_at;
  // The worker's latest frame about any of its deliveries (queued,
  // injected, active, ack, verified, failed).
  std::optional<SteadyClock::time_point> last_delivery_progress;
  // Headless agents only: a worker process per message. Between two runs
  // the handle has no child and no input.
  std::shared_ptr<HeadlessRuns> headless;
};

// The handle's child, without waiting.
std::optional<child::ExitStatus> try_wait(WorkerHandle& handle);

// What a Codex session creation is given; the result is the thread id.
struct CodexSessionRequest {
  std::string program;
  std::string cwd;
  NameValueList env;
  std::vector<std::string> args;
};
using CreateCodexSession = std::function<boost::asio::awaitable<Result<std::string>>(CodexSessionRequest)>;
// The registry's default: codex_session::create_codex_session (15 s at
// most) on a thread of its own, awaited without holding a loop thread.
boost::asio::awaitable<Result<std::string>> create_codex_session_off_loop(CodexSessionRequest request);

// Time limits of the spawn's helper commands; tests shorten them.
struct SpawnLimits {
  std::chrono::milliseconds mcp_add{15000};
  std::chrono::milliseconds mcp_remove{15000};
  std::chrono::milliseconds codex_catalog{1500};
  std::chrono::milliseconds init_kill{2000};
};

bool process_runs_as_root();

struct WorkerRegistry {
  std::map<std::string, WorkerHandle> workers;
  // Counts the changes the stream holds follow: a worker put in or taken out
  // of `workers`, a channel list changed. Whoever makes one counts it, so a
  // loop turn that made none (a worker's frame, an idle tick) walks no holds.
  std::uint64_t roster_changes = 0;
  std::map<std::string, std::string> initial_tasks;
  // Names whose spawn (or restart) is being prepared beside the loop: taken,
  // as a running worker's, until the loop starts the worker or gives it up.
  // `true` once the agent was released meanwhile: it is then never started.
  // The loop alone reads and writes it (it reserves the name and takes the
  // outcome back), so it is not locked.
  std::map<std::string, bool, std::less<>> starting;
  // Workers out of `workers` whose release task has not ended them yet.
  std::shared_ptr<ReleasingNames> releasing = std::make_shared<ReleasingNames>();
  WorkerFrameSender frame_tx;
  NameValueList base_env;
  std::filesystem::path log_dir;
  // False when the folder (or team/ above it) is a link: no worker log is written there.
  bool log_dir_usable = true;
  SteadyClock::time_point broker_started_at;
  // The program started as a worker; absent: this executable.
  std::optional<std::string> worker_program;
  // Makes the resumable thread a Codex agent starts on; tests put their own.
  CreateCodexSession create_codex_session;
  SpawnLimits limits;
  // The agents run with this process's user: Claude Code refuses its
  // permission bypass as root. Tests set it either way.
  bool agents_run_as_root = process_runs_as_root();

  WorkerRegistry() = default;
  WorkerRegistry(WorkerRegistry&&) = default;
  WorkerRegistry& operator=(WorkerRegistry&&) = default;
  ~WorkerRegistry();
};

// Creates `log_dir` (mode 0700, with parents; a failure is a warning). A link
// in place of it or of its parent turns worker logs off, with a warning.
WorkerRegistry new_worker_registry(WorkerFrameSender frame_tx, NameValueList base_env,
                                   std::filesystem::path log_dir, SteadyClock::time_point broker_started_at);

// ---- spawning, frames, release (spawn.cpp, frames.cpp, release.cpp) ----

struct SpawnInputs {
  types::AgentSpec spec;
  std::optional<std::string> parent;
  std::optional<std::string> agent_token;
  std::optional<std::string> workspace_id;
  std::optional<AgentResultEndpoint> result_endpoint;
  std::optional<std::uint64_t> idle_threshold_secs;
  bool skip_trellan_prompt = false;
};

// Starts the worker, records it and writes its init_worker frame; the
// effective spec. A failure leaves no entry and no process behind. Both
// steps below in the caller's task (tests and tools; the loop never awaits
// the preparation).
boost::asio::awaitable<Result<types::AgentSpec>> spawn_worker(WorkerRegistry& registry, SpawnInputs inputs);

// A spawn in two steps, so its slow calls (a Codex thread, MCP helper
// commands, model catalogs) never hold the main loop: the loop checks and
// reserves the name (`starting`) and copies a `SpawnContext`;
// `prepare_worker` runs beside the loop on a strand of its own, which owns
// its inputs, and starts no process; the loop then starts the prepared
// worker (`start_prepared_worker`), or drops it, starting nothing.
struct SpawnContext {
  std::optional<std::string> worker_program;
  NameValueList base_env;
  CreateCodexSession create_codex_session;
  SpawnLimits limits;
  bool agents_run_as_root = false;
};
SpawnContext spawn_context(const WorkerRegistry& registry);

struct PreparedWorker {
  std::string name;
  types::AgentSpec spec;
  child::ChildCommand command;
  bool headless = false;
  std::optional<std::uint32_t> host_pid;
  std::optional<std::string> parent;
  std::optional<std::string> workspace_id;
};

// "agent '{}' already exists" for a name that is running, being released or
// starting; the name's refusal for a name that may not be used.
std::optional<std::string> spawn_name_refusal(const WorkerRegistry& registry, const std::string& name);
// The loop's two ends of a preparation: the name reserved before it, and
// taken back once its outcome is in; `take_back_starting` is true when the
// agent was released meanwhile, so nothing may be started for it.
inline void reserve_starting(WorkerRegistry& registry, const std::string& name) {
  registry.starting[name] = false;
}
inline bool take_back_starting(WorkerRegistry& registry, const std::string& name) {
  auto it = registry.starting.find(name);
  if (it == registry.starting.end()) return false;
  const bool released = it->second;
  registry.starting.erase(it);
  return released;
}
// A release of a name still being prepared: false when it is not.
inline bool release_starting(WorkerRegistry& registry, const std::string& name) {
  auto it = registry.starting.find(name);
  if (it == registry.starting.end()) return false;
  it->second = true;
  return true;
}
// Bounded by its calls' own limits (the Codex thread 15 s, each helper command its limit).
boost::asio::awaitable<Result<PreparedWorker>> prepare_worker(SpawnContext context, SpawnInputs inputs);
// In the loop: the process, its registry entry and its init_worker frame.
// The caller has taken the name out of `starting` first.
boost::asio::awaitable<Result<types::AgentSpec>> start_prepared_worker(WorkerRegistry& registry,
                                                                       PreparedWorker prepared);

// How a frame write ended; `timed_out` when it was not through within its limit.
struct FrameWrite {
  Result<void> result;
  bool timed_out = false;
};

// Queues one frame for the named worker and waits until it is written and
// flushed, at most `deadline` and never longer than the local delivery
// timeout (AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS, default 3 s).
boost::asio::awaitable<FrameWrite> write_worker_frame_within(
    WorkerRegistry& registry, std::string name, std::string type, std::optional<std::string> request_id,
    nlohmann::json payload, std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The same, its result alone.
boost::asio::awaitable<Result<void>> write_worker_frame(
    WorkerRegistry& registry, std::string name, std::string type, std::optional<std::string> request_id,
    nlohmann::json payload, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// A release in two steps, so the waits never hold the main loop:
// `begin_release` runs in the loop (the registry's owner): it forgets the
// worker, sends it shutdown_worker and hands back its handle with the name
// kept taken. `end_release` runs in a task of its own on its own strand,
// which owns the WorkerRelease from then on: the grace, then SIGTERM and
// SIGKILL of the group; then the registry's releasing set counts the worker
// as gone. The name is free again once the WorkerRelease is dropped, so its
// owner decides what still belongs to the release (the offline notice, the
// answer) before a new worker may take the name.
struct WorkerRelease {
  std::string name;
  WorkerHandle handle;
  std::chrono::milliseconds grace{0};
  ReleasingNames::Hold hold;
  // The registry's set, whose `hurry` ends the grace early.
  std::shared_ptr<ReleasingNames> releasing;
};

// "unknown worker '{}'" when it is not registered (its initial task is dropped anyway).
Result<WorkerRelease> begin_release(WorkerRegistry& registry, std::string name);
// Never fails; bounded by the grace, the SIGTERM wait and the last SIGKILL wait.
boost::asio::awaitable<void> end_release(WorkerRelease& release);

// Both steps in the caller's own task (tests and tools; the loop never awaits this).
boost::asio::awaitable<Result<void>> release_worker(WorkerRegistry& registry, std::string name);

// ---- lookups and message targets (registry_queries.cpp) ----

struct WorkerRoute {
  std::string name;
  std::vector<std::string> channels;
  std::optional<std::string> workspace_id;
};

bool worker_exists(const WorkerRegistry& registry, std::string_view name);
// A caller gave up on a frame that the worker's input has not taken yet.
bool worker_input_stalled(const WorkerRegistry& registry, std::string_view name);
std::optional<std::uint32_t> worker_pid(const WorkerRegistry& registry, std::string_view name);
std::optional<std::uint32_t> worker_host_pid(const WorkerRegistry& registry, std::string_view name);
std::vector<WorkerRoute> list_workers(const WorkerRegistry& registry);
std::vector<nlohmann::json> list_worker_snapshots(const WorkerRegistry& registry);
std::vector<std::string> resolve_dm_targets(const WorkerRegistry& registry, std::string_view to,
                                            std::string_view from,
                                            const std::optional<std::string>& workspace_id);
std::vector<std::string> resolve_channel_targets(const WorkerRegistry& registry, std::string_view to,
                                                 std::string_view from,
                                                 const std::optional<std::string>& workspace_id);
bool has_worker_named(const WorkerRegistry& registry, std::string_view target);

}  // namespace atb::worker
