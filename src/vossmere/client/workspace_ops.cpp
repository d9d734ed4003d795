// Workspace-level calls.

#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "common/log.hpp"
#include "net/http_client.hpp"
#include "net/http_client_asio.hpp"
#include "vossmere/client/operations.hpp"
#include "vossmere/client/request_loop.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossmere {

// Removes one leading hash only: "#general" gives "general", "##x" gives "#x", and "#" gives an
// empty view. The result points into the caller's text, which must outlive it.
std::string_view strip_channel_hash(std::string_view channel) {
  if (channel.starts_with('#')) channel.remove_prefix(1);
  return channel;
}

// Adds only the parameters that are set, in the order limit, before, after. The limit is not
// range-checked, so 0 or a negative number is sent as given. With a limit of 50 alone the result
// is the single pair limit=50.
QueryPairs dm_page_query(std::optional<std::int32_t> limit, std::optional<std::string> before,
                         std::optional<std::string> after) {
  QueryPairs query;
  if (limit) query.emplace_back("limit", std::to_string(*limit));
  if (before) query.emplace_back("before", std::move(*before));
  if (after) query.emplace_back("after", std::move(*after));
  return query;
}

// Runs without a VossMere client and so bypasses the request loop: it sets its own headers, makes
// its own HttpClient and sends exactly once. A 5xx answer is therefore not retried but decoded as
// an envelope like every other status.
Call<CreateWorkspaceResponse> create_workspace(std::string name, std::optional<std::string> base_url) {
  atb::net::HttpRequest request;
  request.method = "POST";
  // The path is appended directly, so a base_url ending in a slash would yield a double slash.
  request.url = (base_url ? *base_url : std::string(kDefaultBaseUrl)) + "/v1/workspaces";
  request.headers = {{"Content-Type", "application/json"},
                     {"X-SDK-Version", std::string(kSdkVersion)},
                     {"X-Vossmere-Origin-Surface", std::string(kDefaultOriginSurface)},
                     {"X-Vossmere-Origin-Client", std::string(kDefaultOriginClient)},
                     {"X-Vossmere-Origin-Version", std::string(kSdkVersion)}};
  request.body = request_body_text(CreateWorkspaceRequest{std::move(name)});
  // A total limit, so that start-up cannot hang on a silent service.
  request.timeout = kRequestTimeout;
  // Declared outside the try block so that the client is still alive for the send that follows.
  std::shared_ptr<atb::net::HttpClient> http;
  try {
    http = atb::net::HttpClient::create();
  } catch (const std::exception& e) {
    // An exception from creating the client becomes an Http error, so callers handle it like a
    // failed send.
    co_return VossmereError::http(e.what());
  }
  atb::net::HttpOutcome outcome =
      co_await atb::net::async_send(http, std::move(request), boost::asio::use_awaitable);
  if (!outcome.ok()) co_return VossmereError::http(outcome.error().message);
  co_return decode_envelope<CreateWorkspaceResponse>(static_cast<std::uint16_t>(outcome.response().status),
                                                     outcome.response().body);
}

// Not a coroutine itself: the body text is made during this call and moved into the coroutine that
// send_request returns, so nothing refers to the request once this function has returned. Asio
// awaitables start lazily, so nothing is sent until the result is awaited or spawned. The other
// wrappers that return send_request directly work alike.
Call<CreateAgentResponse> register_agent(VossMere client, RegisterAgentRequest request) {
  return send_request<CreateAgentResponse>(std::move(client), "POST", "/v1/agents",
                                           request_body_text(request));
}

// The name goes through encode_path_segment because it becomes part of the path, where a raw "/"
// or "?" would change which resource is addressed.
Call<Agent> get_agent(VossMere client, std::string name) {
  return send_request<Agent>(std::move(client), "GET", "/v1/agents/" + encode_path_segment(name));
}

Call<TokenRotateResponse> rotate_token(VossMere client, std::string name) {
  // The body is the empty object {}, not an absent body.
  return send_request<TokenRotateResponse>(std::move(client), "POST",
                                           "/v1/agents/" + encode_path_segment(name) + "/rotate-token",
                                           request_body_text(EmptyRequest{}));
}

// Used by spawn_agent, which adds the token cache and the rate-limit blocks; calling this directly
// consults neither.
Call<SpawnAgentResponse> request_spawn_agent(VossMere client, SpawnAgentRequest request) {
  return send_request<SpawnAgentResponse>(std::move(client), "POST", "/v1/agents/spawn",
                                          request_body_text(request));
}

Call<ReleaseAgentResponse> release_agent(VossMere client, ReleaseAgentRequest request) {
  return send_request<ReleaseAgentResponse>(std::move(client), "POST", "/v1/agents/release",
                                            request_body_text(request));
}

// A coroutine of its own because it works on the decoded listing before returning. Records listed
// as skipped are logged as warnings and do not fail the call, so the result can hold fewer
// conversations than the service sent, or none.
Call<std::vector<WorkspaceDmConversation>> all_dm_conversations(VossMere client) {
  auto listing =
      co_await send_request<DmConversationListing>(std::move(client), "GET", "/v1/dm/conversations/all");
  if (!listing.ok()) co_return std::move(listing).error();
  // One odd record must not hide every other conversation of the workspace.
  for (const auto& skipped : listing.value().skipped)
    atb::log::warn("vossmere::dm_conversations", "skipping unreadable DM conversation record",
                   {atb::log::field("conversation_id", skipped.id.value_or("")),
                    atb::log::field("position", static_cast<std::uint64_t>(skipped.position)),
                    atb::log::field("error", skipped.error)});
  // Moves out only the conversations; the skipped records end with the listing.
  co_return std::move(listing.value().conversations);
}

Call<std::vector<WorkspaceDmMessage>> conversation_messages(VossMere client, std::string conversation_id,
                                                            std::optional<std::int32_t> limit,
                                                            std::optional<std::string> before,
                                                            std::optional<std::string> after) {
  // The nullopt fills the body parameter, so no JSON body is added and the paging values travel in
  // the query alone.
  return send_request<std::vector<WorkspaceDmMessage>>(
      std::move(client), "GET", "/v1/dm/conversations/" + encode_path_segment(conversation_id) + "/messages",
      std::nullopt, dm_page_query(limit, std::move(before), std::move(after)));
}

Call<ActionDefinition> create_action(VossMere client, CreateActionRequest request) {
  return send_request<ActionDefinition>(std::move(client), "POST", "/v1/actions", request_body_text(request));
}

// Sends the wanted state and not a toggle: true gives {"enabled":true}, whatever the current
// setting is.
Call<WorkspaceStreamConfig> workspace_stream_set(VossMere client, bool enabled) {
  return send_request<WorkspaceStreamConfig>(std::move(client), "PUT", "/v1/workspace/stream",
                                             request_body_text(WorkspaceStreamSetting{enabled}));
}

}  // namespace vossmere
