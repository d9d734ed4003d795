// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/worker_start.hpp"

#include <boost/asio/this_coro.hpp>

#include "broker/worker/output_tasks.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "common/descriptors.hpp"

namespace atb::worker {

namespace asio = boost::asio;

asio::awaitable<Result<StartedWorker>> start_worker_process(WorkerRegistry& registry, const std::string& name,
                                                            child::ChildCommand command, bool line_chunks) {
  command.stdin_mode = command.stdout_mode = command.stderr_mode = child::Stdio::Pipe;
  // A worker never outlives the broker, even one killed outright; the
  // loop's threads live as long as the broker does.
  command.kill_with_parent = true;
  auto ex = co_await asio::this_coro::executor;
  // The spawn checked this before its preparation; starts in flight since then may have taken the room.
  if (auto refusal = descriptors::worker_start_refusal(registry.starting.size()))
    co_return Error(*refusal).context("failed to spawn worker");
  auto started = child::ChildProcess::spawn(ex, std::move(command));
  if (!started.ok())
    co_return Error(descriptors::with_limit_named(started.error().chain_text())).context("failed to spawn worker");
  child::ChildProcess proc = std::move(started).value();
  auto in = proc.take_stdin();
  if (!in) co_return Error("worker missing stdin pipe");
  auto out = proc.take_stdout();
  if (!out) co_return Error("worker missing stdout pipe");
  auto err = proc.take_stderr();
  if (!err) co_return Error("worker missing stderr pipe");

  std::shared_ptr<WorkerLog> log;
  if (auto log_path = worker_log_path(registry, name)) log = std::make_shared<WorkerLog>(name, *log_path);
  auto output_finished = std::make_shared<std::atomic<bool>>(false);
  OutputTask stdout_task{name, "stdout", true, log, registry.frame_tx};
  stdout_task.finished = output_finished;
  stdout_task.line_chunks = line_chunks;
  spawn_worker_log_tasks(ex, std::move(stdout_task), std::move(*out));
  spawn_worker_log_tasks(ex, OutputTask{name, "stderr", false, log, registry.frame_tx}, std::move(*err));

  StartedWorker worker;
  worker.child = std::move(proc);
  worker.stdin = StdinWriter::start(ex, std::move(*in));
  worker.output_finished = std::move(output_finished);
  worker.log = std::move(log);
  co_return worker;
}

}  // namespace atb::worker
