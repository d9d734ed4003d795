#pragma once
// The free-form JSON values that the service's records carry unchanged.

#include <nlohmann/json.hpp>

namespace vossmere {

// Any JSON value; objects inside it keep their members ordered by key.
using JsonValue = nlohmann::json;
// A JSON object of free-form values, ordered by key (byte by byte).
using JsonObject = nlohmann::json::object_t;

}  // namespace vossmere
