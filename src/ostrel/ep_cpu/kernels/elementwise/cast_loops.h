// Contiguous conversion runs of Cast, one per pair of convertible element
// types, in one table per instruction-set level. Each run gives the bits the
// one-value-at-a-time conversion gives; the tables are plain function
// pointers so that the wider-ISA translation units share no inline code with
// baseline callers.
#pragma once

#include <cstdint>

namespace ostrel::cpu::ew {

enum CastLane : int {
  kCastF32,
  kCastF64,
  kCastF16,
  kCastBF16,
  kCastI8,
  kCastU8,
  kCastI16,
  kCastU16,
  kCastI32,
  kCastU32,
  kCastI64,
  kCastU64,
  kCastBool,
  kCastLanes
};

struct CastLoops {
  // dst[j] = src[j] converted, for n contiguous elements that share no byte,
  // each pointer aligned to its element width.
  void (*run[kCastLanes][kCastLanes])(const void* src, void* dst, uint64_t n);
};

const CastLoops* cast_loops_baseline();
const CastLoops* cast_loops_avx2();
const CastLoops* cast_loops_avx512();

// The widest table the running CPU supports, chosen once.
const CastLoops& cast_loops();

}  // namespace ostrel::cpu::ew
