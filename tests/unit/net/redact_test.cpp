/*
 * Feeds a table of texts to redact_url and compares each whole result, so what must stay is
 * checked as strictly as what must go.
 */
#include "net/redact.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* expected;
};

// A key counts only as a whole, in either case: "Api_Key" is hidden, "monkey" is not. A value runs
// up to a space, quote, & or #, so "s3cr3t: refused" loses its colon too.
TEST(RedactUrl, HidesSecretQueryValuesAndPasswords) {
  const Case cases[] = {
      {"wss://gw.example/v1/ws?token=abc123&origin_surface=sdk",
       "wss://gw.example/v1/ws?token=REDACTED&origin_surface=sdk"},
      {"ws://127.0.0.1:9/v1/ws?origin_surface=sdk&token=t%20x",
       "ws://127.0.0.1:9/v1/ws?origin_surface=sdk&token=REDACTED"},
      {"https://h/x?TOKEN=a&Api_Key=b&key=c&x=1#frag",
       "https://h/x?TOKEN=REDACTED&Api_Key=REDACTED&key=REDACTED&x=1#frag"},
      {"https://h/x?tokens=a&monkey=b", "https://h/x?tokens=a&monkey=b"},
      {"https://h/x?token=", "https://h/x?token="},
      {"https://user:pw@h/x", "https://user:REDACTED@h/x"},
      {"https://user@h/x", "https://user@h/x"},
      {"failed to open wss://h/v1/ws?token=s3cr3t: refused",
       "failed to open wss://h/v1/ws?token=REDACTED refused"},
      {"a \"ws://h/?access_token=q\" b", "a \"ws://h/?access_token=REDACTED\" b"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(atb::net::redact_url(c.input), c.expected) << c.input;
}

}  // namespace
