#include "vossmere/stream/stream_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <random>
#include <set>

#include "common/log.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"
#include "net/alarm.hpp"
#include "net/notify.hpp"
#include "net/redact.hpp"

namespace vossmere::detail {

namespace asio = boost::asio;
using atb::net::WebSocketClient;
using atb::net::WsMessage;
using atb::net::WsMessageKind;
using atb::net::WsResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "vossmere::ws";

std::string channels_frame(const std::vector<std::string>& channels, const char* type) {
  JsonValue frame = JsonValue::object();
  frame["channels"] = JsonValue::array();
  for (const auto& c : channels) frame["channels"].push_back(c);
  frame["type"] = type;
  return frame.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

// What ended a connection's loop.
enum class Ended { Closed, Failed, Stopped };

}  // namespace

std::string subscribe_frame(const std::vector<std::string>& channels) {
  return channels_frame(channels, "subscribe");
}
std::string unsubscribe_frame(const std::vector<std::string>& channels) {
  return channels_frame(channels, "unsubscribe");
}
std::string ping_frame() {
  return R"({"type":"ping"})";
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) atb::unicode::next_char(text, pos);
  return text.substr(0, pos);
}

namespace {

// Everything here belongs to the task's strand; the command and room
// notifiers run on other threads and only post a wake-up to it.
class StreamTask : public std::enable_shared_from_this<StreamTask> {
 public:
  explicit StreamTask(StreamTaskSetup setup)
      : s_(std::move(setup)), alarm_(s_.strand, wake_), rng_(std::random_device{}()) {}

  asio::awaitable<void> run();

 private:
  // Frames read by the reader coroutine, handed over one at a time: a
  // pending receive cannot be cancelled without ending the connection.
  // Wake-ups between the two go through notifications, not timer cancels:
  // a notified waiter on this strand resumes without waking another thread.
  struct Reader {
    std::optional<WsResult<WsMessage>> item;
    // A control frame (ping, pong, close) came in since the loop last looked.
    bool control_seen = false;
    bool stop = false;
    bool done = false;
    atb::net::Notify resume;
  };

  void publish(WsLifecycle change) { s_.channels.lifecycle.send(std::move(change)); }
  void publish_error(std::string_view message) {
    publish(WsLifecycle::failure(atb::net::redact_url(message)));
  }
  void notify() { wake_.notify_one(); }

  void arm_command_notifier();
  // A text frame is published only when it laps no holding receiver; until
  // then it stays with the reader, which reads nothing more from the socket.
  bool has_room() const { return s_.channels.raw.has_room() && s_.channels.typed.has_room(); }
  bool arm_room_notifier();
  template <class T>
  void wait_for_room(atb::net::BroadcastSender<T>& channel);
  asio::awaitable<void> wait_until(Clock::time_point deadline);
  asio::awaitable<bool> retry_after_failure();
  asio::awaitable<void> backoff_wait();
  asio::awaitable<Ended> connected_loop(WebSocketClient& ws);
  asio::awaitable<void> read_frames(std::shared_ptr<Reader> reader, WebSocketClient& ws);
  asio::awaitable<std::optional<Ended>> serve_command(WebSocketClient& ws);
  std::optional<Ended> serve_inbound(Reader& reader);
  void handle_text(const std::string& text);

  StreamTaskSetup s_;
  atb::net::Notify wake_;
  atb::net::Alarm alarm_;  // rings wake_ at the next deadline
  bool command_notifier_armed_ = false;
  bool room_notifier_armed_ = false;
  std::minstd_rand rng_;
  std::set<std::string> subscribed_;
  std::uint32_t attempt_ = 0;
  bool stopped_ = false;
};

void StreamTask::arm_command_notifier() {
  if (command_notifier_armed_) return;
  command_notifier_armed_ = true;
  std::weak_ptr<StreamTask> weak = weak_from_this();
  auto strand = s_.strand;
  s_.commands.on_ready([weak, strand] {
    asio::post(strand, [weak] {
      if (auto task = weak.lock()) {
        task->command_notifier_armed_ = false;
        task->notify();
      }
    });
  });
}

template <class T>
void StreamTask::wait_for_room(atb::net::BroadcastSender<T>& channel) {
  room_notifier_armed_ = true;
  std::weak_ptr<StreamTask> weak = weak_from_this();
  auto strand = s_.strand;
  channel.on_room([weak, strand] {
    asio::post(strand, [weak] {
      if (auto task = weak.lock()) {
        task->room_notifier_armed_ = false;
        task->notify();
      }
    });
  });
}

// Waits on one full channel at a time; the loop looks again when it is woken.
// False when there is room by now.
bool StreamTask::arm_room_notifier() {
  if (room_notifier_armed_) return true;
  if (!s_.channels.raw.has_room())
    wait_for_room(s_.channels.raw);
  else if (!s_.channels.typed.has_room())
    wait_for_room(s_.channels.typed);
  else
    return false;
  return true;
}

// Returns at the deadline or when a source may have become ready (or spuriously).
asio::awaitable<void> StreamTask::wait_until(Clock::time_point deadline) {
  arm_command_notifier();
  alarm_.ring_at(deadline);
  auto woken = wake_.notified();
  co_await std::move(woken);
}

// After a failed attempt: false when the attempts are used up; otherwise the
// next attempt is announced and its delay waited.
asio::awaitable<bool> StreamTask::retry_after_failure() {
  if (attempt_ >= s_.settings.max_reconnect_attempts) co_return false;
  ++attempt_;
  publish(WsLifecycle::reconnecting(attempt_));
  co_await backoff_wait();
  co_return true;
}

asio::awaitable<void> StreamTask::backoff_wait() {
  const double ms = static_cast<double>(reconnect_delay_ms(attempt_, s_.settings.max_reconnect_delay_ms)) *
                    s_.settings.backoff_scale;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double, std::milli>(ms));
  for (;;) {
    for (;;) {
      auto taken = s_.commands.try_recv();
      if (!taken.command) {
        if (taken.closed) {
          stopped_ = true;
          co_return;
        }
        break;
      }
      if (auto* sub = std::get_if<WsSubscribe>(&*taken.command)) {
        subscribed_.insert(sub->channels.begin(), sub->channels.end());
      } else if (auto* unsub = std::get_if<WsUnsubscribe>(&*taken.command)) {
        for (const auto& c : unsub->channels) subscribed_.erase(c);
      } else {
        stopped_ = true;
        co_return;
      }
    }
    if (Clock::now() >= deadline) co_return;
    co_await wait_until(deadline);
  }
}

