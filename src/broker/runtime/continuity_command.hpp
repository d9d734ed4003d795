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

// The texts are taken by value: the frame they come from may be gone
// before the handler first runs.
boost::asio::awaitable<void> handle_continuity_command(BrokerLoopState& state, std::string agent,
                                                       std::string action, std::string content);

}  // namespace atb::runtime
