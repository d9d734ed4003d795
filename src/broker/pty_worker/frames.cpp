// Frames from the broker: decoding, dispatch and every reply.
#include "common/base64.hpp"

#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/pty_worker/handlers.hpp"
#include "broker/pty_worker/pty_input.hpp"
#include "broker/terminal/snapshot.hpp"
#include "common/log.hpp"

namespace atb::pty_worker {
namespace ft = protocol::frame_type;
namespace code = protocol::worker_error_code;

namespace {

// For errors worded here; refusals that the protocol checks have already built go through
// send_refusal.
void send_error(PtyWorkerState& state, std::optional<std::string> request_id, std::string_view error_code,
                std::string_view message, bool retryable) {
  state.send(ft::kWorkerError, std::move(request_id),
             protocol::worker_error_payload(error_code, message, retryable));
}

void send_refusal(PtyWorkerState& state, const std::optional<std::string>& request_id,
                  const protocol::WorkerErrorReply& reply) {
  state.send(ft::kWorkerError, request_id, reply.payload());
}

// Success sends no reply from here. The request id travels with the queued bytes, so that a write
// failing later can still be matched to its frame.
void on_write_pty(PtyWorkerState& state, const protocol::ProtocolEnvelope& frame) {
  auto checked = protocol::check_write_pty(frame.payload);
  if (!checked.ok()) return send_refusal(state, frame.request_id, *checked.refusal);
  // Handed to the terminal without waiting: an agent that does not read its
  // input must not stop the worker. A later failure is answered then.
  auto queued = type_into_pty(state, *checked.value, frame.request_id, true);
  // Only a failure to queue the bytes is answered at this point.
  if (!queued.ok()) {
    log::warn(kWorkerLogTarget, protocol::kPtyWriteFailedLog,
              {log::field("error", queued.error().chain_text())});
    send_refusal(state, frame.request_id, protocol::pty_write_failed_reply(queued.error().message()));
  }
}

void on_resize_pty(PtyWorkerState& state, const protocol::ProtocolEnvelope& frame) {
  auto checked = protocol::check_resize_pty(frame.payload);
  if (!checked.ok()) return send_refusal(state, frame.request_id, *checked.refusal);
  auto size = *checked.value;
  // The limit itself is accepted; only a larger value in either direction is refused, before the
  // terminal is touched.
  if (size.rows > terminal::kMaxPtyDimension || size.cols > terminal::kMaxPtyDimension) {
    // A huge grid would take all memory; the terminal keeps its size.
    send_error(state, frame.request_id, code::kInvalidDimensions,
               "rows and cols must be <= " + std::to_string(terminal::kMaxPtyDimension), false);
    return;
  }
  auto resized = terminal::resize_pty_session(*state.session, size.rows, size.cols);
  if (!resized.ok()) {
    log::warn(kWorkerLogTarget, protocol::kResizeFailedLog,
              {log::field("rows", size.rows), log::field("cols", size.cols),
               log::field("error", resized.error().chain_text())});
    // The broker would otherwise take the old size for the new one.
    send_error(state, frame.request_id, "pty_resize_failed", resized.error().chain_text(), false);
  }
}

// Starts the readiness watch. The frame gets no direct answer here; its request id is kept in the
// state for the readiness step.
void on_init_worker(PtyWorkerState& state, const protocol::ProtocolEnvelope& frame) {
  state.worker_name = protocol::init_worker_name(state.command.agent_name, frame.payload,
                                                 protocol::pty_worker_default_name());
  state.ready_request_id = frame.request_id;
  // Must be set before the check below: readiness counts as watched only once this instant exists.
  // From here on, deliveries may also be held back until the program's input has been seen.
  state.init_received_at = state.now();
  check_readiness(state);
}

// Answers with the screen as it is now. A refused format is also answered with a snapshot response
// carrying the refusal, not with a worker error.
void on_snapshot_pty(PtyWorkerState& state, const protocol::ProtocolEnvelope& frame) {
  auto request = protocol::check_snapshot_pty(frame.payload);
  if (!request.format) {
    state.send(ft::kSnapshotResponse, frame.request_id, std::move(request.refusal));
    return;
  }
  // Size, cursor and text all come from this one snapshot, so they describe the same moment even
  // if output arrives meanwhile.
  auto shot = terminal::snapshot_screen(*state.session);
  protocol::ScreenSnapshot reply;
  reply.format = *request.format;
  reply.rows = shot.screen_lines;
  reply.cols = shot.columns;
  reply.cursor_row = shot.cursor_row;
  reply.cursor_col = shot.cursor_col;
  // The ANSI rendering is sent as base64, the plain one as ordinary text, so a reader has to look
  // at the format before using the screen field.
  if (reply.format == protocol::SnapshotFormat::Ansi) {
    reply.screen = base64::encode(terminal::render_snapshot_ansi(shot));
  } else {
    reply.screen = terminal::render_snapshot_plain(shot);
  }
  auto payload = protocol::snapshot_response_payload(reply);
  // Left out unless a start-up dialog waits for a person.
  if (state.dialog.kind && state.dialog.reported) payload["waiting_on_dialog"] = state.dialog.title;
  state.send(ft::kSnapshotResponse, frame.request_id, std::move(payload));
}

// Queues a message at most once per delivery id. An id is in pending_ids from here until its
// delivery is acknowledged, which covers the queue, the typing and the wait for the echo; after
// that it is remembered in acknowledged. Nothing is typed here: pump_deliveries takes the queue
// from the front.
void on_deliver_trellan(PtyWorkerState& state, const protocol::ProtocolEnvelope& frame) {
  auto checked = protocol::check_deliver_trellan(frame.payload);
  if (!checked.ok()) return send_refusal(state, frame.request_id, *checked.refusal);
  protocol::TrellanDelivery delivery = std::move(*checked.value);
  // A repeat of a message still in progress gets no reply of its own; the first one's outcome is
  // reported under the first frame's request id.
  if (state.pending_ids.count(delivery.delivery_id)) {
    log::debug(kModuleLogTarget, protocol::kSkipDuplicateDeliveryLog,
               {log::field("delivery_id", delivery.delivery_id)});
    return;
  }
  if (state.acknowledged.contains(delivery.delivery_id)) {
    // A retry that crossed our acknowledgement: acknowledge again, type nothing.
    log::debug(kModuleLogTarget, "re-acknowledging already delivered message",
               {log::field("delivery_id", delivery.delivery_id)});
    state.send(ft::kDeliveryAck, frame.request_id,
               protocol::delivery_ack_payload_to_value({delivery.delivery_id, delivery.event_id}));
    return;
  }
  // Recorded before queuing, so a second frame with the same id is caught even while the first has
  // not been typed.
  state.pending_ids.insert(delivery.delivery_id);
  // Sent before the push below, which moves the delivery away and leaves its strings unusable. It
  // also puts the queued notice ahead of the injected one.
  state.send(ft::kDeliveryQueued, std::nullopt,
             terminal::delivery_ack_frame(delivery.delivery_id, delivery.event_id, state.worker_name,
                                          terminal::unix_time_ms()));
  // The time stored here is what the injection gate measures from. A delivery put back after a
  // failed write keeps it, along with the request id for the final acknowledgement.
  state.pending.push_back(QueuedDelivery{std::move(delivery), frame.request_id, state.now()});
}

}  // namespace

// Decodes one line and hands it to the handler for its type. The frame and type references point
// into the decoded result, so a handler must copy or move whatever it keeps past this call.
void handle_input_line(PtyWorkerState& state, std::string_view line) {
  auto decoded = protocol::decode_frame(line);
  if (!decoded.ok()) {
    // Without a decoded envelope there is no request id to answer to, so the error goes out
    // without one.
    send_error(state, std::nullopt, code::kInvalidFrame, decoded.error().to_string(), false);
    return;
  }
  const protocol::ProtocolEnvelope& frame = *decoded;
  const std::string& type = frame.type;
  if (type == ft::kPing) {
    // Answered straight from the loop with the ping's own timestamp and request id, so a late pong
    // also shows that a handler held the loop.
    state.send(ft::kPong, frame.request_id, protocol::pong_payload(protocol::ping_ts_ms(frame.payload)));
  } else if (type == ft::kWritePty) {
    on_write_pty(state, frame);
  } else if (type == ft::kResizePty) {
    on_resize_pty(state, frame);
  } else if (type == ft::kInitWorker) {
    on_init_worker(state, frame);
  } else if (type == ft::kSnapshotPty) {
    on_snapshot_pty(state, frame);
  } else if (type == ft::kDeliverTrellan) {
    on_deliver_trellan(state, frame);
  } else if (type == ft::kShutdownWorker) {
    // Only clears the flag; no reply is sent here and the rest of this call is unaffected.
    state.running = false;
  } else {
    // An unknown type is refused by name and the worker carries on with the next line.
    send_refusal(state, frame.request_id, protocol::unknown_type_reply(type));
  }
}

// The dropped line was never decoded, so the error cannot name a request. It is marked as not
// retryable: the same line would exceed the limit again.
void handle_oversize_line(PtyWorkerState& state) {
  send_error(state, std::nullopt, code::kInvalidFrame,
             "frame line longer than " + std::to_string(kStdinLineLimit) + " bytes was skipped", false);
}

}  // namespace atb::pty_worker
