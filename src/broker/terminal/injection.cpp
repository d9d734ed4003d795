/*
 * Builds the text for one delivered message. The inputs are first stripped of control characters,
 * then the sender is resolved into a name to show and a name to reply to. The message line is
 * built next, because the reply channel may have to be read out of it. Last comes the reminder,
 * long or short, which uses those names and that channel and is placed before the line. The
 * helpers that return string views point into their argument or into a literal, so the cleaned
 * strings must outlive them.
 */
#include "broker/terminal/injection.hpp"

#include <fmt/format.h>

#include <vector>

#include "broker/terminal/text_tail.hpp"
#include "common/control_chars.hpp"
#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name of step one: the `human:` prefix removed when something remains.
std::string_view sender_id(std::string_view from) {
  // "human:Ana" gives "Ana", but "human:" followed by nothing or only blanks is kept whole, so a
  // non-empty sender never turns into an empty name.
  if (from.substr(0, 6) == "human:") {
    std::string_view rest = unicode::trim(from.substr(6));
    if (!rest.empty()) return rest;
  }
  return from;
}

// The alias wins over the id. A value that is blank after trimming counts as absent, so a blank
// alias falls back to the id, and two blanks give no label at all.
std::optional<std::string> workspace_label(const std::optional<std::string>& id,
                                           const std::optional<std::string>& alias) {
  if (alias) {
    std::string_view a = unicode::trim(*alias);
    if (!a.empty()) return std::string(a);
  }
  if (id) {
    std::string_view i = unicode::trim(*id);
    if (!i.empty()) return std::string(i);
  }
  return std::nullopt;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  // The search goes on after the inserted text. The workspace note below puts the searched tag
  // back in as part of its replacement, so searching from the old position would find it again and
  // never end.
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
  return text;
}

// An absent value stays absent, so the later fallbacks, such as the "<worker-name>" placeholder,
// still apply.
std::optional<std::string> cleaned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return remove_keystroke_controls(*value);
}

}  // namespace

std::string remove_keystroke_controls(std::string_view text) {
  return text::remove_control_chars(text, "\n\t");
}

std::string_view sender_display_name(std::string_view from) {
  std::string_view name = sender_id(from);
  std::string_view trimmed = unicode::trim(name);
  // At least one character must follow "broker-", and all of them must be ASCII letters or digits:
  // "broker-a1" becomes "Dashboard", while "broker-" and "broker-a-1" keep their own name.
  if (trimmed.size() > 7 && trimmed.substr(0, 7) == "broker-") {
    bool all = true;
    for (char c : trimmed.substr(7)) all = all && is_ascii_alnum(c);
    if (all) return "Dashboard";
  }
  return name;
}

// Sources are tried in order: a target that starts with "#", then a "[#...]" in the line, then "
// in #...". A channel found in the line needs at least two characters, so a bare "#" is passed
// over.
std::optional<std::string> reply_channel(std::string_view message_line, std::string_view target) {
  if (!target.empty() && target.front() == '#') return std::string(unicode::trim(target));
  size_t open = message_line.find("[#");
  if (open != std::string_view::npos) {
    size_t close = message_line.find(']', open);
    if (close != std::string_view::npos) {
      std::string_view inside = unicode::trim(message_line.substr(open + 1, close - open - 1));
      if (inside.size() >= 2) return std::string(inside);
    }
  }
  size_t in = message_line.find(" in #");
  if (in != std::string_view::npos) {
    // Skipping four of the five matched characters keeps the "#". In "from Ana in #ops [e1]: hi"
    // the rest starts at "#ops" and is cut at the next space, giving "#ops"; with no delimiter the
    // whole rest is taken.
    std::string_view rest = message_line.substr(in + 4);
    size_t end = rest.find_first_of(" :]\n");
    std::string_view channel = unicode::trim(rest.substr(0, end));
    if (channel.size() >= 2 && channel.front() == '#') return std::string(channel);
  }
  return std::nullopt;
}

