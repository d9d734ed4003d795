/*
 * Passes commands from a sender to a receiver through a shared state guarded by its mutex. Sending
 * queues a command and fires the receiver's stored notifier; taking one wakes the senders that
 * wait for room. Each destructor marks its side as gone and wakes the other. Callbacks run only
 * after the lock is released, since they may use the queue again and the mutex is not recursive.
 */
#include "vossmere/stream/command_queue.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vossmere::detail {

namespace asio = boost::asio;

namespace {

void run_all(std::vector<std::function<void()>>& fns) {
  for (auto& f : fns)
    if (f) f();
}

// Completes when the queue has room or its consumer is gone. The check and
// the registration happen under the lock, so no wake-up is lost.
template <class Token>
auto async_wait_for_room(const std::shared_ptr<CommandQueueState>& state, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [state](auto handler) {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        struct Op {
          Handler handler;
          asio::executor_work_guard<decltype(ex)> work;
        };
        // A std::function must be copyable while the handler may be move-only, so the handler
        // lives behind a shared pointer. The work guard keeps its executor from running out of
        // work during the wait.
        auto op = std::make_shared<Op>(Op{std::move(handler), asio::make_work_guard(ex)});
        std::function<void()> fire = [op] {
          // Posting keeps the handler from running inside the initiating call or on the stack of
          // the receiver that made room.
          asio::post(op->work.get_executor(), [op] {
            auto h = std::move(op->handler);
            op->work.reset();
            std::move(h)();
          });
        };
        bool now = false;
        {
          std::lock_guard lock(state->mu);
          now = !state->receiver_alive || state->items.size() < state->capacity;
          if (!now) state->waiting_senders.push_back(fire);
        }
        if (now) fire();
      },
      token);
}

}  // namespace

CommandSender::~CommandSender() {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    wake = std::move(state_->consumer_waiter);
    state_->consumer_waiter = nullptr;
  }
  if (wake) wake();
}

asio::awaitable<bool> CommandSender::send(WsCommand command) {
  for (;;) {
    std::function<void()> wake;
    bool queued = false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) break;
      if (state_->items.size() < state_->capacity) {
        state_->items.push_back(std::move(command));
        queued = true;
        wake = std::move(state_->consumer_waiter);
        state_->consumer_waiter = nullptr;
      }
    }
    if (queued) {
      if (wake) wake();
      co_return true;
    }
    // The command is moved only once there is room, so it is still whole after a wait. Waking
    // promises nothing: with capacity 1 and two waiting sends, one take wakes both, and the later
    // one finds the queue full and waits again.
    co_await async_wait_for_room(state_, asio::use_awaitable);
  }
  co_return false;
}

bool CommandSender::consumer_alive() const {
  std::lock_guard lock(state_->mu);
  return state_->receiver_alive;
}

void CommandSender::on_consumer_gone(std::function<void()> notify) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_alive) {
      state_->consumer_gone_waiter = std::move(notify);
      return;
    }
  }
  notify();
}

CommandReceiver::~CommandReceiver() {
  // A moved-from receiver has no state and must not mark the queue as closed.
  if (!state_) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->consumer_waiter = nullptr;
    // The waiting senders wake, find the receiver gone and return false.
    wake.swap(state_->waiting_senders);
    if (state_->consumer_gone_waiter) wake.push_back(std::move(state_->consumer_gone_waiter));
    state_->consumer_gone_waiter = nullptr;
  }
  run_all(wake);
}

CommandReceiver::Taken CommandReceiver::try_recv() {
  Taken out;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->items.empty()) {
      out.command = std::move(state_->items.front());
      state_->items.pop_front();
      wake.swap(state_->waiting_senders);
    } else {
      // Closed is reported only on an empty queue, so commands queued before the sender went are
      // still delivered.
      out.closed = !state_->sender_alive;
    }
  }
  run_all(wake);
  return out;
}

bool CommandReceiver::ready() {
  std::lock_guard lock(state_->mu);
  return !state_->items.empty() || !state_->sender_alive;
}

void CommandReceiver::on_ready(std::function<void()> notify) {
  {
    std::lock_guard lock(state_->mu);
    // Checking and storing under one lock means that a command queued in between cannot be missed.
    if (state_->items.empty() && state_->sender_alive) {
      state_->consumer_waiter = std::move(notify);
      return;
    }
  }
  notify();
}

CommandQueue make_command_queue(std::size_t capacity) {
  auto state = std::make_shared<CommandQueueState>(capacity);
  return CommandQueue{std::make_unique<CommandSender>(state), CommandReceiver(state)};
}

}  // namespace vossmere::detail
