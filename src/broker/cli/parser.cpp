// Reads the words of a command line against a command definition. Options,
// positional values, "--", value checks, defaults and required arguments are
// handled here, with the error each misuse gives.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/cli/command_def.hpp"
#include "broker/cli/render.hpp"
#include "common/unicode.hpp"

namespace atb::cli {

namespace {

using Fail = std::optional<ParseFailure>;

// Leaves the enclosing function as soon as expr yields a failure, evaluating expr once. The
// do/while wrapper makes it a single statement, so it can follow an unbraced if, as it does before
// parse_subcommand in run.
#define ATB_CLI_TRY(expr)            \
  do {                               \
    if (Fail f_ = (expr)) return f_; \
  } while (0)

// Failures caused by misuse carry true and 2, while requested help and version text carry false
// and 0.
ParseFailure usage_error(std::string text) {
  return ParseFailure{std::move(text), true, 2};
}

// Decodes and re-encodes one character at a time, so that words not yet known to be valid UTF-8
// can be put into a message. The loop ends because next_char moves pos forward.
std::string lossy(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) unicode::append_utf8(out, unicode::next_char(text, pos));
  return out;
}

bool is_utf8(std::string_view text) {
  return unicode::is_valid_utf8(text);
}

// Integer reading with the reasons the error messages give.
enum class IntError { None, Empty, InvalidDigit, PosOverflow, NegOverflow };

// IntError::None gives an empty view; callers test for None before asking for a text.
std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::PosOverflow:
      return "number too large to fit in target type";
    case IntError::NegOverflow:
      return "number too small to fit in target type";
    case IntError::None:
      break;
  }
  return {};
}

// Accepts an optional '+' and decimal digits, leading zeros included, and writes out only on
// success. A '-' is not stripped, so "-5" fails in the loop as an invalid digit rather than as too
// small.
IntError parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return IntError::Empty;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return IntError::InvalidDigit;
  if (s[0] == '+') s.remove_prefix(1);
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return IntError::InvalidDigit;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes, reaching
    // exactly UINT64_MAX; digit 6 lowers the limit to 1844674407370955160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return IntError::PosOverflow;
    value = value * 10 + digit;
  }
  out = value;
  return IntError::None;
}

// Same rules as parse_u64, but with a leading '-' allowed and the direction of overflow reported.
// out is untouched on failure.
IntError parse_i64(std::string_view s, int64_t& out) {
  if (s.empty()) return IntError::Empty;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return IntError::InvalidDigit;
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return IntError::InvalidDigit;
    int64_t digit = c - '0';
    if (!negative) {
      if (value > (INT64_MAX - digit) / 10) return IntError::PosOverflow;
      value = value * 10 + digit;
    } else {
      // Negative numbers are built downwards because INT64_MIN has no positive counterpart. At
      // value -922337203685477580, digit 8 gives the limit -922337203685477580 and passes, ending
      // on INT64_MIN; digit 9 gives -922337203685477579, so value is below it and the number is
      // too small.
      if (value < (INT64_MIN + digit) / 10) return IntError::NegOverflow;
      value = value * 10 - digit;
    }
  }
  out = value;
  return IntError::None;
}

// Candidates more than 0.7 similar, least similar first.
std::vector<std::string> did_you_mean(std::string_view value, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    double confidence = jaro_similarity(value, c);
    if (confidence > 0.7) scored.emplace_back(confidence, c);
  }
  // Callers that want one suggestion take back(), so ascending order matters. Being stable, the
  // sort keeps equal scores in candidate order, and the later candidate then wins a tie.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += "'" + n + "'";
  }
  return out;
}

// Returns an empty string for no choices, so the caller can append the result unconditionally. The
// text starts with its own line break and indent.
std::string possible_values_line(const std::vector<std::string>& choices) {
  if (choices.empty()) return {};
  std::string out = "\n  [possible values: ";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += ", ";
    out += choices[i];
  }
  return out + "]";
}

// The length test leaves out a bare "--", which run treats as a separator.
bool word_is_long(std::string_view w) {
  return w.size() > 2 && w.substr(0, 2) == "--";
}
// A lone "-" is not an option word; it goes on to be an option's value or a positional.
bool word_is_short(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && w[1] != '-';
}

// Tells how an argument was reached: by its short or long name, by position (Index), or through a
// default (None).
enum class Ident { None, Short, Long, Index };

// What the previous word left open. Opt means an option still waits for its value, Pos that a
// repeatable positional may take more words. arg is null just when kind is ValuesDone, so code
// must test kind before using arg.
struct State {
  enum Kind { ValuesDone, Opt, Pos } kind = ValuesDone;
  const ArgDef* arg = nullptr;
};

