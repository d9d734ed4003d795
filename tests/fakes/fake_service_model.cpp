/*
 * Plays a messaging service in memory: the constructor registers HTTP routes and WebSocket hooks
 * on the given FakeVossmere, and each handler reads or changes one shared State. Its mutex is
 * taken by the handlers, or by the model_* helpers that the control routes under /_fake/ and the
 * public methods share. A workspace has to exist before anything else: its key opens the workspace
 * routes and event streams, and its agents' tokens open the channel and message routes. Streams
 * belong to the server and are matched to a workspace by the token in their upgrade query. Planted
 * errors, refused streams and silenced connections let a test steer failures without changing the
 * normal handlers.
 */
#include "fakes/fake_service_model.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace atb_test {

using nlohmann::json;

namespace {

// One fixed time keeps created_at the same from run to run, so no order can be read from it; order
// comes from the position in the lists and the numbered ids.
constexpr const char* kCreatedAt = "2026-01-01T00:00:00Z";

// Digits come from one process-wide engine seeded once from random_device. It has its own mutex
// because it is shared by all models in the process, while each State has a separate lock. Each
// draw gives one digit, so 24 asks for 96 random bits.
std::string random_hex(std::size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(digits[rng() % 16]);
  return out;
}

// Decodes form encoding: "%41" gives 4 * 16 + 1 = 65, the letter A, and "+" gives a space. A
// percent sign without two hex digits after it is kept as it stands, so bad input never fails.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// The value of `key` in a form-encoded query.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  // For "a=1&token=vm_ab" and the key "token", the first part is "a=1", then i becomes 4 and the
  // part "token=vm_ab" splits at 5 and yields "vm_ab". The first match wins. A key without "="
  // gives an empty string, which callers can tell from nullopt for a missing key.
  std::size_t i = 0;
  while (i <= query.size()) {
    auto amp = query.find('&', i);
    auto part = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    auto eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return std::nullopt;
}

// The scheme is matched by exact case and with one space, 7 characters in all; anything else
// counts as no credential, which the route wrappers turn into a 401.
std::optional<std::string> bearer(const RecordedRequest& r) {
  auto h = r.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

FakeResponse data(json value, int status = 200) {
  return FakeResponse::ok_data(value.dump(), status);
}

// Failures carry {"ok": false, "error": {"code", "message"}}. The control routes do not use this
// shape for their own 404 answers; they send a bare {"error": text}.
FakeResponse error(int status, const std::string& code, const std::string& message) {
  return FakeResponse::json(status,
                            json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump());
}

// An empty or unparsable body becomes an empty object, so handlers see missing fields and not a
// parse error: broken JSON sent to POST /v1/workspaces ends as 400 "name is required". Valid JSON
// that is not an object is returned unchanged.
json body_of(const RecordedRequest& r) {
  if (r.body.empty()) return json::object();
  auto j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

}  // namespace

// Everything the model remembers. The registered handlers hold it through a shared_ptr, so it
// lives as long as any of them does, even if the FakeServiceModel itself is gone.
struct FakeServiceModel::State {
  // The name is the lookup key within a workspace; the token is the one current credential,
  // replaced by rotate-token. Status moves between "online" and "offline", and no code removes an
  // agent.
  struct Agent {
    std::string id, name, type, status, token;
  };
  struct Channel {
    std::string name;
    std::optional<std::string> topic;
    std::string created_by;
    std::vector<std::string> members;
  };
  struct Workspace {
    std::string id, name, key;
    bool stream_enabled = false;
    int stream_set_count = 0;
    std::vector<Agent> agents;
    std::vector<Channel> channels;
    std::vector<json> messages;
    // {"id","participants":[...],"messages":[{"id","agent_id","agent_name","text","created_at"}]}
    std::vector<json> conversations;
    std::vector<json> actions;                // {"id","name","handler_agent","body"}
    std::map<std::string, json> invocations;  // "<action>\n<id>" -> invocation record
    std::vector<json> completions;            // {"action","invocation_id","path","body"}
    // Gives a pointer into the vector, valid only until the next agent is added to this workspace
    // or the workspace itself moves in its own vector. Handlers therefore use it under the lock
    // and do not keep it.
    Agent* agent(std::string_view n) {
      for (auto& a : agents)
        if (a.name == n) return &a;
      return nullptr;
    }
    Channel* channel(std::string_view n) {
      for (auto& c : channels)
        if (c.name == n) return &c;
      return nullptr;
    }
  };
  // A planted error for one route. The pattern is compared as text with the route's registered
  // pattern, and remaining counts down with each use; at zero the entry stays in the list but no
  // longer fires.
  struct Injection {
    std::string method, pattern;
    FakeResponse answer;
    int remaining = 0;
  };

  // Guards the fields below. The member functions do not take it, so the caller must hold it
  // first. It is not recursive: a handler that already holds it must not call a model_* function
  // that locks for itself.
  mutable std::mutex mu;
  std::vector<Workspace> workspaces;
  std::vector<Injection> injections;
  // Channel names by connection id. Entries are not removed when a connection closes, so the state
  // dump still shows what a closed stream had subscribed to.
  std::map<std::uint64_t, std::set<std::string>> subscriptions;
  // Connections held open but silent: no answer and no event goes out on them.
  std::set<std::uint64_t> silent;
  int silent_next = 0;                   // connections still to be silenced from their first text
  std::set<std::uint64_t> seen_streams;  // connections that have sent a text
  bool stream_refused = false;
  std::vector<json> captures;  // bodies of POST /capture/, parsed
  int capture_delay_ms = 0;    // before each capture's answer
  // These counters only rise and are shared by the whole model, so agent ids are unique across
  // workspaces, not just within one.
  int next_workspace = 1;
  int next_agent = 1;

  Workspace* by_key(std::string_view key) {
    for (auto& w : workspaces)
      if (w.key == key) return &w;
    return nullptr;
  }
  Workspace* by_id(std::string_view id) {
    for (auto& w : workspaces)
      if (w.id == id) return &w;
    return nullptr;
  }
  // The workspace and agent whose current token this is.
  std::pair<Workspace*, Agent*> by_token(std::string_view token) {
    for (auto& w : workspaces)
      for (auto& a : w.agents)
        if (a.token == token) return {&w, &a};
    return {nullptr, nullptr};
  }
  bool name_taken(std::string_view name) const {
    for (const auto& w : workspaces)
      if (w.name == name) return true;
    return false;
  }
  // The returned reference points into the vector and holds only until the next workspace is
  // added. Names are not checked here; the POST /v1/workspaces handler tests name_taken first.
  Workspace& create_workspace(std::string name) {
    Workspace w;
    w.id = "ws_" + std::to_string(next_workspace++);
    w.name = std::move(name);
    w.key = "vm_" + random_hex(24);
    workspaces.push_back(std::move(w));
    return workspaces.back();
  }
  // Adds without looking for the name, so each caller checks for an existing agent before calling.
  // The token is random and the id counted, so a test must read the token from an answer or the
  // state dump.
  Agent& create_agent(Workspace& w, std::string name, std::string type) {
    Agent a;
    a.id = "agent_" + std::to_string(next_agent++);
    a.name = std::move(name);
    a.type = std::move(type);
    a.status = "online";
    a.token = "at_" + random_hex(24);
    w.agents.push_back(std::move(a));
    return w.agents.back();
  }
  // Entries for the same route fire in the order they were added: a 500 with count 2 followed by a
  // 503 with count 1 answers 500, 500, 503, and the fourth request reaches the normal handler. A
  // count of zero or less never fires.
  std::optional<FakeResponse> injected(const std::string& method, const std::string& pattern) {
    for (auto& i : injections) {
      if (i.method == method && i.pattern == pattern && i.remaining > 0) {
        --i.remaining;
        return i.answer;
      }
    }
    return std::nullopt;
  }
};

namespace {

using State = FakeServiceModel::State;

json agent_json(const State::Agent& a) {
  return json{{"id", a.id},
              {"name", a.name},
              {"type", a.type},
              {"status", a.status},
              {"persona", nullptr},
              {"metadata", json::object()},
              {"created_at", kCreatedAt},
              {"last_seen", nullptr},
              {"channels", json::array()}};
}

FakeResponse unauthorized() {
  return error(401, "unauthorized", "invalid or missing api key");
}

FakeResponse bad_agent_token() {
  return error(401, "agent_token_invalid", "Invalid agent token");
}

}  // namespace

namespace {

// Takes the lock itself, so callers must not hold it. Unlike the public route it accepts a name
// that is already in use.
FakeWorkspaceInfo model_add_workspace(State& st, std::optional<std::string> name) {
  std::lock_guard lock(st.mu);
  // Reads the counter before create_workspace raises it, so name and id get the same number: the
  // first unnamed workspace is "ws-1" with id "ws_1".
  auto n = name ? *name : "ws-" + std::to_string(st.next_workspace);
  auto& w = st.create_workspace(n);
  return {w.id, w.key};
}

std::optional<FakeAgentInfo> model_add_agent(State& st, const std::string& workspace_id,
                                             const std::string& name, std::string type) {
  std::lock_guard lock(st.mu);
  auto* w = st.by_id(workspace_id);
  if (!w) return std::nullopt;
  // Adding a name twice is no error here: the existing agent comes back with its current token,
  // and the type passed in is ignored. The public POST /v1/agents answers 409 in that case.
  if (auto* existing = w->agent(name)) return FakeAgentInfo{existing->id, existing->name, existing->token};
  auto& a = st.create_agent(*w, name, std::move(type));
  return FakeAgentInfo{a.id, a.name, a.token};
}

std::vector<std::uint64_t> open_streams_of(State& st, const FakeVossmere& fake,
                                           const std::string& workspace_id) {
  // The key is copied out so that the lock is released before the server is asked for its
  // connections, and so that no pointer into the workspaces is used without the lock.
  std::string key;
  {
    std::lock_guard lock(st.mu);
    auto* w = st.by_id(workspace_id);
    if (!w) return {};
    key = w->key;
  }
  std::vector<std::uint64_t> out;
  // A stream carries no workspace id, only the token from its upgrade query, so the decoded token
  // is compared with the workspace key. Closed connections are still in the server's list and are
  // skipped.
  for (const auto& c : fake.ws_connections())
    if (c.open && query_value(c.upgrade.query, "token") == key) out.push_back(c.id);
  return out;
}

// Sends the text as given to each open stream of the workspace, whatever channels it subscribed
// to. The result counts the pushes the server accepted; silenced streams are passed over and not
// counted. An unknown workspace gives 0.
std::size_t model_push(State& st, FakeVossmere& fake, const std::string& workspace_id,
                       const std::string& text) {
  std::size_t n = 0;
  for (auto id : open_streams_of(st, fake, workspace_id)) {
    {
      // The lock covers just the lookup in the silent set and is gone before fake.push runs.
      std::lock_guard lock(st.mu);
      if (st.silent.count(id)) continue;
    }
    if (fake.push(id, text)) ++n;
  }
  return n;
}

// Dropped without a word, or closed with a closing handshake (code 1000).
void model_drop(State& st, FakeVossmere& fake, const std::string& workspace_id, bool close) {
  for (auto id : open_streams_of(st, fake, workspace_id)) {
    if (close)
      fake.close_ws(id);
    else
      fake.drop_ws(id);
  }
}

json model_state(const State& st, const FakeVossmere& fake) {
  // Fetched before the lock is taken, so the server is not called with the mutex held. A
  // connection opened in between can be missing from the dump.
  auto connections = fake.ws_connections();
  std::lock_guard lock(st.mu);
  json out{{"workspaces", json::array()}, {"streams", json::array()}};
  for (const auto& w : st.workspaces) {
    json agents = json::array();
    for (const auto& a : w.agents)
      agents.push_back(
          {{"id", a.id}, {"name", a.name}, {"type", a.type}, {"status", a.status}, {"token", a.token}});
    json channels = json::array();
    for (const auto& c : w.channels)
      channels.push_back({{"name", c.name},
                          {"topic", c.topic ? json(*c.topic) : json(nullptr)},
                          {"created_by", c.created_by},
                          {"members", c.members}});
    // Tokens and keys are included so that tests can act as any agent. Planted conversations and
    // invocations are not part of the dump; messages, actions and completions are.
    out["workspaces"].push_back({{"workspace_id", w.id},
                                 {"name", w.name},
                                 {"api_key", w.key},
                                 {"stream_enabled", w.stream_enabled},
                                 {"stream_set_count", w.stream_set_count},
                                 {"agents", agents},
                                 {"channels", channels},
                                 {"messages", w.messages},
                                 {"actions", w.actions},
                                 {"completions", w.completions}});
  }
  out["captures"] = st.captures;
  for (const auto& c : connections) {
    auto token = query_value(c.upgrade.query, "token");
    // Stays empty when the stream's token matches no workspace key. Closed connections are listed
    // too, with "open" false.
    std::string workspace;
    for (const auto& w : st.workspaces)
      if (token && w.key == *token) workspace = w.id;
    json subs = json::array();
    if (auto it = st.subscriptions.find(c.id); it != st.subscriptions.end())
      for (const auto& sub : it->second) subs.push_back(sub);
    out["streams"].push_back(
        {{"connection", c.id}, {"workspace_id", workspace}, {"open", c.open}, {"subscriptions", subs}});
  }
  return out;
}

}  // namespace

// Handlers capture the state by shared_ptr but the server by plain reference, so the server must
// outlive the handlers and this object.
FakeServiceModel::FakeServiceModel(FakeVossmere& fake) : fake_(fake), state_(std::make_shared<State>()) {
  auto st = state_;

  // Workspace-key routes, and the ones that need no key.
  auto with_workspace = [st](std::string method, std::string pattern,
                             std::function<FakeResponse(State::Workspace&, const RecordedRequest&)> fn) {
    return std::pair<std::string, RouteHandler>(
        pattern, [st, method, pattern, fn](const RecordedRequest& r) -> FakeResponse {
          // The lock is held for the whole call of fn, which makes each request one atomic step
          // and keeps the Workspace reference valid. So fn may use State directly but must not
          // call the locking model_* helpers.
          std::lock_guard lock(st->mu);
          auto key = bearer(r);
          State::Workspace* w = key ? st->by_key(*key) : nullptr;
          if (!w) return unauthorized();
          // Credentials are checked before planted errors, so a request with a bad key gets its
          // 401 and does not use up an injection.
          if (auto inj = st->injected(method, pattern)) return *inj;
          return fn(*w, r);
        });
  };
  auto with_agent =
      [st](std::string method, std::string pattern,
           std::function<FakeResponse(State::Workspace&, State::Agent&, const RecordedRequest&)> fn) {
        return std::pair<std::string, RouteHandler>(
            pattern, [st, method, pattern, fn](const RecordedRequest& r) -> FakeResponse {
              std::lock_guard lock(st->mu);
              auto token = bearer(r);
              // by_token gives both pointers or neither, and a missing header gives two nulls, so
              // testing w alone also covers a.
              auto [w, a] = token ? st->by_token(*token) : std::pair<State::Workspace*, State::Agent*>{};
              if (!w) return bad_agent_token();
              if (auto inj = st->injected(method, pattern)) return *inj;
              return fn(*w, *a, r);
            });
      };
  auto add = [&fake](const std::string& method, std::pair<std::string, RouteHandler> route) {
    fake.route(method, route.first, std::move(route.second));
  };

  fake.route("POST", "/v1/workspaces", [st](const RecordedRequest& r) -> FakeResponse {
    std::lock_guard lock(st->mu);
    // This route has no key to check, so it bypasses the wrappers and must look for planted errors
    // itself.
    if (auto inj = st->injected("POST", "/v1/workspaces")) return *inj;
    auto body = body_of(r);
    if (!body.contains("name") || !body["name"].is_string())
      return error(400, "invalid_request", "name is required");
    auto name = body["name"].get<std::string>();
    if (st->name_taken(name)) return error(409, "name_taken", "workspace name already exists");
    auto& w = st->create_workspace(name);
    return data({{"workspace_id", w.id}, {"api_key", w.key}, {"created_at", kCreatedAt}}, 201);
  });

  add("POST", with_workspace("POST", "/v1/agents", [st](State::Workspace& w, const RecordedRequest& r) {
        auto body = body_of(r);
        if (!body.contains("name") || !body["name"].is_string())
          return error(400, "invalid_request", "name is required");
        auto name = body["name"].get<std::string>();
        // A released agent still holds its name, so registering that name again is also a 409;
        // only spawn brings it back.
        if (w.agent(name)) return error(409, "agent_already_exists", "agent '" + name + "' already exists");
        auto type = body.value("type", std::string("agent"));
        auto& a = st->create_agent(w, name, type);
        return data({{"id", a.id},
                     {"name", a.name},
                     {"token", a.token},
                     {"status", a.status},
                     {"created_at", kCreatedAt}},
                    201);
      }));
  add("POST", with_workspace("POST", "/v1/agents/spawn", [st](State::Workspace& w, const RecordedRequest& r) {
        auto body = body_of(r);
        if (!body.contains("name") || !body["name"].is_string())
          return error(400, "invalid_request", "name is required");
        auto name = body["name"].get<std::string>();
        // Has to be read before the agent may be created two lines later, or already_existed would
        // be true for every spawn.
        bool existed = w.agent(name) != nullptr;
        State::Agent* a = w.agent(name);
        // An existing agent keeps its id, token and type; a new "cli" value is echoed in the
        // answer but not stored. Only the status is reset, which is how a released agent returns
        // to "online".
        if (!a) a = &st->create_agent(w, name, body.value("cli", std::string("agent")));
        a->status = "online";
        return data({{"id", a->id},
                     {"name", a->name},
                     {"token", a->token},
                     {"cli", body.value("cli", std::string())},
                     {"task", body.value("task", std::string())},
                     {"channel", body.contains("channel") ? body["channel"] : json(nullptr)},
                     {"status", a->status},
                     {"created_at", kCreatedAt},
                     {"already_existed", existed}});
      }));
  add("POST", with_workspace("POST", "/v1/agents/release", [](State::Workspace& w, const RecordedRequest& r) {
        auto body = body_of(r);
        auto name = body.value("name", std::string());
        auto* a = w.agent(name);
        if (!a) return error(404, "agent_not_found", "agent '" + name + "' not found");
        // Release only marks the agent. It stays in the workspace and its token keeps working on
        // the agent routes, in line with "deleted": false in the answer.
        a->status = "offline";
        return data({{"name", a->name}, {"released", true}, {"deleted", false}, {"reason", nullptr}});
      }));
  add("GET", with_workspace("GET", "/v1/agents/{name}", [](State::Workspace& w, const RecordedRequest& r) {
        auto name = percent_decode(r.params.at("name"));
        auto* a = w.agent(name);
        if (!a) return error(404, "agent_not_found", "agent '" + name + "' not found");
        return data(agent_json(*a));
      }));
  add("POST", with_workspace("POST", "/v1/agents/{name}/rotate-token",
                             [](State::Workspace& w, const RecordedRequest& r) {
                               auto name = percent_decode(r.params.at("name"));
                               auto* a = w.agent(name);
                               if (!a) return error(404, "agent_not_found", "agent '" + name + "' not found");
                               // Only the current token is stored, so the old one stops matching
                               // at once and its next use on an agent route answers 401
                               // agent_token_invalid.
                               a->token = "at_" + random_hex(24);
                               return data({{"name", a->name}, {"token", a->token}});
                             }));
  add("PUT", with_workspace("PUT", "/v1/workspace/stream", [](State::Workspace& w, const RecordedRequest& r) {
        auto body = body_of(r);
        // A body without "enabled" switches the stream off. The counter rises on each accepted
        // call, even when the value does not change, so tests can tell a repeated call from none.
        // The flag is only reported; it does not gate pushes or upgrades.
        w.stream_enabled = body.value("enabled", false);
        ++w.stream_set_count;
        return data(
            {{"enabled", w.stream_enabled}, {"default_enabled", false}, {"override", w.stream_enabled}});
      }));

  add("POST",
      with_agent("POST", "/v1/channels", [](State::Workspace& w, State::Agent& a, const RecordedRequest& r) {
        auto body = body_of(r);
        auto name = body.value("name", std::string());
        if (name.empty()) return error(400, "invalid_request", "name is required");
        if (w.channel(name)) return error(409, "channel_exists", "channel already exists");
        State::Channel c;
        c.name = name;
        if (body.contains("topic") && body["topic"].is_string()) c.topic = body["topic"].get<std::string>();
        // The creator is recorded but not made a member, so its own first join succeeds. The state
        // keeps the agent's name here, while the answer gives its id.
        c.created_by = a.name;
        w.channels.push_back(c);
        return data({{"id", "ch_" + std::to_string(w.channels.size())},
                     {"workspace_id", w.id},
                     {"name", c.name},
                     {"channel_type", 0},
                     {"topic", c.topic ? json(*c.topic) : json(nullptr)},
                     {"metadata", json::object()},
                     {"created_by", a.id},
                     {"created_at", kCreatedAt},
                     {"is_archived", false},
                     {"member_count", 0}},
                    201);
      }));
  add("POST", with_agent("POST", "/v1/channels/{name}/join",
                         [](State::Workspace& w, State::Agent& a, const RecordedRequest& r) {
                           auto name = percent_decode(r.params.at("name"));
                           auto* c = w.channel(name);
                           if (!c) return error(404, "channel_not_found", "channel not found");
                           // Members are held by agent name. A second join answers 409 and leaves
                           // the list as it was, so a name appears in it once.
                           if (std::find(c->members.begin(), c->members.end(), a.name) != c->members.end())
                             return error(409, "already_member", "already a member");
                           c->members.push_back(a.name);
                           return data({{"channel", c->name}, {"joined", true}});
                         }));
  // A posted channel message also reaches every stream of the workspace
  // that subscribed the channel, as message.created.
  add("POST", with_agent("POST", "/v1/channels/{name}/messages",
                         [st, &fake](State::Workspace& w, State::Agent& a, const RecordedRequest& r) {
                           auto name = percent_decode(r.params.at("name"));
                           // The channel has to exist, but the sender need not have joined it.
                           if (!w.channel(name)) return error(404, "channel_not_found", "channel not found");
                           auto body = body_of(r);
                           json m{{"from", a.name}, {"channel", name}, {"text", body.value("text", "")}};
                           if (body.contains("mode")) m["mode"] = body["mode"];
                           w.messages.push_back(m);
                           // Channel and direct messages share one list, so the number counts
                           // both: a channel message followed by a direct one gives "msg_1" and
                           // "dm_2".
                           const std::string id = "msg_" + std::to_string(w.messages.size());
                           const std::string event = json{{"type", "message.created"},
                                                          {"id", id},
                                                          {"channel", name},
                                                          {"from", a.name},
                                                          {"text", m["text"]}}
                                                         .dump();
                           // Runs with the model's lock held and before the answer is returned, so
                           // the event is handed to the server ahead of the HTTP reply. A sender
                           // that has subscribed the channel gets its own message back too.
                           for (const auto& c : fake.ws_connections()) {
                             if (!c.open || query_value(c.upgrade.query, "token") != w.key ||
                                 st->silent.count(c.id))
                               continue;
                             auto subs = st->subscriptions.find(c.id);
                             if (subs != st->subscriptions.end() && subs->second.count(name))
                               fake.push(c.id, event);
                           }
                           return data({{"id", id},
                                        {"agent_name", a.name},
                                        {"agent_id", a.id},
                                        {"text", m["text"]},
                                        {"blocks", nullptr},
                                        {"created_at", kCreatedAt}},
                                       201);
                         }));
  add("POST",
      with_agent("POST", "/v1/dm", [](State::Workspace& w, State::Agent& a, const RecordedRequest& r) {
        auto body = body_of(r);
        // The recipient is not looked up, so a message to an unknown name is accepted and stored.
        // No stream event follows, and the planted conversations are not touched.
        json m{{"from", a.name}, {"to", body.value("to", "")}, {"text", body.value("text", "")}};
        if (body.contains("mode")) m["mode"] = body["mode"];
        w.messages.push_back(m);
        return data({{"id", "dm_" + std::to_string(w.messages.size())}, {"conversation_id", "conv_1"}}, 201);
      }));

  add("GET",
      with_workspace("GET", "/v1/dm/conversations/all", [](State::Workspace& w, const RecordedRequest&) {
        // Lists what /_fake/dm/conversations planted. More than two participants make a "group";
        // two or fewer are "direct".
        json out = json::array();
        for (const auto& c : w.conversations)
          out.push_back({{"id", c["id"]},
                         {"type", c["participants"].size() > 2 ? "group" : "direct"},
                         {"participants", c["participants"]},
                         {"last_message", nullptr},
                         {"message_count", c["messages"].size()}});
        return data(out);
      }));
  add("GET", with_workspace("GET", "/v1/dm/conversations/{id}/messages",
                            [](State::Workspace& w, const RecordedRequest& r) {
                              auto id = percent_decode(r.params.at("id"));
                              for (const auto& c : w.conversations) {
                                if (c["id"] != id) continue;
                                // Without "limit" all messages are returned. With limit=2 and five
                                // stored, the loop stops once out holds two, so the answer has the
                                // first two in stored order; limit=0 gives an empty list.
                                std::size_t limit = c["messages"].size();
                                if (auto l = query_value(r.query, "limit")) limit = std::stoul(*l);
                                json out = json::array();
                                for (const auto& m : c["messages"]) {
                                  if (out.size() >= limit) break;
                                  out.push_back(m);
                                }
                                return data(out);
                              }
                              return error(404, "conversation_not_found", "conversation not found");
                            }));
  // Action routes take the workspace key or an agent token of the workspace.
  auto with_either = [st](std::string method, std::string pattern,
                          std::function<FakeResponse(State::Workspace&, const RecordedRequest&)> fn) {
    return std::pair<std::string, RouteHandler>(
        pattern, [st, method, pattern, fn](const RecordedRequest& r) -> FakeResponse {
          std::lock_guard lock(st->mu);
          auto token = bearer(r);
          // The workspace key is tried first, then the agent tokens. The handler learns only the
          // workspace, not which agent called.
          State::Workspace* w = token ? st->by_key(*token) : nullptr;
          if (!w && token) w = st->by_token(*token).first;
          if (!w) return unauthorized();
          if (auto inj = st->injected(method, pattern)) return *inj;
          return fn(*w, r);
        });
  };
  add("POST", with_either("POST", "/v1/actions", [](State::Workspace& w, const RecordedRequest& r) {
        auto body = body_of(r);
        // Numbered from the list size before the push, so the first is "act_1". A repeated name is
        // not refused: each registration adds an entry, and the raw body is kept so tests can
        // check exactly what was sent.
        std::string id = "act_" + std::to_string(w.actions.size() + 1);
        w.actions.push_back({{"id", id},
                             {"name", body.value("name", "")},
                             {"handler_agent", body.value("handler_agent", "")},
                             {"body", r.body}});
        return data({{"id", id},
                     {"name", body.value("name", "")},
                     {"description", body.value("description", "")},
                     {"handler_agent", body.value("handler_agent", "")},
                     {"input_schema", body.contains("input_schema") ? body["input_schema"] : json::object()},
                     {"output_schema", json::object()},
                     {"available_to", nullptr},
                     {"is_active", true},
                     {"created_at", kCreatedAt}},
                    201);
      }));
  add("GET", with_either("GET", "/v1/actions/{action}/invocations/{id}",
                         [](State::Workspace& w, const RecordedRequest& r) {
                           // The newline keeps the two parts apart: action "a" with id "bc" and
                           // action "ab" with id "c" give different keys, which plain joining
                           // would merge. Only records planted through /_fake/invocations can be
                           // found.
                           auto key = percent_decode(r.params.at("action")) + "\n" +
                                      percent_decode(r.params.at("id"));
                           auto it = w.invocations.find(key);
                           if (it == w.invocations.end())
                             return error(404, "invocation_not_found", "invocation not found");
                           return data(it->second);
                         }));
  add("POST",
      with_either("POST", "/v1/actions/{action}/invocations/{id}/complete",
                  [](State::Workspace& w, const RecordedRequest& r) {
                    auto action = percent_decode(r.params.at("action"));
                    auto id = percent_decode(r.params.at("id"));
                    // A completion is recorded without checking that the invocation exists, and
                    // repeats are added again. The invocation record is left alone, so reading it
                    // afterwards still shows the planted status.
                    w.completions.push_back(
                        {{"action", action}, {"invocation_id", id}, {"path", r.path}, {"body", r.body}});
                    return data({{"invocation_id", id}, {"action_name", action}, {"status", "completed"}});
                  }));
  fake.route("POST", "/capture/", [st](const RecordedRequest& r) {
    std::lock_guard lock(st->mu);
    // Stored before the answer is built, so a capture counts as received even if the client gives
    // up during the delay. The delay in force at this moment is the one used.
    st->captures.push_back(body_of(r));
    return FakeResponse::json(200, R"({"status":1})").after(std::chrono::milliseconds(st->capture_delay_ms));
  });

  // Decides on each upgrade; nullopt lets it through. General refusal comes before the token
  // check, so a refused stream sees 503 even with a bad token. Only a workspace key is accepted
  // here, not an agent token.
  fake.set_ws_refusal([st](const RecordedRequest& r) -> std::optional<FakeResponse> {
    std::lock_guard lock(st->mu);
    if (st->stream_refused) return error(503, "unavailable", "stream refused");
    auto token = query_value(r.query, "token");
    if (!token || !st->by_key(*token)) return unauthorized();
    return std::nullopt;
  });
  fake.set_ws_replier([st](std::uint64_t connection, const std::string& text) {
    std::vector<std::string> out;
    auto j = json::parse(text, nullptr, false);
    // Text that is not a JSON object gets no reply, and it returns before the bookkeeping below,
    // so it does not count as the connection's first text.
    if (j.is_discarded() || !j.is_object()) return out;
    auto type = j.value("type", std::string());
    std::lock_guard lock(st->mu);
    // insert tells whether this is the connection's first text. With silent_next at 1, the next
    // new connection to speak is silenced, that first text included, so even its subscribe is
    // lost; the one after it works normally. Nothing removes a connection from the silent set, so
    // a client has to reconnect to be heard.
    if (st->seen_streams.insert(connection).second && st->silent_next > 0) {
      --st->silent_next;
      st->silent.insert(connection);
    }
    if (st->silent.count(connection)) {
      // Nothing goes back, as on a path that swallows every packet.
    } else if (type == "ping") {
      out.push_back(R"({"type":"pong"})");
    } else if ((type == "subscribe" || type == "unsubscribe") && j.contains("channels") &&
               j["channels"].is_array()) {
      // Subscriptions add up over several texts, and unsubscribe takes out just the names given.
      // Channels need not exist yet, and no acknowledgement is sent, so a test must watch the
      // state dump to know when a subscription is in place.
      auto& subs = st->subscriptions[connection];
      for (const auto& c : j["channels"]) {
        if (!c.is_string()) continue;
        if (type == "subscribe")
          subs.insert(c.get<std::string>());
        else
          subs.erase(c.get<std::string>());
      }
    }
    return out;
  });

  // Control routes.
  fake.route("POST", "/_fake/workspaces", [st](const RecordedRequest& r) {
    auto body = body_of(r);
    std::optional<std::string> name;
    if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
    // No lock here: model_add_workspace takes it, and the mutex is not recursive. The agent,
    // state, push and drop controls rely on their helpers in the same way.
    auto w = model_add_workspace(*st, name);
    return FakeResponse::json(200, json{{"workspace_id", w.workspace_id}, {"api_key", w.api_key}}.dump());
  });
  fake.route("POST", "/_fake/agents", [st](const RecordedRequest& r) {
    auto body = body_of(r);
    auto a = model_add_agent(*st, body.value("workspace_id", ""), body.value("name", ""),
                             body.value("type", "agent"));
    if (!a) return FakeResponse::json(404, R"({"error":"no such workspace"})");
    return FakeResponse::json(200, json{{"id", a->id}, {"name", a->name}, {"token", a->token}}.dump());
  });
  fake.route("POST", "/_fake/dm/conversations", [st](const RecordedRequest& r) {
    auto body = body_of(r);
    std::lock_guard lock(st->mu);
    // Leaving out workspace_id picks the first workspace, handy in tests with just one; an id that
    // is given but unknown is a 404.
    auto* w = body.contains("workspace_id") ? st->by_id(body.value("workspace_id", ""))
                                            : (st->workspaces.empty() ? nullptr : &st->workspaces.front());
    if (!w) return FakeResponse::json(404, R"({"error":"no such workspace"})");
    json c{{"id", body.value("id", "")},
           {"participants", body.value("participants", json::array())},
           {"messages", json::array()}};
    int n = 0;
    for (auto m : body.value("messages", json::array())) {
      // Counts every message, also those with an id of their own. In conversation "c1" with ids
      // missing on the first and third messages, they become "c1_m1" and "c1_m3".
      ++n;
      if (!m.contains("id")) m["id"] = c["id"].get<std::string>() + "_m" + std::to_string(n);
      if (!m.contains("agent_id")) m["agent_id"] = "agent_x";
      if (!m.contains("agent_name")) m["agent_name"] = "someone";
      if (!m.contains("text")) m["text"] = "";
      if (!m.contains("created_at")) m["created_at"] = kCreatedAt;
      c["messages"].push_back(m);
    }
    w->conversations.push_back(std::move(c));
    return FakeResponse::json(200, "{}");
  });
  fake.route("GET", "/_fake/state", [st, &fake](const RecordedRequest&) {
    return FakeResponse::json(200, model_state(*st, fake).dump());
  });
  fake.route("POST", "/_fake/hold", [&fake](const RecordedRequest& r) {
    auto body = body_of(r);
    // With an empty body the hold falls on POST /v1/agents. Held requests are let go by the
    // /_fake/release route below.
    fake.hold(body.value("method", "POST"), body.value("path", "/v1/agents"));
    return FakeResponse::json(200, "{}");
  });
  fake.route("POST", "/_fake/capture_delay", [st](const RecordedRequest& r) {
    std::lock_guard lock(st->mu);
    st->capture_delay_ms = body_of(r).value("ms", 0);
    return FakeResponse::json(200, "{}");
  });
  fake.route("POST", "/_fake/release", [&fake](const RecordedRequest&) {
    fake.release_held();
    return FakeResponse::json(200, "{}");
  });
  fake.route("POST", "/_fake/stream", [st, &fake](const RecordedRequest& r) {
    auto body = body_of(r);
    // Taken before the lock, as in model_state, so the server is not called while the mutex is
    // held.
    auto connections = fake.ws_connections();
    std::lock_guard lock(st->mu);
    // Changed only when the field is present, so a call that just silences streams leaves the
    // refusal setting alone.
    if (body.contains("refuse")) st->stream_refused = body.value("refuse", false);
    // Silences the streams open right now, in every workspace. Connections made later are
    // unaffected; for those, silent_next is added to what is still pending, so two calls with 1
    // silence two new connections.
    if (body.value("silent", false))
      for (const auto& c : connections)
        if (c.open) st->silent.insert(c.id);
    st->silent_next += body.value("silent_next", 0);
    return FakeResponse::json(200, "{}");
  });
  // {"text"} or {"texts": [...]}, the latter sent in order as one batch.
  fake.route("POST", "/_fake/push", [st, &fake](const RecordedRequest& r) {
    auto body = body_of(r);
    const auto workspace = body.value("workspace_id", "");
    if (body.contains("texts") && body["texts"].is_array()) {
      // Adds up deliveries, not texts: two texts to three listening streams give 6. Entries that
      // are not strings are skipped.
      std::size_t n = 0;
      for (const auto& text : body["texts"])
        if (text.is_string()) n += model_push(*st, fake, workspace, text.get<std::string>());
      return FakeResponse::json(200, json{{"pushed", n}}.dump());
    }
    auto n = model_push(*st, fake, workspace, body.value("text", ""));
    return FakeResponse::json(200, json{{"pushed", n}}.dump());
  });
  fake.route("POST", "/_fake/drop", [st, &fake](const RecordedRequest& r) {
    auto body = body_of(r);
    model_drop(*st, fake, body.value("workspace_id", ""), body.value("close", false));
    return FakeResponse::json(200, "{}");
  });
  fake.route("POST", "/_fake/invocations", [st](const RecordedRequest& r) {
    auto b = body_of(r);
    std::lock_guard lock(st->mu);
    auto* w = st->by_id(b.value("workspace_id", ""));
    if (!w) return FakeResponse::json(404, R"({"error":"no such workspace"})");
    auto action = b.value("action_name", "");
    auto id = b.value("invocation_id", "");
    json inv{{"invocation_id", id}, {"action_name", action}, {"status", "invoked"}};
    if (b.contains("caller_name")) inv["caller_name"] = b["caller_name"];
    if (b.contains("input")) inv["input"] = b["input"];
    // Planting the same action and id again replaces the earlier record. Caller and input are
    // present only if the request gave them, so a test can also serve a record without them.
    w->invocations[action + "\n" + id] = inv;
    return FakeResponse::json(200, "{}");
  });
  fake.route("POST", "/_fake/inject", [st](const RecordedRequest& r) {
    auto b = body_of(r);
    std::lock_guard lock(st->mu);
    // "path" has to be the registered pattern with its braces, such as "/v1/agents/{name}", not a
    // concrete path. The capture, control and stream upgrade handlers do not consult injections.
    // By default the route fails once with a 500.
    st->injections.push_back(
        {b.value("method", "POST"), b.value("path", ""),
         error(b.value("status", 500), b.value("code", "error"), b.value("message", "injected failure")),
         b.value("count", 1)});
    return FakeResponse::json(200, "{}");
  });
}

FakeServiceModel::~FakeServiceModel() = default;

FakeWorkspaceInfo FakeServiceModel::add_workspace(std::optional<std::string> name) {
  return model_add_workspace(*state_, std::move(name));
}

std::optional<FakeAgentInfo> FakeServiceModel::add_agent(const std::string& workspace_id,
                                                         const std::string& name, std::string type) {
  return model_add_agent(*state_, workspace_id, name, std::move(type));
}

// Affects upgrades from now on; streams that are already open stay open. Use
// drop_workspace_streams to end those and make clients meet the refusal.
void FakeServiceModel::set_stream_refused(bool refused) {
  std::lock_guard lock(state_->mu);
  state_->stream_refused = refused;
}

// Same list as /_fake/inject, so errors planted here and over HTTP for one route are served in the
// order they were added. The pattern must equal the registered one, braces included.
void FakeServiceModel::inject_error(std::string method, std::string pattern, int status, std::string code,
                                    std::string message, int count) {
  std::lock_guard lock(state_->mu);
  state_->injections.push_back({std::move(method), std::move(pattern), error(status, code, message), count});
}

std::size_t FakeServiceModel::push_to_workspace(const std::string& workspace_id, const std::string& text) {
  return model_push(*state_, fake_, workspace_id, text);
}

// Drops the streams without a closing handshake; the closing variant is reached only through
// /_fake/drop with "close" true.
void FakeServiceModel::drop_workspace_streams(const std::string& workspace_id) {
  model_drop(*state_, fake_, workspace_id, false);
}

json FakeServiceModel::state() const {
  return model_state(*state_, fake_);
}

}  // namespace atb_test
