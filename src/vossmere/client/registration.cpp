/*
 * Keeps per-name registration state for a client and works out agent types and error texts. Tokens
 * and rate-limit blocks live in two maps, each with its own mutex, and the functions lock inside,
 * so callers hold neither. A block is stored as an end time on the client's clock and dropped when
 * a lookup finds it expired. Type inference and message building touch no shared state.
 */
#include "vossmere/client/registration.hpp"

#include "common/unicode.hpp"

namespace vossmere {

// The maps are held through shared_ptr, so copies of these pointers see the same tokens and
// blocks. The clock is a member so that block times can be driven by another source.
TrellanClient::TrellanClient(VossMere rest_client, std::string cli)
    : rest(std::move(rest_client)),
      default_cli(std::move(cli)),
      token_cache(std::make_shared<LockedMap<std::string>>()),
      rate_limits(std::make_shared<LockedMap<SteadyClock::time_point>>()),
      now([] { return SteadyClock::now(); }) {}

// The values in these factories are positional: kind, name, retry seconds, status, message. Zero
// or empty fills what a kind does not use.
RegistrationError RegistrationError::invalid_name() {
  return {Kind::InvalidName, {}, 0, 0, {}};
}
RegistrationError RegistrationError::blocked(std::string name, std::uint64_t retry_after_secs) {
  return {Kind::Blocked, std::move(name), retry_after_secs, 0, {}};
}
RegistrationError RegistrationError::rate_limited(std::string name, std::uint64_t retry_after_secs,
                                                  std::string message) {
  return {Kind::RateLimited, std::move(name), retry_after_secs, 0, std::move(message)};
}
RegistrationError RegistrationError::failed(std::string name, std::uint16_t status, std::string message) {
  return {Kind::Failed, std::move(name), 0, status, std::move(message)};
}
RegistrationError RegistrationError::transport(std::string name, std::string message) {
  return {Kind::Transport, std::move(name), 0, 0, std::move(message)};
}
RegistrationError RegistrationError::missing_token(std::string name) {
  return {Kind::MissingToken, std::move(name), 0, 0, {}};
}

std::string RegistrationError::to_string() const {
  switch (kind_) {
    case Kind::InvalidName:
      return "invalid agent name for registration";
    case Kind::Blocked:
      return "registration for '" + name_ + "' is blocked for " + std::to_string(retry_after_secs_) +
             "s due to previous rate limiting";
    case Kind::RateLimited:
      return "registration for '" + name_ + "' was rate-limited; retry after " +
             std::to_string(retry_after_secs_) + "s: " + message_;
    case Kind::Failed:
      return "registration failed for '" + name_ + "' (" + std::to_string(status_) + "): " + message_;
    case Kind::Transport:
      return "registration transport error for '" + name_ + "': " + message_;
    case Kind::MissingToken:
      return "registration response missing token for '" + name_ + "'";
  }
  return {};
}

// Matches the name exactly as given and returns a copy, which stays valid after the lock is
// released.
std::optional<std::string> cached_registration_token(const TrellanClient& client, std::string_view name) {
  std::lock_guard lock(client.token_cache->mu);
  auto it = client.token_cache->map.find(std::string(name));
  if (it == client.token_cache->map.end()) return std::nullopt;
  return it->second;
}

// Overwrites an earlier token for the name. The name is not trimmed here, while
// registration_cache_remove trims before it erases, so pass it already trimmed.
void registration_cache_store(const TrellanClient& client, std::string_view name, std::string_view token) {
  std::lock_guard lock(client.token_cache->mu);
  client.token_cache->map.insert_or_assign(std::string(name), std::string(token));
}

std::optional<SteadyClock::duration> registration_block_remaining(const TrellanClient& client,
                                                                  std::string_view name) {
  std::string_view trimmed = atb::unicode::trim(name);
  if (trimmed.empty()) return std::nullopt;
  std::lock_guard lock(client.rate_limits->mu);
  auto& map = client.rate_limits->map;
  if (map.empty()) return std::nullopt;
  auto it = map.find(std::string(trimmed));
  if (it == map.end()) return std::nullopt;
  const auto now = client.now();
  // A block ends at its end time, not after it. One stored at second 100 for 60 s has 30 s left at
  // 130 and is erased at 160.
  if (it->second <= now) {
    map.erase(it);
    return std::nullopt;
  }
  return it->second - now;
}

void registration_cache_remove(const TrellanClient& client, std::string_view name) {
  std::string trimmed(atb::unicode::trim(name));
  if (trimmed.empty()) return;
  {
    // The inner scope releases this mutex before the next is taken, so the two are not held
    // together and no lock order arises. A lookup in between can find the token gone and the block
    // still there.
    std::lock_guard lock(client.token_cache->mu);
    client.token_cache->map.erase(trimmed);
  }
  std::lock_guard lock(client.rate_limits->mu);
  client.rate_limits->map.erase(trimmed);
}

void registration_block_store(const TrellanClient& client, std::string_view name,
                              SteadyClock::duration length) {
  // A later block replaces the earlier one even when it ends sooner.
  const auto end = client.now() + length;
  std::lock_guard lock(client.rate_limits->mu);
  client.rate_limits->map.insert_or_assign(std::string(name), end);
}

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The final file-name component of a path written with either separator.
std::string_view final_component(std::string_view word) {
  // Trailing separators go first, so "/opt/codex/" yields "codex" and not an empty name.
  std::string_view path = word;
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // A trailing "." names the folder itself.
  while (path.size() >= 2 && path.back() == '.' && is_separator(path[path.size() - 2])) {
    // Removes the dot and the separator before it, then any further separators: "bin/codex/."
    // becomes "bin/codex". The size test above keeps the index in range.
    path.remove_suffix(2);
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  }
  auto pos = path.find_last_of("/\\");
  std::string_view last = pos == std::string_view::npos ? path : path.substr(pos + 1);
  // With no usable component, as for "/" or "..", the whole word is returned instead of an empty
  // view.
  if (last.empty() || last == "." || last == "..") return word;
  // A bare drive such as "C:" has no file name.
  if (pos == std::string_view::npos && last.size() == 2 && last[1] == ':' &&
      ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z')))
    return word;
  return last;
}

}  // namespace

// Reduces a command line to a known agent type in steps: first word, last path component, text
// before a colon, lower case. "/usr/bin/Codex --full" gives "codex"; a name outside the lists
// below gives nothing.
std::optional<std::string> infer_agent_type(std::string_view cli) {
  std::string_view text = atb::unicode::trim(cli);
  if (text.empty()) return std::nullopt;
  // First word: up to the first white-space character.
  std::string_view word = text;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_char moves pos past the character, so its start is kept to leave a white-space
    // character of several bytes out of the word.
    const std::size_t start = pos;
    if (atb::unicode::is_whitespace(atb::unicode::next_char(text, pos))) {
      word = text.substr(0, start);
      break;
    }
  }
  std::string_view name = final_component(word);
  // Must follow the path step: in "C:\bin\codex" the drive's colon is gone by now, while
  // "claude:x" is cut to "claude".
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  name = atb::unicode::trim(name);
  if (name.empty()) return std::nullopt;
  std::string lower = atb::unicode::to_ascii_lower(name);
  if (lower == "claude" || lower == "claude-code" || lower == "claude_code" || lower == "claudecode")
    return "claude";
  if (lower == "codex" || lower == "gemini" || lower == "aider" || lower == "goose") return lower;
  return std::nullopt;
}

