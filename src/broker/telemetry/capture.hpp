#pragma once
// What one recorded event becomes: its name, its properties (own and
// common) and the compact capture body the sender posts.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "broker/telemetry/telemetry.hpp"

namespace atb::telemetry {

std::string_view telemetry_event_name(const TelemetryEvent& event);
// The event's own fields as members of `properties`.
void add_event_properties(const TelemetryEvent& event, nlohmann::json& properties);
// The members every event carries; the optional ones only when known.
void add_common_properties(const TelemetryIdentity& identity, nlohmann::json& properties);
// {"api_key":..,"event":..,"distinct_id":..,"properties":{..}} with the
// properties in ascending key order.
std::string capture_body(std::string_view api_key, const TelemetryIdentity& identity,
                         const TelemetryEvent& event);

}  // namespace atb::telemetry
