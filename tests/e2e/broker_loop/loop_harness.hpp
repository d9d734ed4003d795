#pragma once
// Runs the broker's request and delivery code in-process on a real loop
// state and io_context, against child processes registered as workers: a
// recorder that writes every frame it reads to a file, one whose standard
// input is closed, one that can be stopped with SIGSTOP.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "net/oneshot.hpp"

namespace atb_test {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using atb::runtime::BrokerLoopState;
using atb::runtime::SteadyClock;

class LoopHarness {
 public:
  LoopHarness() {
    ::signal(SIGPIPE, SIG_IGN);  // as the broker does: a closed worker input is an error, not a death
    char pattern[] = "/tmp/atb-loop-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    auto frames = atb::net::make_channel<atb::worker::WorkerFrame>(atb::worker::kWorkerFrameCapacity);
    auto events =
        atb::net::make_channel<atb::protocol::ProtocolEnvelope>(atb::runtime::kBrokerOutboundCapacity);
    state = std::make_unique<BrokerLoopState>();
    state->workers =
        atb::worker::new_worker_registry(std::move(frames.sender), {}, dir_ / "logs", SteadyClock::now());
    state->worker_frames = std::move(frames.receiver);
    state->api_events = std::move(events.sender);
    events_ = std::move(events.receiver);
    state->delivery_retry_interval = 1000ms;
  }
  ~LoopHarness() {
    for (auto& [name, handle] : state->workers.workers) {
      handle.child.signal_group(SIGCONT);
      handle.child.signal_group(SIGKILL);
    }
    state.reset();
    io.run_for(100ms);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path record_path(const std::string& name) const { return dir_ / (name + ".frames"); }

  // A worker running `script` under /bin/sh with its standard input piped.
  void add_worker(const std::string& name, const std::string& script,
                  atb::types::AgentRuntime runtime = atb::types::AgentRuntime::Pty,
                  std::vector<std::string> channels = {}) {
    atb::child::ChildCommand command{"/bin/sh", {"-c", script}};
    command.stdin_mode = atb::child::Stdio::Pipe;
    auto started = atb::child::ChildProcess::spawn(io.get_executor(), std::move(command));
    if (!started.ok()) throw std::runtime_error(started.error().chain_text());
    atb::worker::WorkerHandle handle;
    handle.child = std::move(started).value();
    auto in = handle.child.take_stdin();
    handle.stdin = atb::worker::StdinWriter::start(io.get_executor(), std::move(*in));
    handle.spec.name = name;
    handle.spec.runtime = runtime;
    handle.spec.channels = std::move(channels);
    handle.started_at = handle.last_activity = SteadyClock::now();
    state->workers.workers.insert_or_assign(name, std::move(handle));
    ++state->workers.roster_changes;
  }
  // Records each frame line it reads and never answers.
  void add_recorder(const std::string& name,
                    atb::types::AgentRuntime runtime = atb::types::AgentRuntime::Pty) {
    add_worker(name, "exec cat > '" + record_path(name).string() + "'", runtime);
  }
  // Its standard input is closed before the broker writes anything.
  void add_closed_stdin(const std::string& name) {
    auto ready = dir_ / (name + ".ready");
    add_worker(name, "exec 0<&-; : > '" + ready.string() + "'; exec sleep 600");
    wait_until([&] { return std::filesystem::exists(ready); });
  }
  void signal_worker(const std::string& name, int sig) {
    state->workers.workers.at(name).child.signal_group(sig);
  }

  // Runs the io_context until `task` finishes (60 s at most).
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    spin_until([&] { return done; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    spin_until([&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }

  // Keeps the io_context turning until `ready` holds (60 s at most).
  void wait_until(const std::function<bool()>& ready) { spin_until(ready); }

  // Frames recorded so far, whole lines only.
  std::vector<Json> recorded(const std::string& name) const {
    std::ifstream in(record_path(name));
    std::vector<Json> out;
    std::string line;
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(Json::parse(text.substr(start, nl - start)));
    return out;
  }
  std::string recorded_text(const std::string& name) const {
    std::ifstream in(record_path(name));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<Json> wait_recorded(const std::string& name, std::size_t count) {
    wait_until([&] { return recorded(name).size() >= count; });
    return recorded(name);
  }

  // Events put on the outbound queue so far, as their payloads.
  std::vector<Json> take_events() {
    std::vector<Json> out;
    for (;;) {
      auto taken = events_.try_recv();
      if (!taken.value) break;
      out.push_back(taken.value->payload);
    }
    return out;
  }

  // Sends a request through the dispatch and answers its reply, which a
  // request may send from a task of its own after the dispatch returned (a
  // release answers once its worker is gone).
  template <class Reply, class Kind>
  std::optional<Reply> request(Kind kind) {
    auto shot = atb::net::make_oneshot<Reply>();
    kind.reply = std::move(shot.sender);
    run(atb::runtime::handle_api_request(atb::runtime::ListenApiRequest(std::move(kind)), *state));
    spin_until([&] { return shot.receiver.ready(); });
    auto taken = shot.receiver.try_take();
    return std::move(taken.value);
  }

  asio::io_context io;
  // Keeps run_for waiting its whole slice when nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::unique_ptr<BrokerLoopState> state;

 private:
  void spin_until(const std::function<bool()>& ready) {
    auto deadline = SteadyClock::now() + 60s;
    while (!ready()) {
      if (SteadyClock::now() > deadline) throw std::runtime_error("timed out waiting in the loop harness");
      io.run_for(5ms);
    }
  }

  std::filesystem::path dir_;
  atb::runtime::FrameReceiver events_;
};

}  // namespace atb_test
