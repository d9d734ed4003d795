#pragma once
// connection.json: where a running broker listens and which key it wants.

#include <cstdint>
#include <filesystem>
#include <string>

namespace atb::runtime {

// {"api_key","pid","port","url"} pretty, no final line feed.
std::string connection_file_text(const std::string& api_key, std::uint32_t pid, std::uint16_t port,
                                 const std::string& bind_host);
// Through a temporary file (0600). A failure is a warning and removes the
// file that was there, so no client finds an older broker's port and key.
void write_connection_file(const std::filesystem::path& path, const std::string& text);
// Removes the file only while it still names `pid` (this broker's).
void remove_own_connection_file(const std::filesystem::path& path, std::uint32_t pid);

}  // namespace atb::runtime
