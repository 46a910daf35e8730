// The zero-padded copies of the image that the AVX2 direct bodies read.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/avx2_lanes.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/conv_pad_loops.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

// Padded row r of one plane of h x w (wp floats): element c is input (r -
// pad_top, c - pad_left), 0 outside the input; nothing past wp is written.
__attribute__((always_inline)) inline void pad_row(const float* plane, uint64_t h, uint64_t w, uint64_t pad_top,
                                                   uint64_t pad_left, uint64_t r, uint64_t wp, float* dst) {
  const __m256 zero = _mm256_setzero_ps();
  const int64_t W = static_cast<int64_t>(w), L = static_cast<int64_t>(pad_left);
  const int64_t ih = static_cast<int64_t>(r) - static_cast<int64_t>(pad_top);
  const bool inside = ih >= 0 && ih < static_cast<int64_t>(h);
  const uintptr_t row = reinterpret_cast<uintptr_t>(plane + (inside ? ih : 0) * W);
  for (uint64_t c = 0; c < wp; c += 8) {
    const int64_t first = static_cast<int64_t>(c) - L;
    const int64_t lo = first < 0 ? -first : 0, hi = W - first;
    const float* src = reinterpret_cast<const float*>(row + static_cast<uintptr_t>(first * 4));
    __m256 v = zero;
    if (inside && hi > lo && lo < 8) v = lo == 0 && hi >= 8 ? _mm256_loadu_ps(src) : _mm256_maskload_ps(src, lane_range(lo, hi));
    store_first(dst + c, wp - c, v);
  }
}

}  // namespace

void pad_planes_avx2(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top, uint64_t pad_left,
                     uint64_t r0, uint64_t rows, uint64_t wp, float* dst) {
  pad_planes_with(pad_row, x, planes, h, w, pad_top, pad_left, r0, rows, wp, dst);
}

}  // namespace ostrel::cpu::conv_gemm_detail
