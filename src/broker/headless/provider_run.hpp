#pragma once
// One run of the agent program for the one delivery of a headless worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/protocol/trellan_delivery.hpp"
#include "broker/protocol/value_enums.hpp"
#include "broker/worker_io/frame_writer.hpp"
#include "broker/worker_io/stdin_lines.hpp"

namespace atb::headless {

// After SIGTERM to the agent's group, how long until SIGKILL follows.
inline constexpr std::chrono::seconds kStopGrace{2};

// How the run ended, for worker_exited: an exit code, or the signal's name.
struct RunOutcome {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
};

// Starts the agent in its own process group (killed with the worker), sends
// delivery_ack, forwards its output and reports the outcome. Meanwhile
// `input` is watched for shutdown_worker, which ends the run like a stop
// signal does; other frames are left unanswered.
RunOutcome run_headless_delivery(protocol::HeadlessProvider provider,
                                 const std::vector<std::string>& extra_args,
                                 const protocol::TrellanDelivery& delivery,
                                 const std::optional<std::string>& request_id,
                                 const worker_io::EncodedFrameSender& out,
                                 const terminal::Receiver<worker_io::StdinItem>& input,
                                 std::shared_ptr<worker_io::LinePool> pool = nullptr);

}  // namespace atb::headless
