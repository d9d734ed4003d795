#include "broker/app_server/worker.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "broker/app_server/client.hpp"
#include "broker/app_server/prompt.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/terminal/channel.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/util/dedup_cache.hpp"
#include "broker/worker_io/frame_writer.hpp"
#include "broker/worker_io/stdin_lines.hpp"
#include "common/unicode.hpp"

namespace atb::app_server {

namespace ft = protocol::frame_type;
namespace code = protocol::worker_error_code;

namespace {

constexpr std::string_view kOpencode = "opencode";

// A frame the poster carries out, in the order the frames came.
struct Job {
  enum class Kind { Deliver, InitWorker, Shutdown };
  Kind kind = Kind::Deliver;
  std::optional<protocol::TrellanDelivery> delivery;
  std::optional<std::string> request_id;
  nlohmann::json payload;
};

// Room for the frames read ahead of a slow server; past it the reader waits,
// and whatever the broker writes again meanwhile is still taken once.
constexpr size_t kJobCapacity = 256;
// How long a delivery id read is remembered: far past the broker's last retry.
constexpr std::chrono::seconds kTakenIdLifetime{3600};
constexpr size_t kTakenIdCapacity = 8192;

// Two threads: the reader (the main thread) reads every frame as it comes,
// answers pings and refusals at once and reports each delivery queued when
// it reads it; the poster makes the requests, one at a time, in order. The
// name is the one thing both read; the poster alone writes it.
struct AppServerWorker {
  std::string protocol;
  std::string endpoint;
  std::string session_id;
  std::optional<std::uint32_t> host_pid;
  std::string release;
  std::optional<std::string> agent_name;
  std::string default_name;
  std::optional<std::int64_t> last_exit_code;  // the poster's until it is joined
  AppServerClient* client = nullptr;           // the poster's
  worker_io::EncodedFrameSender out;

  void send(std::string_view type, std::optional<std::string> request_id, nlohmann::json payload) const {
    worker_io::enqueue_frame(out, type, std::move(request_id), std::move(payload));
  }
  // Encoded frames handed to the writer at once; one that could not be
  // encoded is dropped, as the writer would.
  void send_together(std::optional<std::string> first, std::optional<std::string> second) const {
    std::vector<std::string> lines;
    for (auto* line : {&first, &second})
      if (*line) lines.push_back(std::move(**line));
    worker_io::enqueue_frames(out, lines);
  }
  std::string name() const {
    std::lock_guard lock(name_mutex_);
    return name_;
  }
  void set_name(std::string name) {
    std::lock_guard lock(name_mutex_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex name_mutex_;
  std::string name_;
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
  Result<void> posted = w.protocol == kOpencode
                            ? w.client->post_prompt(prompt)
                            : Result<void>(Error(fmt::format(
                                  "unsupported app_server protocol '{}' (supported: opencode)", w.protocol)));
  using worker_io::encode_frame_line;
  if (posted.ok()) {
    w.send_together(
        encode_frame_line(ft::kDeliveryInjected, std::nullopt,
                          protocol::headless_delivery_step_payload(d.delivery_id, d.event_id, w.name(), now_ms())),
        encode_frame_line(ft::kDeliveryAck, request_id,
                          protocol::delivery_ack_payload_to_value({d.delivery_id, d.event_id})));
    return;
  }
  const std::string& reason = posted.error().message();
  w.send_together(encode_frame_line(ft::kDeliveryFailed, std::nullopt,
                                    protocol::delivery_failed_payload(d.delivery_id, d.event_id, reason)),
                  encode_frame_line(ft::kWorkerError, request_id,
                                    protocol::worker_error_payload(code::kAppServerDeliveryFailed, reason, false)));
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

// The poster: carries out the jobs until the reader is done and none is left.
void post_jobs(AppServerWorker& w, const terminal::Receiver<Job>& jobs) {
  while (std::optional<Job> job = jobs.recv()) {
    switch (job->kind) {
      case Job::Kind::Deliver:
        deliver(w, *job->delivery, job->request_id);
        break;
      case Job::Kind::InitWorker:
        w.set_name(protocol::init_worker_name(w.agent_name, job->payload, w.default_name));
        w.send(ft::kWorkerReady, job->request_id,
               protocol::app_server_worker_ready_payload(w.name(), w.session_id, w.host_pid));
        break;
      case Job::Kind::Shutdown:
        release_session(w, job->request_id);
        return;
    }
  }
}

// The reader; ends at the end of input (no release then) or after shutdown_worker.
void serve_frames(AppServerWorker& w, worker_io::LineReader& input, const terminal::Sender<Job>& jobs) {
  // The broker writes a delivery again while it has not heard of it; each id is taken once.
  DedupCache taken(kTakenIdLifetime, std::chrono::nanoseconds(0), kTakenIdCapacity);
  for (;;) {
    std::optional<worker_io::StdinItem> item = input.next();
    if (!item) return;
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
    protocol::ProtocolEnvelope& frame = *decoded;
    if (frame.type == ft::kPing) {
      w.send(ft::kPong, frame.request_id, protocol::pong_payload(protocol::ping_ts_ms(frame.payload)));
    } else if (frame.type == ft::kInitWorker) {
      if (!jobs.send(Job{Job::Kind::InitWorker, std::nullopt, frame.request_id, std::move(frame.payload)}))
        return;
    } else if (frame.type == ft::kDeliverTrellan) {
      auto checked = protocol::check_deliver_trellan(frame.payload);
      if (!checked.ok()) {
        w.send(ft::kWorkerError, frame.request_id, checked.refusal->payload());
        continue;
      }
      if (!taken.insert_if_new(checked.value->delivery_id, DedupCache::Clock::now())) continue;
      // Queued as soon as it is read: the broker leaves it to this worker
      // however long the requests ahead of it take.
      w.send(ft::kDeliveryQueued, std::nullopt,
             protocol::headless_delivery_step_payload(checked.value->delivery_id, checked.value->event_id,
                                                      w.name(), now_ms()));
      if (!jobs.send(Job{Job::Kind::Deliver, std::move(checked.value), frame.request_id, {}})) return;
    } else if (frame.type == ft::kShutdownWorker) {
      (void)jobs.send(Job{Job::Kind::Shutdown, std::nullopt, frame.request_id, {}});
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
  w.set_name(w.agent_name.value_or(w.default_name));

  {
    auto [jobs, queue] = terminal::make_channel<Job>(kJobCapacity);
    std::thread poster([&w, queue = std::move(queue)] { post_jobs(w, queue); });
    serve_frames(w, input, jobs);
    jobs.reset();  // the poster ends once it has carried out what was read
    poster.join();
  }

  w.send(ft::kWorkerExited, std::nullopt, protocol::worker_exited_payload(w.last_exit_code, std::nullopt));
  w.out.reset();
  writer.join();
  return ok();
}

}  // namespace atb::app_server
