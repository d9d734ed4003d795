#pragma once
// The entry of every mode the command line can choose. Each takes its record
// by value; `init` and `wrap` also take the telemetry handle and release it
// themselves when they end.

#include <string>
#include <vector>

#include "broker/cli/cli.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "common/error.hpp"

namespace atb::app {

Result<void> run_init(cli::InitCommand command, telemetry::TelemetryClient telemetry);
Result<void> run_pty_worker(cli::PtyCommand command);
// Reports its failures through its frames and logs; the process then ends with 0.
void run_headless_worker(cli::HeadlessCommand command);
Result<void> run_app_server_worker(cli::HeadlessAppServerCommand command);
Result<void> run_mcp_args(cli::McpArgsCommand command);
Result<void> run_swarm(cli::SwarmArgs args);
Result<void> run_dump_pty(cli::DumpPtyCommand command);
Result<void> run_wrap(std::string cli, std::vector<std::string> args, telemetry::TelemetryClient telemetry);

}  // namespace atb::app
