// A broker without --persist whose owner never renews its lease ends by
// itself after 120 s (at the first lease tick past it); it says why on
// standard error, where its start was seen, and as a warning in its log
// file. The test waits out the real lease.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/broker/broker_env.hpp"
#include "e2e/broker/fake_service_process.hpp"

namespace atb_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of_files_in(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

TEST(OwnerLeaseEnd, ABrokerLeftAloneSaysWhyItEnds) {
  FakeServiceProcess fake;
  TempDir dir;
  auto options = broker_options(dir, fake.base_url());
  options.args = {"--name", "leased"};
  // The default: the log goes to its daily file, not to standard error.
  options.env["AGENT_TRELLAN_BROKER_LOG"] = "file";
  options.env["LOCALAPPDATA"] = dir.path() + "/appdata";
  options.env["NO_COLOR"] = "1";
  BrokerProcess broker(std::move(options));
  ASSERT_TRUE(broker.wait_listening()) << broker.stderr_text();
  ASSERT_EQ(broker.wait_exit(200s), 0) << broker.stderr_text();
  const std::string said = broker.stderr_text();
  EXPECT_NE(said.find("[agent-trellan] owner lease expired \u2014 shutting down"), std::string::npos) << said;
  const std::string log = text_of_files_in(fs::path(dir.path()) / "appdata");
  const auto at = log.find("owner lease expired \u2014 shutting down");
  ASSERT_NE(at, std::string::npos) << log;
  const auto line_start = log.rfind('\n', at);
  const std::string line = log.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start);
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
}

}  // namespace
}  // namespace atb_test
