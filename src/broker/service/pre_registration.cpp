/*
 * Guards the retry routine against an absent registration client, so both cases come back as the
 * same outcome type.
 */
#include "broker/service/pre_registration.hpp"

#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::service {

boost::asio::awaitable<PreRegistration> pre_register_agent(WorkspaceServiceClient client, std::string name,
                                                           std::string cli) {
  if (!client.registration) co_return vossmere::spawn_without_client(std::string(unicode::trim(name)));
  auto registering =
      vossmere::spawn_agent_with_retries(*client.registration, std::move(name), std::move(cli));
  // Awaiting here keeps `client`, and so the registration client used by reference, alive through
  // all attempts.
  co_return co_await std::move(registering);
}

}  // namespace atb::service
