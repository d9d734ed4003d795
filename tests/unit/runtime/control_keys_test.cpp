// De-duplication keys of the service's spawn and release requests, one row
// per case the handler relies on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker/loop_state/payload_text.hpp"

namespace {

using atb::runtime::control_event_dedup_key;
using nlohmann::json;

// A key is "control:", the first argument, the event type and one identifying text, joined by
// colons. The rows differ mainly in where that last text comes from.
TEST(ControlKeys, EachEventShapeGivesItsKey) {
  struct Row {
    std::string label;
    std::string type;
    json event;
    std::string key;
  };
  // For a spawn, the token "tk" beats the event id "e1", and the agent's name plays no part once
  // there is a token, so agents "a" and "b" share a key. The number 42 and the text "42" also give
  // one key. A blank id counts as absent, and the next one, " p1 ", is trimmed to "p1". With no
  // identifier left, the whole event is dumped with its object keys sorted, so field order cannot
  // change the key.
  const std::vector<Row> rows = {
      {"release by id", "agent.release_requested", json{{"id", "7f"}, {"agent", {{"name", "w1"}}}},
       "control:w1:agent.release_requested:7f"},
      {"spawn token before event id", "agent.spawn_requested",
       json{{"event_id", "e1"}, {"agent", {{"name", "a"}, {"token", "tk"}}}},
       "control:w1:agent.spawn_requested:tk"},
      {"other agent, same token", "agent.spawn_requested", json{{"agent", {{"name", "b"}, {"token", "tk"}}}},
       "control:w1:agent.spawn_requested:tk"},
      {"numeric id", "agent.release_requested", json{{"id", 42}}, "control:w1:agent.release_requested:42"},
      {"text id of the same digits", "agent.release_requested", json{{"id", "42"}},
       "control:w1:agent.release_requested:42"},
      {"blank id skipped for the next pointer", "agent.release_requested",
       json{{"id", "   "}, {"payload", {{"id", " p1 "}}}}, "control:w1:agent.release_requested:p1"},
      {"release ignores tokens and names", "agent.release_requested",
       json{{"token", "tk"}, {"agent", {{"name", "w1"}}}, {"type", "agent.release_requested"}},
       R"(control:w1:agent.release_requested:{"agent":{"name":"w1"},"token":"tk","type":"agent.release_requested"})"},
      {"spawn with only a name: the name, as the name key is", "agent.spawn_requested",
       json{{"agent", {{"name", "solo"}}}}, "control:w1:agent.spawn_requested:solo"},
      {"nothing identifying: the compact event", "agent.spawn_requested", json{{"b", 1}, {"a", {{"z", 2}}}},
       R"(control:w1:agent.spawn_requested:{"a":{"z":2},"b":1})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(control_event_dedup_key("w1", r.type, r.event), r.key);
  }
  // Both ways of building a key must agree, or a spawn identified only by name would not match the
  // key made directly from that name.
  EXPECT_EQ(*control_event_dedup_key("w1", "agent.spawn_requested", json{{"agent", {{"name", "solo"}}}}),
            atb::runtime::spawn_request_dedup_key("w1", "solo"));
}

}  // namespace
