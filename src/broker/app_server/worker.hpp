#pragma once
// The `app-server` worker: posts each delivery as a prompt to one session of
// an agent server and applies its release policy at shutdown_worker.

#include <chrono>

#include "broker/app_server/client.hpp"
#include "broker/cli/cli.hpp"
#include "common/error.hpp"

namespace atb::app_server {

// The worker's requests can be carried by `net::LocalHttpClient`: its
// endpoint is plain HTTP on this machine and no proxy applies.
bool served_by_local_client(const cli::HeadlessAppServerCommand& command);

// Fails only when its HTTP client cannot be built, before any frame is written.
Result<void> run_app_server_worker(const cli::HeadlessAppServerCommand& command, const HttpClientMaker& make_http);

}  // namespace atb::app_server
