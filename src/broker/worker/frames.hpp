#pragma once
// Frame bytes for a worker's standard input.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace atb::worker {

// The envelope (v 2) as compact JSON and one line feed.
std::string worker_frame_line(std::string type, std::optional<std::string> request_id,
                              nlohmann::json payload);

// AGENT_TRELLAN_HTTP_API_LOCAL_DELIVERY_TIMEOUT_MS: default 3000, at least 100.
std::chrono::milliseconds local_delivery_timeout();

}  // namespace atb::worker
