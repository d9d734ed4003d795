/*
 * Turns a provider, a message and extra arguments into a program line, and checks separately that
 * the line can be handed to a process unharmed; the caller runs that check before spawning.
 */
#include "broker/headless/command_line.hpp"

namespace atb::headless {

HeadlessCommandLine build_headless_command(protocol::HeadlessProvider provider, std::string_view message,
                                           const std::vector<std::string>& extra_args) {
  HeadlessCommandLine line;
  line.program = std::string(protocol::headless_provider_text(provider));
  if (provider == protocol::HeadlessProvider::Claude) {
    line.args = {"-p", "--dangerously-skip-permissions"};
  } else {
    line.args = {"run"};
    line.env.emplace_back("OPENCODE_PERMISSION", std::string(kOpencodePermission));
  }
  // Extra arguments must stay ahead of "--", or they would be read as message text. For opencode,
  // extra "--x" and message "-v" give: run --x -- -v.
  line.args.insert(line.args.end(), extra_args.begin(), extra_args.end());
  // Claude Code's options that take several values (--mcp-config, --allowedTools ...)
  // would swallow a message that follows them: "--" ends its options, as it documents.
  if (provider == protocol::HeadlessProvider::Claude || (!message.empty() && message.front() == '-'))
    line.args.emplace_back("--");
  line.args.emplace_back(message);
  return line;
}

std::optional<std::string> unpassable_command_reason(const HeadlessCommandLine& line) {
  // Searches the string's full length, so it finds a NUL in the middle, where a C string would
  // already have ended.
  auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (const auto& a : line.args)
    if (holds_nul(a))
      return std::string("an argument holds a NUL character, which no program argument can carry");
  for (const auto& [k, v] : line.env)
    if (holds_nul(k) || holds_nul(v))
      return std::string(
          "an environment value holds a NUL character, which no program environment can carry");
  return std::nullopt;
}

}  // namespace atb::headless
