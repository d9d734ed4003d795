// The app-server side's texts: session URLs, prompts, reason phrases, and the
// client's own time limit.
#include <gtest/gtest.h>

#include "broker/app_server/client.hpp"
#include "broker/app_server/prompt.hpp"
#include "net/http_status.hpp"
#include "broker/app_server/session_url.hpp"
#include "fakes/fake_vossmere.hpp"
#include "net/http_client.hpp"
#include "net/local_http_client.hpp"

namespace atb::app_server {
namespace {

// The URL is the endpoint without its trailing slashes, "/session/", the encoded id, and then a
// slash and the suffix if there is one.
TEST(AppServerSessionUrl, EncodesTheIdAndDropsTrailingSlashes) {
  struct Case {
    std::string endpoint, session, suffix, url;
  };
  const std::vector<Case> cases = {
      {"http://h:1", "abc-._~XYZ09", "prompt_async", "http://h:1/session/abc-._~XYZ09/prompt_async"},
      {"http://h:1///", "a b/c", "abort", "http://h:1/session/a%20b%2Fc/abort"},
      {"http://h:1/base/", "s", "", "http://h:1/base/session/s"},
      {" http://h ", "%\xc3\xa9?", "", " http://h /session/%25%C3%A9%3F"},
      {"", "", "x", "/session//x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_server_session_url(c.endpoint, c.session, c.suffix), c.url) << c.session;
}

TEST(AppServerPrompt, TargetFallsBackToAgentWhenBlank) {
  struct Case {
    std::string target, body, text;
  };
  // Blankness decides whether "agent" stands in, but a target that is used is not trimmed: " bob "
  // keeps its blanks, hence the two spaces after "to". The body is passed on as it is, even when
  // empty.
  const std::vector<Case> cases = {
      {"bob", "hi", "Trellan message from alice to bob:\n\nhi"},
      {"#general", "  spaced  ", "Trellan message from alice to #general:\n\n  spaced  "},
      {"", "x", "Trellan message from alice to agent:\n\nx"},
      {" \t\n", "x", "Trellan message from alice to agent:\n\nx"},
      {" bob ", "", "Trellan message from alice to  bob :\n\n"},
  };
  for (const auto& c : cases) {
    protocol::TrellanDelivery d;
    d.from = "alice";
    d.target = c.target;
    d.body = c.body;
    EXPECT_EQ(format_app_server_prompt(d), c.text) << c.target;
  }
  // Quote and line break must come out escaped. The comparison is of text, so the order of the
  // keys and the lack of blanks count as well.
  EXPECT_EQ(app_server_prompt_body("a\"b\n"), R"({"parts":[{"text":"a\"b\n","type":"text"}]})");
}

TEST(AppServerReasonPhrase, StandardPhrasesAndUnknownNumbers) {
  // 299 and 599 lie within the usual range but have no standard phrase, so they get the same
  // placeholder as 0, which is no status at all.
  const std::vector<std::pair<int, std::string>> cases = {{200, "OK"},
                                                          {204, "No Content"},
                                                          {404, "Not Found"},
                                                          {418, "I'm a teapot"},
                                                          {429, "Too Many Requests"},
                                                          {500, "Internal Server Error"},
                                                          {511, "Network Authentication Required"},
                                                          {0, "<unknown status code>"},
                                                          {299, "<unknown status code>"},
                                                          {599, "<unknown status code>"}};
  for (const auto& [status, phrase] : cases)
    EXPECT_EQ(atb::net::http_status_text(status), std::to_string(status) + " " + phrase) << status;
}

// With either client the worker may carry its requests on: libcurl's and the local one.
TEST(AppServerClientLimit, ARequestThatOutlastsTheLimitFails) {
  // The same test runs with both makers, so each client has to honour the limit it is given. The
  // lambdas name their return type because both must yield the common base pointer, whichever
  // client they build.
  const std::vector<std::pair<const char*, HttpClientMaker>> clients = {
      {"libcurl",
       [](const net::HttpClientOptions& o) -> std::unique_ptr<net::BlockingHttpClient> {
         return net::CallerHttpClient::create(o);
       }},
      {"local", [](const net::HttpClientOptions& o) -> std::unique_ptr<net::BlockingHttpClient> {
         return std::make_unique<net::LocalHttpClient>(o);
       }}};
  for (const auto& [label, make] : clients) {
    SCOPED_TRACE(label);
    atb_test::FakeVossmere server;
    // The answer comes after 20 seconds and the client's limit is 200 milliseconds, so a client
    // that ignored the limit would get a successful 204 and fail the test.
    server.script("POST", "/session/{id}/prompt_async",
                  {atb_test::FakeResponse::no_content().after(std::chrono::seconds(20))});
    auto client = AppServerClient::create(make, server.base_url(), "s1", std::nullopt,
                                          std::chrono::milliseconds(200));
    ASSERT_TRUE(client.ok());
    // Started after the client is built, so only the request is timed. The bound of 15 seconds
    // leaves a slow machine plenty of room above the limit and still lies below the server's
    // delay.
    auto started = std::chrono::steady_clock::now();
    auto posted = client->post_prompt("hi");
    ASSERT_FALSE(posted.ok());
    // The message is general; that the request ran out of time can be told only from the causes.
    EXPECT_EQ(posted.error().message(), "app-server request failed");
    EXPECT_FALSE(posted.error().causes().empty());
    // Far below the server's delay: the limit, not the answer, ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace atb::app_server
