#pragma once
// The broker's start-up: from the entry of `init` to the first turn of the
// main loop. Split from the loop so tests can start a broker in-process.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "broker/cli/cli.hpp"
#include "broker/listen_api/dashboard_text.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "common/error.hpp"
#include "net/broadcast_channel.hpp"

namespace atb::runtime {

// What in-process tests reach of a started broker besides its loop state.
struct StartTaps {
  net::Sender<ListenApiRequest> api_requests;
  std::optional<net::BroadcastReceiver<listen_api::DashboardText>> dashboard;
  std::uint16_t api_port = 0;
};

struct StartOptions {
  // Program started for workers; absent: this executable.
  std::optional<std::string> worker_program;
  // Read the broker's standard input (off in in-process tests).
  bool read_stdin = true;
  // Register SIGINT/SIGTERM/SIGHUP (off in in-process tests).
  bool watch_signals = true;
  // Where the one listening line goes; absent: standard output.
  std::function<void(const std::string&)> listening_line;
  // Filled at start-up when given.
  StartTaps* taps = nullptr;
};

// Everything up to the loop; the state is ready for `run_broker_loop`. No
// state (and nothing left of start-up's files) when a stop signal came first.
boost::asio::awaitable<Result<std::unique_ptr<BrokerLoopState>>> start_broker(
    cli::InitCommand command, telemetry::TelemetryClient telemetry, StartOptions options);

// Start-up, the loop and the shutdown, on the caller's executor.
boost::asio::awaitable<Result<void>> run_init_async(cli::InitCommand command,
                                                    telemetry::TelemetryClient telemetry,
                                                    StartOptions options);

// The broker's name: `name` trimmed, else the folder's last component, else "project".
std::string resolve_broker_name(const std::string& name, const std::filesystem::path& project_dir);

// The "prior --persist state file(s)" warning text for an ephemeral run; empty when none.
std::string ephemeral_run_warning(const std::filesystem::path& project_dir);

}  // namespace atb::runtime
