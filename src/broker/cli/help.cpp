// Help and usage texts, and the layout of parse errors.

#include <algorithm>
#include <string>
#include <vector>

#include "broker/cli/command_def.hpp"
#include "broker/cli/render.hpp"
#include "common/unicode.hpp"

namespace atb::cli {

namespace {

// Layout decisions use this fixed width, not the size of the actual terminal, so help text is the
// same everywhere. It only decides where a description starts; long lines are not wrapped here.
constexpr size_t kTermWidth = 100;
constexpr size_t kTabWidth = 2;
constexpr std::string_view kTab = "  ";
// Added after kTab, so a description moved to its own line starts 10 columns in.
constexpr std::string_view kNextLineIndent = "        ";

// Counts characters, not bytes: a dash that takes three bytes in UTF-8 counts as one, which keeps
// the columns aligned.
size_t width(std::string_view text) {
  return unicode::char_count(text);
}

std::string quote_if_spaced(const std::string& value) {
  bool spaced = false;
  size_t pos = 0;
  while (pos < value.size()) {
    if (unicode::is_whitespace(unicode::next_char(value, pos))) spaced = true;
  }
  // Without whitespace the value is returned as it stands, even if it holds quotes or backslashes;
  // escaping applies only inside added quotes.
  if (!spaced) return value;
  std::string out = "\"";
  // Going byte by byte cannot split a character, because the bytes of a multi-byte UTF-8 character
  // are never equal to an ASCII one.
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

bool shown(const ArgDef& a) {
  return !a.hidden;
}

// Values listed after an argument's help: its default and its choices.
std::string spec_vals(const ArgDef& a) {
  std::vector<std::string> parts;
  // The first test keeps the "false" default of flags out of the help.
  if (a.takes_value() && a.default_value)
    parts.push_back("[default: " + quote_if_spaced(*a.default_value) + "]");
  if (!a.choices.empty()) {
    std::string list;
    for (const auto& c : a.choices) {
      if (!list.empty()) list += ", ";
      list += quote_if_spaced(c);
    }
    parts.push_back("[possible values: " + list + "]");
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

bool counts_for_longest(const ArgDef& a) {
  return a.takes_value() || !a.long_name.empty() || a.short_name == 0;
}

// Moves the description below the argument only when the left column is wide and the text does not
// fit beside it. For options with longest 36, taken is 36 + 4 + 4 = 44, over 40 percent of 100, so
// a description wider than 56 moves. For positionals the same 36 gives exactly 40 percent, which
// is not enough. The first test also keeps the subtraction from wrapping round.
bool arg_next_line_help(const ArgDef& a, const std::string& vals, size_t longest) {
  size_t help_width = width(a.help) + width(vals);
  size_t taken = a.is_positional() ? longest + kTabWidth * 2 : longest + kTabWidth * 2 + 4;
  return kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
         help_width > kTermWidth - taken;
}

void write_help_part(std::string& out, const std::string& about, const std::string& vals, bool next_line) {
  if (next_line) {
    out += '\n';
    out += kTab;
    out += kNextLineIndent;
  }
  std::string text = about;
  if (!vals.empty()) {
    if (!text.empty()) text += ' ';
    text += vals;
  }
  out += text;
}

void write_args(std::string& out, std::vector<const ArgDef*> args) {
  // Two is the width of a bare "-x", the one form counts_for_longest leaves out. Starting there
  // keeps the unsigned padding sum below from going under zero.
  size_t longest = 2;
  for (const ArgDef* a : args)
    if (counts_for_longest(*a)) longest = std::max(longest, width(arg_display(*a)));
  // The comparator looks at the index as soon as its left argument is a positional, so the list
  // must hold positionals only or none at all. render_help splits them before calling.
  std::stable_sort(args.begin(), args.end(), [](const ArgDef* x, const ArgDef* y) {
    if (x->is_positional()) return x->index < y->index;
    if (x->display_order != y->display_order) return x->display_order < y->display_order;
    // Breaks ties in display order: a short letter is lowered and marked so that lower case
    // precedes upper case. For -h and -V the keys are "h0" and "v1".
    auto key = [](const ArgDef* a) {
      if (a->short_name != 0) {
        std::string k(
            1, static_cast<char>(a->short_name >= 'A' && a->short_name <= 'Z' ? a->short_name - 'A' + 'a'
                                                                              : a->short_name));
        k += (a->short_name >= 'a' && a->short_name <= 'z') ? '0' : '1';
        return k;
      }
      return a->long_name;
    };
    return key(x) < key(y);
  });
  bool next_line = false;
  // One argument that needs the lower line switches the whole block, so all descriptions in it
  // line up.
  for (const ArgDef* a : args)
    if (arg_next_line_help(*a, spec_vals(*a), longest)) next_line = true;
  bool first = true;
  for (const ArgDef* a : args) {
    if (!first) out += '\n';
    first = false;
    out += kTab;
    if (a->short_name != 0) {
      out += '-';
      out += a->short_name;
    } else if (!a->long_name.empty()) {
      // Fills the place of "-h, " so that long names start in the same column with or without a
      // short form.
      out += "    ";
    }
    if (!a->long_name.empty()) {
      if (a->short_name != 0) out += ", ";
      out += "--" + a->long_name;
    }
    out += arg_suffix(*a, std::nullopt);
    if (!next_line) {
      // Measures the long form without the "-h, " part, which takes four columns in every row that
      // has a long name. With longest 25, "--help" is 6 wide and gets 25 + 2 - 6 = 21 spaces. A
      // row with only a short form lacks those four columns, hence the extra 4.
      size_t self_len = width(arg_display(*a));
      size_t padding = a->is_positional() ? kTabWidth : (!a->long_name.empty() ? kTabWidth : kTabWidth + 4);
      out.append(longest + padding - self_len, ' ');
    }
    write_help_part(out, a->help, spec_vals(*a), next_line);
  }
}

void write_subcommands(std::string& out, const CommandDef& cmd) {
  std::vector<const CommandDef*> subs;
  size_t longest = 2;
  for (const auto& s : cmd.subcommands) {
    // Skipped before measuring, so a hidden command with a long name does not widen the column.
    if (s.hidden) continue;
    subs.push_back(&s);
    longest = std::max(longest, width(s.name));
  }
  std::stable_sort(subs.begin(), subs.end(), [](const CommandDef* a, const CommandDef* b) {
    if (a->display_order != b->display_order) return a->display_order < b->display_order;
    return a->name < b->name;
  });
  bool next_line = false;
  for (const CommandDef* s : subs) {
    // There is no short-option column here, so nothing more is added. A longest name of 8 gives
    // 12, far below the 40 percent mark, and even long descriptions then stay on the name's line.
    size_t taken = longest + kTabWidth * 2;
    if (kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
        width(s->about) > kTermWidth - taken)
      next_line = true;
  }
  bool first = true;
  for (const CommandDef* s : subs) {
    if (!first) out += '\n';
    first = false;
    out += kTab;
    out += s->name;
    if (!next_line) out.append(longest + kTabWidth - width(s->name), ' ');
    write_help_part(out, s->about, {}, next_line);
  }
}

}  // namespace

std::string render_val(const ArgDef& a, bool required) {
  std::string out;
  // Square brackets are for positionals only; an option's value is written "<NAME>" even if the
  // option itself may be omitted.
  if (a.is_positional() && (a.optional_values || !required)) {
    out = "[" + a.value_name + "]";
  } else {
    out = "<" + a.value_name + ">";
  }
  if (a.is_positional() && a.multiple) out += "...";
  return out;
}

std::string arg_suffix(const ArgDef& a, std::optional<bool> required) {
  // Without an explicit choice the argument's own setting decides. Usage lines pass a value to
  // force one form; help listings pass none.
  bool req = required.value_or(a.required);
  if (a.kind == ArgKind::Option) return " " + render_val(a, req);
  if (a.is_positional()) return render_val(a, req);
  return {};
}

std::string arg_stylized(const ArgDef& a, std::optional<bool> required) {
  std::string out;
  // The long name wins when both exist, so usage and error texts show "--help", not "-h".
  if (!a.long_name.empty()) {
    out = "--" + a.long_name;
  } else if (a.short_name != 0) {
    out = std::string("-") + a.short_name;
  }
  return out + arg_suffix(a, required);
}

std::string arg_display(const ArgDef& a) {
  return arg_stylized(a, std::nullopt);
}

// Works in two passes: the first fills in the required arguments and those named by the caller,
// the second adds the remaining visible positionals in optional form. Named options come first in
// the result, then positionals by index.
std::vector<std::string> usage_args(const CommandDef& cmd, const std::vector<std::string>& incls) {
  std::vector<std::string> wanted;
  for (const auto& a : cmd.args)
    if (a.required) wanted.push_back(a.id);
  wanted.insert(wanted.end(), incls.begin(), incls.end());

  std::vector<std::string> opts;
  // Positions count from 1, so one extra slot is needed and slot 0 stays empty.
  std::vector<std::optional<std::string>> positionals(cmd.positional_count() + 1);
  for (const auto& id : wanted) {
    const ArgDef* a = cmd.find_arg(id);
    if (a == nullptr) continue;
    std::string text = arg_stylized(*a, true);
    if (a->is_positional()) {
      // An argument that is both required and named by the caller comes up twice. A positional
      // just overwrites its slot, while options are compared by text before being added.
      positionals[a->index] = text;
    } else if (std::find(opts.begin(), opts.end(), text) == opts.end()) {
      opts.push_back(text);
    }
  }
  for (const auto& a : cmd.args) {
    if (!a.is_positional() || a.hidden) continue;
    auto& slot = positionals[a.index];
    if (slot) {
      // A slot filled in the first pass is already wanted, so only the separator is added: "--
      // <ARGS>...". An untouched list gets brackets around both, as in "[-- <ARGS>...]".
      if (a.last) slot = "-- " + *slot;
    } else if (a.last) {
      slot = "[-- " + arg_stylized(a, true) + "]";
    } else {
      slot = arg_stylized(a, false);
    }
  }
  std::vector<std::string> out = opts;
  for (auto& p : positionals)
    if (p) out.push_back(*p);
  return out;
}

// Tells whether something optional is left that the usage line does not spell out. Required
// options are shown by name, and help and version do not count, so wrap gets no tag and reads
// "wrap <CLI> [ARGS]...".
bool needs_options_tag(const CommandDef& cmd) {
  for (const auto& a : cmd.args) {
    if (a.is_positional()) continue;
    if (a.kind == ArgKind::Help || a.kind == ArgKind::Version) continue;
    if (a.hidden || a.required) continue;
    return true;
  }
  return false;
}

std::string help_usage(const CommandDef& cmd) {
  std::string out = cmd.usage_name;
  if (needs_options_tag(cmd)) out += " [OPTIONS]";
  for (const auto& part : usage_args(cmd, {})) out += " " + part;
  if (cmd.has_visible_subcommands()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return std::string(unicode::trim(out));
}

// The usage for errors, narrowed to what the user typed plus what is required. It has no
// "[OPTIONS]" tag and asks for a subcommand only when one is mandatory.
std::string smart_usage(const CommandDef& cmd, const std::vector<std::string>& used) {
  std::string out = cmd.usage_name;
  for (const auto& part : usage_args(cmd, used)) out += " " + part;
  if (cmd.subcommand_required) out += " <COMMAND>";
  return out;
}

std::string usage_with_title(const CommandDef& cmd, const std::vector<std::string>& used) {
  return "Usage: " + (used.empty() ? help_usage(cmd) : smart_usage(cmd, used));
}

std::string render_help(const CommandDef& cmd) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n";
  // The leading line break separates the usage from the description; if there is no description,
  // it makes the blank first line that is removed further down.
  out += "\nUsage: " + help_usage(cmd);

  std::vector<const ArgDef*> pos;
  std::vector<const ArgDef*> non_pos;
  for (const auto& a : cmd.args) {
    if (!shown(a)) continue;
    (a.is_positional() ? pos : non_pos).push_back(&a);
  }
  bool subs = cmd.has_visible_subcommands();
  if (subs || !pos.empty() || !non_pos.empty()) {
    out += "\n\n";
    bool first = true;
    if (subs) {
      first = false;
      out += "Commands:\n";
      write_subcommands(out, cmd);
    }
    if (!pos.empty()) {
      if (!first) out += "\n\n";
      first = false;
      out += "Arguments:\n";
      write_args(out, pos);
    }
    if (!non_pos.empty()) {
      if (!first) out += "\n\n";
      out += "Options:\n";
      write_args(out, non_pos);
    }
  }
  // A blank first line (no about text) is dropped, and so is trailing space.
  if (size_t nl = out.find('\n');
      nl != std::string::npos && unicode::is_blank(std::string_view(out).substr(0, nl)))
    out.erase(0, nl + 1);
  // Cuts all trailing space and then adds one line break, so the text ends the same way whichever
  // section came last.
  out.resize(unicode::trim_end(out).size());
  out += '\n';
  return out;
}

std::string format_error(const CommandDef& cmd, const std::string& message,
                         const std::vector<std::string>& tips, const std::optional<std::string>& usage) {
  std::string out = "error: " + message;
  if (!tips.empty()) {
    // With the break that starts each tip, this leaves one blank line before the first tip and
    // none between tips.
    out += '\n';
    for (const auto& tip : tips) out += "\n  tip: " + tip;
  }
  if (usage) out += "\n\n" + *usage;
  if (!cmd.is_help_command) {
    out += "\n\nFor more information, try '--help'.\n";
  } else {
    out += '\n';
  }
  return out;
}

}  // namespace atb::cli
