#pragma once
// An agent's own request to save, load or doubt its continuity notes:
// continuity/<agent>.json beside the state file.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace atb::runtime {

struct BrokerLoopState;

// A single plain file-name component: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);
// The context text injected on load, from a parsed continuity file.
std::string continuity_context_text(std::string_view agent, const nlohmann::json& record);

boost::asio::awaitable<void> handle_continuity_command(BrokerLoopState& state, const std::string& agent,
                                                       const std::string& action, const std::string& content);

}  // namespace atb::runtime
