#pragma once
// Starting one worker process for a registered name: the child with its
// three pipes, the two output tasks (log file, frames) and the writer of its
// standard input. Shared by the spawn and by each further run of a headless
// agent, so both start their workers the same way.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "broker/worker/worker_registry.hpp"
#include "common/child_process.hpp"
#include "common/error.hpp"

namespace atb::worker {

struct StartedWorker {
  child::ChildProcess child;
  std::shared_ptr<StdinWriter> stdin;
  // Set once the standard-output task has read to the end.
  std::shared_ptr<std::atomic<bool>> output_finished;
  // Its log file, shared with its output tasks; none without a log folder.
  std::shared_ptr<WorkerLog> log;
};

// Errors: "failed to spawn worker" over the system's, "worker missing
// stdin/stdout/stderr pipe". `line_chunks`: the worker's stream chunks are
// lines, each ended with a newline in the log.
boost::asio::awaitable<Result<StartedWorker>> start_worker_process(WorkerRegistry& registry,
                                                                   const std::string& name,
                                                                   child::ChildCommand command,
                                                                   bool line_chunks);

}  // namespace atb::worker
