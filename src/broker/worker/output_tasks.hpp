#pragma once
// The two tasks that read one worker's standard output and error: each
// appends what it reads to the worker's log file (one, shared, open only
// while output comes); standard-output lines reach
// the main loop as frames (JSON lines as they are, other lines as
// worker_stream frames).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "broker/worker/worker_log.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/child_process.hpp"

namespace atb::worker {

inline constexpr std::size_t kOutputReadSize = 8192;
// A longer line is skipped to its end with one warning.
inline constexpr std::size_t kMaxOutputLine = 16u * 1024 * 1024;

// `log_dir`/<name>.log, or none (with a warning) for a name that is not one
// plain path component.
std::optional<std::filesystem::path> worker_log_path(const WorkerRegistry& registry, std::string_view name);

struct OutputTask {
  std::string worker;
  std::string stream;  // "stdout" or "stderr"
  bool forward_frames = false;
  // The worker's log, shared with its other task; none: not logged.
  std::shared_ptr<WorkerLog> log;
  WorkerFrameSender frame_tx;
  std::size_t max_line = kMaxOutputLine;
  // The worker's stream chunks are whole lines (or pieces of one).
  bool line_chunks = false;
  // Set when the task ends (end of the pipe or a closed frame channel).
  std::shared_ptr<std::atomic<bool>> finished;
};

boost::asio::awaitable<void> pump_worker_output(OutputTask task, child::PipeReader pipe);
void spawn_worker_log_tasks(const boost::asio::any_io_executor& executor, OutputTask task,
                            child::PipeReader pipe);

}  // namespace atb::worker
