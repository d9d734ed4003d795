#include "broker/app_server/worker.hpp"

#include <fmt/format.h>

#include <thread>

#include "broker/app_server/client.hpp"
#include "broker/app_server/prompt.hpp"
#include "broker/app_server/session_url.hpp"
#include "broker/protocol/broker_to_worker.hpp"
#include "broker/protocol/worker_to_broker.hpp"
#include "broker/terminal/channel.hpp"
#include "broker/terminal/worker_util.hpp"
#include "broker/util/dedup_cache.hpp"
#include "broker/worker_io/frame_writer.hpp"
#include "broker/worker_io/shared_stdout.hpp"
#include "broker/worker_io/stdin_lines.hpp"
#include "common/unicode.hpp"
#include "net/local_http_client.hpp"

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
  // A delivery's request body, made by the reader, so that the poster's
  // time between one answer and the next prompt goes to sending.
  std::string prompt_body;
  std::optional<std::string> request_id;
  // The worker's name where the frame stands among the frames read: the
  // delivery's, or the one an init_worker gives.
  std::string name;
};

// Room for the frames read ahead of a slow server; past it the reader waits,
// and whatever the broker writes again meanwhile is still taken once.
constexpr size_t kJobCapacity = 256;
// Jobs the poster takes from the queue at once.
constexpr size_t kPostBatch = 32;
// How long a delivery id read is remembered: far past the broker's last retry.
constexpr std::chrono::seconds kTakenIdLifetime{3600};
constexpr size_t kTakenIdCapacity = 8192;

// Frames read in one go before the reader writes what they gave and hands
// their jobs on, so that a burst costs a write per batch, not per frame, and
// the poster waits for no long batch.
constexpr size_t kReadBatch = 16;

using Line = std::optional<std::string>;

// What a delivery came to, as the poster holds it until it is written.
struct Outcome {
  std::string delivery_id;
  std::string event_id;
  std::optional<std::string> request_id;
  std::string name;
  std::int64_t at_ms = 0;
  std::optional<std::string> failure;  // the reason, when it failed
};

// Two threads: the reader (the main thread) reads every frame as it comes,
// answers pings and refusals at once and reports each delivery queued when
// it reads it; the poster makes the requests, one at a time, in order. Both
// write their frames to standard output themselves (`SharedStdout`), so a
// delivery crosses one thread boundary, from reader to poster. The reader
// keeps the name, as it reads the frames in their order, and hands each job
// the name that holds for it.
struct AppServerWorker {
  std::string protocol;
  std::string endpoint;
  std::string session_id;
  std::optional<std::uint32_t> host_pid;
  std::string release;
  std::optional<std::string> agent_name;
  std::string default_name;
  std::string name;                            // the reader's
  std::optional<std::int64_t> last_exit_code;  // the poster's until it is joined
  AppServerClient* client = nullptr;           // the poster's
  worker_io::SharedStdout out;

  void send(std::string_view type, std::optional<std::string> request_id, nlohmann::json payload) {
    out.write_line(worker_io::encode_frame_line(type, std::move(request_id), std::move(payload)));
  }
  // The poster's: a delivery's outcome is held while the next prompt goes
  // out, and its two frames are encoded and written together (one that
  // could not be encoded is dropped) while that one waits for its answer,
  // so that this work overlaps the server's; they go before anything else
  // of the poster's and before the poster waits for a job.
  void hold_outcome(Outcome outcome) {
    write_held();
    held_ = std::move(outcome);
  }
  void write_held();

 private:
  std::optional<Outcome> held_;  // the poster's
  std::vector<Line> lines_;      // the poster's
};

void AppServerWorker::write_held() {
  if (!held_) return;
  using worker_io::encode_frame_line;
  const Outcome& o = *held_;
  lines_.clear();
  if (!o.failure) {
    lines_.push_back(encode_frame_line(ft::kDeliveryInjected, std::nullopt,
                                       protocol::headless_delivery_step_payload(o.delivery_id, o.event_id, o.name,
                                                                                o.at_ms)));
    lines_.push_back(encode_frame_line(ft::kDeliveryAck, o.request_id,
                                       protocol::delivery_ack_payload_to_value({o.delivery_id, o.event_id})));
  } else {
    lines_.push_back(encode_frame_line(ft::kDeliveryFailed, std::nullopt,
                                       protocol::delivery_failed_payload(o.delivery_id, o.event_id, *o.failure)));
    lines_.push_back(
        encode_frame_line(ft::kWorkerError, o.request_id,
                          protocol::worker_error_payload(code::kAppServerDeliveryFailed, *o.failure, false)));
  }
  held_.reset();
  out.write_lines(lines_);
}

