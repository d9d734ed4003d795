#pragma once
// The exact text typed into an agent's terminal for one delivery: a reminder
// block telling the agent how to reply, then the "Trellan message from" line.

#include <optional>
#include <string>
#include <string_view>

namespace atb::terminal {

inline constexpr std::string_view kInjectedHeaderPrefix = "Trellan message from ";

// Every input text comes from other parties: control characters that could
// act as keystrokes (C0 other than line feed and tab, and DEL) are removed
// from each before the text is built. The result has no final line feed.
std::string format_injection(std::string_view from, std::string_view event_id, std::string_view body,
                             std::string_view target, bool full_reminder, bool pre_registered,
                             const std::optional<std::string>& worker_name,
                             const std::optional<std::string>& workspace_id,
                             const std::optional<std::string>& workspace_alias);

// The sender as the agent sees it: the name without "human:", or "Dashboard"
// for a broker's own dashboard sender.
std::string_view sender_display_name(std::string_view from);

// The channel (beginning with "#") an answer to this message line belongs in.
std::optional<std::string> reply_channel(std::string_view message_line, std::string_view target);

// `text` without C0 controls other than line feed and tab, and without DEL and C1.
std::string remove_keystroke_controls(std::string_view text);

}  // namespace atb::terminal
