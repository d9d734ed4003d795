#pragma once
// The share of the maintenance tick that belongs to requests and
// deliveries: worker requests past their deadline, the delivery retry pass,
// and saving the pending deliveries of a persistent runtime folder.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace atb::runtime {
struct BrokerLoopState;
}

namespace atb::requests {

boost::asio::awaitable<void> run_request_upkeep(runtime::BrokerLoopState& state,
                                                std::chrono::steady_clock::time_point now);

}  // namespace atb::requests
