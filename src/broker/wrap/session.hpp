#pragma once
// One wrap session from start-up to shutdown.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "broker/telemetry/telemetry.hpp"
#include "common/error.hpp"

namespace atb::wrap {

boost::asio::awaitable<Result<void>> run_wrap_async(std::string cli, std::vector<std::string> args,
                                                    telemetry::TelemetryClient telemetry);

// `["a", "b"]`: each name quoted, comma and blank between.
std::string channel_list_text(const std::vector<std::string>& channels);

}  // namespace atb::wrap
