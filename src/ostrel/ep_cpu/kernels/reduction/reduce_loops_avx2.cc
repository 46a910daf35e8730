// Reduction loops built for AVX2; chosen at run time.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.h"

namespace ostrel::cpu::reduction {
namespace {

#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.inc"

}  // namespace

const RowLoops* row_loops_avx2() {
  static const RowLoops table = make_row_loops();
  return &table;
}

}  // namespace ostrel::cpu::reduction
