#pragma once
// Swarm's side of the line protocol with a child broker: request lines on
// its standard input; answers and event lines on its standard output.
//
// Two threads read the child's standard output (whole lines into a queue,
// so a wait that gives up never loses or splits a line) and its standard
// error (the last non-blank line, kept for error messages).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/blocking_child.hpp"
#include "common/error.hpp"

namespace atb::swarm {

class ChildBroker {
 public:
  // Starts `program init --name <name> --channels <channels>` in `folder`
  // and greets it with "hello". `watch`, when given, gets the child's
  // interrupter before the greeting: a stop during it gives the greeting up
  // and kills the child.
  static Result<ChildBroker> start(const std::string& program, const std::string& broker_name,
                                   const std::string& channels, const std::filesystem::path& folder,
                                   const std::function<void(std::function<void()>)>& watch = {});

  ChildBroker(ChildBroker&&) noexcept;
  ChildBroker& operator=(ChildBroker&&) noexcept;
  // Leaves the process running; only `stop` ends it.
  ~ChildBroker();

  // One request and its answer value.
  Result<nlohmann::json> request(const std::string& kind, nlohmann::json payload);
  Result<void> spawn_agent(const std::string& name, const std::string& cli, const std::filesystem::path& cwd,
                           const std::string& prompt);
  Result<void> release_agent(const std::string& name);
  // The next event payload; nothing when the limit runs out or the child's output ended.
  Result<std::optional<nlohmann::json>> next_event(std::chrono::steady_clock::duration limit);
  // What `next_event` can see, with the reason when there is no event.
  enum class WaitEnd { Event, TimedOut, Ended, Stopped };
  struct EventWait {
    WaitEnd end = WaitEnd::Ended;
    nlohmann::json payload;
  };
  Result<EventWait> wait_event(std::chrono::steady_clock::time_point deadline);

  // Once its output has ended: how the child ended (exit status, or that it
  // still runs) and its last error line on standard error, waiting at most 2 s.
  std::string end_text();

  // "shutdown", up to 2 s for the child to end, then kill. Never fails.
  void stop();

  // Callable from any thread: from then on waits for events end at once
  // (`Stopped`), a spawn waiting for its answer gives up and new ones are
  // refused; requests that release and stop still go through, their answers
  // awaited for 3 s after the signal in all.
  std::function<void()> interrupter() const;
  bool stopping() const;

  std::uint64_t requests_sent() const { return counter_; }
  struct Shared;

 private:
  ChildBroker() = default;
  // Closes our end of its input and stops keeping its output.
  void let_go();
  // Up to 2 s for the child to end and its error output to close.
  struct EndSeen {
    std::optional<child::ExitStatus> status;
    std::optional<std::string> last_line;   // its last non-blank line on standard error
    std::optional<std::string> error_line;  // its last line there that reports an error
  };
  EndSeen await_end();

  std::optional<child::BlockingChild> process_;
  int stdin_fd_ = -1;
  std::shared_ptr<Shared> shared_;
  std::deque<std::string> taken_;  // lines moved out of the reader's queue, oldest first
  std::deque<nlohmann::json> events_;
  std::uint64_t counter_ = 0;
};

// The request line (members in byte order) with its final "\n".
Result<std::string> request_line(const std::string& kind, const std::string& request_id,
                                 const nlohmann::json& payload);

}  // namespace atb::swarm
