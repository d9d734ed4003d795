#pragma once
// Which local workers an inbound message reaches, and whether it is one of
// the broker's own messages coming back. Pure functions over lent data.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "broker/protocol/record_utils.hpp"
#include "broker/service/event_mapping.hpp"

namespace atb::requests {

// One registered worker as routing sees it, borrowed from where the worker
// is kept: a view lives only for the routing call it is made for.
struct WorkerRouteView {
  std::string_view name;
  std::span<const std::string> channels;
  std::optional<std::string_view> workspace_id;  // absent: any workspace
};

inline WorkerRouteView route_view(std::string_view name, const std::vector<std::string>& channels,
                                  const std::optional<std::string>& workspace_id) {
  WorkerRouteView view{name, channels, std::nullopt};
  if (workspace_id) view.workspace_id = *workspace_id;
  return view;
}

struct DeliveryRoute {
  std::string workspace_id;
  std::vector<std::string> recipients;
  std::string to;
  bool needs_dm_resolution = false;
};

using NameSet = std::unordered_set<std::string>;

// Trimmed, with a '#' put in front when missing; no case folding.
using protocol::normalize_channel_name;

// True when the message must be dropped as the broker's own.
bool filter_self_echo(const service::InboundTrellanEvent& message, const NameSet& self_names,
                      const NameSet& self_agent_ids, bool local_target);

DeliveryRoute resolve_delivery_targets(const service::InboundTrellanEvent& message,
                                       const std::vector<WorkerRouteView>& workers);

std::vector<std::string> channel_recipients(const std::vector<WorkerRouteView>& workers,
                                            std::string_view channel, std::string_view from,
                                            const std::optional<std::string>& workspace_id);

std::vector<std::string> participant_recipients(const std::vector<WorkerRouteView>& workers,
                                                const std::vector<std::string>& participants,
                                                std::string_view from,
                                                const std::optional<std::string>& workspace_id);

// `canonical` when `name` equals a member of `names` ignoring ASCII case.
std::string resolve_case_insensitive(std::string_view name, const NameSet& names, std::string_view canonical);

}  // namespace atb::requests
