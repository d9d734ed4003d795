/*
 * Each request is a plain struct that owns its text and JSON by value, and ListenApiRequest joins
 * them in one variant, so the receiver picks its handler by the alternative held. Most kinds
 * answer with ApiReply; those with a typed result or a distinct failure have a reply variant of
 * their own, where the second alternative is the failure. A new kind has to be added to
 * ListenApiRequest as well as to the namespace.
 */
#pragma once
// The requests the local API's handlers send to the broker's main loop. Each
// kind carries its own one-shot reply sender. Free of any transport, so the
// handlers and the loop share it without Beast.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/loop_messages/worker_call_error.hpp"
#include "broker/types/inbound_queue_json.hpp"
#include "net/oneshot.hpp"

namespace atb::runtime {

inline constexpr std::size_t kApiRequestCapacity = 32;

// A JSON value, or the error's own message.
struct ApiErrorText {
  // Only text, with no code: the alternative held by ApiReply is what marks the answer as a
  // failure.
  std::string message;
};
using ApiReply = std::variant<nlohmann::json, ApiErrorText>;
using ApiReplySender = net::OneShotSender<ApiReply>;

// The spellings are in delivery_mode.cpp. A value added here needs a branch in both functions
// there, because the parser rejects names it does not list and the printer falls back to
// "auto_inject".
enum class InboundDeliveryMode { AutoInject, ManualFlush };

// Replies of the delivery-mode kinds; no-such-worker carries the name.
struct NoSuchWorker {
  std::string name;
};
using DeliveryModeReply = std::variant<InboundDeliveryMode, NoSuchWorker>;
struct SetDeliveryModeOutcome {
  // Stays 0 unless it is set, so an outcome that fills in only the mode reports nothing flushed.
  std::uint64_t flushed = 0;
  InboundDeliveryMode mode = InboundDeliveryMode::AutoInject;
};
using SetDeliveryModeReply = std::variant<SetDeliveryModeOutcome, NoSuchWorker>;
using PendingInboundReply = std::variant<std::vector<types::InboundQueueEntry>, NoSuchWorker>;
using FlushReply = std::variant<std::uint64_t, NoSuchWorker>;
// A refused result token carries no text.
struct ResultTokenRefused {};
using AgentResultReply = std::variant<nlohmann::json, ResultTokenRefused>;

namespace api_request {

// Name, args and channels are plain values; the other settings are optional, so the loop can tell
// a setting that was not given from one given as empty, 0 or false.
struct Spawn {
  std::string name;
  std::optional<std::string> cli;
  std::vector<std::string> args;
  std::vector<std::string> channels;
  std::optional<std::string> transport;
  std::optional<std::string> model;
  std::optional<std::string> task;
  std::optional<std::string> cwd;
  std::optional<std::string> team;
  std::optional<std::string> shadow_of;
  std::optional<std::string> shadow_mode;
  std::optional<std::string> continue_from;
  std::optional<std::string> agent_token;
  std::optional<nlohmann::json> harness_config;
  std::optional<nlohmann::json> agent_result_schema;
  std::optional<nlohmann::json> restart_policy;
  std::optional<std::uint64_t> idle_threshold_secs;
  // Three states: not given, false and true. Testing the optional itself only tells whether a
  // value was given, so read the value separately.
  std::optional<bool> skip_trellan_prompt;
  ApiReplySender reply;
};
struct SetModel {
  std::string name;
  std::string model;
  // A bare count of milliseconds that may be absent, unlike the typed timeout of WorkerRequest.
  std::optional<std::uint64_t> timeout_ms;
  ApiReplySender reply;
};
struct Release {
  std::string name;
  std::optional<std::string> reason;
  ApiReplySender reply;
};
struct ListAgents {
  ApiReplySender reply;
};
struct Threads {
  ApiReplySender reply;
};
struct Send {
  std::string to;
  std::string text;
  std::optional<std::string> from;
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_alias;
  // Free text here, not an InboundDeliveryMode.
  std::optional<std::string> mode;
  // When the route stops waiting for the answer: a service call that could
  // not end by then is not started (its answer would come too late).
  std::optional<std::chrono::steady_clock::time_point> answer_by;
  ApiReplySender reply;
};
struct WritePty {
  std::string name;
  std::string data;
  ApiReplySender reply;
};
struct PtyInputStreamCheck {
  std::string name;
  ApiReplySender reply;
};
struct ResizePty {
  // Sixteen bits hold 0 to 65535, so a wider number must be checked before it is stored: 70000
  // would wrap to 4464.
  std::string name;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  ApiReplySender reply;
};
// The reply is a WorkerReply, whose error keeps a code beside its message, where ApiErrorText has
// the message alone.
struct WorkerRequest {
  std::string name;
  std::string frame_type;
  nlohmann::json payload;
  // There is no unset state: a sender that leaves this out hands over 0 ms.
  std::chrono::milliseconds timeout{0};
  net::OneShotSender<WorkerReply> reply;
};
struct Metrics {
  std::optional<std::string> agent;
  ApiReplySender reply;
};
struct Status {
  ApiReplySender reply;
};
struct GetCrashInsights {
  ApiReplySender reply;
};
// An element of Preflight and not a request itself, so it has no reply sender and is not in the
// variant.
struct PreflightAgent {
  std::string name;
  std::string cli;
};
struct Preflight {
  std::vector<PreflightAgent> agents;
  ApiReplySender reply;
};
struct Subscribe {
  std::string name;
  std::vector<std::string> channels;
  ApiReplySender reply;
};
// Holds the same fields as Subscribe; only the variant's alternative tells the two apart.
struct Unsubscribe {
  std::string name;
  std::vector<std::string> channels;
  ApiReplySender reply;
};
struct Shutdown {
  ApiReplySender reply;
};
struct RenewSession {
  ApiReplySender reply;
};
struct GetDeliveryMode {
  std::string name;
  net::OneShotSender<DeliveryModeReply> reply;
};
struct SetDeliveryMode {
  std::string name;
  InboundDeliveryMode mode = InboundDeliveryMode::AutoInject;
  net::OneShotSender<SetDeliveryModeReply> reply;
};
// An empty list in the reply means a known worker with nothing pending, while an unknown worker is
// answered with NoSuchWorker.
struct PendingDeliveries {
  std::string name;
  net::OneShotSender<PendingInboundReply> reply;
};
// The reply is a count, so 0 for a known worker stays distinct from NoSuchWorker.
struct Flush {
  std::string name;
  net::OneShotSender<FlushReply> reply;
};
// A refused token has its own alternative in the reply, so it cannot be mistaken for a JSON
// answer.
struct AgentResult {
  std::string result_token;
  std::optional<std::string> name;
  nlohmann::json data;
  bool final = false;
  std::optional<nlohmann::json> metadata;
  net::OneShotSender<AgentResultReply> reply;
};

}  // namespace api_request

using ListenApiRequest =
    std::variant<api_request::Spawn, api_request::SetModel, api_request::Release, api_request::ListAgents,
                 api_request::Threads, api_request::Send, api_request::WritePty,
                 api_request::PtyInputStreamCheck, api_request::ResizePty, api_request::WorkerRequest,
                 api_request::Metrics, api_request::Status, api_request::GetCrashInsights,
                 api_request::Preflight, api_request::Subscribe, api_request::Unsubscribe,
                 api_request::Shutdown, api_request::RenewSession, api_request::GetDeliveryMode,
                 api_request::SetDeliveryMode, api_request::PendingDeliveries, api_request::Flush,
                 api_request::AgentResult>;

}  // namespace atb::runtime
