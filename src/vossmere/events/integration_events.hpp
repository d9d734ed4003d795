/*
 * Holds decoded upload, webhook, command and action events as plain value structs. Uploads and
 * webhooks nest a payload struct, while command and action events are flat. An action invocation
 * and its result share an invocation_id, and the result arrives as one of two types according to
 * its outcome.
 */
#pragma once
// Stream events about uploads, webhooks, commands and actions.

#include <optional>
#include <string>

#include "vossmere/wire/json_types.hpp"

namespace vossmere {

struct FileEventPayload {
  std::string file_id;
  std::string filename;
  std::string uploaded_by;
};

struct FileUploadedEvent {
  FileEventPayload file;
};

struct WebhookMessagePayload {
  std::string id;
  std::string text;
  std::optional<std::string> source;
};

struct WebhookReceivedEvent {
  std::string webhook_id;
  std::string channel;
  WebhookMessagePayload message;
};

struct CommandInvokedEvent {
  std::string command;
  std::string channel;
  std::string invoked_by;
  std::string handler_agent_id;
  std::optional<std::string> args;
  // No value means no object was given; an empty object is a different state.
  std::optional<JsonObject> parameters;
};

struct ActionInvokedEvent {
  std::string invocation_id;
  std::string action_name;
  std::string caller_name;
  std::string handler_agent_id;
};

// One-value status enums: each event type accepts only its own status.
enum class ActionCompletedStatus { Completed };
enum class ActionFailedStatus { Failed };

struct ActionCompletedEvent {
  std::string invocation_id;
  std::string action_name;
  // The enum has one value, so the member records that the status was checked and carries no
  // further information.
  ActionCompletedStatus status = ActionCompletedStatus::Completed;
  std::optional<JsonObject> output;
  std::optional<std::string> error;
};

struct ActionFailedEvent {
  std::string invocation_id;
  std::string action_name;
  ActionFailedStatus status = ActionFailedStatus::Failed;
  std::optional<JsonObject> output;
  std::optional<std::string> error;
};

}  // namespace vossmere
