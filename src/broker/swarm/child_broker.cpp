#include "broker/swarm/child_broker.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "broker/protocol/record_utils.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::swarm {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kReadBuffer = 8192;
// How long a stopped swarm waits, in all, for the child to answer its
// clean-up (releases, shutdown) before it kills the child.
constexpr std::chrono::seconds kStopGrace{3};

// Valid UTF-8, with a quick pass over plain ASCII.
bool valid_utf8(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return unicode::is_valid_utf8(text);
  return true;
}

// Reads a pipe to its end, handing on the lines of each read together (and
// a last unfinished one); `on_lines` returns false to stop. A line ends at
// "\n", and a "\r" before it is dropped.
template <class OnLines>
std::optional<std::string> read_lines(int fd, OnLines on_lines) {
  std::string carry;
  char chunk[kReadBuffer];
  std::vector<std::string> lines;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    lines.clear();
    for (;;) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(data);
        break;
      }
      std::string line = std::move(carry);
      carry.clear();
      line.append(data.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      data.remove_prefix(nl + 1);
    }
    if (!lines.empty() && !on_lines(lines)) return std::nullopt;
  }
  lines.clear();
  if (!carry.empty()) {
    if (carry.back() == '\r') carry.pop_back();
    lines.push_back(std::move(carry));
    on_lines(lines);
  }
  return std::nullopt;
}

bool is_error_word(std::string_view word) {
  std::string w = unicode::to_ascii_lower(word);
  return w == "error" || w == "fatal" || w == "panic" || w == "critical";
}

std::string_view first_word(std::string_view& rest) {
  rest = unicode::trim_start(rest);
  size_t end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

// Whether a plain line of the child's standard error reports an error: a
// log line of level ERROR (time stamp, level, target...), a "[error]" tag,
// a first word such as "Error:" or "fatal:" (after any "[tag]" prefixes),
// or the C++ runtime's last words. Notices and warnings do not.
bool reports_error(std::string_view line) {
  std::string_view rest = unicode::trim(line);
  while (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) break;
    if (is_error_word(rest.substr(1, close - 1))) return true;
    rest = unicode::trim_start(rest.substr(close + 1));
  }
  if (rest.starts_with("terminate called")) return true;
  std::string_view after = rest;
  std::string_view word = first_word(after);
  if (!word.empty() && word.front() >= '0' && word.front() <= '9' && word.find('T') != std::string_view::npos)
    return is_error_word(first_word(after));  // the level of a log line decides
  if (word.ends_with(':')) return is_error_word(word.substr(0, word.size() - 1));
  size_t colon = word.find(':');
  if (colon != std::string_view::npos) return is_error_word(word.substr(0, colon));
  // A bare level word in capitals ("ERROR something").
  return is_error_word(word) && unicode::to_ascii_lower(word) != word;
}

}  // namespace

// Lines read ahead of the client; beyond this the reader waits, so a child
// that writes faster than swarm reads is held back by its pipe.
constexpr size_t kMaxQueuedLines = 4096;

struct ChildBroker::Shared {
  std::mutex mu;
  std::condition_variable cv;     // lines, end or error for the client
  std::condition_variable space;  // room for the reader
  std::deque<std::string> lines;
  bool abandoned = false;            // the handle is gone: lines are read and dropped
  bool ended = false;                // standard output closed
  std::optional<std::string> error;  // a read error, after the lines before it
  std::optional<std::string> last_stderr_line;
  std::optional<std::string> last_error_line;  // escapes removed, trimmed
  bool stderr_ended = false;
  bool interrupted = false;  // swarm is stopping: waits for events and spawns end
  // Once swarm is stopping, the clean-up's answers are awaited until then.
  Clock::time_point stop_answers_by = Clock::time_point::max();
};

