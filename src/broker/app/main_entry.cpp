#include "broker/app/main_entry.hpp"

#include <cstdio>
#include <type_traits>
#include <variant>

#include "broker/app/modes.hpp"
#include "broker/app/runtime.hpp"
#include "broker/cli/cli.hpp"
#include "broker/logging/init_logging.hpp"
#include "broker/logging/instance_name.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "common/platform.hpp"

namespace atb::app {

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Hands the record to its mode. `init` and `wrap` take the telemetry handle
// with them; for the others it is released here once the mode returns.
Result<void> dispatch(cli::CliCommand command, telemetry::TelemetryClient telemetry) {
  return std::visit(
      [&](auto&& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::InitCommand>) {
          return run_init(std::move(c), std::move(telemetry));
        } else if constexpr (std::is_same_v<T, cli::PtyCommand>) {
          return run_pty_worker(std::move(c));
        } else if constexpr (std::is_same_v<T, cli::HeadlessCommand>) {
          run_headless_worker(std::move(c));
          return ok();
        } else if constexpr (std::is_same_v<T, cli::HeadlessAppServerCommand>) {
          return run_app_server_worker(std::move(c));
        } else if constexpr (std::is_same_v<T, cli::McpArgsCommand>) {
          return run_mcp_args(std::move(c));
        } else if constexpr (std::is_same_v<T, cli::SwarmArgs>) {
          return run_swarm(std::move(c));
        } else if constexpr (std::is_same_v<T, cli::DumpPtyCommand>) {
          return run_dump_pty(std::move(c));
        } else {
          return run_wrap(std::move(c.cli), std::move(c.args), std::move(telemetry));
        }
      },
      std::move(command));
}

}  // namespace

CommandOutcome run_command(const std::vector<std::string>& args) {
  cli::CliParse parsed = cli::parse_cli(args);
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    write_all(exit->to_stderr ? stderr : stdout, exit->text);
    return CommandOutcome{exit->status, ok()};
  }
  cli::CliCommand command = std::move(std::get<cli::Cli>(parsed).command);
  {
    std::string instance_name = logging::default_instance_name(command);
    logging::init_logging(instance_name);
  }
  telemetry::TelemetryClient telemetry = telemetry::init_telemetry(current_runtime().context());
  telemetry::track_event(telemetry, telemetry::CliCommandRun{std::string(cli::cli_command_name(command))});
  return CommandOutcome{std::nullopt, dispatch(std::move(command), std::move(telemetry))};
}

int run_process(const std::vector<std::string>& args, const RuntimeFactory& make_runtime) {
  auto runtime = make_runtime();
  if (!runtime.ok()) {
    write_all(stderr, "fatal: Failed building the Runtime: " + runtime.error().chain_text() + "\n");
    return 101;
  }
  set_current_runtime(runtime->get());
  CommandOutcome outcome = run_command(args);
  runtime.value()->shutdown();
  set_current_runtime(nullptr);
  if (outcome.parser_status) return *outcome.parser_status;
  if (!outcome.result.ok()) {
    write_all(stderr, "Error: " + outcome.result.error().report() + "\n");
    return 1;
  }
  return 0;
}

int main_entry(int argc, char** argv) {
  platform::keep_standard_descriptors_open();
  platform::ignore_sigpipe();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return run_process(args, [] { return Runtime::build(); });
}

}  // namespace atb::app
