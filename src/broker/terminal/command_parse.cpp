/*
 * Turns a typed command line into a program and its arguments without running a shell. The text is
 * trimmed and split by POSIX-like quoting rules, then the program's file name, compared in lower
 * case, decides whether the agent rewrites apply. Variables, globs and operators such as pipes get
 * no special treatment and stay ordinary text. Empty input and broken quoting come back as errors.
 */
#include "broker/terminal/command_parse.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace atb::terminal {

namespace {

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

std::optional<std::string> file_name_component(std::string_view text) {
  // Drive prefix ("C:") is not a component.
  std::string_view rest = text;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    rest.remove_prefix(2);
  }
  std::optional<std::string_view> last;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view comp = rest.substr(pos, end - pos);
    // Empty and "." components are passed over, so "/usr/bin/" gives "bin" and "C:\tools\cursor"
    // gives "cursor". A final ".." names no file, and command_file_name then falls back to the
    // full text.
    if (!comp.empty() && comp != ".") last = comp;
    pos = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word: '' sets it without adding characters, so an empty
  // argument is kept.
  bool in_word = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (is_separator(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    // "#" starts a comment only at the start of a word; "a#b" stays one word.
    if (c == '#' && !in_word) {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      char next = text[i + 1];
      i += 2;
      // in_word is left alone, so a continuation inside a word joins both halves and one between
      // words creates none.
      if (next == '\n') continue;  // line continuation adds nothing
      word.push_back(next);
      in_word = true;
      continue;
    }
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) return std::nullopt;
          char next = text[i + 1];
          i += 2;
          // Inside double quotes a backslash escapes only these four; before a line break both
          // vanish, and otherwise it is kept, so "\n" stays two characters.
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word.push_back(next);
          } else if (next != '\n') {
            word.push_back('\\');
            word.push_back(next);
          }
          continue;
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) return std::nullopt;
      in_word = true;
      continue;
    }
    word.push_back(c);
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string command_file_name(std::string_view program) {
  if (auto name = file_name_component(program)) return *name;
  return std::string(program);
}

Result<ParsedCommand> parse_cli_command(std::string_view command) {
  std::string_view trimmed = unicode::trim(command);
  if (trimmed.empty()) return Error("CLI command cannot be empty");
  auto words = split_shell_words(trimmed);
  if (!words) return Error("invalid CLI command syntax (check quoting)");
  // Text holding only a comment, such as "# note", isn't blank but yields no words.
  if (words->empty()) return Error("CLI command cannot be empty");
  ParsedCommand parsed;
  parsed.program = std::move(words->front());
  parsed.args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));

  // The program becomes plain "agent", dropping any folder given with it, and a leading "agent"
  // argument is removed so it isn't passed twice. This must come before the name is taken again
  // below, so that the flags are added here too.
  if (unicode::to_lower(command_file_name(parsed.program)) == "cursor") {
    if (!parsed.args.empty() && parsed.args.front() == "agent") parsed.args.erase(parsed.args.begin());
    parsed.program = "agent";
  }
  std::string name = unicode::to_lower(command_file_name(parsed.program));
  if (name == "agent" || name == "cursor-agent") {
    // Each flag goes to the front unless already given, so "cursor agent chat" becomes "agent
    // --force --approve-mcps chat". Being first keeps them ahead of any subcommand.
    if (!has_arg(parsed.args, "--approve-mcps")) parsed.args.insert(parsed.args.begin(), "--approve-mcps");
    if (!has_arg(parsed.args, "--force")) parsed.args.insert(parsed.args.begin(), "--force");
  }
  return parsed;
}

}  // namespace atb::terminal
