// Benchmark helper: the median of a set of figures.
#pragma once

#include <algorithm>
#include <vector>

// The middle value of `values` (the upper of the two middle ones when their
// number is even); 0 when there are none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}
