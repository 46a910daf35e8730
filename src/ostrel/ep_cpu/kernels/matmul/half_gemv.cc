#include "ostrel/ep_cpu/kernels/matmul/half_gemv.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/parallel/decode_pool/spmd_dispatch.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/checked.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace detail {
// half_gemv_avx2.cc: outputs [0, rows) of Wt rows, AVX2/FMA/F16C only.
void half_gemv_rows_avx2(const float* x, const uint16_t* wt, float* y, size_t rows, size_t k);
}  // namespace detail

namespace {

constexpr uint64_t kParallelWeightElements = grain::kGemv.min_work;
// A range worth fewer multiply-adds than this is not worth a hand-off.
constexpr size_t kMinRangeElements = grain::kGemv.chunk;
constexpr size_t kGroup = 4;

size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::atomic<bool> g_force_portable{false};

bool fused_kernels() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                                __builtin_cpu_supports("f16c");
  return available && !g_force_portable.load(std::memory_order_relaxed);
}

// Outputs [r0, r1): in registers where the CPU widens half precision itself,
// else one group of rows at a time widened into `scratch` and handed to the
// f32 dot products.
void rows(std::span<const float> x, const uint16_t* wt, float* y, size_t k, size_t r0, size_t r1,
          std::vector<float>& scratch) {
  if (fused_kernels()) {
    detail::half_gemv_rows_avx2(x.data(), wt + r0 * k, y + r0, r1 - r0, k);
    return;
  }
  scratch.resize(kGroup * k);
  for (size_t r = r0; r < r1; r += kGroup) {
    const size_t count = std::min(kGroup, r1 - r);
    ep::convert_f16_to_f32(wt + r * k, scratch.data(), count * k);
    gemv_f32_bt(std::span<const float>(scratch.data(), count * k), x, std::span<float>(y + r, count), count, k);
  }
}

}  // namespace

void force_portable_half_gemv(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

void half_gemv_decode(std::span<const float> x, std::span<const uint16_t> wt, std::span<float> y, size_t k,
                      size_t n, const TaskPoolRecord* pool) {
  const auto need = support::checked_mul(n, k);
  support::check_invariant(need && wt.size() >= *need, "half_gemv_decode: Wt is shorter than [n, k]");
  support::check_invariant(x.size() >= k && y.size() >= n, "half_gemv_decode: x or y is too short");
  if (n == 0) return;
  const size_t threads = (pool != nullptr ? *pool : process_task_pool()).thread_count();
  if (*need < kParallelWeightElements || threads < 2) {
    std::vector<float> scratch;
    rows(x, wt.data(), y.data(), k, 0, n, scratch);
    return;
  }
  // A decode thread uses the persistent pool; its tiles start on whole
  // groups so that every output is computed as on one thread.
  if (pool == nullptr && decode::dispatch_decode_columns(n, *need, kGroup, true, [&](uint64_t r0, uint64_t count) {
        std::vector<float> scratch;
        rows(x, wt.data(), y.data(), k, r0, r0 + count, scratch);
      }))
    return;
  // Ranges of whole groups, about four per thread, each thread's share of
  // them (and so of the weight) the same from step to step.
  const size_t per = std::max(ceil_div(n, kGroup * threads), ceil_div(kMinRangeElements, std::max<size_t>(k, 1)));
  const size_t width = ceil_div(std::max(per, kGroup), kGroup) * kGroup;
  dispatch_chunks(
      ceil_div(n, width),
      [&](uint64_t i) {
        std::vector<float> scratch;
        const size_t r0 = i * width;
        rows(x, wt.data(), y.data(), k, r0, std::min(n, r0 + width), scratch);
      },
      pool, ChunkClaim::Shares);
}

}  // namespace ostrel::cpu
