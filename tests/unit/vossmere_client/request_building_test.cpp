// Client construction, the headers of every request and their order, URLs,
// query pairs and the written request bodies.

#include <gtest/gtest.h>

#include "unit/vossmere_client/client_test_support.hpp"
#include "vossmere/client/operations.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using atb_test::FakeResponse;
using atb_test::FakeVossmere;
using namespace vossmere;
using vossmere_test::client_for;
using vossmere_test::run;

// The tests look at requests from two sides: build_request and the body functions show what the
// client prepares without sending, and the fake records what arrived. The operations run against
// the fake through run, and their recorded paths, queries, headers and bodies are compared
// exactly. This list is the baseline for requests made with a key; a body or request options add
// to its end, while create_workspace has an order of its own. The last test changes process-wide
// environment variables and unsets them again when it is done.
const std::vector<std::string> kDefaultHeaderOrder = {"Authorization", "X-SDK-Version",
                                                      "X-Vossmere-Origin-Surface", "X-Vossmere-Origin-Client",
                                                      "X-Vossmere-Origin-Version"};

// The header names the client chose, without those libcurl adds itself.
std::vector<std::string> client_header_names(const atb_test::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& name : r.header_names()) {
    // Content-Type is not filtered out, because its presence and its place in the order are part
    // of what the tests check.
    if (name != "Host" && name != "Content-Length" && name != "Accept" && name != "Accept-Encoding")
      out.push_back(name);
  }
  return out;
}

TEST(VossmereClientBuild, BlankKeyIsRefusedAndKeyIsSentUntrimmed) {
  // Trimming serves only the test for blankness: three spaces are refused, while " k " below is
  // accepted and keeps its spaces.
  auto blank = new_vossmere_client("   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().kind(), VossmereError::Kind::InvalidResponse);
  EXPECT_EQ(blank.error().to_string(), "Invalid response: VossMere api_key is required");

  FakeVossmere fake;
  fake.script(
      "GET", "/v1/agents/{name}",
      {FakeResponse::ok_data(R"({"id":"a1","name":"w","type":"agent","status":"x","persona":null})")});
  auto client = new_vossmere_client(" k ", fake.base_url());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->origin_surface, "sdk");
  EXPECT_EQ(client->origin_client, kDefaultOriginClient);
  EXPECT_EQ(client->origin_version, "2.0.0");
  auto agent = run(get_agent(client.value(), "w"));
  ASSERT_TRUE(agent.ok()) << agent.error().to_string();
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // HTTP drops white space at the end of a header value on the wire; the
  // request itself carries the key as given.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer  k");
  // Looks at the prepared request, where the trailing space is still there. Authorization is the
  // first header, hence index 0.
  auto built = build_request(client.value(), "GET", fake.base_url() + "/v1/agents/w");
  EXPECT_EQ(built.headers.at(0).second, "Bearer  k ");
}

TEST(VossmereClientBuild, DefaultsAndConstants) {
  EXPECT_EQ(kDefaultOriginClient.size(), 19u);
  EXPECT_EQ(kWorkspaceKeyPrefix.size(), 3u);
  EXPECT_TRUE(kDefaultBaseUrl.starts_with("https://"));
  // Paths begin with a slash and are appended to the base URL as they are, so a slash at its end
  // would appear twice.
  EXPECT_FALSE(kDefaultBaseUrl.ends_with("/"));
  auto client = new_vossmere_client("vm_x");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->base_url, kDefaultBaseUrl);
  // new_vossmere_client applies no shortening, so these are the real waits, each twice the one
  // before. The clients of client_for wait a tenth of that.
  EXPECT_EQ(client->retry_waits[0], std::chrono::milliseconds(200));
  EXPECT_EQ(client->retry_waits[1], std::chrono::milliseconds(400));
  EXPECT_EQ(client->retry_waits[2], std::chrono::milliseconds(800));
  // Nothing checks the URL before a request is sent.
  auto built = build_request(client.value(), "GET", client->base_url + "/v1/agents");
  EXPECT_EQ(built.url, std::string(kDefaultBaseUrl) + "/v1/agents");
  EXPECT_FALSE(built.failure);
}

