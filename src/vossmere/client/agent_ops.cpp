// Agent-level calls.

#include "vossmere/client/operations.hpp"
#include "vossmere/client/request_loop.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossmere {

// Not a coroutine: the body text is built from the request during this call, and the Call made by
// send_request is handed straight back.
Call<Channel> create_channel(VossMere client, CreateChannelRequest request) {
  return send_request<Channel>(std::move(client), "POST", "/v1/channels", request_body_text(request));
}

// Sends a POST without a body. Just the channel goes through encode_path_segment, so the slashes
// of the route stay as written.
Call<JsonValue> join_channel(VossMere client, std::string channel) {
  return send_request<JsonValue>(std::move(client), "POST",
                                 "/v1/channels/" + encode_path_segment(channel) + "/join");
}

// Unlike its neighbours this is a coroutine, because building the body can fail and that error
// must be returned through the Call.
Call<MessageWithMeta> send_to_channel(VossMere client, std::string channel, PostMessageRequest request) {
  auto body = post_message_body_text(request);
  // Returning here means no request is sent for a message whose body could not be built. Past this
  // check the body holds a value and can be moved out.
  if (!body.ok()) co_return std::move(body).error();
  co_return co_await send_request<MessageWithMeta>(
      std::move(client), "POST",
      "/v1/channels/" + encode_path_segment(strip_channel_hash(channel)) + "/messages",
      std::move(body).value());
}

// The recipient is not part of the path, so whatever identifies it travels in the request body.
Call<JsonValue> send_dm(VossMere client, SendDmRequest request) {
  return send_request<JsonValue>(std::move(client), "POST", "/v1/dm", request_body_text(request));
}

Call<std::vector<DmConversationSummary>> list_dm_conversations(VossMere client) {
  return send_request<std::vector<DmConversationSummary>>(std::move(client), "GET", "/v1/dm/conversations");
}

// The nullopt fills the body parameter, which comes before the query. Absent limits and cursors
// are passed on as empty optionals for dm_page_query to deal with.
Call<std::vector<MessageWithMeta>> dm_messages(VossMere client, std::string conversation_id,
                                               std::optional<std::int32_t> limit,
                                               std::optional<std::string> before,
                                               std::optional<std::string> after) {
  return send_request<std::vector<MessageWithMeta>>(
      std::move(client), "GET", "/v1/dm/" + encode_path_segment(conversation_id) + "/messages", std::nullopt,
      dm_page_query(limit, std::move(before), std::move(after)));
}

// The two identifiers are encoded separately and joined afterwards. Encoding the joined path would
// also treat the separators between them as data.
Call<ActionInvocation> get_invocation(VossMere client, std::string action, std::string invocation_id) {
  return send_request<ActionInvocation>(
      std::move(client), "GET",
      "/v1/actions/" + encode_path_segment(action) + "/invocations/" + encode_path_segment(invocation_id));
}

// Uses the path of get_invocation with "/complete" added: action "a" and id "b", if encoding
// leaves them unchanged, give "/v1/actions/a/invocations/b/complete". The result comes back as an
// ActionInvocation, the same type get_invocation yields.
Call<ActionInvocation> complete_invocation(VossMere client, std::string action, std::string invocation_id,
                                           CompleteInvocationRequest request) {
  return send_request<ActionInvocation>(std::move(client), "POST",
                                        "/v1/actions/" + encode_path_segment(action) + "/invocations/" +
                                            encode_path_segment(invocation_id) + "/complete",
                                        request_body_text(request));
}

}  // namespace vossmere
