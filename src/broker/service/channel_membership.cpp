/*
 * Creates and joins channels on behalf of a workspace's registered agent, one after another. Each
 * of the two coroutines first builds an agent client and stops with a warning if that fails; after
 * that a failing channel is logged and the next one is still tried. The extra-channel path filters
 * out the names in kDefaultChannels, which the default path handles.
 */
#include "broker/service/channel_membership.hpp"

#include "broker/service/posting.hpp"
#include "common/log.hpp"
#include "vossmere/client/channels.hpp"

namespace atb::service {

namespace {
constexpr std::string_view kWs = "trellan_broker::vossmere::ws";

bool is_default_channel(std::string_view name) {
  for (const auto& d : kDefaultChannels)
    if (d.name == name) return true;
  return false;
}
}  // namespace

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> ensure_default_channel_membership(WorkspaceServiceClient client) {
  auto agent = co_await build_sdk_trellan_client(std::move(client));
  if (!agent.ok()) {
    log::warn(kWs, "failed to create registered agent client for channel startup",
              {log::field("error", agent.error().to_string())});
    co_return;
  }
  for (const auto& d : kDefaultChannels) {
    vossmere::CreateChannelRequest request;
    request.name = std::string(d.name);
    request.topic = std::string(d.topic);
    auto outcome = co_await vossmere::create_and_join_channel(agent.value(), std::move(request));
    if (outcome.ok())
      log::info(kWs, "ensured default channel membership",
                {log::field("channel", d.name), log::field("created", outcome->created),
                 log::field("joined", outcome->joined)});
    else
      log::warn(kWs, "failed to ensure default channel membership",
                {log::field("channel", d.name), log::field("error", outcome.error().to_string())});
  }
}

boost::asio::awaitable<void> ensure_extra_channel_membership(WorkspaceServiceClient client,
                                                             std::vector<std::string> channels) {
  std::vector<std::string> kept;
  // For example {"general", "ops", "General"} leaves {"ops", "General"}. The vector belongs to
  // this coroutine, so its strings can be moved out, but only after the test has read the name.
  for (auto& name : channels)
    if (!is_default_channel(name)) kept.push_back(std::move(name));
  // Checked before the client is built, so a list with nothing but default names builds no client
  // and logs nothing.
  if (kept.empty()) co_return;
  auto agent = co_await build_sdk_trellan_client(std::move(client));
  if (!agent.ok()) {
    log::warn(kWs, "failed to create registered agent client for extra channel startup",
              {log::field("error", agent.error().to_string())});
    co_return;
  }
  for (const auto& name : kept) {
    vossmere::CreateChannelRequest request;
    // The topic is left at its default, as only a name is known for an extra channel.
    request.name = name;
    auto outcome = co_await vossmere::create_and_join_channel(agent.value(), std::move(request));
    if (outcome.ok())
      log::info(kWs, "ensured extra channel membership",
                {log::field("channel", name), log::field("created", outcome->created),
                 log::field("joined", outcome->joined)});
    else
      log::warn(kWs, "failed to ensure extra channel membership",
                {log::field("channel", name), log::field("error", outcome.error().to_string())});
  }
}

#pragma GCC diagnostic pop

}  // namespace atb::service
