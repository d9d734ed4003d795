#include "broker/listen_api/event_broadcast.hpp"

#include "broker/protocol/broker_event.hpp"
#include "common/log.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace atb::listen_api {

namespace {

constexpr std::string_view kTarget = "trellan_broker::listen_api";

std::optional<std::uint64_t> own_seq(const nlohmann::json& event) {
  auto it = event.find("seq");
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  // Built events hold signed integers; what counts is the number written.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

boost::asio::awaitable<void> event_broadcast_task(runtime::FrameReceiver events, DashboardSender broadcast,
                                                  ReplayBuffer replay) {
  for (;;) {
    auto receiving = events.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) co_return;
    if (frame->type != "event" || !frame->payload.is_object()) continue;
    auto kind = frame->payload.find("kind");
    if (kind == frame->payload.end() || !kind->is_string()) continue;
    std::string kind_text = kind->get<std::string>();
    if (protocol::is_live_only_event_kind(kind_text)) {
      auto text = event_text(frame->payload);
      if (text) broadcast.send(DashboardText{std::move(text), own_seq(frame->payload)});
      continue;
    }
    auto pushing = replay.push(std::move(frame->payload));
    auto pushed = co_await std::move(pushing);
    if (auto* error = std::get_if<std::string>(&pushed)) {
      log::warn(kTarget, "failed to push event to replay buffer",
                {log::field("kind", kind_text), log::field("error", *error)});
      continue;
    }
    auto& entry = std::get<ReplayEntry>(pushed);
    if (entry.text) broadcast.send(DashboardText{entry.text, entry.seq});
  }
}

}  // namespace atb::listen_api
