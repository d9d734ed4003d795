/*
 * Wraps errors in outer sentences and renders the chain as one line or as an indented report.
 * message_ holds the outermost sentence and causes_ the older ones, so both renderers read front
 * to back.
 */
#include "common/error.hpp"

#include <fmt/format.h>

namespace atb {

Error Error::context(std::string sentence) const& {
  Error copy = *this;
  // Without std::move, copy would select this same overload and recurse without end.
  return std::move(copy).context(std::move(sentence));
}

Error Error::context(std::string sentence) && {
  Error outer(std::move(sentence));
  outer.causes_.reserve(causes_.size() + 1);
  // The old message goes in ahead of the old causes: "c" wrapped in "b", then "a", gives message
  // "a" and causes "b", "c".
  outer.causes_.push_back(std::move(message_));
  for (auto& cause : causes_) outer.causes_.push_back(std::move(cause));
  return outer;
}

std::string Error::chain_text() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The caller has already written the first line's prefix, so only later lines are indented.
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    append_indented(out, causes_[0], "    ");
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    // Seven spaces match the prefix "    0: ", five columns for the number plus colon and space.
    append_indented(out, causes_[i], "       ");
  }
  return out;
}

bool Error::starts_with_code(std::string_view code) const {
  // The strict size test keeps the index below in range; code "E1" matches "E1: x" but not "E12:
  // x".
  return message_.size() > code.size() && message_.compare(0, code.size(), code) == 0 &&
         message_[code.size()] == ':';
}

}  // namespace atb