// Outcome of reading one option-like word. MaybeHyphenValue is not an error: it tells run to treat
// the word as a plain value despite its hyphen.
enum class Res { NoArg, ValuesDone, Opt, NoMatchingArg, UnneededAttachedValue, MaybeHyphenValue };

// Result of the option readers. fail must be looked at before res; arg is filled for Opt and
// UnneededAttachedValue, text for NoMatchingArg and UnneededAttachedValue, and used for
// UnneededAttachedValue.
struct Step {
  Fail fail;
  Res res = Res::NoArg;
  const ArgDef* arg = nullptr;
  std::string text;
  std::vector<std::string> used;
};

// Parses the words for one command level; a subcommand gets its own Parser and Matches. Both
// constructor arguments are kept as references and must outlive the parser.
class Parser {
 public:
  Parser(const CommandDef& cmd, Matches& matches) : cmd_(cmd), m_(matches) {}

  Fail run(const std::vector<std::string>& words, size_t cursor);

 private:
  Step parse_long_arg(std::string_view name, std::optional<std::string_view> value, const State& state,
                      size_t pos_counter);
  Step parse_short_arg(std::string_view word, const State& state, size_t pos_counter);
  Step parse_opt_value(Ident ident, std::optional<std::string_view> attached, const ArgDef& arg);
  Fail react(Ident ident, bool from_command_line, const ArgDef& arg, std::vector<std::string> raw);
  Fail push_values(const ArgDef& arg, MatchedArg& matched, const std::vector<std::string>& raw);
  Fail resolve_pending();
  Fail add_defaults();
  Fail validate();
  Fail parse_subcommand(const CommandDef& sub, const std::vector<std::string>& words, size_t cursor);
  Fail parse_help_subcommand(const std::vector<std::string>& words, size_t cursor) const;

  std::vector<std::string> explicit_ids(bool skip_required) const;
  MatchedArg& start_arg(const ArgDef& arg, bool from_command_line);

  ParseFailure did_you_mean_error(const std::string& name, const std::vector<std::string>& remaining,
                                  bool trailing);
  ParseFailure match_arg_error(const std::string& word, bool trailing) const;
  ParseFailure missing_required_error(const std::vector<std::string>& missing) const;
  ParseFailure unknown_argument(const std::string& arg, const std::optional<std::string>& similar_arg,
                                const std::optional<std::string>& sub_flag, bool suggest_trailing,
                                const std::string& usage) const;
  ParseFailure invalid_value(const std::string& bad, const std::vector<std::string>& choices,
                             const std::string& arg) const;
  ParseFailure value_validation(const std::string& arg, const std::string& value,
                                std::string_view reason) const;
  ParseFailure invalid_utf8() const;
  ParseFailure help_output() const { return ParseFailure{render_help(cmd_), false, 0}; }

  const CommandDef& cmd_;
  Matches& m_;
  // An argument that has been recognised but not yet checked or stored. An option waits here with
  // raw empty until its value arrives in a later word.
  struct Pending {
    const ArgDef* arg;
    Ident ident;
    std::vector<std::string> raw;
  };
  // Holds at most one argument, so it has to be resolved before another is put in. That also keeps
  // stored arguments in command-line order.
  std::optional<Pending> pending_;
};

