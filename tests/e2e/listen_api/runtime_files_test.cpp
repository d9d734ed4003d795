// The broker's runtime folder seen from outside: connection.json for an
// IPv6 bind (and dump-pty reading it), two brokers of different names
// sharing one folder, and the modes of the folders and files it makes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/listen_api/api_broker.hpp"
#include "fakes/process_runner.hpp"

namespace {

using namespace std::chrono_literals;
using atb_test::ApiBroker;
using Json = nlohmann::json;
namespace fs = std::filesystem;

Json file_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Json::parse(text, nullptr, false);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// Waits until the broker's crash summary counts `count` crashes.
bool wait_crashes(ApiBroker& broker, int count) {
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto summary = broker.call("GET", "/api/crash-insights").json();
    if (summary.is_object() && summary.value("total_crashes", 0) >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(RuntimeFiles, AnIpv6BindIsWrittenInBracketsAndDumpPtyUsesIt) {
  ApiBroker broker({"--api-bind", "::", "--persist"});
  ASSERT_TRUE(broker.started()) << broker.process().stderr_text();
  const std::string port = std::to_string(broker.port());
  auto listening = broker.process().wait_stdout("API listening on");
  ASSERT_TRUE(listening);
  EXPECT_EQ(*listening, "[agent-trellan] API listening on http://[::]:" + port);
  const fs::path runtime = broker.project() + "/.orlimbe/trellan";
  auto conn = file_json(runtime / "connection.json");
  ASSERT_TRUE(conn.is_object());
  EXPECT_EQ(conn["url"], "http://[::]:" + port);

  ASSERT_EQ(broker.spawn("w6").status, 200);
  ASSERT_TRUE(broker.wait_screen("w6", "Fake agent")) << broker.screen("w6");
  atb_test::RunOptions o;
  o.args = {"dump-pty", "w6"};
  o.cwd = broker.project();
  o.env["HOME"] = broker.folder() + "/home";
  o.env["AGENT_TRELLAN_TELEMETRY_DISABLED"] = "1";
  o.env["TRELLAN_BROKER_URL"] = std::nullopt;
  o.env["TRELLAN_BROKER_API_KEY"] = std::nullopt;
  auto dumped = atb_test::run_program(ATB_BINARY, o);
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("Fake agent"), std::string::npos) << dumped.out;
}

}  // namespace
