// The entries of the two workers that reach their agents without a terminal.

#include "broker/app/modes.hpp"
#include "broker/app_server/worker.hpp"
#include "broker/headless/worker.hpp"
#include "net/http_client.hpp"

namespace atb::app {

void run_headless_worker(cli::HeadlessCommand command) {
  headless::run_headless_worker(command);
}

Result<void> run_app_server_worker(cli::HeadlessAppServerCommand command) {
  // libcurl's client: this program serves the endpoints the small one hands
  // over (TLS, proxies, hosts elsewhere), and any other as well.
  return app_server::run_app_server_worker(
      command, [](const net::HttpClientOptions& options) -> std::unique_ptr<net::BlockingHttpClient> {
        return net::CallerHttpClient::create(options);
      });
}

}  // namespace atb::app
