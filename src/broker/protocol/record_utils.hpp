#pragma once
// Small operations that belong to the shared records: the context sentences
// put in front of lower errors, workspace lookups, the file-name form of a
// name, hexadecimal identifiers, channel normalisation, the fixed orders of
// listed records and swarm mode's worker names.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace atb::protocol {

// Context sentences; each becomes the outer message of an error whose cause
// is the lower error (see atb::Error::context).
namespace context {
std::string failed_writing_frame(std::string_view worker);
std::string failed_writing_newline(std::string_view worker);
std::string failed_flushing_stdin(std::string_view worker);
std::string failed_writing_model_command(std::string_view worker);
std::string invalid_cli_command(std::string_view command);
std::string invalid_harness_command(std::string_view command);
std::string failed_create_runtime_dir(std::string_view path);
std::string failed_start_broker_binary(std::string_view program);
std::string failed_bind_api(std::string_view address);
std::string failed_reaching_broker(std::string_view url);
std::string failed_registering_agent(std::string_view key_kind);
inline constexpr std::string_view kBrokerResponseNotJson = "broker response was not valid JSON";
inline constexpr std::string_view kFailedWritingSnapshot = "failed writing snapshot to stdout";
}  // namespace context

// The first membership whose workspace id equals `id` byte for byte.
// `id_of(m)` gives a membership's workspace id.
template <class T, class IdOf>
const T* find_workspace_by_id(std::span<const T> memberships, std::string_view id, IdOf id_of) {
  for (const auto& m : memberships) {
    if (std::string_view(id_of(m)) == id) return &m;
  }
  return nullptr;
}

// The first membership whose alias equals `alias` ignoring ASCII case;
// `alias_of(m)` gives an optional alias, and one without never matches.
template <class T, class AliasOf>
const T* find_workspace_by_alias(std::span<const T> memberships, std::string_view alias, AliasOf alias_of) {
  for (const auto& m : memberships) {
    const auto& a = alias_of(m);
    if (a && unicode::equals_ignore_ascii_case(*a, alias)) return &m;
  }
  return nullptr;
}

// The configured default when it is found, else the first membership; none for an empty list.
template <class T, class IdOf>
const T* choose_default_workspace(std::span<const T> memberships,
                                  const std::optional<std::string>& default_id, IdOf id_of) {
  if (default_id) {
    if (const T* found = find_workspace_by_id(memberships, *default_id, id_of)) return found;
  }
  return memberships.empty() ? nullptr : &memberships.front();
}

// Every character that is not a Unicode letter or number becomes one "-".
std::string file_name_form(std::string_view name);

// Appends two lower-case hex digits per byte.
void build_string_telemetry(std::span<const std::uint8_t> bytes, std::string& out);
// 2n lower-case hex digits from n random bytes.
std::string random_hex_string(size_t n);

// Trimmed of Unicode white space, "#" put in front unless present.
std::string normalize_channel_name(std::string_view name);
// Whether the two names are one channel once normalised, without making
// either's normalised text.
bool same_channel_name(std::string_view a, std::string_view b);
std::set<std::string> normalize_channel_list(std::span<const std::string> names);

// prefix-<i>-suffix for every i in [first, last].
std::vector<std::string> swarm_worker_names(std::string_view prefix, std::string_view suffix,
                                            std::uint64_t first, std::uint64_t last);
inline constexpr std::string_view kSwarmStagePrefix = "swarm-stage";  // pipeline pattern
inline constexpr std::string_view kSwarmTeamPrefix = "swarm-team";    // the others

// Fixed list orders; all stable.
// The local API's agent list: by name, ascending in byte order.
template <class T, class NameOf>
void sort_by_name(std::vector<T>& items, NameOf name_of) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return std::string_view(name_of(a)) < std::string_view(name_of(b));
  });
}
// The thread list: latest message time newest first, then thread id ascending.
template <class T, class TimeOf, class IdOf>
void sort_threads_newest_first(std::vector<T>& items, TimeOf time_of, IdOf id_of) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const auto ta = time_of(a);
    const auto tb = time_of(b);
    if (tb < ta) return true;
    if (ta < tb) return false;
    return std::string_view(id_of(a)) < std::string_view(id_of(b));
  });
}
// The crash summary's patterns: largest count first.
template <class T, class CountOf>
void sort_by_count_descending(std::vector<T>& items, CountOf count_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return count_of(b) < count_of(a); });
}

}  // namespace atb::protocol
