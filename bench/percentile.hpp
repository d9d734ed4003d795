#pragma once
// The latency percentile the whole-process benches report: the sample at the
// rounded rank p x (n - 1) of the sorted values; 0 for none.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace atb_bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace atb_bench
