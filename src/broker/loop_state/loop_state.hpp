#pragma once
// Everything the broker's main loop owns. Handlers get it lent, one at a
// time; nothing else touches it, so nothing in it is locked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "broker/loop_state/beside_calls.hpp"
#include "broker/loop_state/given_up_deliveries.hpp"
#include "broker/loop_state/inbound_queue.hpp"
#include "broker/loop_messages/io.hpp"
#include "broker/loop_messages/listen_api_request.hpp"
#include "broker/loop_state/loop_sources.hpp"
#include "broker/loop_state/message_history.hpp"
#include "broker/loop_state/pending_delivery.hpp"
#include "broker/loop_state/pending_file_writer.hpp"
#include "broker/loop_state/pending_worker_request.hpp"
#include "broker/loop_state/restart.hpp"
#include "broker/loop_state/runtime_paths.hpp"
#include "broker/loop_state/stream_hold.hpp"
#include "broker/service/session.hpp"
#include "broker/telemetry/telemetry.hpp"
#include "broker/types/broker_state.hpp"
#include "broker/types/crash_insights.hpp"
#include "broker/loop_state/deferred_dm.hpp"
#include "broker/util/dedup_cache.hpp"
#include "broker/worker/worker_registry.hpp"
#include "net/oneshot.hpp"
#include "vossmere/client/dm_participants.hpp"

namespace atb::runtime {

using SteadyClock = std::chrono::steady_clock;
struct ParentLink;

inline constexpr std::chrono::milliseconds kMaintenancePeriod{500};
inline constexpr std::chrono::seconds kLeasePeriod{10};
inline constexpr std::chrono::seconds kOwnerLease{120};
inline constexpr std::chrono::seconds kDedupTtl{300};
inline constexpr std::size_t kDedupCapacity = 8192;

struct BrokerLoopState {
  RuntimePaths runtime_paths;
  types::BrokerState broker_state;
  worker::WorkerRegistry workers;
  // Restart entries and per-agent statistics, by agent name (restart.hpp).
  RestartStates restart_states;
  AgentStatsTable agent_stats;
  PendingDeliveries pending_deliveries;
  PendingFileWriter pending_file_writer;  // the tick's save of pending_deliveries
  std::set<std::string> failed_delivery_ids;
  GivenUpDeliveries given_up_deliveries;  // confirmed after all when typed later
  PendingWorkerRequests pending_worker_requests;
  InboundQueues inbound_queues;
  std::map<std::string, std::string> text_map;
  MessageHistory value_queue;
  types::CrashInsights crash_insights;
  std::filesystem::path crash_insights_path;
  DedupCache dedup{kDedupTtl, std::chrono::nanoseconds(0), kDedupCapacity};
  vossmere::DmParticipantsCache dm_participants = vossmere::dm_participants_cache_new();
  // Per send target (workspace and name): the end of the latest send whose
  // end runs beside the loop; the next send to it waits for that one, so one
  // target's sends keep their order. The loop owns the map, each send end
  // task its own turn.
  std::map<std::string, net::OneShotReceiver<bool>> send_turns;
  // The DM whose participants are looked up beside the loop (its cache is
  // lent to the lookup meanwhile); no service event is taken until it is back.
  std::optional<DeferredDmDelivery> deferred_dm;
  std::vector<service::WorkspaceHandle> memberships;
  std::map<std::string, service::WorkspaceHandle> memberships_by_workspace;
  service::WorkspaceHandle default_membership;
  std::optional<std::string> default_workspace_id;
  service::WorkspaceServiceClient service_client;
  std::unordered_set<std::string> own_names;
  net::Sender<service::BridgeCommand> stream_commands;
  // The stream channels each local agent holds, by agent name; an entry
  // outlives its worker until the loop's next turn gives it back.
  std::map<std::string, requests::StreamHold> stream_holds;
  // The registry's `roster_changes` the holds were last wholly in line with;
  // none while a change waits for room in a bridge's command channel.
  std::optional<std::uint64_t> stream_holds_in_line_at;
  net::Receiver<ListenApiRequest> api_requests;
  net::Receiver<service::WorkspaceEvent> service_events;
  net::Receiver<worker::WorkerFrame> worker_frames;
  FrameSender api_events;
  net::Receiver<std::string> stdin_lines;
  // Outcomes of calls that ran beside the loop (beside_calls.hpp).
  FinishedCalls finished_calls;
  // Signals and the two intervals; see loop_sources.hpp.
  LoopSignals signals;
  net::IntervalSchedule maintenance_interval{kMaintenancePeriod, SteadyClock::now()};
  net::IntervalSchedule lease_interval{kLeasePeriod, SteadyClock::now()};
  std::optional<std::chrono::steady_clock::duration> owner_lease;
  SteadyClock::time_point lease_started_at = SteadyClock::now();
  SteadyClock::time_point started_at = SteadyClock::now();
  std::chrono::milliseconds delivery_retry_interval{1000};
  std::optional<telemetry::TelemetryClient> telemetry;
  std::uint32_t agent_spawn_count = 0;
  // Result token -> the agent it was issued to.
  std::map<std::string, std::string> result_tokens;
  bool persist = false;
  bool api_requests_enabled = true;
  bool service_events_enabled = true;
  bool worker_frames_enabled = true;
  bool stdin_enabled = true;
  bool shutdown_requested = false;
  // Set when standard input is read: a parent that greets gets answers.
  std::shared_ptr<ParentLink> parent_link;
};

}  // namespace atb::runtime
