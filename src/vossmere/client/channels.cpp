/*
 * Chains service calls into two coroutines, one creating a channel and then joining it, the other
 * picking a single conversation out of the workspace listing, and hands back the first error it
 * does not tolerate.
 */
#include "vossmere/client/channels.hpp"

#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossmere {

namespace {

bool is_conflict(const VossmereError& e) {
  return e.is_api() && e.status() == 409;
}

}  // namespace

Call<ChannelJoinOutcome> create_and_join_channel(VossMere client, CreateChannelRequest request) {
  ChannelJoinOutcome outcome;
  // Copied before the request is moved from, because the join still needs the name.
  outcome.channel = request.name;
  auto created = co_await create_channel(client, std::move(request));
  if (created.ok()) {
    outcome.created = true;
  } else if (!is_conflict(created.error())) {
    co_return std::move(created).error();
  }
  // A 409 from the create also gets here, with created left false; any other error has already
  // returned.
  auto joined = co_await join_channel(client, outcome.channel);
  if (joined.ok()) {
    outcome.joined = true;
  } else if (!is_conflict(joined.error())) {
    co_return std::move(joined).error();
  }
  co_return outcome;
}

Call<std::vector<std::string>> conversation_participants(VossMere client, std::string conversation_id) {
  std::string_view id = atb::unicode::trim(conversation_id);
  if (id.empty()) co_return std::vector<std::string>{};
  const std::string wanted(id);
  auto listing = co_await all_dm_conversations(std::move(client));
  if (!listing.ok()) co_return std::move(listing).error();
  for (WorkspaceDmConversation& conversation : listing.value()) {
    // Exact, case-sensitive match. Absent participants become an empty list, which callers cannot
    // tell from no match.
    if (conversation.id == wanted)
      co_return std::vector<std::string>(std::move(conversation.participants).value_or(DmParticipantNames{}));
  }
  co_return std::vector<std::string>{};
}

}  // namespace vossmere
