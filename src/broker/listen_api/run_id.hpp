#pragma once
// The identifier of this run of the broker: its start in Unix milliseconds
// and its process id ("1765950000123-4242"). Sequence numbers of the events
// start at 1 again with every run, so a client that remembers the identifier
// with the last number it saw can tell a restart from a quiet broker.

#include <string>

namespace atb::listen_api {

// Fixed at the first call, which start-up makes before it serves anything.
const std::string& broker_run_id();

}  // namespace atb::listen_api
