// Winograd's weight transform U = G g G^T, AVX2: four filters per vector,
// one row of a row panel per lane, in double precision. Built without
// contraction into fused multiply-adds, so that every product and sum is
// rounded on its own as the formula is written.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {

namespace {

constexpr uint32_t kMaxHeight = 12;

// U of four filters of channel k (lanes l0 .. l0 + 3 of the panel, zeros
// past rows) into out[e * out_stride + l0 ..].
// With `side_by_side`, the four lanes' taps are four floats in a row (a
// packed copy's panel), read as one vector.
inline void four_filters(const float* const* base, const uint32_t* stride, uint64_t k, uint32_t rows, uint32_t l0,
                         bool side_by_side, float* out, uint64_t out_stride) {
  __m256d x[9];
  if (side_by_side) {
    const float* first = base[l0] + 9 * k * stride[l0];
    for (int t = 0; t < 9; ++t) x[t] = _mm256_cvtps_pd(_mm_loadu_ps(first + t * stride[l0]));
  } else {
    alignas(16) float taps[9][4] = {};
    for (uint32_t l = l0; l < l0 + 4 && l < rows; ++l)
      for (int t = 0; t < 9; ++t) taps[t][l - l0] = base[l][(9 * k + t) * stride[l]];
    for (int t = 0; t < 9; ++t) x[t] = _mm256_cvtps_pd(_mm_load_ps(taps[t]));
  }
  __m256d gg[6][3];
  for (int i = 0; i < 6; ++i) {
    const __m256d a = _mm256_set1_pd(kWinogradG[i][0]), b = _mm256_set1_pd(kWinogradG[i][1]),
                  c = _mm256_set1_pd(kWinogradG[i][2]);
    for (int j = 0; j < 3; ++j)
      gg[i][j] =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, x[j]), _mm256_mul_pd(b, x[3 + j])), _mm256_mul_pd(c, x[6 + j]));
  }
  const __m128 keep = _mm_castsi128_ps(
      _mm_cmplt_epi32(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(l0)), _mm_setr_epi32(0, 1, 2, 3)),
                      _mm_set1_epi32(static_cast<int>(rows))));
  for (int j = 0; j < 6; ++j) {
    const __m256d a = _mm256_set1_pd(kWinogradG[j][0]), b = _mm256_set1_pd(kWinogradG[j][1]),
                  c = _mm256_set1_pd(kWinogradG[j][2]);
    for (int i = 0; i < 6; ++i) {
      const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(gg[i][0], a), _mm256_mul_pd(gg[i][1], b)),
                                      _mm256_mul_pd(gg[i][2], c));
      _mm_store_ps(out + (6 * i + j) * out_stride + l0, _mm_and_ps(_mm256_cvtpd_ps(v), keep));
    }
  }
}

}  // namespace

void winograd_weights_avx2(const float* const* base, const uint32_t* stride, uint32_t rows, uint32_t height,
                           uint64_t count, float* u, uint64_t product_stride) {
  // Eight channels at a time into a buffer that stays in the first-level
  // cache, then each product's run of them in one piece: stored straight
  // away, the 36 runs (a power of two apart at usual sizes) fell into the
  // same cache sets.
  constexpr uint64_t kChannels = 8;
  alignas(64) float buffer[36][kChannels * kMaxHeight];
  bool side_by_side[kMaxHeight / 4] = {};
  for (uint32_t l0 = 0; l0 + 4 <= rows; l0 += 4) {
    bool same = true;
    for (uint32_t l = l0 + 1; l < l0 + 4; ++l) same = same && base[l] == base[l0] + (l - l0) && stride[l] == stride[l0];
    side_by_side[l0 / 4] = same;
  }
  for (uint64_t k0 = 0; k0 < count; k0 += kChannels) {
    const uint64_t n = std::min(kChannels, count - k0);
    for (uint64_t k = 0; k < n; ++k)
      for (uint32_t l0 = 0; l0 < height; l0 += 4)
        four_filters(base, stride, k0 + k, rows, l0, side_by_side[l0 / 4], &buffer[0][k * height],
                     kChannels * kMaxHeight);
    for (int e = 0; e < 36; ++e)
      std::memcpy(u + e * product_stride + k0 * height, buffer[e], n * height * sizeof(float));
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
