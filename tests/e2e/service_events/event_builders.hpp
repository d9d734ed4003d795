#pragma once
// The stream events the service sends a broker, in the shapes the tests
// push through the fake: spawn and release requests, channel messages,
// thread replies and direct messages.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace atb_test::events {

using nlohmann::json;

struct SpawnFields {
  std::string name;
  std::string cli;
  std::optional<std::string> id;
  std::optional<std::string> token;  // "agent"."token"
  std::optional<std::string> task;
  std::optional<std::string> channel;
  std::optional<std::string> harness_id;  // "agent"."harnessId"
  bool undecodable = false;               // a member the typed reader refuses
};

inline json spawn_requested(const SpawnFields& f) {
  json agent{{"name", f.name}, {"cli", f.cli}};
  if (f.task) agent["task"] = *f.task;
  if (f.channel) agent["channel"] = *f.channel;
  if (f.token) agent["token"] = *f.token;
  if (f.harness_id) agent["harnessId"] = *f.harness_id;
  if (f.undecodable) agent["already_existed"] = "not a boolean";
  json event{{"type", "agent.spawn_requested"}, {"agent", agent}};
  if (f.id) event["id"] = *f.id;
  return event;
}

inline json release_requested(const std::string& name, const std::string& id) {
  return json{
      {"type", "agent.release_requested"}, {"id", id}, {"agent", {{"name", name}}}, {"deleted", false}};
}

inline json channel_message(const std::string& id, const std::string& channel, const std::string& from,
                            const std::string& text) {
  return json{{"type", "message.created"}, {"id", id}, {"channel", channel}, {"from", from}, {"text", text}};
}

// A reply with no channel of its own: its target is "thread".
inline json thread_reply(const std::string& id, const std::string& from, const std::string& text) {
  return json{{"type", "thread.reply"}, {"id", id}, {"thread_id", "th_1"}, {"from", from}, {"text", text}};
}

inline json direct_message(const std::string& id, const std::string& conversation_id, const std::string& from,
                           const std::string& text) {
  return json{{"type", "dm.received"},
              {"id", id},
              {"conversation_id", conversation_id},
              {"from", from},
              {"text", text}};
}

}  // namespace atb_test::events
