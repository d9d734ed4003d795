/*
 * Filters an agent's argument list down to those its app server also gets. One pass compares each
 * argument with two fixed tables, one of options that carry a value and one of bare flags, and
 * copies the hits in their original order. Whatever is in neither table is dropped silently.
 */
#include "broker/codex_session/app_server_args.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace atb::codex_session {

namespace {

constexpr std::array<std::string_view, 9> kValueOptions = {"-c",
                                                           "-s",
                                                           "--cd",
                                                           "--cwd",
                                                           "--config",
                                                           "--profile",
                                                           "--sandbox",
                                                           "--approval-policy",
                                                           "--ask-for-approval"};
constexpr std::array<std::string_view, 2> kFlags = {"--full-auto",
                                                    "--dangerously-bypass-approvals-and-sandbox"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view arg) {
  return std::find(set.begin(), set.end(), arg) != set.end();
}

}  // namespace

std::vector<std::string> codex_app_server_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // The first "=" splits the name off, so "--config=a=b" is looked up as "--config" and copied
    // whole. An argument with "=" is never compared with the flags: "--full-auto=1" is dropped.
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      if (one_of(kValueOptions, std::string_view(arg).substr(0, eq))) out.push_back(arg);
    } else if (one_of(kValueOptions, arg)) {
      // An option in last place has no value to go with it and is left out.
      if (i + 1 < args.size()) {
        out.push_back(arg);
        out.push_back(args[i + 1]);
      }
      // Steps over the value, so that a value such as "--" or "--full-auto" is not itself read as
      // an argument.
      ++i;
    } else if (one_of(kFlags, arg)) {
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace atb::codex_session
