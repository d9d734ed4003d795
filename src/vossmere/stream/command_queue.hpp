#pragma once
// The bounded command queue from a stream client to its connection task: one
// producer, one consumer. The producer waits while the queue is full; the
// consumer sees it closed once the producer is gone and the queue is empty,
// and the producer learns that the consumer is gone.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossmere/stream/ws_types.hpp"

namespace vossmere::detail {

struct CommandQueueState {
  explicit CommandQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<WsCommand> items;
  const std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::vector<std::function<void()>> waiting_senders;
  std::function<void()> consumer_waiter;
  std::function<void()> consumer_gone_waiter;
};

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueueState> state) : state_(std::move(state)) {}
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();

  // Queues the command, waiting while the queue is full. False when the
  // consumer is gone (the command is dropped).
  boost::asio::awaitable<bool> send(WsCommand command);
  // Whether the consumer (the connection task) is still there.
  bool consumer_alive() const;
  // Runs `notify` once, on some thread, when the consumer is gone; at once
  // when it is. Replaces an earlier notifier that has not run.
  void on_consumer_gone(std::function<void()> notify);

 private:
  std::shared_ptr<CommandQueueState> state_;
};

class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueueState> state) : state_(std::move(state)) {}
  CommandReceiver(CommandReceiver&& other) noexcept = default;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  struct Taken {
    std::optional<WsCommand> command;  // none: empty or closed
    bool closed = false;
  };
  // Never waits.
  Taken try_recv();
  // True when try_recv would give a command or the close.
  bool ready();
  // Runs `notify` once, on some thread, when the queue becomes ready; at once
  // when it is. Replaces an earlier notifier that has not run.
  void on_ready(std::function<void()> notify);

 private:
  std::shared_ptr<CommandQueueState> state_;
};

struct CommandQueue {
  std::unique_ptr<CommandSender> sender;
  CommandReceiver receiver;
};
CommandQueue make_command_queue(std::size_t capacity = kCommandQueueCapacity);

}  // namespace vossmere::detail
