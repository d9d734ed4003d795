/*
 * Starts real worker processes through the registry and lets a plain test thread drive that
 * asynchronous code with ordinary blocking calls. A call to spawn or release goes through run,
 * which posts the coroutine to the io_context and waits for its result while the two pool threads
 * do the work. Frames from the workers flow through the channel into drain, which stores them
 * under a mutex for frames_of and wait_frames to read. Workers must be released while the pool
 * still runs, so the destructor does that before it stops the io_context. The free functions poll
 * for conditions and read the files that the fake programs leave behind.
 */
#pragma once
// In-process harness for worker spawning: a runtime of two threads, a
// registry on a temporary folder whose worker program is the fake worker, a
// drained frame channel, captured log events, and a folder of agent program
// names that all lead to the fake agent.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/worker/worker_registry.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "fakes/process_runner.hpp"

namespace spawn_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const std::string kFakeWorker = std::string(ATB_FAKES_DIR) + "/fake-worker";
inline const std::string kFakeAgent = std::string(ATB_FAKES_DIR) + "/fake-agent";

struct LogEvent {
  atb::log::Level level;
  std::string target, message;
  std::vector<atb::log::Field> fields;
  // Gives the first field of that name; a missing field and one with an empty value both come back
  // as an empty string.
  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "";
  }
};

class CaptureSink : public atb::log::Sink {
 public:
  bool enabled(atb::log::Level, std::string_view) const override { return true; }
  void write(atb::log::Level level, std::string_view target, std::string_view message,
             std::span<const atb::log::Field> fields) override {
    // Log calls can come from the pool threads while the test thread reads, so both sides take the
    // lock. The views are copied into owned strings because they need not outlive the call.
    std::lock_guard lock(mu);
    events.push_back(LogEvent{level, std::string(target), std::string(message), {fields.begin(), fields.end()}});
  }
  std::vector<LogEvent> matching(const std::string& message) {
    std::lock_guard lock(mu);
    std::vector<LogEvent> out;
    for (const auto& e : events)
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<LogEvent> events;
};

// Installs the sink once per process, on first use. The logger owns it and the raw pointer only
// observes it. Nothing clears the events between harnesses, so counts cover the whole life of the
// process.
inline CaptureSink& log_capture() {
  static CaptureSink* sink = [] {
    auto owned = std::make_unique<CaptureSink>();
    auto* raw = owned.get();
    atb::log::install_sink(std::move(owned));
    return raw;
  }();
  return *sink;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return done();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing or empty file gives an empty list, which lets callers poll for a file not yet written.
// A line that is not JSON throws.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Gone, or a zombie nobody will wait for any more.
inline bool process_gone(int pid) {
  if (pid <= 0) return true;
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in brackets and may itself hold brackets or spaces, so the search runs
  // from the end. In "42 (a) b) Z 1" the last bracket is at index 7 and the state letter at index
  // 9.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class Harness {
 public:
  Harness() : dir(atb_test::make_temp_dir("atb-spawn")), work(asio::make_work_guard(ioc)) {
    log_capture();
    atb::platform::ignore_sigpipe();  // as the broker does: a closed pipe is an error, not the end
    bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "codex", "gemini", "droid", "opencode", "cursor-agent", "agent"})
      std::filesystem::create_symlink(kFakeAgent, bin + "/" + name);
    auto channel = atb::net::make_channel<atb::worker::WorkerFrame>(atb::worker::kWorkerFrameCapacity);
    frames_rx = std::move(channel.receiver);
    registry = atb::worker::new_worker_registry(std::move(channel.sender), {}, dir + "/team/worker-logs",
                                                atb::worker::SteadyClock::now());
    registry.worker_program = kFakeWorker;
    // The work guard already exists here, so run() does not return while the io_context has
    // nothing to do.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    asio::co_spawn(ioc, drain(), asio::detached);
  }

  ~Harness() {
    // Names are copied first, so the loop that releases workers does not walk the map it may be
    // changing.
    std::vector<std::string> names;
    for (const auto& [name, h] : registry.workers) names.push_back(name);
    // Each release blocks on its result and needs the pool threads, hence its place before
    // ioc.stop().
    for (const auto& n : names) (void)run(atb::worker::release_worker(registry, n));
    registry.frame_tx = {};
    frames_rx.close();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  // Blocks the calling thread until the coroutine ends, so it belongs on the test thread: called
  // from a pool thread it would hold up one of the two that must do the work.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    auto fut = done.get_future();
    // The lambda captures nothing. A coroutine keeps its parameters in its own frame, while
    // captures would die with the lambda object. The promise can be passed by reference because
    // this function waits below until it is set.
    auto body = [](asio::awaitable<T> inner, std::promise<T>& p) -> asio::awaitable<void> {
      p.set_value(co_await std::move(inner));
    };
    asio::co_spawn(ioc, body(std::move(op), done), asio::detached);
    return fut.get();
  }

  atb::Result<atb::types::AgentSpec> spawn(atb::worker::SpawnInputs inputs) {
    return run(atb::worker::spawn_worker(registry, std::move(inputs)));
  }
  atb::Result<void> release(const std::string& name) {
    return run(atb::worker::release_worker(registry, name));
  }

  // Frames received so far from the named worker.
  std::vector<nlohmann::json> frames_of(const std::string& worker) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& f : frames)
      if (f.worker == worker) out.push_back(f.value);
    return out;
  }
  bool wait_frames(const std::string& worker, size_t count, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return frames_of(worker).size() >= count; }, limit);
  }

  // base_env entries the fake worker reads.
  void set_env(const std::string& name, const std::string& value) {
    registry.base_env.emplace_back(name, value);
  }

  std::string dir;
  std::string bin;
  asio::io_context ioc;
  atb::worker::WorkerRegistry registry;

 private:
  // Runs until the channel yields nothing, as after its close. The lock is taken after the await
  // and dropped at the end of each round, so it is never held while the coroutine is suspended.
  asio::awaitable<void> drain() {
    for (;;) {
      auto receiving = frames_rx.recv();
      auto got = co_await std::move(receiving);
      if (!got) co_return;
      std::lock_guard lock(mu);
      frames.push_back(std::move(*got));
    }
  }
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  atb::net::Receiver<atb::worker::WorkerFrame> frames_rx;
  // Guards frames, which drain fills on a pool thread and frames_of copies on the test thread.
  std::mutex mu;
  std::vector<atb::worker::WorkerFrame> frames;
};

// Sets only these three fields; the runtime keeps its default.
inline atb::types::AgentSpec pty_spec(std::string name, std::string cli, std::vector<std::string> args = {}) {
  atb::types::AgentSpec s;
  s.name = std::move(name);
  s.cli = std::move(cli);
  s.args = std::move(args);
  return s;
}

inline atb::worker::SpawnInputs inputs_for(atb::types::AgentSpec spec) {
  atb::worker::SpawnInputs in;
  in.spec = std::move(spec);
  return in;
}

}  // namespace spawn_test
