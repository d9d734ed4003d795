// The front of the service event handling: picks the event's workspace
// session, drops repeated control events, decodes the event and hands it to
// the spawn or release handling or to the inbound-message delivery.
#include <unistd.h>

#include "broker/runtime/handoffs.hpp"
#include "broker/loop_state/loop_state.hpp"
#include "broker/loop_state/payload_text.hpp"
#include "broker/runtime/service_events.hpp"
#include "broker/service/event_log_copy.hpp"
#include "common/control_chars.hpp"
#include "common/log.hpp"
#include "vossmere/events/ws_event.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::runtime {

namespace {

constexpr std::string_view kSpawnRequested = "agent.spawn_requested";
constexpr std::string_view kReleaseRequested = "agent.release_requested";

// An event from a workspace without a membership of its own is handled with the default one.
service::WorkspaceHandle session_for(const BrokerLoopState& state, const std::string& workspace_id) {
  auto found = state.memberships_by_workspace.find(workspace_id);
  return found != state.memberships_by_workspace.end() ? found->second : state.default_membership;
}

}  // namespace

// Escaping comes before the line feed is added, so the only raw line feed is the final one and a
// text from outside cannot start a line of its own.
void write_stderr_line(std::string_view line) {
  // Names and texts in it come from the service and from workspace members.
  std::string text = text::escape_control_chars(line);
  text.push_back('\n');
  std::size_t done = 0;
  // One write may take only part of the text: if 10 of 25 bytes go out, the next turn starts at
  // byte 10. An interrupted write is tried again; any other failure gives up the rest of the line.
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

boost::asio::awaitable<void> handle_vossmere_event(service::WorkspaceEvent item, BrokerLoopState& state) {
  ServiceEventScope scope{item.workspace_id, item.workspace_alias, session_for(state, item.workspace_id)};
  // The reference stays valid across the awaits below because the item is a by-value parameter and
  // lives in the coroutine's frame.
  const nlohmann::json& event = item.event;
  std::string ws_type = "<unknown>";
  if (auto t = event.find("type"); event.is_object() && t != event.end() && t->is_string())
    ws_type = t->get<std::string>();
  log::info(kServiceEventsTarget, "received vossmere ws event",
            {log::field("target", kBrokerTargetField), log::field("ws_type", ws_type),
             log::field("workspace_id", scope.workspace_id),
             log::field("event", service::redacted_event_copy(event).dump())});

  // Only these two types are checked for repeats here; other events pass on without a key.
  const bool control = ws_type == kSpawnRequested || ws_type == kReleaseRequested;
  std::string control_key;
  if (control) {
    control_key = control_event_dedup_key(scope.workspace_id, ws_type, event).value_or(std::string());
    // The key is recorded before decoding, so a repeat is dropped even when the first copy could
    // not be decoded.
    if (!state.dedup.insert_if_new(control_key, DedupCache::Clock::now())) {
      log::info(kServiceEventsTarget, "dropping duplicate vossmere control event",
                {log::field("ws_type", ws_type), log::field("workspace_id", scope.workspace_id)});
      co_return;
    }
  }

  auto decoded = vossmere::read_ws_event(event);
  if (control && !decoded.ok())
    write_stderr_line("[agent-trellan] WARNING: failed to deserialize " + ws_type +
                      " event: " + decoded.error().to_string());
  // A spawn request that does not decode is still attempted from the raw event. A release that
  // does not decode, like any other undecodable type, goes on to the message mapping below.
  if (!decoded.ok()) {
    if (ws_type == kSpawnRequested) {
      auto spawning = carry_out_fallback_spawn(state, scope, event, control_key);
      co_await std::move(spawning);
      co_return;
    }
  } else if (auto* release = std::get_if<vossmere::AgentReleaseRequestedEvent>(&decoded.value())) {
    auto releasing = carry_out_service_release(state, scope, release->agent.name);
    co_await std::move(releasing);
    co_return;
  } else if (auto* spawn = std::get_if<vossmere::AgentSpawnRequestedEvent>(&decoded.value())) {
    // The spawn handling gets the raw event and the key of the repeat check along with the decoded
    // request.
    auto spawning = carry_out_service_spawn(state, scope, std::move(*spawn), event, control_key);
    co_await std::move(spawning);
    co_return;
  }

  // Read from the raw event and handed to the delivery beside the mapped message; it stays empty
  // when the channel is missing or not a string.
  std::optional<std::string> raw_channel;
  if (auto c = event.find("channel"); event.is_object() && c != event.end() && c->is_string())
    raw_channel = c->get<std::string>();
  auto message = service::map_ws_event(event, scope.workspace_id, scope.workspace_alias);
  if (message) {
    auto delivering = deliver_service_message(state, scope, std::move(*message), std::move(raw_channel));
    co_await std::move(delivering);
    co_return;
  }
  // These two types end here without the "ignored" log line that other unmapped events get.
  if (ws_type == "broker.connection" || ws_type == "broker.channel_join") co_return;
  log::info(kServiceEventsTarget, "vossmere ws event ignored by inbound mapper",
            {log::field("target", kBrokerTargetField), log::field("ws_type", ws_type),
             log::field("event", service::redacted_event_copy(event).dump())});
}

}  // namespace atb::runtime
