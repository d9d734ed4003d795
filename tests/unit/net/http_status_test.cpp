/*
 * Checks that a status number becomes its digits, a space and the standard phrase, and that
 * numbers without a phrase, even 0, still give a text with a placeholder in its place.
 */
#include "net/http_status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatusText, StandardPhrasesAndUnknownNumbers) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {401, "401 Unauthorized"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(atb::net::http_status_text(c.status), c.text);
}

}  // namespace
