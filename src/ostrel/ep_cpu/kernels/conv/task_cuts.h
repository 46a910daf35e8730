// Cuts of a convolution's work into tasks for the process task pool.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::cpu {

// How much larger the first-claimed block of a guided cut is than the last.
inline constexpr double kGuidedSpread = 4.0;

// Cuts `count` items into `blocks` contiguous blocks whose sizes never fall
// with the block index, the largest about `spread` times the smallest and
// none above `cap` items (the spread shrinks until none is). The pool
// claims a job's tasks from the highest index down, so the blocks claimed
// last, while the other threads finish theirs, are the smallest. Returns
// each block's first item, then `count`. With `spread` 1, or no room for
// sizes to differ, block b starts at b * count / blocks. `blocks` > 0.
std::vector<uint64_t> guided_bounds(uint64_t count, uint64_t blocks, double spread, uint64_t cap);
// The same into `first`, reusing its storage.
void guided_bounds_into(std::vector<uint64_t>& first, uint64_t count, uint64_t blocks, double spread, uint64_t cap);

}  // namespace ostrel::cpu
