#pragma once
// The one request loop every REST operation runs through: up to three
// attempts while the service answers 500-599 (waits of 200, 400 and 800 ms),
// transport failures returned at once, 204 read as the JSON text null, and
// every other answer decoded as the service's envelope.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossmere/client/client.hpp"
#include "vossmere/client/error.hpp"
#include "vossmere/wire/wire_records.hpp"

namespace vossmere {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The answer that ended the loop: not a server error (or 204 with no body read).
struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Sends `method` to base_url + path with the JSON text `body` (if any) and the
// query pairs (if any). Yields the final answer, InvalidResponse "Max retries
// exceeded" after three server errors, or Http for a transport failure.
boost::asio::awaitable<VossResult<RawAnswer>> send_request_raw(
    VossMere client, std::string method, std::string path, std::optional<std::string> body = std::nullopt,
    QueryPairs query = {}, std::optional<RequestOptions> options = std::nullopt);

// The envelope of an answer: Http when it does not decode (not Json), the
// data on `ok` true, "Response missing data field" without data, Api on `ok` false.
template <class T>
VossResult<T> decode_envelope(std::uint16_t status, std::string_view body) {
  auto envelope = read_api_response<T>(body);
  if (!envelope.ok()) return VossmereError::http("error decoding response body: " + envelope.error().message);
  auto outcome = api_response_into_result(std::move(envelope).value(), status);
  if (outcome.ok()) return std::move(*outcome.data);
  const ApiFailure& f = *outcome.failure;
  if (f.kind == ApiFailure::Kind::InvalidResponse) return VossmereError::invalid_response(f.message);
  return VossmereError::api(f.code, f.message, f.http_status);
}

// A final answer as the operation's type: 204 reads "null" (Json on failure).
template <class T>
VossResult<T> decode_answer(const RawAnswer& answer) {
  if (answer.status == 204) {
    auto value = read_wire_record<T>("null");
    if (!value.ok()) return VossmereError::json(value.error().message);
    return std::move(value).value();
  }
  return decode_envelope<T>(answer.status, answer.body);
}

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
boost::asio::awaitable<VossResult<T>> send_request(VossMere client, std::string method, std::string path,
                                                   std::optional<std::string> body = std::nullopt,
                                                   QueryPairs query = {},
                                                   std::optional<RequestOptions> options = std::nullopt) {
  auto raw = co_await send_request_raw(std::move(client), std::move(method), std::move(path), std::move(body),
                                       std::move(query), std::move(options));
  if (!raw.ok()) co_return std::move(raw).error();
  co_return decode_answer<T>(raw.value());
}
#pragma GCC diagnostic pop

}  // namespace vossmere
