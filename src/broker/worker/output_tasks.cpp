// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/output_tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"
#include "net/strand.hpp"

namespace atb::worker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "trellan_broker::worker";

// The task's side of the worker's log file; silent for good after its
// first failed open or write.
struct TaskLog {
  // Null when the worker isn't logged or after a failure; the methods that write then do nothing.
  std::shared_ptr<WorkerLog> file;
  bool writing = false;  // marked as writing in the shared log
  // Runs on each way out of the pump, so the shared log learns that this task is done. After
  // `fail` there is no file left to tell, which is why `fail` calls `quiet` itself.
  ~TaskLog() {
    if (file) file->finished(writing);
  }
  void quiet() {
    if (file) file->quiet(writing);
  }
  // Needs a file: the warning and `quiet` both read it, so the reset comes last. Only this task's
  // pointer is dropped; the worker's other task keeps its own.
  void fail(std::string_view message, const Error& error) {
    log::warn(kTarget, message,
              {log::field("worker", file->worker()), log::field("path", file->path().string()),
               log::field("error", error.chain_text())});
    quiet();
    file.reset();
  }
  // False means stop writing, whether there was no file or this write failed; the warning is given
  // just once, since `fail` drops the file.
  bool write(std::string_view bytes, std::string_view message) {
    if (!file) return false;
    auto failed = file->append(writing, bytes);
    if (!failed) return true;
    fail(failed->at_open ? "failed to open worker log file" : message, failed->error);
    return false;
  }
  // With `ensure_newline`, "ok" becomes "ok\n", "ok\n" stays as it is and an empty text becomes a
  // bare "\n". When the text itself fails, no line feed is tried.
  void chunk(std::string_view bytes, bool ensure_newline) {
    if (!file) return;
    if (!bytes.empty() && !write(bytes, "failed writing worker log chunk")) return;
    if (ensure_newline && (bytes.empty() || bytes.back() != '\n')) newline();
  }
  // The text and always a line feed after it.
  void line(std::string_view text) {
    chunk(text, false);
    newline();
  }
  void newline() { (void)write("\n", "failed writing newline to worker log"); }
};

nlohmann::json stream_frame(std::string_view line) {
  nlohmann::json payload = nlohmann::json::object();
  payload["stream"] = "stdout";
  payload["chunk"] = std::string(line);
  nlohmann::json frame = nlohmann::json::object();
  frame["type"] = "worker_stream";
  frame["payload"] = std::move(payload);
  return frame;
}

// False when the frame channel is closed.
asio::awaitable<bool> handle_line(OutputTask& task, TaskLog& log_file, std::string_view raw) {
  // The pump has cut the '\n'; this takes the '\r' of a CRLF ending, so it reaches neither the log
  // nor the frame.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = unicode::decode_utf8_lossy(raw);
  // Such a stream goes to the log alone; true keeps the pump reading.
  if (!task.forward_frames) {
    log_file.chunk(line, true);
    co_return true;
  }
  auto parsed = json::json_value_from_str(line);
  nlohmann::json value;
  if (parsed.ok()) {
    value = std::move(parsed).value();
    // A line that parses is forwarded whatever its shape, but only the chunk text of a
    // `worker_stream` is logged. Other frames leave nothing in the log.
    if (value.is_object()) {
      auto type = value.find("type");
      auto payload = value.find("payload");
      if (type != value.end() && *type == "worker_stream" && payload != value.end() && payload->is_object()) {
        auto chunk = payload->find("chunk");
        // A headless worker's chunk is a line (or a piece of one, marked
        // partial) without its ending: the log gives the line its own.
        auto partial = payload->find("partial");
        // A missing or non-boolean `partial` counts as a whole line.
        const bool piece = partial != payload->end() && partial->is_boolean() && partial->get<bool>();
        if (chunk != payload->end() && chunk->is_string()) {
          const auto& text = chunk->get_ref<const std::string&>();
          // With `line_chunks`, a partial "ab" followed by a whole "c" is logged as "abc\n".
          // Without it the chunks carry their own line feeds, and adding more would break up the
          // text.
          if (task.line_chunks && !piece)
            log_file.line(text);
          else
            log_file.chunk(text, false);
        }
      }
    }
  } else {
    log_file.chunk(line, true);
    value = stream_frame(line);
  }
  auto sending = task.frame_tx.send(WorkerFrame{task.worker, std::move(value)});
  bool sent = co_await std::move(sending);
  co_return sent;
}

}  // namespace

std::optional<std::filesystem::path> worker_log_path(const WorkerRegistry& registry, std::string_view name) {
  // No warning here, unlike for a bad name: the whole folder is out of use, not this one worker's
  // file.
  if (!registry.log_dir_usable) return std::nullopt;
  if (!platform::is_plain_path_component(name)) {
    log::warn(kTarget, "skipping worker log file creation due to invalid worker name",
              {log::field("worker", unicode::decode_utf8_lossy(name))});
    return std::nullopt;
  }
  return registry.log_dir / (std::string(name) + ".log");
}

asio::awaitable<void> pump_worker_output(OutputTask task, child::PipeReader pipe) {
  // Declared before `log_file`, so destroyed after it: once the flag reads true, this task has
  // already signed off from the shared log.
  struct MarkFinished {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkFinished() {
      if (flag) flag->store(true);
    }
  } mark_finished{task.finished};
  TaskLog log_file;
  log_file.file = task.log;
  // The start of a line whose line feed has not been read yet, carried from one read to the next.
  std::string pending;
  bool skipping = false;
  std::size_t skipped = 0;
  char buffer[kOutputReadSize];
  // A read that did not fill the buffer emptied the pipe: the log file need
  // not stay open until more comes.
  bool drained = true;
  for (;;) {
    if (drained) log_file.quiet();
    auto reading = pipe.read_some(buffer, sizeof buffer);
    auto got = co_await std::move(reading);
    // A read error and the end of the pipe both end the loop, and a last unfinished line is still
    // handled below.
    if (!got.ok() || *got == 0) break;
    drained = *got < sizeof buffer;
    std::string_view chunk(buffer, *got);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (skipping) {
        skipped += part.size();
      } else if (pending.size() + part.size() > task.max_line) {
        // The check comes before the append, so `pending` never grows past `max_line`. With a
        // limit of 10, 8 bytes held and 5 more arriving, 13 are counted as skipped and none kept;
        // exactly 10 would still pass.
        skipping = true;
        skipped = pending.size() + part.size();
        pending.clear();
        // `clear` alone would keep the capacity, up to 16 MiB by default, for as long as the
        // worker lives.
        pending.shrink_to_fit();
      } else {
        pending.append(part);
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        log::warn(kTarget, "worker output line too long",
                  {log::field("worker", task.worker), log::field("stream", task.stream),
                   log::field("bytes", skipped)});
        skipping = false;
        skipped = 0;
        continue;
      }
      // `pending` is passed as a view, so it must stay untouched until the await ends; only then
      // is it cleared. The next read also waits for this.
      auto handling = handle_line(task, log_file, pending);
      bool open = co_await std::move(handling);
      pending.clear();
      // With the frame channel closed, the rest of the pipe is not read.
      if (!open) co_return;
    }
  }
  // A last line without its line feed still counts.
  if (!skipping && !pending.empty()) {
    auto handling = handle_line(task, log_file, pending);
    (void)co_await std::move(handling);
  }
}

void spawn_worker_log_tasks(const asio::any_io_executor& executor, OutputTask task, child::PipeReader pipe) {
  asio::co_spawn(net::own_strand(executor), pump_worker_output(std::move(task), std::move(pipe)), asio::detached);
}

}  // namespace atb::worker
