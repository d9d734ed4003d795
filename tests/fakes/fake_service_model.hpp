#pragma once
// A stateful stand-in for the hosted service on top of the loopback fake:
// workspaces with "vm_" keys, agents with tokens, channels with members,
// posted messages, the workspace stream switch and the stream connections
// with their subscriptions. Installed before any script, so a test's
// `script`/`route` for the same route still wins.
//
// Authorisation as the service does it: workspace routes take the workspace
// key as bearer, channel and message routes an agent token; anything else is
// 401. A stream upgrade is accepted only for a known workspace key.
//
// Also: the action routes, GET /v1/dm/conversations/all and the telemetry
// capture route POST /capture/ (no key). A message posted to a channel is
// sent as message.created on every stream of the workspace subscribed to it.
//
// Control routes (also used by `fake-vossmere --service`):
//   POST /_fake/workspaces {"name"?}                 -> {"workspace_id","api_key"}
//   POST /_fake/agents {"workspace_id","name","type"?} -> {"id","name","token"}
//   GET  /_fake/state                                -> state() below
//   POST /_fake/hold {"method"?,"path"?}             default POST /v1/agents
//   POST /_fake/release
//   POST /_fake/stream {"refuse":bool}
//   POST /_fake/stream {"silent":true}               every stream open now stays open but silent:
//        no pong, no event, nothing pushed; later connections are served as usual
//   POST /_fake/stream {"silent_next":n}             the next n streams are silent from their first text
//   POST /_fake/push {"workspace_id","text"}         -> {"pushed":n}
//   POST /_fake/push {"workspace_id","texts":[...]}  -> {"pushed":n}, sent in order
//   POST /_fake/drop {"workspace_id", "close"?}: drops its streams, or closes them cleanly (1000)
//   POST /_fake/dm/conversations {"workspace_id"?,"id","participants","messages"?}
//        a DM conversation (default: the first workspace); messages get
//        "id", "agent_id", "agent_name", "text", "created_at" filled in when missing;
//        GET /v1/dm/conversations/all and .../{id}/messages (limit) serve them
//   POST /_fake/capture_delay {"ms"}                 later POST /capture/ are recorded at once and
//        answered after ms
//   POST /_fake/inject {"method","path","status","code","message","count"?}
//        the next `count` (default 1) authorised requests of that model route
//        (its pattern, e.g. "/v1/agents/{name}") get that error answer

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_vossmere.hpp"

namespace atb_test {

struct FakeWorkspaceInfo {
  std::string workspace_id;
  std::string api_key;
};

struct FakeAgentInfo {
  std::string id;
  std::string name;
  std::string token;
};

class FakeServiceModel {
 public:
  explicit FakeServiceModel(FakeVossmere& fake);
  ~FakeServiceModel();
  FakeServiceModel(const FakeServiceModel&) = delete;
  FakeServiceModel& operator=(const FakeServiceModel&) = delete;

  // A workspace as POST /v1/workspaces would make it (name defaults to "ws-N").
  FakeWorkspaceInfo add_workspace(std::optional<std::string> name = std::nullopt);
  // An agent already registered in that workspace (status "online").
  std::optional<FakeAgentInfo> add_agent(const std::string& workspace_id, const std::string& name,
                                         std::string type = "agent");

  void set_stream_refused(bool refused);
  // The next `count` requests of the model route (method, pattern) answer this error.
  void inject_error(std::string method, std::string pattern, int status, std::string code,
                    std::string message, int count = 1);

  // Sends the text on every open stream connection of the workspace; returns how many.
  std::size_t push_to_workspace(const std::string& workspace_id, const std::string& text);
  void drop_workspace_streams(const std::string& workspace_id);

  // {"workspaces":[{"workspace_id","name","api_key","stream_enabled","stream_set_count",
  //   "agents":[{"id","name","type","status","token"}],
  //   "channels":[{"name","topic","created_by","members":[...]}],
  //   "messages":[{"from","to" | "channel","text","mode"?}],
  //   "actions":[{"id","name","handler_agent","body"}],
  //   "completions":[{"action","invocation_id","path","body"}]}],
  //  "captures":[<telemetry capture bodies>],
  //  "streams":[{"connection","workspace_id","open","subscriptions":[...]}]}
  // Arrays are in creation order; subscriptions sorted.
  nlohmann::json state() const;

  struct State;

 private:
  FakeVossmere& fake_;
  std::shared_ptr<State> state_;
};

}  // namespace atb_test
