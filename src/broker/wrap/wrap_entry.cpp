// The `wrap` subcommand's entry: the session runs on the process's runtime
// and this thread waits for it to end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/app/modes.hpp"
#include "broker/app/runtime.hpp"
#include "broker/wrap/session.hpp"
#include "net/strand.hpp"

namespace atb::app {

Result<void> run_wrap(std::string cli, std::vector<std::string> args, telemetry::TelemetryClient telemetry) {
  auto& ioc = current_runtime().context();
  auto done =
      boost::asio::co_spawn(net::own_strand(ioc), wrap::run_wrap_async(std::move(cli), std::move(args), std::move(telemetry)),
                            boost::asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace atb::app
