#pragma once
// Registers Ctrl-C (SIGINT) and the termination signal (SIGTERM) for the
// main loop: each delivery is counted and rings the loop's wake-up.

#include <boost/asio/any_io_executor.hpp>

#include "broker/runtime/loop_sources.hpp"
#include "common/error.hpp"

namespace atb::runtime {

Result<void> watch_loop_signals(boost::asio::any_io_executor ex, LoopSignals& signals);

}  // namespace atb::runtime
