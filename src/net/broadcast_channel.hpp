#pragma once
// A broadcast channel of fixed capacity: every value reaches every receiver
// that existed when it was sent. Sending never waits; a receiver that falls
// more than the capacity behind loses the oldest values and learns, on its
// next receive, how many it missed, then goes on with the oldest value still
// held. A receiver sees the channel closed once every sender is gone and it
// has taken everything still held.
//
// A holding receiver (`subscribe_holding`) is one whose values are data that
// must not be lost: a sender that asks `has_room` first, and waits with
// `on_room` while there is none, never laps it. Sending itself still never
// waits, so a sender that does not ask laps it like any other.
//
// A channel may also bound the bytes it holds (`make_broadcast` with a
// byte limit and a weight of each value): a value sent beyond it pushes the
// oldest out, as the capacity does, and receivers behind them learn how many
// they lost. Such a channel has no holding receivers.
//
// Thread-safe. Threads receive with `recv`/`try_recv`; coroutines use
// `async_recv` from `net/broadcast_channel_asio.hpp`, built on `on_ready`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace atb::net {

// What one receive gives.
template <class T>
class BroadcastRecv {
 public:
  enum class Kind { Value, Lagged, Empty, Closed };

  static BroadcastRecv value(T v) { return BroadcastRecv(Kind::Value, std::move(v), 0); }
  static BroadcastRecv lagged(std::uint64_t missed) {
    return BroadcastRecv(Kind::Lagged, std::nullopt, missed);
  }
  static BroadcastRecv empty() { return BroadcastRecv(Kind::Empty, std::nullopt, 0); }
  static BroadcastRecv closed() { return BroadcastRecv(Kind::Closed, std::nullopt, 0); }

  Kind kind() const { return kind_; }
  bool has_value() const { return kind_ == Kind::Value; }
  bool is_lagged() const { return kind_ == Kind::Lagged; }
  bool is_empty() const { return kind_ == Kind::Empty; }
  bool is_closed() const { return kind_ == Kind::Closed; }
  T& get() { return *value_; }
  const T& get() const { return *value_; }
  // Number of values lost, for a Lagged result.
  std::uint64_t missed() const { return missed_; }

 private:
  BroadcastRecv(Kind k, std::optional<T> v, std::uint64_t missed)
      : kind_(k), value_(std::move(v)), missed_(missed) {}
  Kind kind_;
  std::optional<T> value_;
  std::uint64_t missed_;
};

namespace detail {

template <class T>
struct BroadcastState {
  using Weigh = std::size_t (*)(const T&);
  explicit BroadcastState(std::size_t cap, std::size_t limit = 0, Weigh w = nullptr)
      : capacity(cap), byte_limit(limit), weigh(w) {}

  std::mutex mu;
  std::condition_variable cv;
  const std::size_t capacity;
  const std::size_t byte_limit;  // 0: values bounded by number only
  const Weigh weigh;
  // Grows with the values sent, up to the capacity (then a ring): a channel
  // that carries few values holds no room for all it could.
  std::vector<std::optional<T>> slots;
  std::uint64_t head = 0;  // position of the next value sent
  std::uint64_t tail = 0;  // position of the oldest value held
  std::size_t bytes = 0;   // weight of the values held, with a byte limit
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_waiter = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  // Holding receivers by id: the position of the next value each will take.
  std::uint64_t next_holder = 1;
  std::map<std::uint64_t, std::uint64_t> holders;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> room_waiters;

  std::uint64_t oldest() const { return tail; }

  // Puts `value` at the head, pushing out the oldest values beyond the
  // capacity and, with a byte limit, beyond the limit (the newest stays).
  void put(T value) {
    auto drop_oldest = [this] {
      auto& slot = slots[tail % capacity];
      if (weigh && slot) bytes -= weigh(*slot);
      slot.reset();
      ++tail;
    };
    if (head - tail == capacity) drop_oldest();
    const std::size_t size = byte_limit && weigh ? weigh(value) : 0;
    if (byte_limit && weigh)
      while (head > tail && bytes + size > byte_limit) drop_oldest();
    // Until the ring is full, `slots.size() == head`.
    if (slots.size() < capacity)
      slots.push_back(std::move(value));
    else
      slots[head % capacity] = std::move(value);
    bytes += size;
    ++head;
  }

