#pragma once
// Action definitions and the state of one action invocation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossmere/wire/json_types.hpp"

namespace vossmere {

struct ActionDefinition {
  std::string id;
  std::string name;
  std::string description;
  std::string handler_agent;
  JsonObject input_schema;
  JsonObject output_schema;
  std::optional<std::vector<std::string>> available_to;
  bool is_active = false;
  std::string created_at;
};

// Any status text other than the three known ones reads as Unknown.
enum class InvocationStatus { Invoked, Completed, Failed, Unknown };

struct ActionInvocation {
  std::string invocation_id;
  std::string action_name;
  std::optional<std::string> caller_id;
  std::optional<std::string> caller_name;
  std::optional<JsonObject> input;
  std::optional<JsonObject> output;
  InvocationStatus status = InvocationStatus::Unknown;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> created_at;
  std::optional<std::string> completed_at;
};

}  // namespace vossmere
