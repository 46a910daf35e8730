// The depthwise plane loop with AVX2/FMA: eight output columns at a time
// over the interior (every kernel column inside the image), the borders
// element by element; taps are added in kernel row-major order either way.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"

namespace ostrel::cpu::conv_direct {
namespace {

void generic_plane(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y)
#include "ostrel/ep_cpu/kernels/conv/depthwise.inl"

// Eight consecutive inputs (stride 1) or every other of sixteen (stride 2).
template <int Stride>
inline __m256 load8(const float* p) {
  if constexpr (Stride == 1) {
    return _mm256_loadu_ps(p);
  } else {
    // The sixteenth element is never used, and may lie past the plane.
    const __m256i first7 = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0);
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_maskload_ps(p + 8, first7);
    const __m256 even = _mm256_shuffle_ps(a, b, 0x88);  // a0 a2 b0 b2 | a4 a6 b4 b6
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
  }
}

// Kw is the kernel width when fixed at compile time (0: read from s). Four
// blocks of eight columns go at once so that their multiply-add chains
// overlap.
template <int Stride, int Kw>
void strided_plane(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y) {
  const int64_t W = static_cast<int64_t>(s.w), OW = static_cast<int64_t>(s.ow);
  const int64_t pl = static_cast<int64_t>(s.pad_left), dw = static_cast<int64_t>(s.dw);
  const uint64_t kwn = Kw > 0 ? static_cast<uint64_t>(Kw) : s.kw;
  const int64_t last_off = static_cast<int64_t>((kwn - 1) * s.dw) - pl;
  // Vector columns: the first kernel column inside the image, and the last
  // element the block uses inside the row.
  const int64_t lo = static_cast<int64_t>(valid_columns(s, 0).first);
  const int64_t reach = Stride == 1 ? 7 : 14;
  int64_t hi = lo;
  while (hi + 8 <= OW && (hi * Stride + last_off + reach) < W) hi += 8;
  // Past the whole blocks, one last block ending at the interior's end
  // overlaps the previous one instead of leaving its columns to the slow
  // bounds-tested loop; the overlap is computed twice to the same values.
  const int64_t interior_end = static_cast<int64_t>(valid_columns(s, kwn - 1).second);
  int64_t tail = -1;
  if (hi > lo && interior_end > hi && interior_end - 8 >= lo &&
      ((interior_end - 8) * Stride + last_off + reach) < W)
    tail = interior_end - 8;
  const __m256 vbias = _mm256_set1_ps(bias), zero = _mm256_setzero_ps();
  for (uint64_t oh = 0; oh < s.oh; ++oh) {
    float* out = y + oh * s.ow;
    const float* rows[64];
    const float* wrow[64];
    uint64_t nrows = 0;
    for (uint64_t kh = 0; kh < s.kh && nrows < 64; ++kh) {
      const int64_t ih = static_cast<int64_t>(oh * s.sh + kh * s.dh) - static_cast<int64_t>(s.pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(s.h)) continue;
      rows[nrows] = x + static_cast<uint64_t>(ih) * s.w;
      wrow[nrows++] = w + kh * s.kw;
    }
    auto scalar = [&](int64_t ow) {
      float acc = bias;
      for (uint64_t r = 0; r < nrows; ++r)
        for (uint64_t kw = 0; kw < kwn; ++kw) {
          const int64_t iw = ow * Stride + static_cast<int64_t>(kw) * dw - pl;
          if (iw >= 0 && iw < W) acc += rows[r][iw] * wrow[r][kw];
        }
      out[ow] = relu && acc < 0.0f ? 0.0f : acc;
    };
    // Unit stride: the border columns as one block at each end, each tap
    // masked to the lanes whose input lies inside the row (a masked lane
    // keeps its sum, exactly as a skipped tap does).
    auto edge_block = [&](int64_t start) {
      __m256 acc = vbias;
      const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i below = _mm256_set1_epi32(-1), above = _mm256_set1_epi32(static_cast<int32_t>(W));
      for (uint64_t r = 0; r < nrows; ++r)
        for (uint64_t kw = 0; kw < kwn; ++kw) {
          const int64_t first = start + static_cast<int64_t>(kw) * dw - pl;
          const __m256i iw = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int32_t>(first)));
          const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(iw, below), _mm256_cmpgt_epi32(above, iw));
          // Lanes outside the row are never read.
          const float* p = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(rows[r]) +
                                                          static_cast<uintptr_t>(first * 4));
          const __m256 v = _mm256_maskload_ps(p, inside);
          acc = _mm256_blendv_ps(acc, _mm256_fmadd_ps(v, _mm256_set1_ps(wrow[r][kw]), acc),
                                 _mm256_castsi256_ps(inside));
        }
      if (relu) acc = _mm256_max_ps(zero, acc);
      _mm256_storeu_ps(out + start, acc);
    };
    const bool edges = Stride == 1 && OW >= 8 && W < (int64_t{1} << 30) && pl < (int64_t{1} << 20);
    if (edges && lo > 0) {
      edge_block(0);
    } else {
      for (int64_t ow = 0; ow < lo && ow < OW; ++ow) scalar(ow);
    }
    int64_t ow = lo;
    for (; ow + 32 <= hi; ow += 32) {
      __m256 a0 = vbias, a1 = vbias, a2 = vbias, a3 = vbias;
      for (uint64_t r = 0; r < nrows; ++r) {
        const float* base = rows[r] + ow * Stride - pl;
        for (uint64_t kw = 0; kw < kwn; ++kw) {
          const __m256 wv = _mm256_set1_ps(wrow[r][kw]);
          const float* p = base + static_cast<int64_t>(kw) * dw;
          a0 = _mm256_fmadd_ps(load8<Stride>(p), wv, a0);
          a1 = _mm256_fmadd_ps(load8<Stride>(p + 8 * Stride), wv, a1);
          a2 = _mm256_fmadd_ps(load8<Stride>(p + 16 * Stride), wv, a2);
          a3 = _mm256_fmadd_ps(load8<Stride>(p + 24 * Stride), wv, a3);
        }
      }
      if (relu) {
        a0 = _mm256_max_ps(zero, a0), a1 = _mm256_max_ps(zero, a1);
        a2 = _mm256_max_ps(zero, a2), a3 = _mm256_max_ps(zero, a3);
      }
      _mm256_storeu_ps(out + ow, a0);
      _mm256_storeu_ps(out + ow + 8, a1);
      _mm256_storeu_ps(out + ow + 16, a2);
      _mm256_storeu_ps(out + ow + 24, a3);
    }
    auto block = [&](int64_t ow) {
      __m256 acc = vbias;
      for (uint64_t r = 0; r < nrows; ++r) {
        const float* base = rows[r] + ow * Stride - pl;
        for (uint64_t kw = 0; kw < kwn; ++kw)
          acc = _mm256_fmadd_ps(load8<Stride>(base + static_cast<int64_t>(kw) * dw), _mm256_set1_ps(wrow[r][kw]), acc);
      }
      if (relu) acc = _mm256_max_ps(zero, acc);
      _mm256_storeu_ps(out + ow, acc);
    };
    // Two blocks at a time, so that two multiply-add chains overlap.
    auto block2 = [&](int64_t u, int64_t v) {
      __m256 a0 = vbias, a1 = vbias;
      for (uint64_t r = 0; r < nrows; ++r) {
        const float* row = rows[r];
        for (uint64_t kw = 0; kw < kwn; ++kw) {
          const __m256 wv = _mm256_set1_ps(wrow[r][kw]);
          const int64_t off = static_cast<int64_t>(kw) * dw - pl;
          a0 = _mm256_fmadd_ps(load8<Stride>(row + (u * Stride + off)), wv, a0);
          a1 = _mm256_fmadd_ps(load8<Stride>(row + (v * Stride + off)), wv, a1);
        }
      }
      if (relu) a0 = _mm256_max_ps(zero, a0), a1 = _mm256_max_ps(zero, a1);
      _mm256_storeu_ps(out + u, a0);
      _mm256_storeu_ps(out + v, a1);
    };
    int64_t pending[5];
    int npending = 0;
    for (; ow + 8 <= hi; ow += 8) pending[npending++] = ow;
    ow = hi > lo ? hi : lo;
    if (tail >= 0) {
      pending[npending++] = tail;
      ow = tail + 8;
    }
    int k = 0;
    for (; k + 2 <= npending; k += 2) block2(pending[k], pending[k + 1]);
    if (k < npending) block(pending[k]);
    if (edges && ow < OW) {
      edge_block(OW - 8);
    } else {
      for (; ow < OW; ++ow) scalar(ow);
    }
  }
}

}  // namespace

void depthwise_plane_avx2(const Conv2dShape& s, const float* x, const float* w, float bias, bool relu, float* y) {
  if (s.kh <= 64 && s.kw == 3 && s.sw == 1) return strided_plane<1, 3>(s, x, w, bias, relu, y);
  if (s.kh <= 64 && s.kw == 3 && s.sw == 2) return strided_plane<2, 3>(s, x, w, bias, relu, y);
  if (s.kh <= 64 && s.sw == 1) return strided_plane<1, 0>(s, x, w, bias, relu, y);
  if (s.kh <= 64 && s.sw == 2) return strided_plane<2, 0>(s, x, w, bias, relu, y);
  generic_plane(s, x, w, bias, relu, y);
}

}  // namespace ostrel::cpu::conv_direct