  // True when one more value would lap no holding receiver.
  bool has_room() const {
    for (const auto& [id, next] : holders)
      if (head - next >= capacity) return false;
    return true;
  }

  // Takes the waiters out so they are run without the lock.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> take_waiters() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> out;
    out.swap(waiters);
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::function<void()>>> take_room_waiters() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> out;
    if (has_room()) out.swap(room_waiters);
    return out;
  }
};

inline void run_waiters(std::vector<std::pair<std::uint64_t, std::function<void()>>>& waiters) {
  for (auto& w : waiters) w.second();
}

// Registers `notify` under a fresh ticket in `waiters` unless `ready` holds,
// in which case it runs at once, outside the lock. Ticket 0: it has run.
template <class State, class Ready>
std::uint64_t add_waiter(State& state, std::vector<std::pair<std::uint64_t, std::function<void()>>>& waiters,
                         Ready ready, std::function<void()> notify) {
  {
    std::lock_guard lock(state.mu);
    if (!ready()) {
      auto ticket = state.next_waiter++;
      waiters.emplace_back(ticket, std::move(notify));
      return ticket;
    }
  }
  notify();
  return 0;
}

// Drops the waiter of `ticket`; true when it had not run yet. The dropped
// function is destroyed after the lock is let go.
template <class State>
bool drop_waiter(State& state, std::vector<std::pair<std::uint64_t, std::function<void()>>>& waiters,
                 std::uint64_t ticket) {
  if (ticket == 0) return false;
  std::function<void()> dropped;
  std::lock_guard lock(state.mu);
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->first == ticket) {
      dropped = std::move(it->second);
      waiters.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace detail

template <class T>
class BroadcastReceiver;
template <class T>
class BroadcastSender;

// A channel holding at most `capacity` values (at least 1) and, with a
// `byte_limit` (not 0), values whose `weigh` adds up to at most that, but
// always the newest one.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(
    std::size_t capacity, std::size_t byte_limit = 0,
    typename detail::BroadcastState<T>::Weigh weigh = nullptr);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add(); }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to every current receiver; returns how many there were. With none
  // the value is dropped.
  std::size_t send(T value) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wake;
    std::size_t count = 0;
    {
      std::lock_guard lock(state_->mu);
      count = state_->receivers;
      if (count == 0) return 0;
      state_->put(std::move(value));
      wake = state_->take_waiters();
    }
    state_->cv.notify_all();
    for (auto& w : wake) w.second();
    return count;
  }

  // A receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  // The same, holding: senders that respect `has_room` wait for it.
  BroadcastReceiver<T> subscribe_holding() const { return BroadcastReceiver<T>(state_, true); }

  // True when a value sent now laps no holding receiver.
  bool has_room() const {
    std::lock_guard lock(state_->mu);
    return state_->has_room();
  }

  // Runs `notify` once (on a receiver's thread, or at once on this one) when
  // `has_room` would be true. Returns a ticket for `cancel_room`.
  std::uint64_t on_room(std::function<void()> notify) {
    auto* state = state_.get();
    return detail::add_waiter(
        *state, state->room_waiters, [state] { return state->has_room(); }, std::move(notify));
  }

  // Drops a waiter registered by on_room; true when it had not run yet.
  bool cancel_room(std::uint64_t ticket) { return detail::drop_waiter(*state_, state_->room_waiters, ticket); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(
      std::size_t capacity, std::size_t byte_limit, typename detail::BroadcastState<U>::Weigh weigh);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    add();
  }

  void add() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake = state_->take_waiters();
    }
    state_->cv.notify_all();
    for (auto& w : wake) w.second();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), holder_(std::exchange(other.holder_, 0)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      holder_ = std::exchange(other.holder_, 0);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Never waits: a value, a lag count, Empty, or Closed.
  BroadcastRecv<T> try_recv() {
    Wake room;
    std::unique_lock lock(state_->mu);
    auto out = take_locked(room);
    lock.unlock();
    detail::run_waiters(room);
    return out;
  }

  // Waits for a value, a lag count or the close.
  BroadcastRecv<T> recv() {
    Wake room;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return next_ < state_->head || state_->senders == 0; });
    auto out = take_locked(room);
    lock.unlock();
    detail::run_waiters(room);
    return out;
  }

  // As recv, but gives Empty when nothing came within `limit`.
  BroadcastRecv<T> recv_for(std::chrono::milliseconds limit) {
    Wake room;
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, limit, [&] { return next_ < state_->head || state_->senders == 0; });
    auto out = take_locked(room);
    lock.unlock();
    detail::run_waiters(room);
    return out;
  }

  // Runs `notify` once (on the sender's thread, or at once on this one) when
  // a receive would not give Empty. Returns a ticket for `cancel_ready`.
  std::uint64_t on_ready(std::function<void()> notify) {
    auto* state = state_.get();
    return detail::add_waiter(
        *state, state->waiters, [this, state] { return next_ < state->head || state->senders == 0; },
        std::move(notify));
  }

  // Drops a waiter registered by on_ready; true when it had not run yet.
  bool cancel_ready(std::uint64_t ticket) { return detail::drop_waiter(*state_, state_->waiters, ticket); }

  // A new receiver at the same position as this one (not holding).
  BroadcastReceiver resubscribe() const {
    BroadcastReceiver r(state_);
    std::lock_guard lock(state_->mu);
    r.next_ = next_;
    return r;
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(
      std::size_t capacity, std::size_t byte_limit, typename detail::BroadcastState<U>::Weigh weigh);

  using Wake = std::vector<std::pair<std::uint64_t, std::function<void()>>>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, bool holding = false)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    next_ = state_->head;
    if (holding) {
      holder_ = state_->next_holder++;
      state_->holders.emplace(holder_, next_);
    }
  }

  // A holding receiver that moves on may give senders room: those waiting
  // for it go into `room`, to be run once the lock is released.
  BroadcastRecv<T> take_locked(Wake& room) {
    auto& s = *state_;
    auto oldest = s.oldest();
    if (next_ < oldest) {
      auto missed = oldest - next_;
      next_ = oldest;
      moved_on(room);
      return BroadcastRecv<T>::lagged(missed);
    }
    if (next_ < s.head) {
      const auto& slot = s.slots[next_ % s.capacity];
      ++next_;
      moved_on(room);
      return BroadcastRecv<T>::value(*slot);
    }
    if (s.senders == 0) return BroadcastRecv<T>::closed();
    return BroadcastRecv<T>::empty();
  }

  void moved_on(Wake& room) {
    if (holder_ == 0) return;
    state_->holders[holder_] = next_;
    room = state_->take_room_waiters();
  }

  void release() {
    if (!state_) return;
    Wake room;
    {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
      if (holder_ != 0) {
        state_->holders.erase(holder_);
        room = state_->take_room_waiters();
      }
    }
    holder_ = 0;
    detail::run_waiters(room);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t holder_ = 0;  // 0: not holding
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity, std::size_t byte_limit,
                                                                   typename detail::BroadcastState<T>::Weigh weigh) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
  if (byte_limit != 0 && weigh == nullptr) throw std::invalid_argument("a byte limit needs a weight");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity, byte_limit, weigh);
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

// A channel with no receiver yet; receivers come from `subscribe`.
template <class T>
BroadcastSender<T> make_broadcast_sender(std::size_t capacity, std::size_t byte_limit = 0,
                                         typename detail::BroadcastState<T>::Weigh weigh = nullptr) {
  return make_broadcast<T>(capacity, byte_limit, weigh).first;
}

}  // namespace atb::net
