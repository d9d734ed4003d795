/*
 * Releases one agent at the service by name, then drops that name from the registration cache. The
 * two steps are independent: a missing SDK client or a failed release ends in a warning, and the
 * caller gets no result to check.
 */
#include "broker/service/agent_offline.hpp"

#include "common/log.hpp"
#include "vossmere/client/operations.hpp"
#include "vossmere/client/registration.hpp"

namespace atb::service {

namespace {
constexpr std::string_view kWs = "trellan_broker::vossmere::ws";
}

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> mark_agent_offline(WorkspaceServiceClient client, std::string agent_name) {
  if (!client.sdk_client) {
    log::warn(kWs, "SDK trellan client not initialized; cannot mark agent offline",
              {log::field("agent", agent_name)});
  } else {
    vossmere::ReleaseAgentRequest body;
    body.name = agent_name;
    auto released = co_await vossmere::release_agent(*client.sdk_client, std::move(body));
    if (released.ok())
      log::info(kWs, "marked agent offline", {log::field("agent", agent_name)});
    else
      log::warn(kWs, "failed to mark agent offline",
                {log::field("agent", agent_name), log::field("error", released.error().to_string())});
  }
  // Stands outside the branches, so the cached token is dropped even when the release failed or
  // was not sent.
  if (client.registration) vossmere::registration_cache_remove(*client.registration, agent_name);
}

#pragma GCC diagnostic pop

}  // namespace atb::service
