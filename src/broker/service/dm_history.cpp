/*
 * Gathers a workspace's direct messages by listing its conversations and then reading them one
 * request at a time. The messages are flattened into a single list of JSON objects, in listing
 * order. A conversation that can't be read is skipped, so a partial list still counts as success.
 */
#include "broker/service/dm_history.hpp"

#include <limits>

#include "broker/service/posting.hpp"
#include "common/log.hpp"
#include "vossmere/client/operations.hpp"
#include "vossmere/wire/writers.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::service {

namespace {
constexpr std::string_view kWs = "trellan_broker::vossmere::ws";
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> fetch_dm_history(WorkspaceServiceClient client,
                                                                             std::uint32_t limit) {
  // The build is run here for its error: a client without a registration client gives "SDK trellan
  // client not initialized", which goes back to the caller.
  if (!client.sdk_client) {
    log::debug(kWs, "no trellan client available, falling back to agent-level get_dms", {});
    auto building = build_sdk_trellan_client(std::move(client));
    auto built = co_await std::move(building);
    if (!built.ok()) co_return std::move(built).error();
    // A registration client without a workspace-level one does not occur.
    co_return std::vector<nlohmann::json>{};
  }
  // The reference holds across the awaits below because `client` is this coroutine's own parameter
  // and is moved from only in the branch above, which returns.
  const vossmere::VossMere& sdk = *client.sdk_client;
  auto listing_call = vossmere::all_dm_conversations(sdk);
  auto listing = co_await std::move(listing_call);
  std::vector<nlohmann::json> out;
  // A failed listing is a success with no messages, so the caller can't tell it from a workspace
  // without conversations.
  if (!listing.ok()) {
    log::warn(kWs, "failed to fetch all DM conversations",
              {log::field("error", listing.error().to_string())});
    co_return out;
  }
  // The wire carries a signed 32-bit limit; larger requests ask for the most it can.
  const auto wire_limit = static_cast<std::int32_t>(
      std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  for (const auto& conversation : listing.value()) {
    auto reading = vossmere::conversation_messages(sdk, conversation.id, wire_limit);
    auto messages = co_await std::move(reading);
    if (!messages.ok()) {
      log::debug(kWs, "failed to fetch DM messages for conversation",
                 {log::field("conversation_id", conversation.id),
                  log::field("error", messages.error().to_string())});
      continue;
    }
    // Built once per conversation and copied into each message. Starting from `array()` makes
    // absent participants come out as [] rather than null.
    nlohmann::json participants = nlohmann::json::array();
    for (const auto& name : conversation.participants.value_or(vossmere::DmParticipantNames{}))
      participants.push_back(name);
    for (const auto& message : messages.value()) {
      nlohmann::json object = vossmere::write_workspace_dm_message(message);
      object["conversation_id"] = conversation.id;
      object["participants"] = participants;
      out.push_back(std::move(object));
    }
  }
  co_return out;
}

}  // namespace atb::service