// Walks the words from cursor, then finishes in a fixed order: subcommand, pending argument,
// defaults, final checks. Each word is tried as a subcommand, then as "--" or an option, then as
// the value of a waiting option, and last as a positional. An empty result means success.
Fail Parser::run(const std::vector<std::string>& words, size_t cursor) {
  bool trailing = false;
  State state;
  // Positional indexes start at 1, matching ArgDef::index.
  size_t pos_counter = 1;
  const size_t positional_count = cmd_.positional_count();
  const bool contains_last =
      std::any_of(cmd_.args.begin(), cmd_.args.end(), [](const ArgDef& a) { return a.last; });
  const CommandDef* sub = nullptr;

  while (cursor < words.size()) {
    const std::string& word = words[cursor++];
    if (!trailing) {
      // A subcommand name counts only when nothing is open. While an option waits for its value or
      // a repeatable positional is being filled, the same word is taken as a value.
      if (state.kind == State::ValuesDone && is_utf8(word)) {
        if (const CommandDef* found = cmd_.find_subcommand(word)) {
          if (found->is_help_command) return parse_help_subcommand(words, cursor);
          sub = found;
          // The rest of the words belong to the subcommand; its parser starts at the current
          // cursor.
          break;
        }
      }
      if (word == "--") {
        // An open argument that allows hyphen values takes "--" as data. Otherwise a waiting
        // option stays without a value: in "--name -- x", x is tried as a positional, and
        // resolving --name then fails with the missing-value error.
        if (state.kind == State::ValuesDone || !state.arg->allow_hyphen_values) {
          trailing = true;
          continue;
        }
      } else if (word_is_long(word)) {
        std::string_view body = std::string_view(word).substr(2);
        // Splits at the first '=' only: "--a=b=c" is name "a" with value "b=c". "--a=" supplies an
        // empty value, which is different from supplying none.
        size_t eq = body.find('=');
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos) value = body.substr(eq + 1);
        Step step = parse_long_arg(body.substr(0, eq), value, state, pos_counter);
        if (step.fail) return step.fail;
        switch (step.res) {
          case Res::ValuesDone:
          case Res::NoArg:
            state = State{};
            continue;
          case Res::Opt:
            state = State{State::Opt, step.arg};
            continue;
          // The pending argument is stored first so that the usage line can include it. Its own
          // failure is dropped in favour of the unknown-argument error.
          case Res::NoMatchingArg: {
            (void)resolve_pending();
            std::vector<std::string> remaining(words.begin() + static_cast<std::ptrdiff_t>(cursor),
                                               words.end());
            return did_you_mean_error(step.text, remaining, trailing);
          }
          case Res::UnneededAttachedValue:
            (void)resolve_pending();
            return usage_error(format_error(cmd_,
                                            "unexpected value '" + step.text + "' for '" +
                                                arg_display(*step.arg) + "' found; no more were expected",
                                            {}, usage_with_title(cmd_, step.used)));
          // Falls out of the option handling, so the word becomes the waiting option's value or a
          // positional.
          case Res::MaybeHyphenValue:
            break;
        }
      } else if (word_is_short(word)) {
        Step step = parse_short_arg(word, state, pos_counter);
        if (step.fail) return step.fail;
        switch (step.res) {
          case Res::NoArg:
          case Res::MaybeHyphenValue:
            break;
          case Res::ValuesDone:
            state = State{};
            continue;
          case Res::Opt:
            state = State{State::Opt, step.arg};
            continue;
          case Res::NoMatchingArg:
            (void)resolve_pending();
            return unknown_argument(step.text, std::nullopt, std::nullopt,
                                    !trailing && cmd_.has_positionals(), usage_with_title(cmd_, {}));
          case Res::UnneededAttachedValue:
            break;
        }
      }
      // State Opt is set only after parse_opt_value has filled pending_, and it is cleared
      // whenever a later flag resolves that entry, so pending_ can be dereferenced here.
      if (state.kind == State::Opt) {
        // The value of the option before it; every option takes one.
        pending_->raw.push_back(word);
        // One word completes the option. Its value is checked later, when resolve_pending runs.
        state = State{};
        continue;
      }
    }

    // After "--", jump to the final positional if one is marked last: with three positionals, "a
    // -- b" puts b in the third and skips the second. This is repeated for each trailing word, so
    // further words reach the same argument, which either collects them or is rejected by react as
    // a repeat.
    if (trailing && contains_last) pos_counter = positional_count;
    const ArgDef* arg = cmd_.positional_at(pos_counter);
    if (arg == nullptr) {
      (void)resolve_pending();
      return match_arg_error(word, trailing);
    }
    // A positional marked last can be reached only after "--".
    if (arg->last && !trailing) {
      (void)resolve_pending();
      return unknown_argument(lossy(word), std::nullopt, std::nullopt, false, usage_with_title(cmd_, {}));
    }
    // From the first value of such an argument on, later words are no longer read as options or
    // subcommands.
    if (arg->trailing_var_arg) trailing = true;
    // Must come before the assignment below, which would otherwise overwrite an argument not yet
    // stored.
    ATB_CLI_TRY(resolve_pending());
    pending_ = Pending{arg, Ident::Index, {word}};
    // A repeatable positional keeps the counter where it is, so each following word is resolved
    // separately and appended to the same entry.
    if (!arg->multiple) {
      ++pos_counter;
      state = State{};
    } else {
      state = State{State::Pos, arg};
    }
  }

  // Runs before this level's own checks, so a mistake in the subcommand, or a help request there,
  // is reported ahead of a missing argument here.
  if (sub != nullptr) ATB_CLI_TRY(parse_subcommand(*sub, words, cursor));
  // Catches the last argument on the line, including an option that ended the line without its
  // value.
  ATB_CLI_TRY(resolve_pending());
  ATB_CLI_TRY(add_defaults());
  return validate();
}

