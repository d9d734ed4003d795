/*
 * Runs a worker that talks in frames over stdin and stdout. A reader on descriptor 0 feeds items
 * to the frame loop, replies go as encoded lines into a bounded channel, and a writer thread takes
 * them from there to descriptor 1. The loop answers control frames until a delivery, a shutdown or
 * the end of input; a delivery hands the same channels on to the agent run. After the loop a
 * worker_exited frame is queued, then the channel is let go and the writer joined.
 */
#include "broker/headless/worker.hpp"

#include <thread>

#include "broker/headless/provider_run.hpp"
#include "broker/headless/stop_signals.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/terminal/worker_util.hpp"

namespace atb::headless {

namespace ft = protocol::frame_type;
namespace code = protocol::worker_error_code;

namespace {

// The request id is absent when the line could not be decoded, as there is then no id to answer
// to.
void send_refusal(const worker_io::EncodedFrameSender& out, const std::optional<std::string>& request_id,
                  const protocol::WorkerErrorReply& reply) {
  worker_io::enqueue_frame(out, ft::kWorkerError, request_id, reply.payload());
}

// The frame loop; the outcome of the run when a delivery was made.
std::optional<RunOutcome> serve_frames(const cli::HeadlessCommand& command,
                                       const worker_io::EncodedFrameSender& out,
                                       const terminal::Receiver<worker_io::StdinItem>& input,
                                       const std::shared_ptr<worker_io::LinePool>& pool) {
  const std::string default_name = protocol::headless_worker_default_name(command.provider);
  std::string name = command.agent_name.value_or(default_name);
  for (;;) {
    std::optional<worker_io::StdinItem> item = input.recv();
    // No item means the input has ended, which leaves without an outcome, just as a shutdown frame
    // does.
    if (!item) return std::nullopt;
    if (item->kind == worker_io::StdinItem::Kind::Oversize) {
      send_refusal(out, std::nullopt, protocol::invalid_frame_reply(worker_io::oversize_line_message()));
      continue;
    }
    auto decoded = protocol::decode_frame(item->line);
    if (!decoded.ok()) {
      send_refusal(out, std::nullopt, protocol::invalid_frame_reply(decoded.error().to_string()));
      continue;
    }
    const protocol::ProtocolEnvelope& frame = *decoded;
    if (frame.type == ft::kPing) {
      worker_io::enqueue_frame(out, ft::kPong, frame.request_id,
                               protocol::pong_payload(protocol::ping_ts_ms(frame.payload)));
    } else if (frame.type == ft::kInitWorker) {
      // A later init_worker replaces the name, and the delivery reports whichever was set last;
      // without one it is the command's name or the provider's default.
      name = protocol::init_worker_name(command.agent_name, frame.payload, default_name);
      worker_io::enqueue_frame(out, ft::kWorkerReady, frame.request_id,
                               protocol::headless_worker_ready_payload(name));
    } else if (frame.type == ft::kDeliverTrellan) {
      auto checked = protocol::check_deliver_trellan(frame.payload);
      if (!checked.ok()) {
        send_refusal(out, frame.request_id, *checked.refusal);
        continue;
      }
      const protocol::TrellanDelivery& d = *checked.value;
      // Queued and injected carry one instant.
      auto timestamp = static_cast<std::int64_t>(terminal::unix_time_ms());
      auto step = protocol::headless_delivery_step_payload(d.delivery_id, d.event_id, name, timestamp);
      worker_io::enqueue_frame(out, ft::kDeliveryQueued, std::nullopt, step);
      // The same payload was copied into the queued frame above, so this last use may move it.
      worker_io::enqueue_frame(out, ft::kDeliveryInjected, std::nullopt, std::move(step));
      worker_io::enqueue_frame(
          out, ft::kDeliveryActive, std::nullopt,
          protocol::delivery_active_payload(d.delivery_id, d.event_id,
                                            protocol::headless_activity_pattern(command.provider)));
      // The run takes over the input here, so this loop reads no frame that comes after the
      // delivery.
      return run_headless_delivery(command.provider, command.args, d, frame.request_id, out, input, pool);
    } else if (frame.type == ft::kShutdownWorker) {
      return std::nullopt;
    } else {
      send_refusal(out, frame.request_id, protocol::unknown_type_reply(frame.type));
    }
  }
}

}  // namespace

void run_headless_worker(const cli::HeadlessCommand& command) {
  install_stop_signals();
  auto [outbound, frames] = terminal::make_channel<std::string>(kOutboundCapacity);
  auto pool = std::make_shared<worker_io::LinePool>();
  std::thread writer(worker_io::write_worker_stdout_lines, std::move(frames), 1, pool);
  auto input = worker_io::start_line_reader(0);

  std::optional<RunOutcome> outcome = serve_frames(command, outbound, input, pool);
  // Both stay empty when no delivery was run, and worker_exited then carries neither a code nor a
  // signal.
  std::optional<std::int64_t> code;
  std::optional<std::string> signal;
  if (outcome) {
    code = outcome->code;
    signal = outcome->signal;
  }
  worker_io::enqueue_frame(outbound, ft::kWorkerExited, std::nullopt,
                           protocol::worker_exited_payload(code, signal));
  // This sender must go before the join: while it lives the channel stays open, and the writer
  // would keep waiting for more frames.
  outbound.reset();
  writer.join();
}

}  // namespace atb::headless
