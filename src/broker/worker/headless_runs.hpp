#pragma once
// A headless agent runs its agent program once per message, each run in a
// worker process of its own started with the command of the first (the next
// one started while messages wait, so its start overlaps this run). The
// agent stays registered between runs (its handle then has no child and no
// input); a message for it while a run is going waits here, in arrival
// order, and starts the next run once this one has ended. Owned by the main
// loop, as the rest of the registry.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/worker/worker_registry.hpp"
#include "broker/worker/worker_start.hpp"
#include "common/child_process.hpp"

namespace atb::worker {

struct HeadlessRuns {
  child::ChildCommand command;
  // The delivery the running worker was given: it takes one only.
  std::optional<std::string> taken;
  // That worker reported the delivery's outcome, so its end is a normal one.
  bool outcome_reported = false;
  struct Waiting {
    std::string delivery_id;
    std::string line;  // the deliver_trellan frame as written
  };
  std::deque<Waiting> waiting;
  // While a delivery waits, the worker of the next run is started ahead
  // (it takes no delivery, so no run, before this one has ended); dropped
  // with the agent, it is killed so it says nothing under the agent's name.
  struct EndSpare {
    void operator()(StartedWorker* spare) const;
  };
  std::unique_ptr<StartedWorker, EndSpare> spare;
};

// A deliver_trellan frame for a headless agent: written to the running
// worker while it has no delivery, to a run started for it when none is
// going, else kept for a later run. The same delivery is never kept twice.
boost::asio::awaitable<FrameWrite> write_headless_delivery(WorkerRegistry& registry, const std::string& name,
                                                           std::string delivery_id, std::string line,
                                                           std::chrono::milliseconds limit);

// The delivery waits for a run of `worker` (it is not lost: no retry needed).
bool delivery_waits_for_run(const WorkerRegistry& registry, std::string_view worker,
                            std::string_view delivery_id);

// The running worker of `worker` reported how its delivery ended.
void note_headless_outcome(WorkerRegistry& registry, std::string_view worker);

// The worker of `name` says it exits. After the outcome of its delivery that
// is the normal end of a run: the process is left to end by itself (reaped
// in the background), the agent is idle, and the oldest waiting delivery
// starts the next run. False when it was no such end (a crash stays one).
boost::asio::awaitable<bool> end_headless_run(WorkerRegistry& registry, const std::string& name);

}  // namespace atb::worker
