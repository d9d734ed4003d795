/*
 * Finds the first continuity block in agent text and returns its action, its content and the
 * number of input bytes it covers. The scan goes line by line: header, then action, then content
 * up to the next "kind:" line. Keys are matched on a trimmed, lowercased copy, while content is
 * taken from the original lines.
 */
#include "broker/pty_worker/scanners.hpp"

#include "broker/terminal/text_tail.hpp"
#include "broker/util/ansi_strip.hpp"
#include "common/unicode.hpp"

namespace atb::pty_worker {
namespace {

std::string normal_form(std::string_view line) {
  return unicode::to_lower(unicode::trim(line));
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool is_header(std::string_view line) {
  std::string n = normal_form(line);
  return starts_with(n, "kind:") && unicode::trim(std::string_view(n).substr(5)) == "continuity";
}

}  // namespace

std::optional<ContinuityBlock> parse_continuity_block(std::string_view text) {
  const auto lines = terminal::split_text_lines(text);
  size_t header = 0;
  while (header < lines.size() && !is_header(lines[header])) ++header;
  if (header >= lines.size()) return std::nullopt;

  std::optional<std::string> action;
  std::optional<size_t> content_start;
  size_t last_action_line = header;
  std::optional<size_t> content_first;
  size_t i = header + 1;
  for (; i < lines.size(); ++i) {
    if (unicode::is_blank(lines[i])) {
      if (action && !content_start) content_start = i + 1;
      continue;
    }
    std::string n = normal_form(lines[i]);
    if (starts_with(n, "action:")) {
      std::string_view rest = unicode::trim(std::string_view(n).substr(7));
      if (rest == "save" || rest == "load" || rest == "uncertain") {
        action = std::string(rest);
      } else {
        // An unknown action also forgets a valid one read before it; unless another valid one
        // follows, there is no block.
        action.reset();
      }
      last_action_line = i;
      continue;
    }
    if (!action) continue;
    content_first = content_start ? *content_start : i;
    break;
  }
  if (!action) return std::nullopt;
  // The text ended after the blank line that follows the action: content is empty, but that blank
  // line still counts as consumed.
  if (!content_first && content_start) content_first = *content_start;

  ContinuityBlock block;
  block.action = *action;
  size_t end_line;  // lines before this one belong to the block
  if (!content_first) {
    end_line = last_action_line + 1;
  } else {
    size_t j = *content_first;
    std::string content;
    bool any = false;
    for (; j < lines.size(); ++j) {
      if (starts_with(normal_form(lines[j]), "kind:")) break;
      if (any) content.push_back('\n');
      content.append(lines[j]);
      any = true;
    }
    block.content = std::string(unicode::trim(content));
    end_line = j;
  }
  size_t consumed = 0;
  // The 1 stands for each line's newline, which the last line may lack, hence the clamp below:
  // "kind: continuity" and "action: load" add up to 17 + 13 = 30, but the text has 29 bytes.
  for (size_t k = 0; k < end_line && k < lines.size(); ++k) consumed += lines[k].size() + 1;
  block.consumed = std::min(consumed, text.size());
  return block;
}

}  // namespace atb::pty_worker
