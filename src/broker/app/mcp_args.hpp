#pragma once
// The parts of the mcp-args command, for tests: the document and its steps.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "broker/cli/cli.hpp"
#include "broker/mcp/agent_mcp.hpp"
#include "common/error.hpp"

namespace atb::app {

struct McpArgsRegistration {
  std::string api_key;
  std::string base_url;
  std::string agent_token;
};

struct McpArgsOutput {
  std::vector<std::string> args;
  std::vector<std::string> side_effect_files;
  std::optional<std::string> agent_token;
};

struct McpArgsLimits {
  std::chrono::milliseconds register_limit{10000};
  mcp::McpCommandLimits mcp;
};

// Keys in the order args, sideEffectFiles, agentToken; no final line feed.
std::string mcp_args_document(const McpArgsOutput& output);

boost::asio::awaitable<Result<McpArgsRegistration>> register_mcp_agent(std::string cli,
                                                                       std::string agent_name,
                                                                       std::optional<std::string> api_key,
                                                                       std::optional<std::string> base_url,
                                                                       std::chrono::milliseconds limit);

// Every step of the command; the document it prints.
boost::asio::awaitable<Result<std::string>> mcp_args_output(cli::McpArgsCommand command,
                                                            McpArgsLimits limits);

}  // namespace atb::app
