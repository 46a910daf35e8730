// Fast-path flat loops and Cast runs for the baseline instruction set, and
// the choice of level for the running CPU.
#include <cstdint>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.h"
#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.h"

namespace ostrel::cpu::ew {
namespace {

// One element at a time; f16_to_f32 quiets signalling NaNs, as the hardware conversions in the
// wider builds do.
void widen_f16_run(const uint16_t* src, float* dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}
void narrow_f16_run(const float* src, uint16_t* dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}

#include "ostrel/ep_cpu/kernels/elementwise/fast_loops.inc"
#include "ostrel/ep_cpu/kernels/elementwise/cast_loops.inc"

}  // namespace

// Built once, on first use; the pointer stays valid for the rest of the program.
const FastLoops* fast_loops_baseline() {
  static const FastLoops table = make_fast_loops();
  return &table;
}

const CastLoops* cast_loops_baseline() {
  static const CastLoops table = make_cast_loops();
  return &table;
}

namespace {

enum class IsaLevel { kBaseline, kAvx2, kAvx512 };

IsaLevel isa_level() {
  static const IsaLevel level = [] {
    // Needed in case the first call comes from a static initialiser, before the CPU feature data
    // has been set up.
    __builtin_cpu_init();
    // Every extension the AVX-512 build uses must be present, F16C included for its scalar tails.
    // A CPU with avx512f but no avx512bw falls through to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
      return IsaLevel::kAvx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
      return IsaLevel::kAvx2;
    }
    return IsaLevel::kBaseline;
  }();
  return level;
}

// The table of the widest level the running CPU supports.
template <typename Table>
const Table* widest(const Table* (*baseline)(), const Table* (*avx2)(), const Table* (*avx512)()) {
  // The arguments are functions, not tables, so the wider builders never run on a CPU that lacks
  // their instructions.
  switch (isa_level()) {
    case IsaLevel::kAvx512: return avx512();
    case IsaLevel::kAvx2: return avx2();
    case IsaLevel::kBaseline: break;
  }
  return baseline();
}

}  // namespace

// The choice is kept in a static, so later calls just return it; cast_loops goes through the same
// isa_level and lands on the same level.
const FastLoops& fast_loops() {
  static const FastLoops* chosen = widest(&fast_loops_baseline, &fast_loops_avx2, &fast_loops_avx512);
  return *chosen;
}

const CastLoops& cast_loops() {
  static const CastLoops* chosen = widest(&cast_loops_baseline, &cast_loops_avx2, &cast_loops_avx512);
  return *chosen;
}

}  // namespace ostrel::cpu::ew
