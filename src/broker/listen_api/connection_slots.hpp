#pragma once
// The local API's client connections, held to a number that its share of
// the descriptor limit allows. A connection still waiting for a request
// head (a new one, or a kept-alive one between requests) can be dropped:
// when a new client comes and every slot is taken, the connection that has
// waited longest for its head is closed, so clients that send nothing can
// never lock out one that asks. Connections busy with a request, and taken
// WebSockets, are never dropped; a client that finds only those is closed.
//
// Shared by the accept loop and every connection (each on its own strand):
// the table is under its mutex, and a drop runs on the dropped
// connection's strand (its deadline closes the socket).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace atb::listen_api {

class ConnectionSlots;

// One connection's place in the table; leaves it when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionSlots> slots, std::uint64_t id);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // Waiting for a request head (may be dropped) or busy with a request.
  void waiting();
  void busy();
  // How a drop closes it: called from any thread.
  void on_drop(std::function<void()> drop);

 private:
  std::shared_ptr<ConnectionSlots> slots_;
  std::uint64_t id_;
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  explicit ConnectionSlots(std::size_t cap);

  // A slot for a new connection, waiting for its head; drops the one that
  // has waited longest when the table is full; none when nothing could be
  // dropped (the new client is to be closed).
  std::unique_ptr<ConnectionSlot> admit();
  std::size_t size();

 private:
  friend class ConnectionSlot;
  struct Entry {
    bool waiting = true;
    std::chrono::steady_clock::time_point since;
    std::function<void()> drop;
    bool dropped = false;
  };
  void set(std::uint64_t id, bool waiting);
  void set_drop(std::uint64_t id, std::function<void()> drop);
  void leave(std::uint64_t id);

  const std::size_t cap_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace atb::listen_api
