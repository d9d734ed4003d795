/*
 * Sends one REST request over Asio, repeats it while the answer is a server error, and hands back
 * the status and body undecoded. Each pass builds a fresh request from the same arguments, sends
 * it, then either returns or sleeps for that attempt's entry in client.retry_waits. The
 * send_request template awaits this coroutine and does the typed decoding.
 */
#include "vossmere/client/request_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "net/http_client_asio.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vossmere {

namespace {

constexpr std::size_t kAttemptLimit = 3;

// Both ends count: 500 and 599 are server errors, 499 and 600 are not.
bool is_server_error(int status) {
  return status >= 500 && status <= 599;
}

}  // namespace

boost::asio::awaitable<VossResult<RawAnswer>> send_request_raw(VossMere client, std::string method,
                                                               std::string path,
                                                               std::optional<std::string> body,
                                                               QueryPairs query,
                                                               std::optional<RequestOptions> options) {
  const std::string url = client.base_url + path;
  auto executor = co_await boost::asio::this_coro::executor;
  // The length of retry_waits bounds the number of requests; an empty list sends nothing and ends
  // in the max-retries result.
  for (std::size_t attempt = 0; attempt < client.retry_waits.size(); ++attempt) {
    // Built anew on each pass because the send below moves the request away.
    BuiltRequest built = build_request(client, method, url, options ? &*options : nullptr);
    add_query(built, query);
    if (body) add_json_body(built, *body);
    if (built.failure) co_return VossmereError::http("builder error: " + *built.failure);

    atb::net::HttpOutcome outcome = co_await atb::net::async_send(
        client.http, to_http_request(std::move(built)), boost::asio::use_awaitable);
    if (!outcome.ok()) co_return VossmereError::http(outcome.error().message);

    atb::net::HttpResponse& response = outcome.response();
    // A 503 on attempt 0 waits retry_waits[0] and goes round again; a 404 or 429 is returned at
    // once.
    if (is_server_error(response.status) && attempt < kAttemptLimit) {
      boost::asio::steady_timer timer(executor, client.retry_waits[attempt]);
      co_await timer.async_wait(boost::asio::use_awaitable);
      continue;
    }
    co_return RawAnswer{static_cast<std::uint16_t>(response.status), std::move(response.body)};
  }
  co_return VossmereError::invalid_response(kMaxRetriesExceeded);
}

}  // namespace vossmere
