/*
 * Holds decoded agent, channel and membership events as plain value structs without behaviour.
 * Agent and channel events nest their data in a payload struct, while the two membership events
 * keep both names flat. The records in event_records.hpp bind wire keys to these members by
 * pointer, so renaming a member means changing its binding too.
 */
#pragma once
// Stream events about agents, channels and channel membership.

#include <optional>
#include <string>

namespace vossmere {

struct AgentEventPayload {
  std::string name;
};

struct AgentSpawnRequestedPayload {
  std::string name;
  std::string cli;
  std::string task;  // null or absent: empty
  std::optional<std::string> channel;
  bool already_existed = false;
};

struct ChannelEventPayload {
  std::string name;
  std::optional<std::string> topic;
};

struct ChannelArchivedPayload {
  std::string name;
};

struct AgentOnlineEvent {
  AgentEventPayload agent;
};

struct AgentOfflineEvent {
  AgentEventPayload agent;
};

struct AgentSpawnRequestedEvent {
  AgentSpawnRequestedPayload agent;
};

struct AgentReleaseRequestedEvent {
  AgentEventPayload agent;
  std::optional<std::string> reason;
  // Bound without defaulted() in its record, unlike already_existed above.
  bool deleted = false;
};

struct ChannelCreatedEvent {
  ChannelEventPayload channel;
};

struct ChannelUpdatedEvent {
  ChannelEventPayload channel;
};

struct ChannelArchivedEvent {
  ChannelArchivedPayload channel;
};

struct MemberJoinedEvent {
  std::string channel;
  std::string agent_name;
};

struct MemberLeftEvent {
  std::string channel;
  std::string agent_name;
};

}  // namespace vossmere
