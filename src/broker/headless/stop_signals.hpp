#pragma once
// SIGTERM, SIGINT and SIGHUP while an agent program runs: they end the run
// instead of the worker, so the agent's process group goes with it. Outside
// a run they keep their default effect.

#include <functional>

namespace atb::headless {

// Installs the handlers once per process; later calls do nothing.
void install_stop_signals();

// While armed, a stop signal calls `on_stop` (on a thread of its own) with
// the signal number. Disarming waits until no call is running.
void arm_stop_signals(std::function<void(int)> on_stop);
void disarm_stop_signals();

}  // namespace atb::headless