// Looks at three readings in order: a value for an open argument that allows hyphens, a known
// option, and a hyphen value for the next positional. Because of this order, a known option name
// wins over a positional not yet begun, but not over one already being filled.
Step Parser::parse_long_arg(std::string_view name, std::optional<std::string_view> value, const State& state,
                            size_t pos_counter) {
  Step step;
  if (state.kind != State::ValuesDone && state.arg->allow_hyphen_values) {
    step.res = Res::MaybeHyphenValue;
    return step;
  }
  if (!is_utf8(name)) {
    step.res = Res::NoMatchingArg;
    step.text = lossy(name);
    return step;
  }
  if (const ArgDef* arg = cmd_.find_long(name)) {
    if (arg->takes_value()) return parse_opt_value(Ident::Long, value, *arg);
    if (value) {
      step.res = Res::UnneededAttachedValue;
      step.text = lossy(*value);
      step.arg = arg;
      // The usage line is built from arguments given so far, without the required ones, plus the
      // flag at fault.
      step.used = explicit_ids(true);
      step.used.push_back(arg->id);
      return step;
    }
    step.fail = react(Ident::Long, true, *arg, {});
    step.res = Res::ValuesDone;
    return step;
  }
  const ArgDef* here = cmd_.positional_at(pos_counter);
  // A positional marked last is excluded because it cannot be filled before "--".
  if (here != nullptr && here->allow_hyphen_values && !here->last) {
    step.res = Res::MaybeHyphenValue;
    return step;
  }
  step.res = Res::NoMatchingArg;
  step.text = std::string(name);
  return step;
}

// Reads a word as a cluster of flags and applies them from left to right. In "-abc" with c
// unknown, a and b have already been applied when the failure for "-c" is returned.
Step Parser::parse_short_arg(std::string_view word, const State& state, size_t pos_counter) {
  Step step;
  if (state.kind != State::ValuesDone && state.arg->allow_hyphen_values) {
    step.res = Res::MaybeHyphenValue;
    return step;
  }
  std::string_view flags = word.substr(1);
  const ArgDef* here = cmd_.positional_at(pos_counter);
  // This check precedes any react call so that a word is never half used as flags. If just v is
  // known, "-v5" goes whole to a positional that allows hyphens; without such a positional, v is
  // applied and "-5" is reported.
  if (here != nullptr && here->allow_hyphen_values && !here->last) {
    bool unknown = !is_utf8(flags);
    for (char c : flags)
      if (cmd_.find_short(c) == nullptr) unknown = true;
    if (unknown) {
      step.res = Res::MaybeHyphenValue;
      return step;
    }
  }
  step.res = Res::NoArg;
  size_t pos = 0;
  while (pos < flags.size()) {
    size_t start = pos;
    std::string_view one = flags.substr(start);
    // next_char advances pos past one character, so the bytes from start to pos are exactly that
    // character.
    char32_t c = unicode::next_char(flags, pos);
    std::string_view encoded = flags.substr(start, pos - start);
    if (!is_utf8(encoded)) {
      step.res = Res::NoMatchingArg;
      // With invalid bytes there is no reliable single character to show, so the message carries
      // the rest of the cluster.
      step.text = "-" + lossy(one);
      return step;
    }
    // Short names are single chars, so larger code points are refused before the cast. Otherwise
    // U+0161 could be narrowed to 0x61 and match 'a'.
    const ArgDef* arg = c < 0x80 ? cmd_.find_short(static_cast<char>(c)) : nullptr;
    if (arg == nullptr) {
      step.res = Res::NoMatchingArg;
      step.text = "-" + std::string(encoded);
      return step;
    }
    if (Fail f = react(Ident::Short, true, *arg, {})) {
      step.fail = f;
      return step;
    }
    step.res = Res::ValuesDone;
  }
  return step;
}

// An attached value is checked and stored at once. Without one, the option is parked in pending_
// and run gives it the next suitable word.
Step Parser::parse_opt_value(Ident ident, std::optional<std::string_view> attached, const ArgDef& arg) {
  Step step;
  if (attached) {
    step.fail = react(ident, true, arg, {std::string(*attached)});
    step.res = Res::ValuesDone;
    return step;
  }
  // An earlier option still waiting fails here: in "--a --b", the missing value of --a is reported
  // before --b is parked.
  step.fail = resolve_pending();
  if (step.fail) return step;
  pending_ = Pending{&arg, ident, {}};
  step.res = Res::Opt;
  step.arg = &arg;
  return step;
}

// Finds or creates the entry for an argument; once marked as given on the command line, an entry
// stays so. The reference points into m_.args and is invalid after that list grows.
MatchedArg& Parser::start_arg(const ArgDef& arg, bool from_command_line) {
  if (MatchedArg* existing = m_.get(arg.id)) {
    existing->from_command_line = existing->from_command_line || from_command_line;
    return *existing;
  }
  m_.args.push_back(MatchedArg{arg.id, {}, from_command_line});
  return m_.args.back();
}