asio::awaitable<void> StreamTask::run() {
  bool first_pass = true;
  while (!stopped_) {
    std::unique_ptr<WebSocketClient> ws;
    if (first_pass) {
      ws = std::move(s_.connection);
      first_pass = false;
    } else {
      auto url = build_stream_url(s_.settings.url, s_.cells->token(), s_.settings.origin);
      if (!url.ok()) {
        publish_error(url.error().detail());
        break;
      }
      ws = std::make_unique<WebSocketClient>(s_.strand,
                                             atb::net::WsClientOptions{s_.settings.ca_file, std::nullopt});
      auto opened = co_await ws->connect(url.value());
      if (!opened) {
        publish_error(opened.error().message);
        if (!co_await retry_after_failure()) break;
        continue;
      }
    }

    s_.cells->set_connected(s_.generation, true);
    publish(WsLifecycle::open());
    if (!subscribed_.empty()) {
      // Named first: g++ 12 mishandles temporaries inside co_await operands.
      std::string frame = subscribe_frame({subscribed_.begin(), subscribed_.end()});
      auto sent = co_await ws->send_text(std::move(frame));
      if (!sent) {
        publish_error(sent.error().message);
        ws->abort();
        s_.cells->set_connected(s_.generation, false);
        // Counted as a failed attempt, so a service that keeps refusing the
        // re-subscription is retried with growing delays, not in a tight loop.
        if (!co_await retry_after_failure()) break;
        continue;
      }
    }
    attempt_ = 0;

    co_await connected_loop(*ws);
    ws.reset();
    s_.cells->set_connected(s_.generation, false);
    publish(WsLifecycle::close());
    if (stopped_ || attempt_ >= s_.settings.max_reconnect_attempts) break;
    ++attempt_;
    publish(WsLifecycle::reconnecting(attempt_));
    co_await backoff_wait();
  }
  s_.cells->set_connected(s_.generation, false);
}

asio::awaitable<void> StreamTask::read_frames(std::shared_ptr<Reader> reader, WebSocketClient& ws) {
  auto self = shared_from_this();
  while (!reader->stop) {
    auto got = co_await ws.receive();
    const bool last = !got.ok() || got.value().kind == WsMessageKind::Close;
    reader->item.emplace(std::move(got));
    notify();
    if (last) break;
    while (reader->item && !reader->stop) {
      auto resumed = reader->resume.notified();
      co_await std::move(resumed);
    }
  }
  reader->done = true;
  notify();
}

