// Byte ranges of input views, for the test whether an output may be written
// in place without clobbering an input the computation still reads.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"

namespace ostrel::cpu {

// Appends [first, last] byte span of a present host view (nothing for an
// absent or empty one). Conservative for strided views: the whole allocation.
inline void add_input_range(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges, const ep::TensorView& view) {
  if (view.data == nullptr || view.data_len == 0) return;
  const auto begin = reinterpret_cast<uintptr_t>(view.data);
  ranges.emplace_back(begin, begin + view.data_len);
}

}  // namespace ostrel::cpu
