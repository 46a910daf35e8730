#include "ostrel/ep_cpu/kernels/conv/task_cuts.h"

#include <algorithm>
#include <cmath>

namespace ostrel::cpu {

std::vector<uint64_t> guided_bounds(uint64_t count, uint64_t blocks, double spread, uint64_t cap) {
  std::vector<uint64_t> first;
  guided_bounds_into(first, count, blocks, spread, cap);
  return first;
}

void guided_bounds_into(std::vector<uint64_t>& first, uint64_t count, uint64_t blocks, double spread, uint64_t cap) {
  first.assign(blocks + 1, count);
  while (spread > 1.0 && blocks > 1 && count > blocks) {
    // Sizes in proportion to q^b rounded down (at least one), the items
    // left over one each to the largest blocks: no size falls with b.
    const double q = std::pow(spread, 1.0 / double(blocks - 1));
    double total = 0.0, w = 1.0;
    for (uint64_t b = 0; b < blocks; ++b, w *= q) total += w;
    std::vector<uint64_t> size(blocks);
    uint64_t used = 0;
    w = 1.0;
    for (uint64_t b = 0; b < blocks; ++b, w *= q) {
      size[b] = std::max<uint64_t>(1, static_cast<uint64_t>(double(count) * w / total));
      used += size[b];
    }
    if (used > count) break;
    for (uint64_t b = blocks; used < count; ++used) {
      b = b == 0 ? blocks - 1 : b - 1;
      ++size[b];
    }
    if (size[blocks - 1] <= cap) {
      for (uint64_t b = 0, at = 0; b < blocks; at += size[b], ++b) first[b] = at;
      return;
    }
    spread = spread > 1.25 ? spread * 0.8 : 1.0;
  }
  for (uint64_t b = 0; b < blocks; ++b) first[b] = b * count / blocks;
}

}  // namespace ostrel::cpu
