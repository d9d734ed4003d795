// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/listen_api/routes/delivery_routes.hpp"

#include "broker/listen_api/error_responses.hpp"
#include "broker/listen_api/forward.hpp"
#include "broker/listen_api/routes/route_reply.hpp"
#include "broker/loop_messages/delivery_mode.hpp"
#include "broker/types/agent_spec.hpp"
#include "broker/types/api_bodies.hpp"
#include "broker/types/inbound_queue_json.hpp"

namespace atb::listen_api::routes {

namespace {

using Json = nlohmann::json;
namespace api = runtime::api_request;

std::string mode_text(runtime::InboundDeliveryMode mode) {
  return std::string(runtime::inbound_delivery_mode_text(mode));
}

// The reply_body overloads turn each successful reply type into its 200 body. forward_named picks
// one by the type the reply holds, so a new typed request needs an overload for its reply here or
// the visit does not compile.
Json reply_body(runtime::InboundDeliveryMode mode) {
  return Json{{"mode", mode_text(mode)}};
}
Json reply_body(const runtime::SetDeliveryModeOutcome& o) {
  return Json{{"flushed", o.flushed}, {"mode", mode_text(o.mode)}};
}
Json reply_body(const std::vector<types::InboundQueueEntry>& queue) {
  // Starting from an explicit array keeps a queue without pending entries as [] instead of null.
  Json pending = Json::array();
  for (auto& entry : types::collect_pending_deliveries(queue)) pending.push_back(std::move(entry));
  return Json{{"pending", std::move(pending)}};
}
// The bare count overload gives only "flushed"; a mode change reports its count together with the
// mode through the SetDeliveryModeOutcome overload.
Json reply_body(std::uint64_t flushed) {
  return Json{{"flushed", flushed}};
}

// The four typed kinds: a value, or the name of a worker that is not there.
template <class Kind>
boost::asio::awaitable<HttpResponse> forward_named(const ApiState& state, Kind request) {
  auto forwarding = forward_to_loop(state.request_tx, std::move(request));
  auto answer = co_await std::move(forwarding);
  // Every hand-over failure gets the same answer here; answer.failure is not looked at.
  if (!answer) co_return internal_channel_closed_response();
  co_return std::visit(
      [](const auto& value) -> HttpResponse {
        // This has to be if constexpr: the visitor is compiled for each alternative, and
        // NoSuchWorker has no reply_body overload.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, runtime::NoSuchWorker>) {
          return no_worker_reply(value.name);
        } else {
          return json_response(200, reply_body(value));
        }
      },
      *answer.reply);
}

// Subscribe and unsubscribe: the loop's error text is the message itself.
template <class Kind>
boost::asio::awaitable<RouteOutcome> change_channels(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto body = json_body(request, types::channel_sub_body_extract);
  if (rejected(body)) co_return rejection(std::move(body));
  Kind change;
  change.name = std::move(name);
  change.channels = extracted(std::move(body)).channels;
  // The list is checked before the request is queued, so a refused list changes nothing in the
  // loop.
  if (auto refusal = types::channel_list_refusal(change.channels))
    co_return json_response(400, failure_body(std::move(*refusal)));
  auto forwarding = forward_to_loop(state.request_tx, std::move(change));
  auto answer = co_await std::move(forwarding);
  if (!answer) co_return internal_channel_closed_response();
  if (auto* value = std::get_if<Json>(&*answer.reply)) co_return json_response(200, *value);
  // Whatever the error text says, the client sees 404 with the code agent_not_found; only the
  // message varies.
  co_return api_error_response(404, "agent_not_found",
                               std::get<runtime::ApiErrorText>(*answer.reply).message);
}

}  // namespace

HttpResponse no_worker_reply(const std::string& name) {
  return api_error_response(404, "agent_not_found", "agent_not_found: no worker named '" + name + "'");
}

Extracted<runtime::InboundDeliveryMode> requested_delivery_mode(const std::string& mode) {
  // Either return converts to Extracted, so a caller has to test rejected() before taking the mode
  // out.
  if (auto parsed = runtime::parse_inbound_delivery_mode(mode)) return *parsed;
  return api_error_response(
      400, "invalid_mode",
      "unsupported inbound delivery mode '" + mode + "' (expected 'auto_inject' or 'manual_flush')");
}

// The name is not checked here. An unknown worker comes back from the loop as NoSuchWorker, which
// forward_named turns into the 404; the other handlers built on forward_named rely on the same
// path.
boost::asio::awaitable<RouteOutcome> get_delivery_mode_handler(const ApiState& state, HttpRequest request) {
  api::GetDeliveryMode get;
  get.name = request.param("name");
  auto forwarding = forward_named(state, std::move(get));
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> set_delivery_mode_handler(const ApiState& state, HttpRequest request) {
  std::string name = request.param("name");
  auto body = json_body(request, types::inbound_mode_body_extract);
  if (rejected(body)) co_return rejection(std::move(body));
  // Two refusals come before the hand-over: first a body that does not fit, then a mode text that
  // does not parse. Both leave the worker's mode untouched.
  auto mode = requested_delivery_mode(extracted(std::move(body)).mode);
  if (rejected(mode)) co_return rejection(std::move(mode));
  api::SetDeliveryMode set;
  set.name = std::move(name);
  set.mode = extracted(std::move(mode));
  auto forwarding = forward_named(state, std::move(set));
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

// The loop replies with queue entries, and reply_body reduces them to the pending ones, so
// filtering happens on this side of the hand-over.
boost::asio::awaitable<RouteOutcome> list_pending_deliveries_handler(const ApiState& state, HttpRequest request) {
  api::PendingDeliveries list;
  list.name = request.param("name");
  auto forwarding = forward_named(state, std::move(list));
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

// The request's body is not read here; the path name alone selects the queue to flush.
boost::asio::awaitable<RouteOutcome> flush_pending_deliveries_handler(const ApiState& state, HttpRequest request) {
  api::Flush flush;
  flush.name = request.param("name");
  auto forwarding = forward_named(state, std::move(flush));
  HttpResponse response = co_await std::move(forwarding);
  co_return response;
}

boost::asio::awaitable<RouteOutcome> subscribe_channels_handler(const ApiState& state, HttpRequest request) {
  // This is a plain function that returns change_channels' coroutine. The request is moved into
  // that coroutine's own parameter, so it survives this return, while state is held by reference
  // and must outlive the awaiting.
  return change_channels<api::Subscribe>(state, std::move(request));
}

boost::asio::awaitable<RouteOutcome> unsubscribe_channels_handler(const ApiState& state, HttpRequest request) {
  // The template argument is the only difference from subscribing, so both share the same body
  // checks and error answers.
  return change_channels<api::Unsubscribe>(state, std::move(request));
}

}  // namespace atb::listen_api::routes
