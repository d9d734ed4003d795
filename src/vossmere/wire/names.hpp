#pragma once
// Comparing lists of names.

#include <string>
#include <vector>

namespace vossmere {

// The names of `names` that match no name of `other`, in order. Names match
// when equal after folding ASCII capitals; other bytes must be equal.
std::vector<std::string> names_not_in(std::vector<std::string> names, const std::vector<std::string>& other);

}  // namespace vossmere
