#pragma once
// Deliveries the retry pass gave up while their worker still ran (its input
// took the frames, but no word came back). A worker that was only stopped
// may still type such a message later; its failure has been published and
// cannot be taken back, so its later confirmation is raised after all.
// Owned by the loop (BrokerLoopState); bounded, the oldest forgotten first.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace atb::runtime {

struct GivenUpDelivery {
  std::string worker_name;
  std::string delivery_id;
  std::string event_id;
  std::string from;
  std::string target;
};

class GivenUpDeliveries {
 public:
  static constexpr std::size_t kCapacity = 1024;

  void remember(GivenUpDelivery delivery);

  // The given-up delivery a worker's ack or verification names, taken out
  // so it is confirmed once: the same worker, and the same event unless the
  // frame names none.
  std::optional<GivenUpDelivery> take(std::string_view delivery_id, std::string_view event_id,
                                      std::string_view worker);

  // Forgets one the worker reports failed itself: nothing more to tell.
  void forget(std::string_view delivery_id);

  std::size_t size() const { return by_id_.size(); }

 private:
  std::map<std::string, GivenUpDelivery, std::less<>> by_id_;
  std::deque<std::string> order_;  // oldest first; may still name ids taken since
};

}  // namespace atb::runtime
