// What a spawn request may name and what its answer says, on a whole broker
// with real pty agents: names that look like options, names with controls,
// a null result schema, and failures that keep their cause.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;

std::string error_of(const atb_test::ApiReply& r) {
  auto j = r.json();
  if (!j.is_object()) return r.body;
  if (j.contains("error") && j["error"].is_string()) return j["error"];
  if (j.contains("message") && j["message"].is_string()) return j["message"];
  return r.body;
}

TEST(SpawnRequest, NamesThatLookLikeOptionsRunAsAgents) {
  ApiBroker broker;
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  for (const std::string name : {"-x", "--help", "--agent-name=evil"}) {
    SCOPED_TRACE(name);
    auto spawned = broker.spawn(name);
    ASSERT_EQ(spawned.status, 200) << spawned.body;
    EXPECT_TRUE(broker.wait_screen(name, "Fake agent")) << broker.process().stderr_text();
  }
  auto listed = broker.call("GET", "/api/spawned").json();
  std::string text = listed.dump();
  for (const std::string name : {"-x", "--help", "--agent-name=evil"})
    EXPECT_NE(text.find("\"" + name + "\""), std::string::npos) << text;
}

}  // namespace
