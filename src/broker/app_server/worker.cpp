#include "broker/app_server/worker.hpp"

#include <fmt/format.h>

#include <thread>

#include "broker/app_server/client.hpp"
#include "broker/app_server/prompt.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/worker_io/frame_writer.hpp"
#include "broker/worker_io/stdin_lines.hpp"
#include "common/unicode.hpp"

namespace atb::app_server {

namespace ft = protocol::frame_type;
namespace code = protocol::worker_error_code;

namespace {

constexpr std::string_view kOpencode = "opencode";

struct AppServerWorker {
  std::string protocol;
  std::string endpoint;
  std::string session_id;
  std::optional<std::uint32_t> host_pid;
  std::string release;
  std::optional<std::string> agent_name;
  std::string default_name;
  std::string name;
  std::optional<std::int64_t> last_exit_code;
  AppServerClient* client = nullptr;
  worker_io::EncodedFrameSender out;

  void send(std::string_view type, std::optional<std::string> request_id, nlohmann::json payload) const {
    worker_io::enqueue_frame(out, type, std::move(request_id), std::move(payload));
  }
};

std::string normalise(std::string_view text) {
  return unicode::to_ascii_lower(unicode::trim(text));
}

std::int64_t now_ms() {
  return static_cast<std::int64_t>(terminal::unix_time_ms());
}

void deliver(AppServerWorker& w, const protocol::TrellanDelivery& d,
             const std::optional<std::string>& request_id) {
  std::string prompt = format_app_server_prompt(d);
  w.send(ft::kDeliveryQueued, std::nullopt,
         protocol::headless_delivery_step_payload(d.delivery_id, d.event_id, w.name, now_ms()));
  Result<void> posted = w.protocol == kOpencode
                            ? w.client->post_prompt(prompt)
                            : Result<void>(Error(fmt::format(
                                  "unsupported app_server protocol '{}' (supported: opencode)", w.protocol)));
  if (posted.ok()) {
    w.send(ft::kDeliveryInjected, std::nullopt,
           protocol::headless_delivery_step_payload(d.delivery_id, d.event_id, w.name, now_ms()));
    w.send(ft::kDeliveryAck, request_id,
           protocol::delivery_ack_payload_to_value({d.delivery_id, d.event_id}));
    return;
  }
  const std::string& reason = posted.error().message();
  w.send(ft::kDeliveryFailed, std::nullopt,
         protocol::delivery_failed_payload(d.delivery_id, d.event_id, reason));
  w.send(ft::kWorkerError, request_id,
         protocol::worker_error_payload(code::kAppServerDeliveryFailed, reason, false));
}

void release_session(AppServerWorker& w, const std::optional<std::string>& request_id) {
  if (w.release.empty() || w.release == "detach") return;
  Result<void> outcome = ok();
  if (w.protocol != kOpencode) {
    outcome = Error(fmt::format("release is unsupported for app_server protocol '{}'", w.protocol));
  } else if (w.release == "abort") {
    outcome = w.client->abort_session();
  } else if (w.release == "delete") {
    outcome = w.client->delete_session();
  } else {
    outcome = Error(fmt::format(
        "unsupported app_server release policy '{}' (expected abort, detach, or delete)", w.release));
  }
  if (outcome.ok()) return;
  w.last_exit_code = 1;
  w.send(ft::kWorkerError, request_id,
         protocol::worker_error_payload(code::kAppServerReleaseFailed, outcome.error().message(), false));
}

void serve_frames(AppServerWorker& w, worker_io::LineReader& input) {
  for (;;) {
    std::optional<worker_io::StdinItem> item = input.next();
    if (!item) return;  // no release at the end of input
    if (item->kind == worker_io::StdinItem::Kind::Oversize) {
      w.send(ft::kWorkerError, std::nullopt,
             protocol::invalid_frame_reply(worker_io::oversize_line_message()).payload());
      continue;
    }
    auto decoded = protocol::decode_frame(item->line);
    if (!decoded.ok()) {
      w.send(ft::kWorkerError, std::nullopt,
             protocol::invalid_frame_reply(decoded.error().to_string()).payload());
      continue;
    }
    const protocol::ProtocolEnvelope& frame = *decoded;
    if (frame.type == ft::kPing) {
      w.send(ft::kPong, frame.request_id, protocol::pong_payload(protocol::ping_ts_ms(frame.payload)));
    } else if (frame.type == ft::kInitWorker) {
      w.name = protocol::init_worker_name(w.agent_name, frame.payload, w.default_name);
      w.send(ft::kWorkerReady, frame.request_id,
             protocol::app_server_worker_ready_payload(w.name, w.session_id, w.host_pid));
    } else if (frame.type == ft::kDeliverTrellan) {
      auto checked = protocol::check_deliver_trellan(frame.payload);
      if (!checked.ok()) {
        w.send(ft::kWorkerError, frame.request_id, checked.refusal->payload());
        continue;
      }
      deliver(w, *checked.value, frame.request_id);
    } else if (frame.type == ft::kShutdownWorker) {
      release_session(w, frame.request_id);
      return;
    } else {
      w.send(ft::kWorkerError, frame.request_id, protocol::unknown_type_reply(frame.type).payload());
    }
  }
}

}  // namespace

Result<void> run_app_server_worker(const cli::HeadlessAppServerCommand& command) {
  AppServerWorker w;
  w.protocol = normalise(command.protocol);
  std::string_view endpoint = unicode::trim(command.endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  w.endpoint = std::string(endpoint);
  w.session_id = command.session_id;
  w.host_pid = command.host_pid;
  w.release = normalise(command.release);
  w.agent_name = command.agent_name;

  ATB_TRY(AppServerClient client,
          AppServerClient::create(w.endpoint, w.session_id, app_server_auth_from_env()));
  w.client = &client;

  auto [outbound, frames] = terminal::make_channel<std::string>(kOutboundCapacity);
  std::thread writer(worker_io::write_worker_stdout_lines, std::move(frames), 1, nullptr);
  // Input is read only between requests, so it needs no thread of its own.
  worker_io::LineReader input(0);
  w.out = std::move(outbound);
  w.default_name = "app-server-" + w.protocol;
  w.name = w.agent_name.value_or(w.default_name);

  serve_frames(w, input);

  w.send(ft::kWorkerExited, std::nullopt, protocol::worker_exited_payload(w.last_exit_code, std::nullopt));
  w.out.reset();
  writer.join();
  return ok();
}

}  // namespace atb::app_server