std::string format_injection(std::string_view from_raw, std::string_view event_id_raw,
                             std::string_view body_raw, std::string_view target_raw, bool full_reminder,
                             bool pre_registered, const std::optional<std::string>& worker_name_raw,
                             const std::optional<std::string>& workspace_id_raw,
                             const std::optional<std::string>& workspace_alias_raw) {
  // Every value that comes from outside is cleaned alike before it is typed.
  const std::string from = remove_keystroke_controls(from_raw);
  const std::string event_id = remove_keystroke_controls(event_id_raw);
  const std::string body = remove_keystroke_controls(body_raw);
  const std::string target = remove_keystroke_controls(target_raw);
  const auto worker_name = cleaned(worker_name_raw);
  const auto workspace_id = cleaned(workspace_id_raw);
  const auto workspace_alias = cleaned(workspace_alias_raw);

  // These views point into the cleaned copy of the sender, not into the raw argument.
  std::string_view display = sender_display_name(from);
  std::string_view id = sender_id(from);
  // The shown name can differ from the address: "broker-a1" is shown as "Dashboard", but replies
  // must go to "broker-a1". When the two differ only in ASCII case, the shown form is used.
  std::string_view reply_to = unicode::equals_ignore_ascii_case(display, id) ? display : id;

  auto label = workspace_label(workspace_id, workspace_alias);
  // With label "ops" and event "e1" the bracket reads "ops / e1"; without a label it is just "e1".
  std::string bracket = label ? fmt::format("{} / {}", *label, event_id) : std::string(event_id);

  std::string line;
  // A body that already starts with the header is used as it is, only trimmed, so it does not get
  // a second header around it.
  if (body.size() >= kInjectedHeaderPrefix.size() &&
      std::string_view(body).substr(0, kInjectedHeaderPrefix.size()) == kInjectedHeaderPrefix) {
    line = std::string(unicode::trim(body));
  } else if (!target.empty() && target.front() == '#') {
    line = fmt::format("Trellan message from {} in {} [{}]: {}", display, target, bracket, body);
  } else {
    line = fmt::format("Trellan message from {} [{}]: {}", display, bracket, body);
  }

  std::string channel = reply_channel(line, target).value_or("#general");
  // The tools are given the channel without its leading "#" signs: "#general" becomes "general",
  // and a target of only "#" signs becomes an empty string.
  size_t hashes = channel.find_first_not_of('#');
  channel = hashes == std::string::npos ? std::string() : channel.substr(hashes);

  std::string block;
  if (full_reminder) {
    std::vector<std::string> lines;
    lines.emplace_back("<system-reminder>");
    lines.emplace_back("Agent Trellan MCP tools are available for replies.");
    if (pre_registered) {
      lines.emplace_back("You are pre-registered by the broker under your assigned worker name.");
      lines.emplace_back(
          "Do not call mcp__agent-trellan__register_agent unless a send/reply fails with \"Not "
          "registered\".");
    } else {
      lines.emplace_back("This worker was not pre-registered by the broker.");
      lines.push_back(fmt::format(
          "Before replying, call mcp__agent-trellan__register_agent (name: \"{}\", type: \"agent\").",
          worker_name ? std::string_view(*worker_name) : std::string_view("<worker-name>")));
    }
    lines.push_back(
        fmt::format("- For direct replies to \"{}\", use mcp__agent-trellan__send_dm or "
                    "agent-trellan.send_dm (to: \"{}\").",
                    display, reply_to));
    lines.push_back(
        fmt::format("- For channel replies, use mcp__agent-trellan__post_message or "
                    "agent-trellan.post_message (channel: \"{}\").",
                    channel));
    lines.emplace_back(
        "- For thread replies, use mcp__agent-trellan__reply_to_thread or agent-trellan.reply_to_thread.");
    lines.emplace_back(
        "- To check unread messages/reactions, use mcp__agent-trellan__check_inbox or "
        "agent-trellan.check_inbox.");
    lines.emplace_back(
        "- Self-termination is not automatic. Only call remove_agent(name: \"<your-agent-name>\") or output "
        "/exit on "
        "its own line when explicitly instructed to terminate.");
    lines.emplace_back("</system-reminder>");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) block.push_back('\n');
      block += lines[i];
    }
    if (label) {
      // The note is put in by replacing the closing tag with the note followed by the same tag, so
      // it lands as the last line inside the block.
      block =
          replace_all(block, "</system-reminder>",
                      fmt::format("- This message belongs to workspace \"{}\"; keep replies scoped to that "
                                  "workspace.\n</system-reminder>",
                                  *label));
    }
  } else {
    // The short form has no workspace note. The hint starts with a space because it is joined
    // directly to the sentence before it.
    std::string hint;
    if (!pre_registered) {
      hint = fmt::format(
          " If unregistered, call mcp__agent-trellan__register_agent(name: \"{}\", type: \"agent\") first.",
          worker_name ? std::string_view(*worker_name) : std::string_view("<worker-name>"));
    }
    block = fmt::format(
        "<system-reminder>Reply via Agent Trellan MCP: mcp__agent-trellan__send_dm/agent-trellan.send_dm "
        "(to: \"{}\") "
        "or mcp__agent-trellan__post_message/agent-trellan.post_message (channel: "
        "\"{}\").{}</system-reminder>",
        reply_to, channel, hint);
  }
  return block + "\n" + line;
}

}  // namespace atb::terminal
