#pragma once
// Every REST call of the service client. Workspace-level calls are made on a
// client holding the workspace key, agent-level calls on one holding an
// agent's token; all but create_workspace run through the request loop.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossmere/client/client.hpp"
#include "vossmere/client/error.hpp"
#include "vossmere/client/request_loop.hpp"
#include "vossmere/client/requests.hpp"
#include "vossmere/wire/wire_records.hpp"

namespace vossmere {

template <class T>
using Call = boost::asio::awaitable<VossResult<T>>;

// One leading "#" removed, if present.
std::string_view strip_channel_hash(std::string_view channel);

// limit, before, after: each only when given, in that order.
QueryPairs dm_page_query(std::optional<std::int32_t> limit, std::optional<std::string> before,
                         std::optional<std::string> after);

// Workspace-level.

// POST /v1/workspaces without authorization, default origin headers, sent
// once and decoded as an envelope (no 204 rule, no retries); limited to the
// client's 30-second total time.
Call<CreateWorkspaceResponse> create_workspace(std::string name,
                                               std::optional<std::string> base_url = std::nullopt);
Call<CreateAgentResponse> register_agent(VossMere client, RegisterAgentRequest request);
Call<Agent> get_agent(VossMere client, std::string name);
Call<TokenRotateResponse> rotate_token(VossMere client, std::string name);
// The bare spawn request; spawn_agent (registration.hpp) adds the caches.
Call<SpawnAgentResponse> request_spawn_agent(VossMere client, SpawnAgentRequest request);
Call<ReleaseAgentResponse> release_agent(VossMere client, ReleaseAgentRequest request);
Call<std::vector<WorkspaceDmConversation>> all_dm_conversations(VossMere client);
Call<std::vector<WorkspaceDmMessage>> conversation_messages(VossMere client, std::string conversation_id,
                                                            std::optional<std::int32_t> limit = std::nullopt,
                                                            std::optional<std::string> before = std::nullopt,
                                                            std::optional<std::string> after = std::nullopt);
Call<ActionDefinition> create_action(VossMere client, CreateActionRequest request);
Call<WorkspaceStreamConfig> workspace_stream_set(VossMere client, bool enabled);

// Agent-level.

Call<Channel> create_channel(VossMere client, CreateChannelRequest request);
Call<JsonValue> join_channel(VossMere client, std::string channel);
Call<MessageWithMeta> send_to_channel(VossMere client, std::string channel, PostMessageRequest request);
Call<JsonValue> send_dm(VossMere client, SendDmRequest request);
Call<std::vector<DmConversationSummary>> list_dm_conversations(VossMere client);
Call<std::vector<MessageWithMeta>> dm_messages(VossMere client, std::string conversation_id,
                                               std::optional<std::int32_t> limit = std::nullopt,
                                               std::optional<std::string> before = std::nullopt,
                                               std::optional<std::string> after = std::nullopt);
Call<ActionInvocation> get_invocation(VossMere client, std::string action, std::string invocation_id);
Call<ActionInvocation> complete_invocation(VossMere client, std::string action, std::string invocation_id,
                                           CompleteInvocationRequest request);

}  // namespace vossmere
