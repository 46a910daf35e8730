// Reduction loops for the baseline instruction set, and the run-time choice
// of the widest table.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.h"

namespace ostrel::cpu::reduction {
namespace {

#include "ostrel/ep_cpu/kernels/reduction/reduce_loops.inc"

}  // namespace

const RowLoops* row_loops_baseline() {
  static const RowLoops table = make_row_loops();
  return &table;
}

const RowLoops& row_loops() {
  static const RowLoops* chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return row_loops_avx2();
    return row_loops_baseline();
  }();
  return *chosen;
}

}  // namespace ostrel::cpu::reduction
