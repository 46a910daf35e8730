// AVX2 bodies of the convolution over images of few channels, with output
// pixels as the vector lanes: up to four output channels by three vectors
// of eight output pixels per tile, inputs from a zero-padded copy of the
// image whose rows are split by column phase.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/avx2_lanes.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

// Output channels and pixel vectors of one tile: 12 accumulators, three
// input vectors and one broadcast weight fill the 16 registers; each depth
// step loads three input vectors and broadcasts four weights.
constexpr size_t kChannels = 4, kVectors = 3;

// Vector v of the tile reads from t.x + xo[v] and stores to row offset
// yo[v] of each channel. With `Masked`, its lanes outside mk[v] are neither
// read nor written; without, all eight lanes of every vector lie inside
// the row.
template <int MR, int NV, bool Masked>
void pixel_tile(const PixelRows& t, size_t i0, const size_t* xo, const size_t* yo, const __m256i* mk) {
  __m256 acc[MR][NV];
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm256_setzero_ps();
  const float* a = t.a + i0;
  const float* xs[NV];
#pragma GCC unroll 3
  for (int v = 0; v < NV; ++v) xs[v] = t.x + xo[v];
  const int64_t* offset = t.offset;
  for (size_t p = 0, depth = t.depth; p < depth; ++p, a += t.lda) {
    const int64_t off = offset[p];
    __m256 xv[NV];
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v)
      xv[v] = Masked ? _mm256_maskload_ps(xs[v] + off, mk[v]) : _mm256_loadu_ps(xs[v] + off);
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
      const __m256 w = _mm256_broadcast_ss(a + i);
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm256_fmadd_ps(w, xv[v], acc[i][v]);
    }
  }
  // The chain, + bias, + z, then ReLU as 0 > v ? 0 : v (max with 0 first
  // keeps a NaN and a -0).
  const __m256 zero = _mm256_setzero_ps();
  const float* bias = t.bias != nullptr ? t.bias + i0 : nullptr;
  const float* z = t.z;
  float* y = t.y;
  const size_t ldy = t.ldy;
  const bool relu = t.relu;
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i) {
    const size_t row = (i0 + static_cast<size_t>(i)) * ldy;
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v) {
      __m256 r = acc[i][v];
      if (bias != nullptr) r = _mm256_add_ps(r, _mm256_set1_ps(bias[i]));
      if (z != nullptr)
        r = _mm256_add_ps(r, Masked ? _mm256_maskload_ps(z + row + yo[v], mk[v]) : _mm256_loadu_ps(z + row + yo[v]));
      if (relu) r = _mm256_max_ps(zero, r);
      if (Masked) {
        _mm256_maskstore_ps(y + row + yo[v], mk[v], r);
      } else {
        _mm256_storeu_ps(y + row + yo[v], r);
      }
    }
  }
}

using PixelTileFn = void (*)(const PixelRows&, size_t, const size_t*, const size_t*, const __m256i*);

template <int MR, bool Masked>
PixelTileFn pixel_tile_of(size_t vectors) {
  return vectors == 1 ? &pixel_tile<MR, 1, Masked> : vectors == 2 ? &pixel_tile<MR, 2, Masked> : &pixel_tile<MR, 3, Masked>;
}

template <bool Masked>
PixelTileFn pixel_tile_for(size_t rows, size_t vectors) {
  switch (rows) {
    case 1: return pixel_tile_of<1, Masked>(vectors);
    case 2: return pixel_tile_of<2, Masked>(vectors);
    case 3: return pixel_tile_of<3, Masked>(vectors);
    default: return pixel_tile_of<4, Masked>(vectors);
  }
}

}  // namespace

void pixel_rows_avx2(const PixelRows& t) {
  // The output rows' vectors in order, three per tile: where a row ends
  // within a tile, its next vector starts the next row, so that every tile
  // but the last has three. The next vector's row and column are counted
  // on rather than divided out: with few taps a tile is short.
  const size_t per_row = (t.cols + 7) / 8, count = t.out_rows * per_row;
  const size_t whole = t.rows / kChannels * kChannels, rest = t.rows - whole;
  const __m256i all = _mm256_set1_epi32(-1);
  size_t r = 0, px = 0;
  for (size_t k = 0; k < count; k += kVectors) {
    const size_t n = count - k < kVectors ? count - k : kVectors;
    size_t xo[kVectors], yo[kVectors];
    __m256i mk[kVectors];
    bool partial = false;
    for (size_t v = 0; v < n; ++v) {
      xo[v] = r * t.row_step + px;
      yo[v] = r * t.cols + px;
      const size_t left = t.cols - px;
      mk[v] = left >= 8 ? all : lane_range(0, static_cast<int64_t>(left));
      partial = partial || left < 8;
      px += 8;
      if (px >= t.cols) px = 0, ++r;
    }
    const PixelTileFn body = partial ? pixel_tile_for<true>(kChannels, n) : pixel_tile_for<false>(kChannels, n);
    for (size_t i0 = 0; i0 < whole; i0 += kChannels) body(t, i0, xo, yo, mk);
    if (rest != 0) (partial ? pixel_tile_for<true>(rest, n) : pixel_tile_for<false>(rest, n))(t, whole, xo, yo, mk);
  }
}

void pad_phase_rows_avx2(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top,
                         uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t q_count, float* dst) {
  const __m256 zero = _mm256_setzero_ps();
  const int64_t W = static_cast<int64_t>(w), L = static_cast<int64_t>(pad_left);
  for (uint64_t c = 0; c < planes; ++c, x += h * w) {
    for (uint64_t r = r0; r < r0 + rows; ++r, dst += 2 * q_count) {
      const int64_t ih = static_cast<int64_t>(r) - static_cast<int64_t>(pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(h)) {
        for (uint64_t q = 0; q < 2 * q_count; q += 8) _mm256_storeu_ps(dst + q, zero);
        continue;
      }
      // Lanes outside the row are neither read nor anything but 0.
      const uintptr_t row = reinterpret_cast<uintptr_t>(x + ih * W);
      auto load = [&](int64_t first) {
        const int64_t lo = first < 0 ? -first : 0, hi = W - first;
        if (hi <= lo || lo >= 8) return zero;
        const float* src = reinterpret_cast<const float*>(row + static_cast<uintptr_t>(first * 4));
        return lo == 0 && hi >= 8 ? _mm256_loadu_ps(src) : _mm256_maskload_ps(src, lane_range(lo, hi));
      };
      for (uint64_t q = 0; q < q_count; q += 8) {
        const int64_t first = static_cast<int64_t>(2 * q) - L;
        const __m256 lo = load(first), hi = load(first + 8);
        // Even (odd) elements of each 128-bit half of lo and hi, then the
        // halves in order: lo's four before hi's.
        const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        _mm256_storeu_ps(dst + q, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
        _mm256_storeu_ps(dst + q_count + q, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8)));
      }
    }
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
