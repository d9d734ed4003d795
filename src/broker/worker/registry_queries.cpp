/*
 * Answers questions about the workers in the registry without changing it: whether one exists, its
 * process ids, its status, and which workers a message is meant for. Single lookups take the name
 * as the registry's key, while addressing trims the target, ignores case and accepts a leading
 * '@'. Both target resolvers first drop the sender and workers of other workspaces, then return
 * copies of the names.
 */
#include <set>

#include "broker/protocol/record_utils.hpp"
#include "broker/worker/status_snapshot.hpp"
#include "broker/worker/stdin_writer.hpp"
#include "broker/worker/worker_registry.hpp"
#include "common/unicode.hpp"

namespace atb::worker {

namespace {

// Keeps a message from coming back to its sender. Workspaces are compared only when both sides
// have an id: a message for "w1" skips a worker in "w2" but still reaches one that has none.
bool excluded(const std::string& name, const WorkerHandle& handle, std::string_view from,
              const std::optional<std::string>& workspace_id) {
  if (names_equal_ignore_case(name, from)) return true;
  return workspace_id && handle.workspace_id && *workspace_id != *handle.workspace_id;
}

// Both "ann" and "@Ann" address the worker "Ann". Only one '@' is taken off, so "@@ann" does not.
bool addressed_by(std::string_view target, const std::string& name) {
  if (names_equal_ignore_case(target, name)) return true;
  return !target.empty() && target.front() == '@' && names_equal_ignore_case(target.substr(1), name);
}

}  // namespace

bool worker_exists(const WorkerRegistry& registry, std::string_view name) {
  return registry.workers.find(std::string(name)) != registry.workers.end();
}

bool worker_input_stalled(const WorkerRegistry& registry, std::string_view name) {
  auto it = registry.workers.find(std::string(name));
  // An unknown worker, or one without a stdin writer, counts as not stalled.
  return it != registry.workers.end() && it->second.stdin && it->second.stdin->stalled();
}

std::optional<std::uint32_t> worker_pid(const WorkerRegistry& registry, std::string_view name) {
  auto it = registry.workers.find(std::string(name));
  if (it == registry.workers.end()) return std::nullopt;
  return it->second.child.id();
}

std::optional<std::uint32_t> worker_host_pid(const WorkerRegistry& registry, std::string_view name) {
  auto it = registry.workers.find(std::string(name));
  if (it == registry.workers.end()) return std::nullopt;
  // Empty for an unknown worker and for one with no host pid recorded; callers can't tell the two
  // apart.
  return it->second.host_pid;
}

std::vector<WorkerRoute> list_workers(const WorkerRegistry& registry) {
  std::vector<WorkerRoute> out;
  for (const auto& [name, handle] : registry.workers)
    out.push_back(WorkerRoute{name, handle.spec.channels, handle.workspace_id});
  return out;
}

std::vector<nlohmann::json> list_worker_snapshots(const WorkerRegistry& registry) {
  std::vector<nlohmann::json> out;
  for (const auto& [name, handle] : registry.workers) out.push_back(worker_status_snapshot(name, handle));
  return out;
}

std::vector<std::string> resolve_dm_targets(const WorkerRegistry& registry, std::string_view to,
                                            std::string_view from,
                                            const std::optional<std::string>& workspace_id) {
  // More than one name can match, since names that differ only in case are all addressed.
  auto target = unicode::trim(to);
  std::vector<std::string> out;
  for (const auto& [name, handle] : registry.workers) {
    if (excluded(name, handle, from, workspace_id)) continue;
    if (addressed_by(target, name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> resolve_channel_targets(const WorkerRegistry& registry, std::string_view to,
                                                 std::string_view from,
                                                 const std::optional<std::string>& workspace_id) {
  std::vector<std::string> out;
  for (const auto& [name, handle] : registry.workers) {
    if (excluded(name, handle, from, workspace_id)) continue;
    for (const auto& channel : handle.spec.channels) {
      if (protocol::same_channel_name(channel, to)) {
        out.push_back(name);
        // One match is enough; a worker whose channel list matches twice would otherwise be named
        // twice.
        break;
      }
    }
  }
  return out;
}

bool has_worker_named(const WorkerRegistry& registry, std::string_view target) {
  auto trimmed = unicode::trim(target);
  // Messages mostly name a worker exactly: found without a look at each one.
  if (registry.workers.count(std::string(trimmed)) != 0) return true;
  // No sender or workspace is considered here, so true does not promise a target: a worker writing
  // to itself is found here, yet `resolve_dm_targets` leaves it out.
  for (const auto& [name, handle] : registry.workers)
    if (addressed_by(trimmed, name)) return true;
  return false;
}

}  // namespace atb::worker