asio::awaitable<Ended> StreamTask::connected_loop(WebSocketClient& ws) {
  auto reader = std::make_shared<Reader>();
  // Called inside the reader's receive, on this strand.
  ws.set_control_handler([weak = std::weak_ptr<Reader>(reader)](atb::net::WsControlKind, std::string_view) {
    if (auto r = weak.lock()) r->control_seen = true;
  });
  asio::co_spawn(s_.strand, read_frames(reader, ws), asio::detached);
  const auto interval = std::max(s_.settings.ping_interval, std::chrono::milliseconds(1));
  auto ping_due = Clock::now();  // the first ping goes out at once
  // A path that swallows every packet ends no read, and TCP notices only
  // after minutes: a connection that shows no frame at all for two ping
  // intervals after a ping is taken for dead. Set by the first ping since
  // the last frame seen.
  std::optional<Clock::time_point> silent_since;

  std::optional<Ended> ended;
  while (!ended) {
    const auto now = Clock::now();
    enum Source { Inbound, Command, Ping };
    Source ready[3];
    int count = 0;
    // Only text frames are published; a close or an error is taken at once.
    const bool held = reader->item && reader->item->ok() &&
                      reader->item->value().kind == WsMessageKind::Text && !has_room();
    // A frame in hand, held back by our own receivers or not, is a sign of
    // life; while held nothing is read, so that time is no silence either.
    if (reader->item || reader->control_seen) silent_since.reset();
    reader->control_seen = false;
    if (silent_since && now - *silent_since >= 2 * interval) {
      const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *silent_since);
      atb::log::warn(kLogTarget, "stream connection silent after ping; closing it",
                     {atb::log::field("silent_ms", static_cast<std::uint64_t>(silent_ms.count()))});
      publish_error(fmt::format("no frame from the stream for {} ms after a ping", silent_ms.count()));
      ended = Ended::Failed;
      break;
    }
    if (reader->item && !held) ready[count++] = Inbound;
    if (s_.commands.ready()) ready[count++] = Command;
    if (now >= ping_due) ready[count++] = Ping;
    if (count == 0) {
      // Held back, the connection is still ours: pings go out and commands
      // are served; the service's answers wait in the socket behind the held
      // frame, and nothing here waits for them.
      if (held && !arm_room_notifier()) continue;
      auto wake_at = ping_due;
      if (silent_since) wake_at = std::min(wake_at, *silent_since + 2 * interval);
      co_await wait_until(wake_at);
      continue;
    }
    // No source has priority over another.
    const Source pick = ready[std::uniform_int_distribution<int>(0, count - 1)(rng_)];
    if (pick == Inbound) {
      ended = serve_inbound(*reader);
      reader->resume.notify_one();
    } else if (pick == Command) {
      ended = co_await serve_command(ws);
    } else {
      while (ping_due <= now) ping_due += interval;  // missed ticks are skipped
      if (!silent_since) silent_since = now;
      std::string frame = ping_frame();
      auto sent = co_await ws.send_text(std::move(frame));
      if (!sent) {
        publish_error(sent.error().message);
        ended = Ended::Failed;
      }
    }
  }

  reader->stop = true;
  ws.set_control_handler(nullptr);
  ws.abort();
  reader->resume.notify_one();
  while (!reader->done) co_await wait_until(Clock::time_point::max());
  co_return *ended;
}

std::optional<Ended> StreamTask::serve_inbound(Reader& reader) {
  auto got = std::move(*reader.item);
  reader.item.reset();
  if (!got.ok()) {
    publish_error(got.error().message);
    return Ended::Failed;
  }
  WsMessage& message = got.value();
  switch (message.kind) {
    case WsMessageKind::Text:
      handle_text(message.data);
      return std::nullopt;
    case WsMessageKind::Binary:
      return std::nullopt;
    case WsMessageKind::Close:
      atb::log::debug(kLogTarget, "WebSocket connection closed");
      return Ended::Closed;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<Ended>> StreamTask::serve_command(WebSocketClient& ws) {
  auto taken = s_.commands.try_recv();
  if (!taken.command && !taken.closed) co_return std::nullopt;
  std::optional<std::string> frame;
  if (taken.command) {
    if (auto* sub = std::get_if<WsSubscribe>(&*taken.command)) {
      subscribed_.insert(sub->channels.begin(), sub->channels.end());
      frame = subscribe_frame(sub->channels);
    } else if (auto* unsub = std::get_if<WsUnsubscribe>(&*taken.command)) {
      for (const auto& c : unsub->channels) subscribed_.erase(c);
      frame = unsubscribe_frame(unsub->channels);
    }
  }
  if (!frame) {
    // Disconnect, or the client is gone.
    stopped_ = true;
    auto closed = co_await ws.close();
    (void)closed;
    co_return Ended::Stopped;
  }
  auto sent = co_await ws.send_text(std::move(*frame));
  if (!sent) {
    publish_error(sent.error().message);
    co_return Ended::Failed;
  }
  co_return std::nullopt;
}

void StreamTask::handle_text(const std::string& text) {
  auto parsed = atb::json::json_value_from_str(text);
  if (!parsed) {
    if (s_.settings.log_dropped_messages)
      atb::log::warn(kLogTarget,
                     fmt::format("[vossmere] Dropped non-JSON WebSocket message: {}: {}",
                                 parsed.error().to_string(), truncate_chars(text, kDroppedTextChars)));
    return;
  }
  JsonValue value = std::move(parsed).value();
  s_.channels.raw.send(value);
  auto event = read_ws_event(std::move(value));
  if (event.ok()) {
    s_.channels.typed.send(std::move(event).value());
  } else if (s_.settings.log_dropped_messages) {
    atb::log::warn(kLogTarget, fmt::format("[vossmere] Dropped typed WebSocket event: {}: {}",
                                           event.error().message(), truncate_chars(text, kDroppedTextChars)));
  }
}

}  // namespace

namespace {
asio::awaitable<void> run_task(std::shared_ptr<StreamTask> task) {
  co_await task->run();
}
}  // namespace

void spawn_stream_task(StreamTaskSetup setup) {
  auto strand = setup.strand;
  auto task = std::make_shared<StreamTask>(std::move(setup));
  asio::co_spawn(strand, run_task(std::move(task)), asio::detached);
}

}  // namespace vossmere::detail
