#include "broker/app/headless_entry.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "broker/app/small_program_command.hpp"
#include "broker/app_server/worker.hpp"
#include "broker/cli/cli.hpp"
#include "broker/headless/worker.hpp"
#include "net/local_http_client.hpp"

namespace atb::app {

namespace {

// TLS, a proxy or a host elsewhere take libcurl, which only the main program links.
bool app_server_needs_main_program(const cli::CliCommand& command) {
  return !app_server::served_by_local_client(std::get<cli::HeadlessAppServerCommand>(command));
}

int app_server_main_entry(int argc, char** argv) {
  auto command = small_program_command("app-server", argc, argv, &app_server_needs_main_program);
  if (auto* status = std::get_if<int>(&command)) return *status;
  auto result = app_server::run_app_server_worker(
      std::get<cli::HeadlessAppServerCommand>(std::get<cli::CliCommand>(command)),
      [](const net::HttpClientOptions& options) -> std::unique_ptr<net::BlockingHttpClient> {
        return std::make_unique<net::LocalHttpClient>(options);
      });
  return small_program_exit(result);
}

}  // namespace

int headless_main_entry(int argc, char** argv) {
  // A headless run's provider is never "app-server", so the word names the other worker.
  if (argc > 1 && std::string_view(argv[1]) == "app-server") return app_server_main_entry(argc - 1, argv + 1);
  // The main program records usage telemetry for each run; where it may send
  // any, the run is left to it, so nothing is lost.
  auto command = small_program_command("headless", argc, argv);
  if (auto* status = std::get_if<int>(&command)) return *status;
  headless::run_headless_worker(std::get<cli::HeadlessCommand>(std::get<cli::CliCommand>(command)));
  return 0;
}

}  // namespace atb::app
