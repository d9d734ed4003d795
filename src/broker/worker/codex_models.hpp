#pragma once
// The one model the local Codex program must confirm before it is asked for:
// "gpt-5.5" falls back to "gpt-5.4" unless `codex debug models` lists it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace atb::worker {

inline constexpr std::string_view kCatalogModel = "gpt-5.5";
inline constexpr std::string_view kFallbackModel = "gpt-5.4";

// The fallback, or none to keep the requested model. The command is ended
// and reaped when it outlasts `limit`.
boost::asio::awaitable<std::optional<std::string>> check_codex_model_catalog(
    std::string program, std::string model,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// Rewrites a "gpt-5.5" named in Codex's arguments; the fallback when it did.
boost::asio::awaitable<std::optional<std::string>> rewrite_codex_model_arg(
    std::string program, std::string family, std::string worker, std::vector<std::string>& args,
    std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The model to pass with "--model", or none.
boost::asio::awaitable<std::optional<std::string>> resolve_agent_model(
    std::string program, std::string family, std::string worker, const std::vector<std::string>& args,
    std::optional<std::string> model, std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

}  // namespace atb::worker
