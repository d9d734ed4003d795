/*
 * Looks up a conversation's participants through the caller's cache and the workspace-level
 * client, with an absent client and a lookup without names giving the same empty list, told apart
 * only by the warning logged.
 */
#include "broker/service/dm_participants.hpp"

#include "common/log.hpp"
#include "vossmere/client/client.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::service {

boost::asio::awaitable<std::vector<std::string>> resolve_dm_participants(WorkspaceServiceClient client,
                                                                         vossmere::DmParticipantsCache& cache,
                                                                         std::string workspace_id,
                                                                         std::string conversation_id) {
  // Returns before the cache is touched, so a later call with a working client starts from the
  // same cache.
  if (!client.sdk_client) {
    log::warn(kDmParticipantsTarget, "SDK trellan client not initialized; cannot resolve DM participants",
              {log::field("conversation_id", conversation_id)});
    co_return std::vector<std::string>{};
  }
  // `cache` is the caller's object, used across the suspension, while `client` is this coroutine's
  // copy and keeps the SDK client alive until the lookup ends.
  auto resolving = vossmere::resolve_participants(cache, *client.sdk_client, workspace_id, conversation_id);
  auto participants = co_await std::move(resolving);
  if (participants.empty())
    log::warn(kDmParticipantsTarget, "no participants found for DM conversation; message delivery will fail",
              {log::field("workspace_id", workspace_id), log::field("conversation_id", conversation_id)});
  co_return participants;
}

}  // namespace atb::service