TEST(VossmereClientBuild, EveryRequestCarriesTheDefaultHeadersOnceInOrder) {
  FakeVossmere fake;
  // One operation with a body and one without, to show that Content-Type is the only difference
  // between their headers.
  fake.script("POST", "/v1/agents",
              {FakeResponse::ok_data(R"({"id":"a","name":"n","token":"t","status":"s","created_at":"c"})")});
  fake.script("GET", "/v1/dm/conversations/all", {FakeResponse::ok_data("[]")});
  auto client = client_for(fake.base_url(), "vm_abc");
  ASSERT_TRUE(run(register_agent(client, RegisterAgentRequest{"n"})).ok());
  ASSERT_TRUE(run(all_dm_conversations(client)).ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);

  auto with_body = kDefaultHeaderOrder;
  with_body.push_back("Content-Type");
  EXPECT_EQ(client_header_names(reqs[0]), with_body);
  EXPECT_EQ(client_header_names(reqs[1]), kDefaultHeaderOrder);
  for (const auto& r : reqs) {
    // Counting is needed because a lookup by name would not reveal a header that was sent twice.
    for (const auto& name : kDefaultHeaderOrder) EXPECT_EQ(r.header_count(name), 1u) << name;
    // The idempotency key is sent only when request options ask for it; there is no generated
    // default.
    EXPECT_EQ(r.header_count("Idempotency-Key"), 0u);
    EXPECT_EQ(r.header("Authorization"), "Bearer vm_abc");
    EXPECT_EQ(r.header("X-SDK-Version"), "2.0.0");
    EXPECT_EQ(r.header("X-Vossmere-Origin-Surface"), "sdk");
    EXPECT_EQ(r.header("X-Vossmere-Origin-Client"), std::string(kDefaultOriginClient));
    EXPECT_EQ(r.header("X-Vossmere-Origin-Version"), "2.0.0");
  }
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header_count("Content-Type"), 0u);
}

TEST(VossmereClientBuild, RequestOptionsAppendAfterTheDefaults) {
  // Nothing is sent in this test, so the address need not answer.
  auto client = client_for("http://127.0.0.1:1");
  RequestOptions options;
  options.idempotency_key = "idem-1";
  // Names an existing default on purpose: headers from the options are appended and do not
  // replace. With five defaults at 0 to 4 and Idempotency-Key at 5, "2.0.0" stays at index 1 and
  // "9" stands at index 6.
  options.headers =
      std::vector<std::pair<std::string, std::string>>{{"X-SDK-Version", "9"}, {"X-Extra", "e"}};
  auto built = build_request(client, "POST", "http://127.0.0.1:1/v1/x", &options);
  std::vector<std::string> names;
  for (const auto& [n, v] : built.headers) names.push_back(n);
  auto expected = kDefaultHeaderOrder;
  expected.insert(expected.end(), {"Idempotency-Key", "X-SDK-Version", "X-Extra"});
  EXPECT_EQ(names, expected);
  EXPECT_EQ(built.headers[1].second, "2.0.0");
  EXPECT_EQ(built.headers[6].second, "9");
}

TEST(VossmereClientBuild, ClientFromKeyKeepsOriginValues) {
  FakeVossmere fake;
  fake.script("POST", "/v1/dm", {FakeResponse::ok_data("{}")});
  ClientOptions options;
  options.api_key = "vm_workspace";
  options.base_url = fake.base_url();
  options.origin_surface = "cli";
  options.origin_client = "custom-client";
  options.origin_version = "7.7";
  auto templ = build_http_client(options);
  ASSERT_TRUE(templ.ok());
  // Only the key changes; the base URL and the three origin values come from the template client.
  auto agent = vossmere_client_from_key(templ.value(), "agent-token");
  ASSERT_TRUE(agent.ok());
  // The two clients do not share one HTTP object.
  EXPECT_NE(agent->http, templ->http);
  ASSERT_TRUE(run(send_dm(agent.value(), SendDmRequest{"bob", "hi"})).ok());
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), "Bearer agent-token");
  EXPECT_EQ(r.header("X-Vossmere-Origin-Surface"), "cli");
  EXPECT_EQ(r.header("X-Vossmere-Origin-Client"), "custom-client");
  EXPECT_EQ(r.header("X-Vossmere-Origin-Version"), "7.7");
  // The SDK version is independent of origin_version: it stays "2.0.0" although the origin says
  // "7.7".
  EXPECT_EQ(r.header("X-SDK-Version"), "2.0.0");
  // The optional fields of the request were not set and leave no trace in the body.
  EXPECT_EQ(r.body, R"({"to":"bob","text":"hi"})");
}