// An unrecognized cli is treated like a missing one. With "bash" and a default of "gemini -y" the
// result is "gemini"; if neither is known, it is "claude".
std::string agent_type_for_spawn(std::optional<std::string_view> cli, std::string_view default_cli) {
  if (cli) {
    if (auto t = infer_agent_type(*cli)) return *t;
  }
  if (auto t = infer_agent_type(default_cli)) return *t;
  return "claude";
}

std::string registration_failure_message(std::string_view name, const RegistrationError& error) {
  std::string text = "failed to register agent '" + std::string(name) + "': " + error.to_string();
  if (error.kind() == RegistrationError::Kind::Blocked ||
      error.kind() == RegistrationError::Kind::RateLimited) {
    // The rate-limited text already says "retry after", so it is normally left alone. The blocked
    // text says "blocked for 30s" instead and gains " (retry after 30s)".
    if (atb::unicode::to_ascii_lower(text).find("retry after") == std::string::npos) {
      text += " (retry after " + std::to_string(error.retry_after_secs()) + "s)";
    }
  }
  return text;
}

void client_call_if_present(const TrellanClient* client, std::string_view name, std::string_view token) {
  // A null client makes this a no-op; otherwise the token is stored under the name as given.
  if (client) registration_cache_store(*client, name, token);
}

}  // namespace vossmere
