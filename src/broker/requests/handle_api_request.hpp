#pragma once
// The loop's handler of one local API request.

#include <boost/asio/awaitable.hpp>

#include "broker/loop_messages/listen_api_request.hpp"

namespace atb::runtime {

struct BrokerLoopState;

boost::asio::awaitable<void> handle_api_request(ListenApiRequest request, BrokerLoopState& state);

}  // namespace atb::runtime
