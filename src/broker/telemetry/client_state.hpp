#pragma once
// What an enabled handle shares among its copies.

#include <memory>
#include <string>

#include "broker/telemetry/sender.hpp"
#include "broker/telemetry/telemetry.hpp"

namespace atb::telemetry {

struct TelemetryClient::State {
  TelemetryIdentity identity;
  std::string api_key;
  // Closed when the last copy of the handle goes.
  std::shared_ptr<CaptureSender> sender;
};

}  // namespace atb::telemetry
