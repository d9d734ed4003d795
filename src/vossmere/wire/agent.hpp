/*
 * Plain value holders without logic: the descriptions in wire_records.hpp bind JSON members to
 * these fields through member pointers, so a field added here stays unfilled until it is described
 * there too.
 */
#pragma once
// Answers about one agent: the agent record, registration, token rotation, spawn.

#include <optional>
#include <string>
#include <vector>

#include "vossmere/wire/json_types.hpp"

namespace vossmere {

struct AgentChannelMembership {
  std::string id;
  std::string name;
  std::string role;
  std::string joined_at;
};

struct Agent {
  std::string id;
  std::string name;
  std::string type;
  std::string status;
  std::optional<std::string> persona;
  JsonObject metadata;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen;
  std::vector<AgentChannelMembership> channels;
};

struct CreateAgentResponse {
  std::string id;
  std::string name;
  std::string token;
  std::string status;
  std::string created_at;
};

struct TokenRotateResponse {
  std::string name;
  std::string token;
};

// SpawnAgentResponseField in field_ident.hpp follows this record's described order, so a new field
// needs an enumerator as well as a description.
struct SpawnAgentResponse {
  std::string id;
  std::string name;
  std::string token;
  std::string cli;
  std::string task;
  std::optional<std::string> channel;
  std::string status;
  std::string created_at;
  bool already_existed = false;
};

}  // namespace vossmere
