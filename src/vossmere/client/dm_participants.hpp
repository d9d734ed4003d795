#pragma once
// The participants of direct-message conversations, per workspace and
// conversation: names for 30 s after a fetch, a failure for 5 s, at most 8192
// entries (the oldest goes first). The owner awaits one resolution at a time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vossmere/client/channels.hpp"
#include "vossmere/client/registration.hpp"

namespace vossmere {

struct DmParticipantsCacheEntry {
  enum class Kind { Participants, Failure };
  Kind kind = Kind::Failure;
  std::vector<std::string> names;  // Participants only
  SteadyClock::time_point stored_at{};
};

struct DmParticipantsCache {
  std::unordered_map<std::string, DmParticipantsCacheEntry> entries;
  std::uint64_t max_entries = 8192;
  SteadyClock::duration ttl = std::chrono::seconds(30);
  SteadyClock::duration failure_ttl = std::chrono::seconds(5);
  // The monotonic clock of the entries; replaceable for tests.
  SteadyNow now = [] { return SteadyClock::now(); };
};

inline constexpr std::string_view kDmParticipantsLogTarget = "vossmere::dm_participants";

DmParticipantsCache dm_participants_cache_new();
void dm_participants_cache_insert(DmParticipantsCache& cache, std::string key,
                                  DmParticipantsCacheEntry entry);

// The cache must stay alive, and untouched by others, until the call ends.
Call<std::vector<std::string>> resolve_participants_cached(DmParticipantsCache& cache, VossMere client,
                                                           std::string workspace_id,
                                                           std::string conversation_id);
// As above; a failure becomes an empty list and one warning.
boost::asio::awaitable<std::vector<std::string>> resolve_participants(DmParticipantsCache& cache,
                                                                      VossMere client,
                                                                      std::string workspace_id,
                                                                      std::string conversation_id);

}  // namespace vossmere
