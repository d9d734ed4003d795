// The entry of the real-program tests: they run only inside the sandbox of
// scripts/real-agents.sh (a network namespace with nothing but loopback,
// not as root), so that nothing these programs do can leave the machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "real_agents/program_paths.hpp"

namespace atb_test::real_agents {
namespace {

std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    std::fprintf(stderr, "%s is not set: run these tests through scripts/real-agents.sh test\n", name);
    std::exit(2);
  }
  return value;
}

// Why this process is not in the sandbox, or empty when it is. The links
// are read from /proc/self/net/dev, which shows this process's own network
// namespace (/sys/class/net shows the one sysfs was mounted in).
std::string outside_sandbox() {
  std::ifstream dev("/proc/self/net/dev");
  if (!dev) return "the network links cannot be read";
  std::string line;
  int links = 0;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    auto start = line.find_first_not_of(' ');
    std::string link = line.substr(start, colon - start);
    if (link != "lo") return "network link " + link + " is present";
    ++links;
  }
  if (links == 0) return "no loopback link";
  if (::geteuid() == 0) return "running as root";
  return {};
}

}  // namespace

std::string broker_binary() { return required_env("ATB_REAL_BROKER"); }
std::string fakes_dir() { return required_env("ATB_REAL_FAKES_DIR"); }

}  // namespace atb_test::real_agents

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto why = atb_test::real_agents::outside_sandbox(); !why.empty()) {
    std::fprintf(stderr, "refusing to start the real agent programs outside the sandbox: %s\n", why.c_str());
    return 2;
  }
  return RUN_ALL_TESTS();
}