// Central step through which flags, options, positionals and defaults are stored. It settles the
// pending argument first, so an earlier mistake is reported before a later one.
Fail Parser::react(Ident /*ident*/, bool from_command_line, const ArgDef& arg, std::vector<std::string> raw) {
  ATB_CLI_TRY(resolve_pending());
  // Concerns an option with no value at all. "--name=" arrives as one empty string, passes this
  // test and is judged by the type check in push_values.
  if (from_command_line && arg.takes_value() && raw.empty())
    return invalid_value("", arg.choices, arg_display(arg));

  switch (arg.kind) {
    case ArgKind::Help:
      // Help and version travel as failures because that stops parsing at once: later words and
      // missing required arguments are not looked at.
      return help_output();
    case ArgKind::Version:
      return ParseFailure{cmd_.name + " " + cmd_.version.value_or("") + "\n", false, 0};
    case ArgKind::Flag:
      // A flag has no word of its own to store, so its presence is recorded as "true".
      if (raw.empty()) raw.push_back("true");
      [[fallthrough]];
    case ArgKind::Option:
    case ArgKind::Positional: {
      // Only repeatable positionals may return to an existing entry; for other arguments an
      // existing entry means a repeat and is an error.
      if (arg.is_positional() && arg.multiple) {
        return push_values(arg, start_arg(arg, from_command_line), raw);
      }
      if (m_.get(arg.id) != nullptr) {
        m_.args.erase(std::find_if(m_.args.begin(), m_.args.end(),
                                   [&](const MatchedArg& a) { return a.id == arg.id; }));
        return usage_error(
            format_error(cmd_, "the argument '" + arg_display(arg) + "' cannot be used multiple times", {},
                         usage_with_title(cmd_, {})));
      }
      return push_values(arg, start_arg(arg, from_command_line), raw);
    }
  }
  return std::nullopt;
}

// Checks each value against the argument's type and stores it as text. Values are handled one by
// one, so those before a bad one are already in the entry when the failure returns.
Fail Parser::push_values(const ArgDef& arg, MatchedArg& matched, const std::vector<std::string>& raw) {
  // `matched` may move when the list grows; keep its id to find it again.
  const std::string id = matched.id;
  for (const auto& value : raw) {
    std::string stored = value;
    if (arg.kind == ArgKind::Flag) {
      // "true" / "false" only come from the parser itself.
    } else {
      switch (arg.type) {
        case ValueType::Text:
          if (!is_utf8(value)) return invalid_utf8();
          break;
        case ValueType::Path:
          // Paths are not required to be UTF-8, but an empty one is reported as a missing value.
          if (value.empty()) return invalid_value("", {}, arg_display(arg));
          break;
        case ValueType::U64: {
          if (!is_utf8(value)) return invalid_utf8();
          uint64_t n = 0;
          if (IntError e = parse_u64(value, n); e != IntError::None)
            return value_validation(arg_display(arg), value, int_error_text(e));
          // Stores the number in plain form, so "+007" becomes "7".
          stored = std::to_string(n);
          break;
        }
        case ValueType::U16:
        case ValueType::U32: {
          if (!is_utf8(value)) return invalid_utf8();
          // Reading into a signed 64-bit number first allows a range message for negatives: "-1"
          // gives "-1 is not in 0..=65535" for U16, where the U64 case would report an invalid
          // digit. Both upper limits fit easily in int64_t.
          int64_t n = 0;
          if (IntError e = parse_i64(value, n); e != IntError::None)
            return value_validation(arg_display(arg), value, int_error_text(e));
          int64_t max = arg.type == ValueType::U16 ? 65535 : 4294967295LL;
          if (n < 0 || n > max) {
            std::string number = std::to_string(n);
            return value_validation(arg_display(arg), number,
                                    number + " is not in 0..=" + std::to_string(max));
          }
          stored = std::to_string(n);
          break;
        }
        case ValueType::Choice: {
          // Choices must match exactly, including case.
          if (!is_utf8(value) ||
              std::find(arg.choices.begin(), arg.choices.end(), value) == arg.choices.end())
            return invalid_value(lossy(value), arg.choices, arg_display(arg));
          break;
        }
      }
    }
    m_.get(id)->values.push_back(std::move(stored));
  }
  return std::nullopt;
}

// Hands the parked argument to react. pending_ is emptied first because react itself calls this
// method; if it were still set, the two would call each other without end.
Fail Parser::resolve_pending() {
  if (!pending_) return std::nullopt;
  Pending pending = std::move(*pending_);
  pending_.reset();
  return react(pending.ident, true, *pending.arg, std::move(pending.raw));
}

