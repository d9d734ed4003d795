#pragma once
// The names whose worker has left the registry but is still being ended by
// its release task. The registry owns the set and each release task holds
// its own name in it, so this is the one piece of the registry that is
// reached from outside the main loop: hence its lock. A name in it is taken:
// a spawn refuses it as it refuses a running worker's.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "net/notify.hpp"

namespace atb::worker {

class ReleasingNames : public std::enable_shared_from_this<ReleasingNames> {
 public:
  // Keeps one name taken until it is dropped (or `free`d); counts its
  // worker as running until `worker_gone`.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        free();
        owner_ = std::move(other.owner_);
        name_ = std::move(other.name_);
        running_ = std::exchange(other.running_, false);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { free(); }
    // The worker's process has ended; the name stays taken.
    void worker_gone();
    void free();

   private:
    friend class ReleasingNames;
    Hold(std::shared_ptr<ReleasingNames> owner, std::string name)
        : owner_(std::move(owner)), name_(std::move(name)), running_(true) {}
    std::shared_ptr<ReleasingNames> owner_;
    std::string name_;
    bool running_ = false;
  };

  Hold hold(std::string name);
  bool contains(std::string_view name) const;
  // Workers whose release has not ended them yet.
  std::size_t running() const;
  // Returns once every released worker has ended; each release task ends
  // its worker within its own bounds, so this wait is bounded by theirs.
  boost::asio::awaitable<void> all_ended() const;

  // Ends the grace of every release, running or still to come: from now on
  // their workers are killed at once (a second stop signal in the shutdown).
  void hurry();
  bool hurried() const;
  // Returns once `hurry` has been called.
  boost::asio::awaitable<void> until_hurried() const;

 private:
  void worker_gone();
  void free(const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, unsigned, std::less<>> names_;
  std::size_t running_ = 0;
  net::Notify changed_;
  bool hurried_ = false;
  net::Notify hurry_;
};

}  // namespace atb::worker
