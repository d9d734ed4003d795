/*
 * Switches a workspace's event stream on through the SDK client and folds the outcome into an
 * optional string: empty lets the caller go on, text describes the failure.
 */
#include "broker/service/workspace_stream.hpp"

#include "common/log.hpp"
#include "vossmere/client/operations.hpp"

namespace atb::service {

namespace {
constexpr std::string_view kWsTarget = "trellan_broker::vossmere::ws";

// Keeps an unset value apart from false in the log: nothing gives "None", false gives
// "Some(false)".
std::string optional_bool_debug(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}
}  // namespace

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::optional<std::string>> ensure_workspace_stream_enabled(
    WorkspaceServiceClient client) {
  // Has to come first, since the call below dereferences the client.
  if (!client.sdk_client) {
    log::warn(kWsTarget, "SDK trellan client not initialized; cannot enable workspace stream");
    co_return std::nullopt;
  }
  auto answer = co_await vossmere::workspace_stream_set(*client.sdk_client, true);
  // The fields of the answer are read only after this check has passed.
  if (!answer.ok()) co_return "vossmere workspace_stream_set failed: " + answer.error().to_string();
  log::debug(kWsTarget, "ensured workspace stream enabled",
             {log::field("enabled", answer->enabled), log::field("default_enabled", answer->default_enabled),
              log::field("override", optional_bool_debug(answer->override))});
  co_return std::nullopt;
}

#pragma GCC diagnostic pop

}  // namespace atb::service