// Fills in arguments that have no entry yet. Defaults pass through react and so face the same type
// checks as typed values, but they are not marked as coming from the command line.
Fail Parser::add_defaults() {
  for (const auto& arg : cmd_.args) {
    if (!arg.default_value || m_.get(arg.id) != nullptr) continue;
    ATB_CLI_TRY(react(Ident::None, false, arg, {*arg.default_value}));
  }
  return std::nullopt;
}

// Final checks, with the broadest first: nothing given, then no subcommand, then missing
// arguments. The first two are skipped when a subcommand was parsed, but required arguments of
// this level are still demanded.
Fail Parser::validate() {
  bool has_sub = m_.subcommand_name.has_value();
  if (!has_sub && cmd_.arg_required_else_help) {
    // Defaults are already in the list at this point, so only entries from the command line count
    // as something given.
    bool any =
        std::any_of(m_.args.begin(), m_.args.end(), [](const MatchedArg& a) { return a.from_command_line; });
    if (!any) return ParseFailure{render_help(cmd_), true, 2};
  }
  if (!has_sub && cmd_.subcommand_required) {
    std::vector<std::string> names;
    for (const auto& s : cmd_.subcommands) names.push_back(s.name);
    std::string message = "'" + cmd_.usage_name + "' requires a subcommand but one was not provided";
    if (!names.empty()) {
      message += "\n  [subcommands: ";
      for (size_t i = 0; i < names.size(); ++i) message += (i > 0 ? ", " : "") + names[i];
      message += "]";
    }
    return usage_error(format_error(cmd_, message, {}, usage_with_title(cmd_, {})));
  }
  std::vector<std::string> missing;
  // A positional cannot be reached without filling those before it. If the first is optional and
  // the second required, leaving out both reports both. Arguments marked last do not raise this
  // mark, since "--" leads to them directly.
  size_t highest_index = 0;
  for (const auto& arg : cmd_.args) {
    if (!arg.required || m_.present(arg.id)) continue;
    missing.push_back(arg.id);
    if (!arg.last) highest_index = std::max(highest_index, arg.index);
  }
  for (const auto& arg : cmd_.args) {
    if (arg.is_positional() && !m_.present(arg.id) && arg.index < highest_index) missing.push_back(arg.id);
  }
  if (!missing.empty()) return missing_required_error(missing);
  return std::nullopt;
}

// The result is attached to the parent only after the nested run succeeds, so a failure leaves no
// subcommand recorded. The nested parser writes through a reference, which stays valid because
// sub_matches is moved only afterwards.
Fail Parser::parse_subcommand(const CommandDef& sub, const std::vector<std::string>& words, size_t cursor) {
  auto sub_matches = std::make_unique<Matches>();
  Parser parser(sub, *sub_matches);
  ATB_CLI_TRY(parser.run(words, cursor));
  m_.subcommand_name = sub.name;
  m_.subcommand = std::move(sub_matches);
  return std::nullopt;
}

// Follows the remaining words down the subcommand tree and shows help for the last one; with no
// words left, it is this command's own help. An unknown name is reported with the usage of the
// command reached so far. The result is a failure in either case, which ends parsing.
Fail Parser::parse_help_subcommand(const std::vector<std::string>& words, size_t cursor) const {
  const CommandDef* target = &cmd_;
  for (; cursor < words.size(); ++cursor) {
    const std::string& name = words[cursor];
    const CommandDef* found = is_utf8(name) ? target->find_subcommand(name) : nullptr;
    if (found == nullptr) {
      return usage_error(format_error(*target, "unrecognized subcommand '" + lossy(name) + "'", {},
                                      usage_with_title(*target, {})));
    }
    target = found;
  }
  return ParseFailure{render_help(*target), false, 0};
}

// Lists arguments the user typed, for use in usage lines. Defaults and hidden arguments are left
// out, and required ones too when skip_required is set.
std::vector<std::string> Parser::explicit_ids(bool skip_required) const {
  std::vector<std::string> ids;
  for (const auto& a : m_.args) {
    if (!a.from_command_line) continue;
    const ArgDef* def = cmd_.find_arg(a.id);
    if (def == nullptr || def->hidden || (skip_required && def->required)) continue;
    ids.push_back(a.id);
  }
  return ids;
}

