/*
 * Turns an agent name into a token, first from the shared cache and otherwise by a spawn request
 * whose outcome updates the cache and the rate-limit blocks. The client is passed by value, but
 * its copies share both maps through shared_ptr, so a token or block stored in one call is seen by
 * later ones. The retrying variant wraps the single attempt and decides by error kind whether
 * another try is worthwhile.
 */
#include "vossmere/client/spawn.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "common/unicode.hpp"
#include "vossmere/client/operations.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossmere {

boost::asio::awaitable<RegistrationResult> spawn_agent(TrellanClient client, std::string raw_name,
                                                       std::optional<std::string> cli) {
  // Trimmed before any lookup because the cache matches names exactly; " bob " and "bob" thus
  // share one token and one block.
  std::string name(atb::unicode::trim(raw_name));
  if (name.empty()) co_return RegistrationError::invalid_name();
  // The cache is asked before the block, so a known token is returned even while the name is
  // blocked.
  if (auto token = cached_registration_token(client, name)) co_return std::move(*token);
  if (auto remaining = registration_block_remaining(client, name)) {
    // The cast drops fractions: 59.9 s left reports 59, and 0.4 s would report 0, so it is raised
    // to 1.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*remaining).count();
    co_return RegistrationError::blocked(name, secs < 1 ? 1 : static_cast<std::uint64_t>(secs));
  }

  SpawnAgentRequest request;
  request.name = name;
  request.cli =
      agent_type_for_spawn(cli ? std::optional<std::string_view>(*cli) : std::nullopt, client.default_cli);
  request.task = "trellan worker session for " + name;

  auto answer = co_await request_spawn_agent(client.rest, std::move(request));
  if (answer.ok()) {
    std::string token = std::move(answer.value().token);
    // Trimming serves only this test; the token is stored and returned as received.
    if (atb::unicode::trim(token).empty()) co_return RegistrationError::missing_token(name);
    registration_cache_store(client, name, token);
    {
      // The inner scope releases the mutex before the coroutine returns. Erasing a name that has
      // no entry does nothing.
      std::lock_guard lock(client.rate_limits->mu);
      client.rate_limits->map.erase(name);
    }
    co_return token;
  }
  const VossmereError& error = answer.error();
  if (error.is_api()) {
    std::string text = error.message() + " (code: " + error.code() + ")";
    if (error.status() == 429) {
      // Later calls for this name are refused locally until the block ends, without reaching the
      // service.
      registration_block_store(client, name, kRateLimitBlock);
      co_return RegistrationError::rate_limited(name, static_cast<std::uint64_t>(kRateLimitBlock.count()),
                                                std::move(text));
    }
    co_return RegistrationError::failed(name, error.status(), std::move(text));
  }
  co_return RegistrationError::transport(name, error.to_string());
}

boost::asio::awaitable<SpawnOutcome> spawn_agent_with_retries(TrellanClient client, std::string name,
                                                              std::optional<std::string> cli) {
  // A negative scale counts as 0, which retries without a pause; 0.5 turns the 2000 ms into 1000.
  const double scale = client.rest.retry_wait_scale < 0 ? 0.0 : client.rest.retry_wait_scale;
  const auto wait = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(static_cast<double>(kSpawnRetryWait.count()) * scale)));
  auto executor = co_await boost::asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    RegistrationResult result = co_await spawn_agent(client, name, cli);
    if (result.ok()) co_return SpawnOutcome::registered(result.token());
    const RegistrationError& error = result.error();
    switch (error.kind()) {
      // After a 429 the block outlasts the unscaled 2 s pause, so the next attempts come back as
      // Blocked without a request.
      case RegistrationError::Kind::Blocked:
      case RegistrationError::Kind::RateLimited:
      case RegistrationError::Kind::Transport:
        break;
      default:
        co_return SpawnOutcome::fatal(error);
    }
    // Checked before the wait, so three failed attempts pause only twice and the last error is the
    // one reported.
    if (attempt + 1 >= kSpawnAttempts) co_return SpawnOutcome::retries_exhausted(error);
    boost::asio::steady_timer timer(executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

SpawnOutcome spawn_without_client(std::string name) {
  return SpawnOutcome::fatal(
      RegistrationError::transport(std::move(name), "SDK trellan client not initialized"));
}

}  // namespace vossmere