Result<std::string> request_line(const std::string& kind, const std::string& request_id,
                                 const json& payload) {
  json line = {{"v", 2}, {"type", kind}, {"request_id", request_id}, {"payload", payload}};
  try {
    return line.dump() + "\n";
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Result<ChildBroker> ChildBroker::start(const std::string& program, const std::string& broker_name,
                                       const std::string& channels, const std::filesystem::path& folder,
                                       const std::function<void(std::function<void()>)>& watch) {
  child::ChildCommand spec{program, {"init", "--name", broker_name, "--channels", channels}};
  spec.cwd = folder;
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = child::Stdio::Pipe;
  // Should swarm be killed outright, the child goes too (its workers with it).
  spec.kill_with_parent = true;
  auto spawned = child::BlockingChild::spawn(spec);
  if (!spawned.ok())
    return std::move(spawned).error().context(protocol::context::failed_start_broker_binary(program));

  ChildBroker broker;
  broker.process_.emplace(std::move(spawned).value());
  broker.stdin_fd_ = broker.process_->take_stdin();
  int out = broker.process_->take_stdout();
  int err = broker.process_->take_stderr();
  if (broker.stdin_fd_ < 0) return Error("broker stdin is unavailable");
  if (out < 0) return Error("broker stdout is unavailable");
  if (err < 0) return Error("broker stderr is unavailable");
  broker.shared_ = std::make_shared<Shared>();

  std::thread([shared = broker.shared_, err] {
    read_lines(err, [&](std::vector<std::string>& lines) {
      for (auto& line : lines) {
        if (unicode::is_blank(line)) continue;
        std::string plain = strip_ansi_escapes(line);
        std::lock_guard lock(shared->mu);
        if (reports_error(plain)) shared->last_error_line = std::string(unicode::trim(plain));
        shared->last_stderr_line = std::move(line);
      }
      return true;
    });
    ::close(err);
    std::lock_guard lock(shared->mu);
    shared->stderr_ended = true;
    shared->cv.notify_all();
  }).detach();

  std::thread([shared = broker.shared_, out] {
    auto error = read_lines(out, [&](std::vector<std::string>& lines) {
      bool valid = true;
      size_t good = 0;
      while (good < lines.size() && (valid = valid_utf8(lines[good]))) ++good;
      std::unique_lock lock(shared->mu);
      shared->space.wait(lock, [&] { return shared->abandoned || shared->lines.size() < kMaxQueuedLines; });
      if (shared->abandoned) return true;
      for (size_t i = 0; i < good; ++i) shared->lines.push_back(std::move(lines[i]));
      if (!valid) shared->error = "stream did not contain valid UTF-8";
      shared->cv.notify_all();
      return valid;
    });
    ::close(out);
    std::lock_guard lock(shared->mu);
    if (error && !shared->error) shared->error = std::move(error);
    shared->ended = true;
    shared->cv.notify_all();
  }).detach();

  if (watch) watch(broker.interrupter());
  auto hello =
      broker.request("hello", json{{"client_name", "broker-swarm"}, {"client_version", ATB_VERSION}});
  if (!hello.ok()) {
    // Stopped while greeting: nothing of the child is wanted any more.
    if (broker.stopping()) {
      broker.process_->kill();
      broker.process_->wait();
    }
    return std::move(hello).error();
  }
  return broker;
}

ChildBroker::ChildBroker(ChildBroker&& o) noexcept
    : process_(std::move(o.process_)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      shared_(std::move(o.shared_)),
      taken_(std::move(o.taken_)),
      events_(std::move(o.events_)),
      counter_(o.counter_) {
  o.process_.reset();
}

ChildBroker& ChildBroker::operator=(ChildBroker&& o) noexcept {
  if (this != &o) {
    let_go();
    process_ = std::move(o.process_);
    o.process_.reset();
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    shared_ = std::move(o.shared_);
    taken_ = std::move(o.taken_);
    events_ = std::move(o.events_);
    counter_ = o.counter_;
  }
  return *this;
}

void ChildBroker::let_go() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    shared_->abandoned = true;
    shared_->lines.clear();
    shared_->space.notify_all();
  }
}

ChildBroker::~ChildBroker() {
  let_go();
}

namespace {

// One line, the end of output, a read error, or nothing by the deadline.
struct LineEnd {};
struct LineTimeout {};
struct LineError {
  std::string message;
};
struct LineStopped {};
using LineRead = std::variant<std::string, LineEnd, LineTimeout, LineError, LineStopped>;

// What a wait does once swarm is stopping: end at once, or give up at the
// stop's deadline for answers.
enum class OnStop { End, Bound };

LineRead next_line(ChildBroker::Shared& s, std::deque<std::string>& taken,
                   std::optional<Clock::time_point> deadline, OnStop on_stop) {
  // Lines already taken over from the reader come first, without the lock.
  if (!taken.empty()) {
    std::string line = std::move(taken.front());
    taken.pop_front();
    return line;
  }
  std::unique_lock lock(s.mu);
  for (;;) {
    if (on_stop == OnStop::End && s.interrupted) return LineStopped{};
    if (!s.lines.empty() || s.ended || s.error) break;
    // A signal that comes during the wait wakes it, and bounds it from then on.
    auto until = deadline.value_or(Clock::time_point::max());
    const bool stopped = s.interrupted;
    const bool stop_bound = on_stop == OnStop::Bound && stopped && s.stop_answers_by < until;
    if (stop_bound) until = s.stop_answers_by;
    auto woken = [&] { return !s.lines.empty() || s.ended || s.error || s.interrupted != stopped; };
    if (until == Clock::time_point::max()) {
      s.cv.wait(lock, woken);
    } else if (!s.cv.wait_until(lock, until, woken)) {
      if (stop_bound) return LineStopped{};
      return LineTimeout{};
    }
  }
  if (!s.lines.empty()) {
    taken.swap(s.lines);
    s.space.notify_all();
    std::string line = std::move(taken.front());
    taken.pop_front();
    return line;
  }
  if (s.error) return LineError{*s.error};
  return LineEnd{};
}

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

Result<json> ChildBroker::request(const std::string& kind, json payload) {
  // Once swarm is stopping a spawn is not waited for; the clean-up's
  // requests are, for a bounded time.
  const OnStop on_stop = kind == "spawn_agent" || kind == "hello" ? OnStop::End : OnStop::Bound;
  ++counter_;
  const std::string id = fmt::format("swarm_req_{}", counter_);
  ATB_TRY(std::string line, request_line(kind, id, payload));
  // A child that has ended closes its input: its end and last complaint,
  // read below, are the answer, not the pipe's error.
  if (!child::write_all_fd(stdin_fd_, line.data(), line.size()) && errno != EPIPE)
    return Error(std::strerror(errno));

  for (;;) {
    LineRead read = next_line(*shared_, taken_, std::nullopt, on_stop);
    if (auto* e = std::get_if<LineError>(&read)) return Error(e->message);
    if (std::holds_alternative<LineStopped>(read)) {
      if (on_stop == OnStop::End) return Error("swarm is stopping");
      return Error(fmt::format("no answer within {}s of the stop signal", kStopGrace.count()));
    }
    if (std::holds_alternative<LineEnd>(read)) {
      // Its last error line when it wrote one. Before the greeting its last
      // line at all says why it would not start (a lock held, say); later
      // ones are the notices of a running broker, no cause.
      EndSeen end = await_end();
      auto complaint = end.error_line || kind != "hello" ? end.error_line : end.last_line;
      if (complaint) return Error(fmt::format("broker exited before response: {}", *complaint));
      return Error("broker exited before response");
    }
    const std::string& text = std::get<std::string>(read);
    if (unicode::is_blank(text)) continue;
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) continue;
    const json* type = member(value, "type");
    if (type && type->is_string() && *type == "event") {
      if (const json* p = member(value, "payload")) events_.push_back(*p);
      continue;
    }
    const json* rid = member(value, "request_id");
    if (!rid || !rid->is_string() || *rid != id || !type || !type->is_string()) continue;
    const json* p = member(value, "payload");
    if (*type == "ok") {
      const json* result = p ? member(*p, "result") : nullptr;
      return result ? *result : json(nullptr);
    }
    if (*type == "hello_ack") return p ? *p : json(nullptr);
    if (*type == "error") {
      const json* code = p ? member(*p, "code") : nullptr;
      const json* message = p ? member(*p, "message") : nullptr;
      return Error(fmt::format(
          "broker request '{}' failed ({}): {}", kind,
          code && code->is_string() ? code->get<std::string>() : "error",
          message && message->is_string() ? message->get<std::string>() : "unknown broker error"));
    }
  }
}

ChildBroker::EndSeen ChildBroker::await_end() {
  // Give the child a moment to end and its last complaint to arrive; both
  // come at once on an idle machine, later on a busy one.
  auto until = Clock::now() + std::chrono::seconds(2);
  std::optional<child::ExitStatus> status;
  if (process_) status = process_->wait(std::chrono::seconds(2));
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_until(lock, until, [&] { return shared_->stderr_ended; });
  return {status, shared_->last_stderr_line, shared_->last_error_line};
}

std::string ChildBroker::end_text() {
  // Only a line that reports an error is a cause; a notice after it is not.
  EndSeen end = await_end();
  std::string text = end.status ? fmt::format("broker exited ({})", end.status->describe())
                                : std::string("broker stopped writing output");
  if (end.error_line) text += ": " + *end.error_line;
  return text;
}

Result<void> ChildBroker::spawn_agent(const std::string& name, const std::string& cli,
                                      const std::filesystem::path& cwd, const std::string& prompt) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->interrupted) return Error("swarm is stopping");
  }
  json agent = {{"args", json::array()},
                {"channels", json::array({"general"})},
                {"cli", cli},
                {"cwd", cwd.string()},
                {"name", name},
                {"runtime", "pty"}};
  ATB_TRY(
      json answer,
      request("spawn_agent", json{{"agent", agent}, {"idle_threshold_secs", 20}, {"initial_task", prompt}}));
  (void)answer;
  return ok();
}