std::string normalise(std::string_view text) {
  return unicode::to_ascii_lower(unicode::trim(text));
}

// Trimmed, without its trailing "/"s.
std::string normalise_endpoint(std::string_view endpoint) {
  endpoint = unicode::trim(endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::int64_t now_ms() {
  return static_cast<std::int64_t>(terminal::unix_time_ms());
}

void deliver(AppServerWorker& w, Job& job) {
  protocol::TrellanDelivery& d = *job.delivery;
  Result<void> posted = w.protocol == kOpencode
                            ? w.client->post_prompt_body(std::move(job.prompt_body), [&w] { w.write_held(); })
                            : Result<void>(Error(fmt::format(
                                  "unsupported app_server protocol '{}' (supported: opencode)", w.protocol)));
  Outcome outcome{std::move(d.delivery_id), std::move(d.event_id), std::move(job.request_id), std::move(job.name),
                  now_ms(), std::nullopt};
  if (!posted.ok()) outcome.failure = posted.error().message();
  w.hold_outcome(std::move(outcome));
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
  // Jobs are taken as many at a time as are queued (up to a bound): a
  // reader held back by a full queue is woken once per batch, not per job.
  std::vector<Job> taken;
  for (;;) {
    // Nothing is held while the poster may wait for a job.
    if (jobs.state()->size() == 0) w.write_held();
    if (!jobs.recv_some(taken, kPostBatch)) break;
    for (Job& job : taken) {
      if (job.kind != Job::Kind::Deliver) w.write_held();
      switch (job.kind) {
        case Job::Kind::Deliver:
          deliver(w, job);
          break;
        case Job::Kind::InitWorker:
          w.send(ft::kWorkerReady, job.request_id,
                 protocol::app_server_worker_ready_payload(job.name, w.session_id, w.host_pid));
          break;
        case Job::Kind::Shutdown:
          release_session(w, job.request_id);
          return;
      }
    }
    taken.clear();
  }
  w.write_held();
}

// What the reader has made of the frames of one batch: their answers, to be
// written before their jobs are handed on, so that a delivery's
// delivery_queued always comes before its outcome.
struct ReadBatch {
  std::vector<Line> lines;
  std::vector<Job> jobs;
  size_t frames = 0;

  void answer(std::string_view type, std::optional<std::string> request_id, nlohmann::json payload) {
    lines.push_back(worker_io::encode_frame_line(type, std::move(request_id), std::move(payload)));
  }
  // False once the poster is gone.
  bool flush(AppServerWorker& w, const terminal::Sender<Job>& jobs_out) {
    if (!lines.empty()) w.out.write_lines(lines);
    lines.clear();
    frames = 0;
    return jobs.empty() || jobs_out.send_all(jobs);
  }
};

enum class FrameOutcome { Next, Stop };

FrameOutcome take_frame(AppServerWorker& w, DedupCache& taken, worker_io::StdinItem& item, ReadBatch& batch) {
  if (item.kind == worker_io::StdinItem::Kind::Oversize) {
    batch.answer(ft::kWorkerError, std::nullopt,
                 protocol::invalid_frame_reply(worker_io::oversize_line_message()).payload());
    return FrameOutcome::Next;
  }
  auto decoded = protocol::decode_frame(item.line);
  if (!decoded.ok()) {
    batch.answer(ft::kWorkerError, std::nullopt, protocol::invalid_frame_reply(decoded.error().to_string()).payload());
    return FrameOutcome::Next;
  }
  protocol::ProtocolEnvelope& frame = *decoded;
  if (frame.type == ft::kPing) {
    batch.answer(ft::kPong, frame.request_id, protocol::pong_payload(protocol::ping_ts_ms(frame.payload)));
  } else if (frame.type == ft::kInitWorker) {
    w.name = protocol::init_worker_name(w.agent_name, frame.payload, w.default_name);
    batch.jobs.push_back(Job{Job::Kind::InitWorker, std::nullopt, {}, frame.request_id, w.name});
  } else if (frame.type == ft::kDeliverTrellan) {
    auto checked = protocol::check_deliver_trellan(frame.payload);
    if (!checked.ok()) {
      batch.answer(ft::kWorkerError, frame.request_id, checked.refusal->payload());
      return FrameOutcome::Next;
    }
    if (!taken.insert_if_new(checked.value->delivery_id, DedupCache::Clock::now())) return FrameOutcome::Next;
    // Queued as soon as it is read: the broker leaves it to this worker
    // however long the requests ahead of it take.
    batch.answer(ft::kDeliveryQueued, std::nullopt,
                 protocol::headless_delivery_step_payload(checked.value->delivery_id, checked.value->event_id,
                                                          w.name, now_ms()));
    std::string body = w.protocol == kOpencode ? app_server_prompt_body(format_app_server_prompt(*checked.value))
                                               : std::string();
    batch.jobs.push_back(
        Job{Job::Kind::Deliver, std::move(checked.value), std::move(body), frame.request_id, w.name});
  } else if (frame.type == ft::kShutdownWorker) {
    batch.jobs.push_back(Job{Job::Kind::Shutdown, std::nullopt, {}, frame.request_id, w.name});
    return FrameOutcome::Stop;
  } else {
    batch.answer(ft::kWorkerError, frame.request_id, protocol::unknown_type_reply(frame.type).payload());
  }
  return FrameOutcome::Next;
}

// The reader; ends at the end of input (no release then) or after shutdown_worker.
void serve_frames(AppServerWorker& w, worker_io::LineReader& input, const terminal::Sender<Job>& jobs) {
  // The broker writes a delivery again while it has not heard of it; each id is taken once.
  DedupCache taken(kTakenIdLifetime, std::chrono::nanoseconds(0), kTakenIdCapacity);
  ReadBatch batch;
  for (;;) {
    // Waits only with nothing in hand: what was read is written and handed on first.
    std::optional<worker_io::StdinItem> item;
    terminal::RecvStatus status =
        batch.frames < kReadBatch ? input.try_next(item) : terminal::RecvStatus::Empty;
    if (status != terminal::RecvStatus::Item) {
      if (!batch.flush(w, jobs)) return;
      if (status == terminal::RecvStatus::Closed) return;
      item = input.next();
      if (!item) return;
    }
    ++batch.frames;
    if (take_frame(w, taken, *item, batch) == FrameOutcome::Stop) {
      (void)batch.flush(w, jobs);
      return;
    }
  }
}

}  // namespace

bool served_by_local_client(const cli::HeadlessAppServerCommand& command) {
  // Every request goes to the session's URL or below it.
  return net::LocalHttpClient::serves(
      app_server_session_url(normalise_endpoint(command.endpoint), command.session_id, ""));
}

Result<void> run_app_server_worker(const cli::HeadlessAppServerCommand& command, const HttpClientMaker& make_http) {
  AppServerWorker w;
  w.protocol = normalise(command.protocol);
  w.endpoint = normalise_endpoint(command.endpoint);
  w.session_id = command.session_id;
  w.host_pid = command.host_pid;
  w.release = normalise(command.release);
  w.agent_name = command.agent_name;

  ATB_TRY(AppServerClient client,
          AppServerClient::create(make_http, w.endpoint, w.session_id, app_server_auth_from_env()));
  w.client = &client;

  // Input is read only between requests, so it needs no thread of its own.
  worker_io::LineReader input(0);
  w.default_name = "app-server-" + w.protocol;
  w.name = w.agent_name.value_or(w.default_name);

  {
    auto [jobs, queue] = terminal::make_channel<Job>(kJobCapacity);
    std::thread poster([&w, queue = std::move(queue)] { post_jobs(w, queue); });
    serve_frames(w, input, jobs);
    jobs.reset();  // the poster ends once it has carried out what was read
    poster.join();
  }

  w.send(ft::kWorkerExited, std::nullopt, protocol::worker_exited_payload(w.last_exit_code, std::nullopt));
  return ok();
}

}  // namespace atb::app_server
