#include "broker/app/main_entry.hpp"

#include <unistd.h>

#include <type_traits>
#include <variant>

#include "broker/app/modes.hpp"
#include "broker/app/pty_program_entry.hpp"
#include "broker/app/runtime.hpp"
#include "broker/app/runtime_threads.hpp"
#include "common/program_files.hpp"

namespace atb::app {

namespace {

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

// `wrap` runs for as long as the user's session: it replaces this process by
// the small wrap program beside it, which maps and touches far less of itself
// and its libraries. Returns only when there is none or it cannot be started.
void hand_wrap_to_its_program(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "wrap") return;
  auto beside = programs::beside_this_program(programs::kWrapProgram);
  if (!beside || ::access(beside->c_str(), X_OK) != 0) return;
  programs::exec_program(*beside, std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace

int run_process(const std::vector<std::string>& args, const RuntimeFactory& make_runtime) {
  return run_process(args, make_runtime, dispatch);
}

int main_entry(int argc, char** argv) {
  programs::prepare_process();
  hand_wrap_to_its_program(argc, argv);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  hand_pty_worker_to_its_program(args);
  return run_process(args, [&args] { return Runtime::build(runtime_threads_for(args)); });
}

}  // namespace atb::app
