/*
 * Definition tables and parse results are both kept as plain vectors and searched from front to
 * back, so the first entry with a matching id or name wins. Building a command relies on call
 * order: each added argument takes its help order and its position from what is already in the
 * table. Lookups return pointers into those vectors, or null when nothing matches, so a pointer
 * must not be kept across a later addition.
 */
#include "broker/cli/command_def.hpp"

#include <algorithm>

namespace atb::cli {

CommandDef& CommandDef::arg(ArgDef def) {
  def.display_order = args.size();
  // Counts only the positionals already added, so the first gets 1 and the next 2, whatever
  // options stand between them.
  if (def.is_positional()) def.index = positional_count() + 1;
  args.push_back(std::move(def));
  return *this;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const ArgDef* CommandDef::find_long(std::string_view long_name) const {
  for (const auto& a : args)
    if (!a.is_positional() && a.long_name == long_name) return &a;
  return nullptr;
}

// An argument without a short form holds 0, so the zero test keeps a NUL character from matching
// it.
const ArgDef* CommandDef::find_short(char c) const {
  for (const auto& a : args)
    if (a.short_name != 0 && a.short_name == c) return &a;
  return nullptr;
}

const ArgDef* CommandDef::positional_at(size_t index) const {
  for (const auto& a : args)
    if (a.is_positional() && a.index == index) return &a;
  return nullptr;
}

const CommandDef* CommandDef::find_subcommand(std::string_view sub_name) const {
  for (const auto& s : subcommands)
    if (s.name == sub_name) return &s;
  return nullptr;
}

size_t CommandDef::positional_count() const {
  return static_cast<size_t>(
      std::count_if(args.begin(), args.end(), [](const ArgDef& a) { return a.is_positional(); }));
}

bool CommandDef::has_visible_subcommands() const {
  return std::any_of(subcommands.begin(), subcommands.end(), [](const CommandDef& s) { return !s.hidden; });
}

const MatchedArg* Matches::get(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

MatchedArg* Matches::get(std::string_view id) {
  for (auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

bool Matches::present(std::string_view id) const {
  const MatchedArg* a = get(id);
  // An entry filled from a default exists but does not count as given.
  return a != nullptr && a->from_command_line;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const MatchedArg* a = get(id);
  if (a == nullptr || a->values.empty()) return std::nullopt;
  return a->values.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const MatchedArg* a = get(id);
  if (a == nullptr) return {};
  return a->values;
}

}  // namespace atb::cli
