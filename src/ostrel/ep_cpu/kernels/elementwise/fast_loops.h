// Flat loops of the two-operand floating-point fast paths, one table per
// instruction-set level. The tables are plain function pointers so that the
// wider-ISA translation units share no inline code with baseline callers.
#pragma once

#include <cstdint>

namespace ostrel::cpu::ew {

// Element kinds of the flat loops.
enum FastType : int { kFastF32 = 0, kFastF64 = 1, kFastF16 = 2, kFastBF16 = 3, kFastTypes = 4 };
// Operations of the flat loops: a - b, a * b, a / b, a + b.
enum FastOp : int { kFastSub = 0, kFastMul = 1, kFastDiv = 2, kFastAdd = 3, kFastOps = 4 };

struct FastLoops {
  // out[j] = f(a[j], b[j])
  void (*vv[kFastTypes][kFastOps])(const void* a, const void* b, void* out, uint64_t n);
  // out[j] = f(a[j], s) with s = b[0]
  void (*vs[kFastTypes][kFastOps])(const void* a, const void* b, void* out, uint64_t n);
  // out[j] = f(s, b[j]) with s = a[0]
  void (*sv[kFastTypes][kFastOps])(const void* a, const void* b, void* out, uint64_t n);
  // out[j] = f(a[j mod pa], b[j mod pb])
  void (*mod[kFastTypes][kFastOps])(const void* a, uint64_t pa, const void* b, uint64_t pb, void* out,
                                    uint64_t n);
};

const FastLoops* fast_loops_baseline();
const FastLoops* fast_loops_avx2();
const FastLoops* fast_loops_avx512();

// The widest table the running CPU supports, chosen once.
const FastLoops& fast_loops();

}  // namespace ostrel::cpu::ew