// Builds the error for an unknown long option. This command's own names are tried first; only if
// none is similar are the options of subcommands named later on the line considered. For "--colr
// build", where build has --color, the tip is "build --color".
ParseFailure Parser::did_you_mean_error(const std::string& name, const std::vector<std::string>& remaining,
                                        bool trailing) {
  std::vector<std::string> longs;
  for (const auto& a : cmd_.args)
    if (!a.long_name.empty()) longs.push_back(a.long_name);
  std::optional<std::string> similar;
  std::optional<std::string> sub_flag;
  if (auto own = did_you_mean(name, longs); !own.empty()) {
    similar = own.back();
  } else {
    size_t best_score = SIZE_MAX;
    for (const auto& sub : cmd_.subcommands) {
      std::vector<std::string> sub_longs;
      for (const auto& a : sub.args)
        if (!a.long_name.empty()) sub_longs.push_back(a.long_name);
      auto candidates = did_you_mean(name, sub_longs);
      if (candidates.empty()) continue;
      auto at = std::find(remaining.begin(), remaining.end(), sub.name);
      if (at == remaining.end()) continue;
      // The score is the subcommand's place among the remaining words, so the one named earliest
      // wins, however similar the others are.
      size_t score = static_cast<size_t>(at - remaining.begin());
      if (score < best_score) {
        best_score = score;
        sub_flag = sub.name + " --" + candidates.back();
      }
    }
  }
  if (similar) {
    // Enters the suggested option as if it had been given, so that explicit_ids puts it in the
    // usage line below. This alters the matches, which is acceptable only because the parse is
    // already failing.
    if (const ArgDef* arg = cmd_.find_long(*similar)) start_arg(*arg, true);
    similar = "--" + *similar;
  }
  // The "--" tip is a last resort, offered only when no similar option was found and a positional
  // could take the word.
  bool suggest_trailing = !similar && !sub_flag && !trailing && cmd_.has_positionals();
  return unknown_argument("--" + name, similar, sub_flag, suggest_trailing,
                          usage_with_title(cmd_, explicit_ids(false)));
}

// Chooses the error for a word that no positional can take. The order goes from the most specific
// explanation to the general one: a subcommand placed after "--", a near miss on a subcommand
// name, a command that takes only subcommands, and finally an unexpected argument.
ParseFailure Parser::match_arg_error(const std::string& word, bool trailing) const {
  std::string shown = lossy(word);
  if (trailing && is_utf8(word) && cmd_.find_subcommand(word) != nullptr) {
    return usage_error(
        format_error(cmd_, "unexpected argument '--' found",
                     {"subcommand '" + shown + "' exists; to use it, remove the '--' before it"},
                     usage_with_title(cmd_, {})));
  }
  // The "--" tip helps only when the word's leading hyphen is what kept it from being a value.
  bool suggest_trailing = !trailing && cmd_.has_positionals() && (word_is_long(word) || word_is_short(word));
  std::vector<std::string> names;
  for (const auto& s : cmd_.subcommands) names.push_back(s.name);
  if (auto candidates = did_you_mean(shown, names); !candidates.empty()) {
    std::vector<std::string> tips;
    tips.push_back(candidates.size() == 1 ? "a similar subcommand exists: '" + candidates[0] + "'"
                                          : "some similar subcommands exist: " + quoted_list(candidates));
    if (suggest_trailing)
      tips.push_back("to pass '" + shown + "' as a value, use '" + cmd_.usage_name + " -- " + shown + "'");
    return usage_error(
        format_error(cmd_, "unrecognized subcommand '" + shown + "'", tips, usage_with_title(cmd_, {})));
  }
  if (!cmd_.subcommands.empty() && !cmd_.has_positionals()) {
    return usage_error(
        format_error(cmd_, "unrecognized subcommand '" + shown + "'", {}, usage_with_title(cmd_, {})));
  }
  return unknown_argument(shown, std::nullopt, std::nullopt, suggest_trailing, usage_with_title(cmd_, {}));
}

// Starts from all required arguments, adds the ids found by validate, which may include optional
// positionals in front of a required one, and then drops those present. Duplicates are harmless to
// the list: options are compared by text and positionals share a slot.
ParseFailure Parser::missing_required_error(const std::vector<std::string>& missing) const {
  std::vector<std::string> wanted;
  for (const auto& a : cmd_.args)
    if (a.required) wanted.push_back(a.id);
  wanted.insert(wanted.end(), missing.begin(), missing.end());
  std::vector<std::string> opts;
  // Indexed directly by position, with slot 0 unused because positions start at 1. The slots put
  // positionals in command order regardless of the order in wanted.
  std::vector<std::optional<std::string>> positionals(cmd_.positional_count() + 1);
  for (const auto& id : wanted) {
    if (m_.present(id)) continue;
    const ArgDef* a = cmd_.find_arg(id);
    if (a == nullptr) continue;
    std::string text = arg_stylized(*a, true);
    if (a->is_positional()) {
      positionals[a->index] = text;
    } else if (std::find(opts.begin(), opts.end(), text) == opts.end()) {
      opts.push_back(text);
    }
  }
  std::string message = "the following required arguments were not provided:";
  for (const auto& o : opts) message += "\n  " + o;
  for (const auto& p : positionals)
    if (p) message += "\n  " + *p;
  std::vector<std::string> used = explicit_ids(false);
  // The missing arguments are added so that the usage line shows them next to what was typed.
  used.insert(used.end(), missing.begin(), missing.end());
  return usage_error(format_error(cmd_, message, {}, usage_with_title(cmd_, used)));
}