TEST(VossmereClientBuild, BadUrlOrHeaderFailsAsHttpWithoutSending) {
  FakeVossmere fake;
  // Building the client succeeds even with this text; the URL is judged when a request is made.
  auto relative = client_for("not a url");
  auto r1 = run(get_agent(relative, "a"));
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().kind(), VossmereError::Kind::Http);

  // A line break inside the key would end the Authorization header and start another one, so the
  // request is refused before it leaves.
  auto bad_key = client_for(fake.base_url(), "vm_bad\r\nX-Injected: 1");
  auto r2 = run(get_agent(bad_key, "a"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), VossmereError::Kind::Http);
  // The error must not repeat the header value, since that value holds the key.
  EXPECT_EQ(r2.error().to_string().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(VossmereClientBuild, TrailingSlashOfBaseUrlIsKept) {
  FakeVossmere fake;
  fake.set_fallback([](const atb_test::RecordedRequest&) { return FakeResponse::ok_data("[]"); });
  auto client = client_for(fake.base_url() + "/");
  ASSERT_TRUE(run(all_dm_conversations(client)).ok());
  // Base URL and path are joined without tidying, so the request goes to a path with two slashes.
  EXPECT_EQ(fake.requests().at(0).path, "//v1/dm/conversations/all");
}

TEST(VossmereClientBuild, CreateWorkspaceSendsNoAuthorizationAndDefaultOrigins) {
  FakeVossmere fake;
  fake.script("POST", "/v1/workspaces",
              {FakeResponse::ok_data(R"({"workspace_id":"ws1","api_key":"vm_new","created_at":"now"})")});
  // The call takes a name and a URL but no client, so there is no key to send and the origin
  // headers carry their defaults.
  auto created = run(create_workspace("my space", fake.base_url()));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_EQ(created->workspace_id, "ws1");
  EXPECT_EQ(created->api_key, "vm_new");
  auto r = fake.requests().at(0);
  // Here Content-Type comes first, whereas a client's request puts it after the default headers.
  EXPECT_EQ(client_header_names(r),
            (std::vector<std::string>{"Content-Type", "X-SDK-Version", "X-Vossmere-Origin-Surface",
                                      "X-Vossmere-Origin-Client", "X-Vossmere-Origin-Version"}));
  EXPECT_EQ(r.header_count("Authorization"), 0u);
  EXPECT_EQ(r.header("X-Vossmere-Origin-Client"), std::string(kDefaultOriginClient));
  EXPECT_EQ(r.body, R"({"name":"my space"})");
}

TEST(VossmereClientBuild, CreateWorkspaceIsSentOnceAndDecodedWithout204Rule) {
  struct Case {
    FakeResponse response;
    VossmereError::Kind kind;
    // Empty means that only the kind is checked.
    std::string text;
  };
  // A 204 is an Http error here, while the calls made through a client report a missing body as
  // Json. The 503 comes back as its own API error and not as "Max retries exceeded".
  std::vector<Case> cases = {
      {FakeResponse::api_error(503, "down", "later"), VossmereError::Kind::Api, "API error (down): later"},
      {FakeResponse::no_content(), VossmereError::Kind::Http, ""},
      {FakeResponse::json(200, R"({"ok":true})"), VossmereError::Kind::InvalidResponse,
       "Invalid response: Response missing data field"},
  };
  for (auto& c : cases) {
    // A new fake for each case keeps the request count at the end to that case alone.
    FakeVossmere fake;
    fake.script("POST", "/v1/workspaces", {c.response});
    auto created = run(create_workspace("w", fake.base_url()));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(created.error().to_string(), c.text);
    }
    // One request even after the 503: creating a workspace is not retried.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(VossmereRestOperations, PathsAreEncoded) {
  FakeVossmere fake;
  // The results do not matter here and are discarded; the 204 is just a quick answer that lets
  // each call record its path.
  fake.set_fallback([](const atb_test::RecordedRequest&) { return FakeResponse::no_content(); });
  auto client = client_for(fake.base_url());
  (void)run(get_agent(client, "a b/c"));
  (void)run(send_to_channel(client, "#general", PostMessageRequest{"hi"}));
  (void)run(send_to_channel(client, "##x", PostMessageRequest{"hi"}));
  (void)run(join_channel(client, "\xC3\xA9~-._"));
  (void)run(rotate_token(client, "w 1"));
  (void)run(get_invocation(client, "act/1", "inv 2"));
  (void)run(complete_invocation(client, "act", "inv", CompleteInvocationRequest{}));
  (void)run(dm_messages(client, "conv/1"));
  (void)run(conversation_messages(client, "c 2"));
  std::vector<std::string> paths;
  for (const auto& r : fake.requests()) paths.push_back(r.method + " " + r.path);
  // A slash inside a name or id becomes %2F and so cannot add a path segment, while the characters
  // ~-._ stay as they are. send_to_channel drops one leading '#': "#general" becomes "general",
  // but "##x" keeps its second one as %23.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /v1/agents/a%20b%2Fc",
                       "POST /v1/channels/general/messages",
                       "POST /v1/channels/%23x/messages",
                       "POST /v1/channels/%C3%A9~-._/join",
                       "POST /v1/agents/w%201/rotate-token",
                       "GET /v1/actions/act%2F1/invocations/inv%202",
                       "POST /v1/actions/act/invocations/inv/complete",
                       "GET /v1/dm/conv%2F1/messages",
                       "GET /v1/dm/conversations/c%202/messages",
                   }));
}

