/*
 * Carries out requests as an agent of one workspace, with tokens obtained through the registration
 * client. Sending a message builds an agent-level client first and then chooses the channel or
 * direct-message call. Spawn requests use the registration client directly, and the timed form
 * races that same call against a timer. The coroutines take the client by value, which keeps the
 * shared registration client alive while a call is pending.
 */
#include "broker/service/posting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/unicode.hpp"
#include "vossmere/client/operations.hpp"
#include "vossmere/client/spawn.hpp"

namespace atb::service {

namespace asio = boost::asio;

namespace {
constexpr const char* kNotInitialized = "SDK trellan client not initialized";
}

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Result<vossmere::VossMere>> build_sdk_trellan_client(WorkspaceServiceClient client) {
  if (!client.registration) co_return Error(kNotInitialized);
  std::string name(unicode::trim(client.agent_name));
  auto token = co_await vossmere::spawn_agent(*client.registration, name, client.default_cli);
  if (!token.ok()) co_return Error(token.error().to_string());
  // The agent-level client is derived from the registration client's `rest`, with the agent's
  // token as its key.
  auto agent = vossmere::vossmere_client_from_key(client.registration->rest, token.token());
  // Wrapped as a registration error so that this failure reads like one from the registration
  // itself.
  if (!agent.ok())
    co_return Error(vossmere::RegistrationError::transport(name, agent.error().to_string()).to_string());
  co_return std::move(agent).value();
}

asio::awaitable<Result<void>> send_vossmere_message(WorkspaceServiceClient client, std::string target,
                                                    std::string text,
                                                    std::optional<vossmere::MessageInjectionMode> mode) {
  // Decided before `target` is moved away. The empty test guards `front()`, which is undefined on
  // an empty string.
  bool to_channel = !target.empty() && target.front() == '#';
  auto built = co_await build_sdk_trellan_client(std::move(client));
  // A build error passes through unchanged, while the send errors below are prefixed with the
  // operation that failed.
  if (!built.ok()) co_return std::move(built).error();
  if (to_channel) {
    vossmere::PostMessageRequest body;
    body.text = std::move(text);
    body.mode = mode;
    auto sent = co_await vossmere::send_to_channel(built.value(), std::move(target), std::move(body));
    if (!sent.ok()) co_return Error("vossmere send_to_channel failed: " + sent.error().to_string());
  } else {
    vossmere::SendDmRequest body;
    body.to = std::move(target);
    body.text = std::move(text);
    body.mode = mode;
    auto sent = co_await vossmere::send_dm(built.value(), std::move(body));
    if (!sent.ok()) co_return Error("vossmere send_dm failed: " + sent.error().to_string());
  }
  co_return ok();
}

asio::awaitable<vossmere::RegistrationResult> request_vossmere_spawn(WorkspaceServiceClient client,
                                                                     std::string name,
                                                                     std::optional<std::string> cli) {
  std::string trimmed(unicode::trim(name));
  if (!client.registration) co_return vossmere::RegistrationError::transport(trimmed, kNotInitialized);
  auto result = co_await vossmere::spawn_agent(*client.registration, trimmed, std::move(cli));
  co_return result;
}

asio::awaitable<std::optional<vossmere::RegistrationResult>> request_vossmere_spawn_within(
    WorkspaceServiceClient client, std::string name, std::optional<std::string> cli,
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The limit starts counting here, before the registration has begun: the call below only creates
  // the coroutine, which first runs when the race is awaited.
  asio::steady_timer timer(ex, limit);
  auto registering = request_vossmere_spawn(std::move(client), std::move(name), std::move(cli));
  // `as_tuple` delivers a cancelled wait as an error code instead of an exception when the
  // registration finishes first.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(registering) || std::move(expiry);
  // `||` cancels the loser and waits for it to finish, so returning promptly at the limit depends
  // on the registration responding to cancellation.
  auto outcome = co_await std::move(race);
  // Index 1 is the timer, the right-hand operand; index 0 holds the registration's result, success
  // or error.
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

#pragma GCC diagnostic pop

}  // namespace atb::service
