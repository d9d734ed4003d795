#pragma once
// Agent tokens obtained through the spawn call, kept per workspace client:
// the tokens already issued (by agent name) and a local block per name after
// the service answered 429. Nothing is persisted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "vossmere/client/client.hpp"

namespace vossmere {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;

template <class V>
struct LockedMap {
  std::mutex mu;
  std::unordered_map<std::string, V> map;
};

struct TrellanClient {
  TrellanClient(VossMere rest, std::string default_cli);

  VossMere rest;
  std::string default_cli;
  std::shared_ptr<LockedMap<std::string>> token_cache;
  std::shared_ptr<LockedMap<SteadyClock::time_point>> rate_limits;
  // The monotonic clock of the blocks; replaceable for tests.
  SteadyNow now;
};

class RegistrationError {
 public:
  enum class Kind { InvalidName, Blocked, RateLimited, Failed, Transport, MissingToken };

  static RegistrationError invalid_name();
  static RegistrationError blocked(std::string name, std::uint64_t retry_after_secs);
  static RegistrationError rate_limited(std::string name, std::uint64_t retry_after_secs,
                                        std::string message);
  static RegistrationError failed(std::string name, std::uint16_t status, std::string message);
  static RegistrationError transport(std::string name, std::string message);
  static RegistrationError missing_token(std::string name);

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  std::uint64_t retry_after_secs() const { return retry_after_secs_; }
  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }

  std::string to_string() const;

 private:
  RegistrationError(Kind kind, std::string name, std::uint64_t retry, std::uint16_t status,
                    std::string message)
      : kind_(kind),
        name_(std::move(name)),
        retry_after_secs_(retry),
        status_(status),
        message_(std::move(message)) {}
  Kind kind_;
  std::string name_;
  std::uint64_t retry_after_secs_ = 0;
  std::uint16_t status_ = 0;
  std::string message_;
};

// An agent token or the reason none was obtained.
class RegistrationResult {
 public:
  RegistrationResult(std::string token) : value_(std::move(token)) {}        // NOLINT
  RegistrationResult(RegistrationError error) : value_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const std::string& token() const { return std::get<0>(value_); }
  const RegistrationError& error() const { return std::get<1>(value_); }

 private:
  std::variant<std::string, RegistrationError> value_;
};

// Exact name, no trimming.
std::optional<std::string> cached_registration_token(const TrellanClient& client, std::string_view name);
void registration_cache_store(const TrellanClient& client, std::string_view name, std::string_view token);
// Trimmed name; an expired block is removed on this lookup.
std::optional<SteadyClock::duration> registration_block_remaining(const TrellanClient& client,
                                                                  std::string_view name);
// Trimmed name; removes the token, then the block.
void registration_cache_remove(const TrellanClient& client, std::string_view name);
// Stores a block ending `length` from now under the exact name.
void registration_block_store(const TrellanClient& client, std::string_view name,
                              SteadyClock::duration length);

// "claude", "codex", "gemini", "aider", "goose", or none.
std::optional<std::string> infer_agent_type(std::string_view cli);
std::string agent_type_for_spawn(std::optional<std::string_view> cli, std::string_view default_cli);

// "failed to register agent '{name}': {error}", with " (retry after Ns)"
// added to block and rate-limit texts that do not say so already.
std::string registration_failure_message(std::string_view name, const RegistrationError& error);

// Seeds the token cache when the workspace has a registration client.
void client_call_if_present(const TrellanClient* client, std::string_view name, std::string_view token);

}  // namespace vossmere
