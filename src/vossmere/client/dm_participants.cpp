/*
 * Looks up conversation participants through a cache held by the caller. resolve_participants
 * wraps resolve_participants_cached, which answers from a fresh entry or fetches through
 * conversation_participants and stores the outcome, failures included. Stale entries are not
 * removed on lookup; they stay until overwritten or evicted by an insert.
 */
#include "vossmere/client/dm_participants.hpp"

#include "common/log.hpp"
#include "common/unicode.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossmere {

DmParticipantsCache dm_participants_cache_new() {
  return DmParticipantsCache{};
}

void dm_participants_cache_insert(DmParticipantsCache& cache, std::string key,
                                  DmParticipantsCacheEntry entry) {
  // A limit of 0 turns caching off; without this return, the eviction below would erase begin() of
  // an empty map.
  if (cache.max_entries == 0) return;
  auto it = cache.entries.find(key);
  // Replacing a known key does not grow the map, so nothing is evicted even when it is full.
  if (it != cache.entries.end()) {
    it->second = std::move(entry);
    return;
  }
  if (cache.entries.size() >= cache.max_entries) {
    // A linear scan for the smallest stored_at, run only when a new key meets a full cache.
    auto oldest = cache.entries.begin();
    for (auto e = cache.entries.begin(); e != cache.entries.end(); ++e) {
      if (e->second.stored_at < oldest->second.stored_at) oldest = e;
    }
    cache.entries.erase(oldest);
  }
  cache.entries.emplace(std::move(key), std::move(entry));
}

Call<std::vector<std::string>> resolve_participants_cached(DmParticipantsCache& cache, VossMere client,
                                                           std::string workspace_id,
                                                           std::string conversation_id) {
  std::string_view conversation = atb::unicode::trim(conversation_id);
  if (conversation.empty()) co_return std::vector<std::string>{};
  std::string key = std::string(atb::unicode::trim(workspace_id)) + ":" + std::string(conversation);

  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    const auto age = cache.now() - it->second.stored_at;
    if (it->second.kind == DmParticipantsCacheEntry::Kind::Participants) {
      if (age < cache.ttl) co_return it->second.names;
    } else if (age < cache.failure_ttl) {
      // A remembered failure reads as a successful empty list. The caller sees the error itself
      // only from the call that fetched.
      co_return std::vector<std::string>{};
    }
  }

  auto fetched = co_await conversation_participants(std::move(client), std::string(conversation));
  DmParticipantsCacheEntry entry;
  // Read after the await, so the age counts from the answer, not from the start of the request.
  entry.stored_at = cache.now();
  if (!fetched.ok()) {
    entry.kind = DmParticipantsCacheEntry::Kind::Failure;
    dm_participants_cache_insert(cache, std::move(key), std::move(entry));
    co_return std::move(fetched).error();
  }
  entry.kind = DmParticipantsCacheEntry::Kind::Participants;
  // Copied, because the same names are moved out to the caller below.
  entry.names = fetched.value();
  dm_participants_cache_insert(cache, std::move(key), std::move(entry));
  co_return std::move(fetched).value();
}

boost::asio::awaitable<std::vector<std::string>> resolve_participants(DmParticipantsCache& cache,
                                                                      VossMere client,
                                                                      std::string workspace_id,
                                                                      std::string conversation_id) {
  // Both ids are passed as copies, since the warning below still needs them.
  auto result = co_await resolve_participants_cached(cache, std::move(client), workspace_id, conversation_id);
  if (result.ok()) co_return std::move(result).value();
  atb::log::warn(
      kDmParticipantsLogTarget, "failed resolving DM participants",
      {atb::log::field("workspace_id", workspace_id), atb::log::field("conversation_id", conversation_id),
       atb::log::field("error", result.error().to_string())});
  co_return std::vector<std::string>{};
}

}  // namespace vossmere