Result<void> ChildBroker::release_agent(const std::string& name) {
  ATB_TRY(json answer, request("release_agent", json{{"name", name}, {"reason", "swarm complete"}}));
  (void)answer;
  return ok();
}

Result<ChildBroker::EventWait> ChildBroker::wait_event(Clock::time_point deadline) {
  if (!events_.empty()) {
    EventWait w{WaitEnd::Event, std::move(events_.front())};
    events_.pop_front();
    return w;
  }
  for (;;) {
    if (Clock::now() >= deadline) return EventWait{WaitEnd::TimedOut, nullptr};
    LineRead read = next_line(*shared_, taken_, deadline, OnStop::End);
    if (auto* e = std::get_if<LineError>(&read)) return Error(e->message);
    if (std::holds_alternative<LineStopped>(read)) return EventWait{WaitEnd::Stopped, nullptr};
    if (std::holds_alternative<LineTimeout>(read)) return EventWait{WaitEnd::TimedOut, nullptr};
    if (std::holds_alternative<LineEnd>(read)) return EventWait{WaitEnd::Ended, nullptr};
    json value = json::parse(std::get<std::string>(read), nullptr, false);
    if (value.is_discarded()) continue;
    const json* type = member(value, "type");
    const json* p = member(value, "payload");
    if (type && type->is_string() && *type == "event" && p)
      return EventWait{WaitEnd::Event, std::move(value["payload"])};
  }
}

Result<std::optional<json>> ChildBroker::next_event(Clock::duration limit) {
  if (events_.empty() && limit <= Clock::duration::zero()) return std::optional<json>();
  ATB_TRY(EventWait w, wait_event(Clock::now() + limit));
  if (w.end != WaitEnd::Event) return std::optional<json>();
  return std::optional<json>(std::move(w.payload));
}

bool ChildBroker::stopping() const {
  std::lock_guard lock(shared_->mu);
  return shared_->interrupted;
}

std::function<void()> ChildBroker::interrupter() const {
  return [shared = shared_] {
    std::lock_guard lock(shared->mu);
    if (!shared->interrupted) shared->stop_answers_by = Clock::now() + kStopGrace;
    shared->interrupted = true;
    shared->cv.notify_all();
  };
}

void ChildBroker::stop() {
  if (!process_) return;
  (void)request("shutdown", json::object());
  if (!process_->wait(std::chrono::seconds(2))) {
    process_->kill();
    process_->wait();
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  process_.reset();
}

}  // namespace atb::swarm
