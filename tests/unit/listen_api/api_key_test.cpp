// The key check's headers and bearer tokens.

#include <gtest/gtest.h>

#include "broker/listen_api/api_key.hpp"

namespace {

using namespace atb::listen_api;

// Method and target are fixed, so the outcome of a check varies only with the headers and the
// configured key.
HttpRequest with_headers(HeaderList headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/api/status";
  r.headers = std::move(headers);
  return r;
}

// The scheme matches in any case but must be followed by white space, Unicode spaces included. The
// rest is trimmed at the ends only, so "Bearer k x" gives "k x", and an empty rest gives no token.
TEST(BearerToken, ReadsTheSchemeAndTheRest) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"bearer k", "k"},
      {"BEARER\tk", "k"},
      {"Bearer   k ", "k"},
      {"  Bearer k  ", "k"},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Basic k", std::nullopt},
      {"Bearer k x", "k x"},
      {"Bearerk", std::nullopt},
      {"Bearer\xC2\xA0k", "k"},                  // U+00A0 splits
      {"Bearer\xE3\x80\x80k\xE3\x80\x80", "k"},  // U+3000 splits and trims
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.value), c.token) << c.value;
}

TEST(RequireApiKey, FollowsHeaderPrecedence) {
  const std::optional<std::string> key = std::string("s3cret");
  struct Case {
    HeaderList headers;
    bool passes;
  };
  // A usable x-api-key decides alone: a wrong one fails even beside a correct bearer token. A
  // blank or non-ASCII one is passed over and the authorization header is tried. When x-api-key is
  // repeated, the first one counts.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"x-api-key", "s3cret"}}, true},
      {{{"X-API-KEY", "  s3cret\t"}}, true},
      {{{"x-api-key", "S3CRET"}}, false},
      {{{"x-api-key", "s3cre"}}, false},
      {{{"x-api-key", "s3cret!"}}, false},
      {{{"x-api-key", "wrong"}, {"authorization", "Bearer s3cret"}}, false},
      {{{"x-api-key", "   "}, {"authorization", "Bearer s3cret"}}, true},
      {{{"x-api-key", "s\xC3\xA9"}, {"authorization", "Bearer s3cret"}}, true},
      {{{"authorization", "bearer s3cret"}}, true},
      {{{"authorization", "Bearer s3cret x"}}, false},
      {{{"authorization", "Basic s3cret"}}, false},
      {{{"authorization", "Bearer s3cret\xC3\xA9"}}, false},
      {{{"x-api-key", "s3cret"}, {"x-api-key", "other"}}, true},
      {{{"x-api-key", "other"}, {"x-api-key", "s3cret"}}, false},
  };
  // The index identifies the case, since it is the only label a failure prints.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(require_api_key(key, with_headers(cases[i].headers)), cases[i].passes) << "case " << i;
  // With no key configured, a request without headers passes.
  EXPECT_TRUE(require_api_key(std::nullopt, with_headers({})));
}

// Routers with different keys in one thread: each request is checked
// against its own router's key, whichever was checked before.
TEST(RequireApiKey, EachCheckUsesItsOwnKey) {
  // Keys alternate and come back, so a result or key kept from an earlier check would show up as a
  // wrong answer.
  const std::vector<std::string> keys = {"first-key", "second-key", "first-key", "", "second-key"};
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const bool passes = require_api_key(keys[i], with_headers({{"x-api-key", keys[j]}}));
      // An empty configured key lets nothing through, not even an equal header.
      EXPECT_EQ(passes, !keys[i].empty() && keys[i] == keys[j]) << i << " " << j;
    }
}

TEST(RequireApiKey, UnauthorizedBodyIsExact) {
  // Compared as a string, so member order and spacing count as well.
  EXPECT_EQ(
      unauthorized_response(),
      R"({"error":{"code":"unauthorized","message":"Missing or invalid API key","retryable":false,"statusCode":401}})");
  auto r = unauthorized_http_response();
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.content_type, "application/json");
}

}  // namespace
