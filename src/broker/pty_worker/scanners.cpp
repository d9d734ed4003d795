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

// "continuity" in any ASCII case. Lower-casing gives these letters only from
// ASCII letters, so a header line cannot exist without it.
bool mentions_continuity(std::string_view text) {
  constexpr std::string_view kWord = "continuity";
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kWord.size() && (text[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<ContinuityBlock> parse_continuity_block(std::string_view text) {
  if (!mentions_continuity(text)) return std::nullopt;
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
  // The block ends where its next line starts (line breaks of either form
  // counted as they stand), or with the text.
  block.consumed =
      end_line < lines.size() ? static_cast<size_t>(lines[end_line].data() - text.data()) : text.size();
  return block;
}

}  // namespace atb::pty_worker
