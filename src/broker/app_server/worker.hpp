#pragma once
// The `app-server` worker: posts each delivery as a prompt to one session of
// an agent server and applies its release policy at shutdown_worker.

#include <chrono>

#include "broker/cli/cli.hpp"
#include "common/error.hpp"

namespace atb::app_server {

inline constexpr size_t kOutboundCapacity = 512;

// Fails only when its HTTP client cannot be built, before any frame is written.
Result<void> run_app_server_worker(const cli::HeadlessAppServerCommand& command);

}  // namespace atb::app_server
