// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/worker_registry.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <thread>

#include "broker/codex_session/session.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "net/oneshot.hpp"

namespace atb::worker {

bool process_runs_as_root() {
  return ::getuid() == 0 || ::geteuid() == 0;
}


namespace {
constexpr std::string_view kTarget = "trellan_broker::worker";
}  // namespace

std::string_view worker_activity_state_text(WorkerActivityState state) {
  switch (state) {
    case WorkerActivityState::Working:
      return "working";
    case WorkerActivityState::Idle:
      return "idle";
    case WorkerActivityState::BlockedOnSend:
      return "blocked_on_send";
  }
  return "working";
}

std::optional<child::ExitStatus> try_wait(WorkerHandle& handle) {
  return handle.child.try_wait();
}

WorkerRegistry::~WorkerRegistry() = default;

boost::asio::awaitable<Result<std::string>> create_codex_session_off_loop(CodexSessionRequest request) {
  // The session talks to the Codex program with blocking reads, bounded by
  // its own limit: a thread of its own does it, and the spawn awaits it.
  auto [sender, receiver] = net::make_oneshot<Result<std::string>>();
  std::thread([request = std::move(request), sender = std::move(sender)]() mutable {
    auto created = codex_session::create_codex_session(request.program, request.cwd, request.env, request.args);
    (void)sender.send(std::move(created));
  }).detach();
  auto waiting = receiver.wait();
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return Error("Codex session creation ended without a result");
  co_return std::move(*outcome);
}

WorkerRegistry new_worker_registry(WorkerFrameSender frame_tx, NameValueList base_env,
                                   std::filesystem::path log_dir, SteadyClock::time_point broker_started_at) {
  // Worker logs hold what agents print: readable by the user only, and so is
  // every folder made on the way (team/ among them).
  // The two folders the broker makes in its runtime folder: a link planted in
  // place of either would take the logs (and the mode change) somewhere else.
  bool linked = false;
  for (const auto& folder : {log_dir.parent_path(), log_dir}) {
    struct stat st {};
    if (!folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) linked = true;
  }
  auto made = linked ? Result<void>(Error("refusing a symbolic link in place of a worker log folder"))
                     : platform::create_private_directories(log_dir);
  if (!made.ok()) {
    log::warn(kTarget, "failed to create worker log directory",
              {log::field("path", log_dir.string()), log::field("error", made.error().chain_text())});
  } else {
    ::chmod(log_dir.c_str(), 0700);
  }
  WorkerRegistry registry;
  registry.log_dir_usable = !linked;
  registry.frame_tx = std::move(frame_tx);
  registry.base_env = std::move(base_env);
  registry.log_dir = std::move(log_dir);
  registry.broker_started_at = broker_started_at;
  registry.create_codex_session = create_codex_session_off_loop;
  return registry;
}

}  // namespace atb::worker
