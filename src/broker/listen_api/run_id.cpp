/*
 * Builds the run identifier once, from the wall clock and the process id, and hands out the same
 * string from then on.
 */
#include "broker/listen_api/run_id.hpp"

#include <chrono>

#include "common/platform.hpp"

namespace atb::listen_api {

const std::string& broker_run_id() {
  // Concurrent first calls still agree on one value, because a function-local static is
  // initialised exactly once.
  static const std::string id = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(ms) + "-" + std::to_string(platform::process_id());
  }();
  return id;
}

}  // namespace atb::listen_api