ParseFailure Parser::unknown_argument(const std::string& arg, const std::optional<std::string>& similar_arg,
                                      const std::optional<std::string>& sub_flag, bool suggest_trailing,
                                      const std::string& usage) const {
  std::vector<std::string> tips;
  if (similar_arg) tips.push_back("a similar argument exists: '" + *similar_arg + "'");
  if (suggest_trailing) tips.push_back("to pass '" + arg + "' as a value, use '-- " + arg + "'");
  if (sub_flag) tips.push_back("'" + *sub_flag + "' exists");
  return usage_error(format_error(cmd_, "unexpected argument '" + arg + "' found", tips, usage));
}

// An empty bad value means none was supplied and changes the message. It scores 0.0 against any
// non-empty choice, so no similar-value tip comes from those.
ParseFailure Parser::invalid_value(const std::string& bad, const std::vector<std::string>& choices,
                                   const std::string& arg) const {
  std::string message = bad.empty() ? "a value is required for '" + arg + "' but none was supplied"
                                    : "invalid value '" + bad + "' for '" + arg + "'";
  message += possible_values_line(choices);
  std::vector<std::string> tips;
  if (auto similar = did_you_mean(bad, choices); !similar.empty())
    tips.push_back("a similar value exists: '" + similar.back() + "'");
  return usage_error(format_error(cmd_, message, tips, usage_with_title(cmd_, {})));
}

// The value goes into the message unchanged, so callers must have checked that it is valid UTF-8;
// push_values does this before reading a number.
ParseFailure Parser::value_validation(const std::string& arg, const std::string& value,
                                      std::string_view reason) const {
  return usage_error(format_error(cmd_,
                                  "invalid value '" + value + "' for '" + arg + "': " + std::string(reason),
                                  {}, usage_with_title(cmd_, {})));
}

ParseFailure Parser::invalid_utf8() const {
  return usage_error(format_error(cmd_, "invalid UTF-8 was detected in one or more arguments", {},
                                  usage_with_title(cmd_, {})));
}

}  // namespace

// Compares code points rather than bytes, so a multi-byte character counts once. The result runs
// from 0.0 for nothing in common to 1.0 for equal texts.
double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  std::u32string a;
  std::u32string b;
  for (size_t pos = 0; pos < a_text.size();) a.push_back(unicode::next_char(a_text, pos));
  for (size_t pos = 0; pos < b_text.size();) b.push_back(unicode::next_char(b_text, pos));
  if (a.empty() && b.empty()) return 1.0;
  // Also prevents a division by zero in the final formula.
  if (a.empty() || b.empty()) return 0.0;
  size_t range = std::max(a.size(), b.size()) / 2;
  // Characters match only within this distance of each other. Lengths 4 and 5 give 5 / 2 - 1 = 1;
  // for lengths of 1 the guard keeps the unsigned subtraction from wrapping.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_flags(a.size(), false);
  std::vector<bool> b_flags(b.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      // Each character of b can be matched once, so repeated letters in a are not counted against
      // the same one.
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks the matched characters of both texts in step. Both flag lists hold the same number of
  // set entries, so the inner loop finds one before the end of b.
  size_t j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  // A swapped pair was counted at both of its places. For "form" and "from" there are 4 matches
  // and 2 differing places, so 1 transposition, giving (1 + 1 + 3/4) / 3, about 0.917.
  transpositions /= 2;
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

// Entry point for a whole command line. Parsing begins at words[0], so the program's own name must
// not be among the words. On failure the partly filled matches are discarded and only the failure
// is returned.
ParseResult parse_words(const CommandDef& root, const std::vector<std::string>& words) {
  ParseResult result;
  Matches matches;
  Parser parser(root, matches);
  if (Fail f = parser.run(words, 0)) {
    result.failure = std::move(*f);
  } else {
    result.matches = std::move(matches);
  }
  return result;
}

// Gives an error raised outside the parser the same form as a usage error, with the root command's
// usage line.
ParseFailure builder_failure(const CommandDef& root, const Error& error) {
  return usage_error(format_error(root, error.message(), {}, usage_with_title(root, {})));
}

}  // namespace atb::cli
