#pragma once
// The dump-pty command's steps, for tests: the request it makes and what it
// makes of the broker's answer.

#include <chrono>
#include <string>
#include <string_view>

#include "broker/app/broker_discovery.hpp"
#include "broker/cli/cli.hpp"
#include "common/error.hpp"
#include "net/http_client.hpp"

namespace atb::app {

inline constexpr std::chrono::milliseconds kDumpPtyRequestLimit{10000};

// Unreserved ASCII stays; every other byte becomes "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);

std::string snapshot_request_url(const BrokerConnection& connection, std::string_view name,
                                 cli::SnapshotFormat format);

// The bytes to print from the broker's answer, or the error that ends the command.
Result<std::string> screen_from_reply(const net::HttpResponse& reply, cli::SnapshotFormat format);

// Discovery, the one request and the answer's screen; nothing is printed.
Result<std::string> fetch_pty_screen(const cli::DumpPtyCommand& command, const DiscoveryEnvironment& env,
                                     std::chrono::milliseconds limit = kDumpPtyRequestLimit);

}  // namespace atb::app
