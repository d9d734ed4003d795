// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "broker/worker/releasing_names.hpp"

namespace atb::worker {

void ReleasingNames::Hold::worker_gone() {
  if (owner_ && std::exchange(running_, false)) owner_->worker_gone();
}

void ReleasingNames::Hold::free() {
  if (!owner_) return;
  worker_gone();
  auto owner = std::move(owner_);
  owner_.reset();
  owner->free(name_);
}

ReleasingNames::Hold ReleasingNames::hold(std::string name) {
  {
    std::lock_guard lock(mu_);
    ++names_[name];
    ++running_;
  }
  return Hold(shared_from_this(), std::move(name));
}

bool ReleasingNames::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.find(name) != names_.end();
}

std::size_t ReleasingNames::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void ReleasingNames::worker_gone() {
  {
    std::lock_guard lock(mu_);
    if (running_ > 0) --running_;
  }
  changed_.notify_one();
}

void ReleasingNames::free(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it != names_.end() && --it->second == 0) names_.erase(it);
}

boost::asio::awaitable<void> ReleasingNames::all_ended() const {
  for (;;) {
    if (running() == 0) co_return;
    // A worker that ends between the look and the wait leaves its permit behind.
    auto waiting = changed_.notified();
    co_await std::move(waiting);
  }
}

void ReleasingNames::hurry() {
  {
    std::lock_guard lock(mu_);
    hurried_ = true;
  }
  hurry_.notify_one();
}

bool ReleasingNames::hurried() const {
  std::lock_guard lock(mu_);
  return hurried_;
}

boost::asio::awaitable<void> ReleasingNames::until_hurried() const {
  for (;;) {
    if (hurried()) {
      // The permit this waiter may have taken goes on to the next one.
      hurry_.notify_one();
      co_return;
    }
    auto waiting = hurry_.notified();
    co_await std::move(waiting);
  }
}

}  // namespace atb::worker
