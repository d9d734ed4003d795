/*
 * Filters one list of names against another by comparing pairs, so the cost grows with the product
 * of the two lengths.
 */
#include "vossmere/wire/names.hpp"

#include <algorithm>
#include <string_view>

namespace vossmere {
namespace {

// Fixed ranges keep the result independent of the locale and leave bytes of non-ASCII UTF-8
// characters untouched.
char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> names_not_in(std::vector<std::string> names, const std::vector<std::string>& other) {
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (auto& name : names) {
    const bool held = std::any_of(other.begin(), other.end(),
                                  [&](const std::string& o) { return equal_ascii_folded(name, o); });
    // Repeats survive: "Ana", "bob", "bob" against "ANA" gives "bob", "bob".
    if (!held) kept.push_back(std::move(name));
  }
  return kept;
}

}  // namespace vossmere
