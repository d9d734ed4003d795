/*
 * Starts a broker on an io_context that has no thread of its own: its coroutines advance only
 * while a test is inside run or settle. The constructor prepares the process environment and a
 * temporary folder, then runs start-up, which leaves either state_ or start_error_ set. The
 * dashboard and API accessors later read taps_, which was handed over at start-up.
 */
#include "support/in_process_broker.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "broker/runtime/event_loop.hpp"
#include "net/http_client.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb_test {

namespace rt = atb::runtime;

InProcessBroker::InProcessBroker(Options options) {
  char tmpl[] = "/tmp/atb-in-process-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir_ / "tmp");
  std::filesystem::create_directories(dir_ / "home");
  // The environment belongs to the whole process, so values left from outside or from an earlier
  // harness are cleared before start-up.
  for (const char* name : {"TRELLAN_API_KEY", "TRELLAN_WORKSPACES_JSON", "TRELLAN_DEFAULT_WORKSPACE",
                           "TRELLAN_BASE_URL", "VOSSMERE_WS_URL", "AGENT_TRELLAN_DISABLE_VOSSMERE"})
    ::unsetenv(name);
  ::setenv("VOSSMERE_BASE_URL", fake_.base_url().c_str(), 1);
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  ::setenv("AGENT_TRELLAN_NO_DEBUG_FILES", "1", 1);
  // Comes after the clearing, so that variables set here are still there at start-up.
  if (options.prepare) options.prepare(model_);

  atb::cli::InitCommand command;
  command.name = options.name;
  command.channels = options.channels;
  command.api_bind = "127.0.0.1";
  command.persist = options.persistent;
  if (options.persistent) command.state_dir = (dir_ / "state").string();
  rt::StartOptions start;
  start.worker_program = options.worker_program;
  start.read_stdin = false;
  start.watch_signals = false;
  start.listening_line = [](const std::string&) {};
  start.taps = &taps_;
  run([&]() -> boost::asio::awaitable<void> {
    auto starting = rt::start_broker(std::move(command), atb::telemetry::TelemetryClient{}, std::move(start));
    auto started = co_await std::move(starting);
    if (started.ok())
      state_ = std::move(started).value();
    else
      start_error_ = started.error().chain_text();
  });
}

InProcessBroker::~InProcessBroker() {
  state_.reset();
  ioc_.stop();
  // As the runtime does: no transfer may complete into the context while it
  // is destroyed.
  atb::net::HttpClient::close_all();
  ::unsetenv("TMPDIR");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void InProcessBroker::run(std::function<boost::asio::awaitable<void>()> body) {
  bool done = false;
  auto wrapper = [&]() -> boost::asio::awaitable<void> {
    auto inner = body();
    co_await std::move(inner);
    done = true;
  };
  boost::asio::co_spawn(ioc_, wrapper(), boost::asio::detached);
  // A context that ran out of work stays stopped, and run_one would then return 0 at once. The
  // loop below ends with the body, even if other coroutines still wait.
  ioc_.restart();
  while (!done) ioc_.run_one();
}

void InProcessBroker::run_loop_and_shutdown() {
  run([&]() -> boost::asio::awaitable<void> {
    auto looping = rt::run_broker_loop(*state_);
    co_await std::move(looping);
    auto stopping = rt::shutdown_broker(*state_);
    co_await std::move(stopping);
  });
}

std::vector<nlohmann::json> InProcessBroker::take_dashboard() {
  std::vector<nlohmann::json> out;
  if (!taps_.dashboard) return out;
  for (;;) {
    auto got = taps_.dashboard->try_recv();
    if (!got.has_value()) {
      // Lagging means that older items were lost, not that the stream is empty, so reading goes
      // on.
      if (got.is_lagged()) continue;
      break;
    }
    // An item without text closes the dashboards at shutdown.
    if (got.get().text) out.push_back(nlohmann::json::parse(*got.get().text));
  }
  return out;
}

}  // namespace atb_test
