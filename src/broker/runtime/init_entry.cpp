// The `init` subcommand's entry: the broker runs on the process's runtime
// and this thread waits for it to end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/app/modes.hpp"
#include "broker/app/runtime.hpp"
#include "broker/runtime/allocator_tuning.hpp"
#include "broker/runtime/init.hpp"
#include "net/strand.hpp"

namespace atb::app {

Result<void> run_init(cli::InitCommand command, telemetry::TelemetryClient telemetry) {
  runtime::tune_allocator_for_bursts();
  auto& ioc = current_runtime().context();
  auto done = boost::asio::co_spawn(
      net::own_strand(ioc), runtime::run_init_async(std::move(command), std::move(telemetry), runtime::StartOptions{}),
      boost::asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace atb::app
