#pragma once
// Registers Ctrl-C (SIGINT), the termination signal (SIGTERM) and the
// hang-up (SIGHUP, counted as SIGTERM) for the broker from the start of its
// start-up: each delivery is counted and rings the loop's wake-up.

#include <boost/asio/any_io_executor.hpp>

#include "broker/loop_state/loop_sources.hpp"
#include "common/error.hpp"

namespace atb::runtime {

Result<void> watch_loop_signals(boost::asio::any_io_executor ex, LoopSignals& signals);

}  // namespace atb::runtime