TEST(VossmereRestOperations, DmPagingQueryKeysInOrder) {
  FakeVossmere fake;
  fake.set_fallback([](const atb_test::RecordedRequest&) { return FakeResponse::ok_data("[]"); });
  auto client = client_for(fake.base_url());
  ASSERT_TRUE(run(dm_messages(client, "c", 50)).ok());
  ASSERT_TRUE(run(dm_messages(client, "c", 5, "b 1", "a&2")).ok());
  ASSERT_TRUE(run(conversation_messages(client, "c", std::nullopt, std::nullopt, "x")).ok());
  ASSERT_TRUE(run(dm_messages(client, "c")).ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].query, "limit=50");
  // Query values use form encoding, where a space is '+', unlike the %20 in paths. The '&' must
  // become %26, or it would begin a new pair.
  EXPECT_EQ(reqs[1].query, "limit=5&before=b+1&after=a%262");
  EXPECT_EQ(reqs[2].query, "after=x");
  EXPECT_EQ(reqs[3].query, "");
  // Without pairs the target also has no trailing '?'.
  EXPECT_EQ(reqs[3].target, "/v1/dm/c/messages");
}

TEST(VossmereRestOperations, BodiesKeepKeyOrderAndOmitAbsentKeys) {
  EXPECT_EQ(request_body_text(RegisterAgentRequest{"n"}), R"({"name":"n"})");
  // Keys follow the fixed order of the request's fields, and a field that is not set gives no key
  // at all, not a null.
  EXPECT_EQ(request_body_text(RegisterAgentRequest{"n", "agent", "p", JsonObject{{"k", 1}}}),
            R"({"name":"n","type":"agent","persona":"p","metadata":{"k":1}})");
  EXPECT_EQ(request_body_text(EmptyRequest{}), "{}");
  EXPECT_EQ(request_body_text(CompleteInvocationRequest{}), "{}");
  EXPECT_EQ(request_body_text(CompleteInvocationRequest{JsonObject{{"r", true}}, "bad", 12}),
            R"({"output":{"r":true},"error":"bad","duration_ms":12})");
  // False is a value and is written; only the unset field between the name and it is left out.
  EXPECT_EQ(request_body_text(ReleaseAgentRequest{"w", std::nullopt, false}),
            R"({"name":"w","delete_agent":false})");
  EXPECT_EQ(request_body_text(SpawnAgentRequest{"w", "codex", "t", "#c", std::nullopt, std::nullopt}),
            R"({"name":"w","cli":"codex","task":"t","channel":"#c"})");
  EXPECT_EQ(
      request_body_text(SendDmRequest{"b", "t", std::vector<std::string>{"f1"}, MessageInjectionMode::Steer}),
      R"({"to":"b","text":"t","attachments":["f1"],"mode":"steer"})");
  // Empty and unset differ: the empty object and the empty list are written as {} and [], while
  // the nullopt before them leaves no key.
  EXPECT_EQ(request_body_text(
                CreateActionRequest{"a", "d", "h", std::nullopt, JsonObject{}, std::vector<std::string>{}}),
            R"({"name":"a","description":"d","handler_agent":"h","output_schema":{},"available_to":[]})");
  EXPECT_EQ(request_body_text(CreateChannelRequest{"c", "t"}), R"({"name":"c","topic":"t"})");
  EXPECT_EQ(request_body_text(WorkspaceStreamSetting{true}), R"({"enabled":true})");

  PostMessageRequest post{"hi"};
  // Unlike request_body_text this returns a result that can hold an error, hence the value() call.
  EXPECT_EQ(post_message_body_text(post).value(), R"({"text":"hi"})");
  MessageBlock block;
  block.type = "section";
  // The extra members are written into the block itself, after its type, and not under a key
  // "extra".
  block.extra = JsonValue{{"text", "x"}};
  post.blocks = std::vector<MessageBlock>{block};
  post.attachments = std::vector<std::string>{"a"};
  // Given as z, a but written as a, z: keys inside a JSON object come out sorted, while the keys
  // of the request around it keep their field order.
  post.data = JsonObject{{"z", 1}, {"a", 2}};
  post.mode = MessageInjectionMode::Wait;
  EXPECT_EQ(
      post_message_body_text(post).value(),
      R"({"text":"hi","blocks":[{"type":"section","text":"x"}],"attachments":["a"],"data":{"a":2,"z":1},"mode":"wait"})");
}

TEST(VossmereRestOperations, JoinAndSendDmTakeNullFrom204ButNotFromData) {
  FakeVossmere fake;
  // Both operations get a 204 first and then a 200 whose data is null. The first is a success with
  // a null value; the second lacks the data that a body has to bring and is an error.
  fake.script("POST", "/v1/channels/c/join", {FakeResponse::no_content(), FakeResponse::ok_data("null")});
  fake.script("POST", "/v1/dm",
              {FakeResponse::no_content(), FakeResponse::json(200, R"({"ok":true,"data":null})")});
  auto client = client_for(fake.base_url());
  auto j1 = run(join_channel(client, "c"));
  ASSERT_TRUE(j1.ok());
  EXPECT_TRUE(j1.value().is_null());
  auto j2 = run(join_channel(client, "c"));
  ASSERT_FALSE(j2.ok());
  EXPECT_EQ(j2.error().to_string(), "Invalid response: Response missing data field");
  auto d1 = run(send_dm(client, SendDmRequest{"b", "t"}));
  ASSERT_TRUE(d1.ok());
  EXPECT_TRUE(d1.value().is_null());
  auto d2 = run(send_dm(client, SendDmRequest{"b", "t"}));
  ASSERT_FALSE(d2.ok());
  EXPECT_EQ(d2.error().kind(), VossmereError::Kind::InvalidResponse);
  // The join carries no body and so no Content-Type.
  auto join = fake.requests_to("POST", "/v1/channels/c/join").at(0);
  EXPECT_EQ(join.header_count("Content-Type"), 0u);
  EXPECT_TRUE(join.body.empty());
}

TEST(VossmereClientEnv, UrlsFromEnvironment) {
  // Surrounding white space goes and the scheme is swapped; host, port and path stay as they are.
  EXPECT_EQ(http_to_ws_url("  https://h.example:8443/base  "), "wss://h.example:8443/base");
  EXPECT_EQ(http_to_ws_url("http://"), "ws://");
  // The scheme is matched by case, so this text passes through unchanged.
  EXPECT_EQ(http_to_ws_url("HTTPS://x"), "HTTPS://x");
  EXPECT_EQ(http_to_ws_url(""), "");

  ::unsetenv("VOSSMERE_BASE_URL");
  ::unsetenv("TRELLAN_BASE_URL");
  ::unsetenv("VOSSMERE_WS_URL");
  EXPECT_EQ(base_url_from_env(), kDefaultBaseUrl);
  ::setenv("TRELLAN_BASE_URL", "http://legacy", 1);
  // TRELLAN_BASE_URL counts only while VOSSMERE_BASE_URL is unset.
  EXPECT_EQ(base_url_from_env(), "http://legacy");
  ::setenv("VOSSMERE_BASE_URL", "", 1);
  // Set but empty is still set: the empty text wins over both the other variable and the default.
  EXPECT_EQ(base_url_from_env(), "");
  EXPECT_EQ(ws_url_from_env(""), "");
  // Without VOSSMERE_WS_URL the address is derived from the argument, as http_to_ws_url does it;
  // once the variable is set, below, the argument is ignored.
  EXPECT_EQ(ws_url_from_env("https://a"), "wss://a");
  ::setenv("VOSSMERE_WS_URL", "ws://stream", 1);
  EXPECT_EQ(ws_url_from_env(kDefaultBaseUrl), "ws://stream");
  ::unsetenv("VOSSMERE_BASE_URL");
  ::unsetenv("TRELLAN_BASE_URL");
  ::unsetenv("VOSSMERE_WS_URL");

  const std::string p(kWorkspaceKeyPrefix);
  EXPECT_EQ(parse_workspace_key("  " + p + "abc "), p + "abc");
  // The prefix alone is accepted, so a result says nothing about what follows the prefix; cut to
  // two of its three characters, it is refused.
  EXPECT_EQ(parse_workspace_key(p), p);
  EXPECT_FALSE(parse_workspace_key(p.substr(0, 2)));
  EXPECT_FALSE(parse_workspace_key("   "));
  EXPECT_FALSE(parse_workspace_key("xx_abc"));
}

}  // namespace
