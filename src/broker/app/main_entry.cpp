#include "broker/app/main_entry.hpp"

#include <cstdio>

#include "common/platform.hpp"

namespace atb::app {

int main_entry(int /*argc*/, char** /*argv*/) {
  platform::ignore_sigpipe();
  std::fputs("Agent trellan broker and worker runtime\n", stdout);
  return 0;
}

}  // namespace atb::app
