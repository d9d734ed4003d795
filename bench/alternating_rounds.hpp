#pragma once
// Side-by-side figures: the two sides run in alternating rounds (which side
// goes first swaps every round), so load that comes and goes falls on both,
// and the figure is the median of the rounds' own ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace atb_bench {

struct RoundRatios {
  std::vector<double> ratios;  // ours / reference, one per round

  double median() const {
    if (ratios.empty()) return 0;
    std::vector<double> v = ratios;
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double lowest() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
  double highest() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }

  // Sets `name` to the median and `name_min` / `name_max` to the spread.
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name] = median();
    state.counters[name + "_min"] = lowest();
    state.counters[name + "_max"] = highest();
  }
};

// Each side returns a rate (higher is better) for one round; a round whose
// reference rate is not positive is left out. Use the reciprocal of a time.
template <class Ours, class Reference>
RoundRatios alternate_rounds(int rounds, Ours&& ours, Reference&& reference) {
  RoundRatios out;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = ours();
      b = reference();
    } else {
      b = reference();
      a = ours();
    }
    if (b > 0) out.ratios.push_back(a / b);
  }
  return out;
}

}  // namespace atb_bench
