// AVX-512 bodies of the convolution over images of few channels, with
// output pixels as the vector lanes: up to 12 output channels by two
// vectors of output pixels per tile, inputs from a zero-padded copy of the
// image whose rows are split by column phase.
#include <immintrin.h>

#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

// Output channels and pixel vectors of one tile: 24 accumulators; each
// depth step loads two input vectors and broadcasts 12 weights, the shape
// of the packed product's own tile.
constexpr size_t kChannels = 12, kVectors = 2;

// Bits [0, n) of a lane mask (n <= 16).
inline __mmask16 first_lanes(size_t n) { return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1); }

// Vector v of the tile reads from t.x + xo[v] and stores to row offset
// yo[v] of each channel, its lanes outside mk[v] neither read nor written.
template <int MR, int NV>
void pixel_tile(const PixelRows& t, size_t i0, const size_t* xo, const size_t* yo, const __mmask16* mk) {
  __m512 acc[MR][NV];
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
  const float* a = t.a + i0;
  const float* xs[NV];
  __mmask16 ms[NV];
#pragma GCC unroll 2
  for (int v = 0; v < NV; ++v) xs[v] = t.x + xo[v], ms[v] = mk[v];
  const int64_t* offset = t.offset;
  for (size_t p = 0, depth = t.depth; p < depth; ++p, a += t.lda) {
    const int64_t off = offset[p];
    __m512 xv[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) xv[v] = _mm512_maskz_loadu_ps(ms[v], xs[v] + off);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      const __m512 w = _mm512_set1_ps(a[i]);
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(w, xv[v], acc[i][v]);
    }
  }
  // The chain, + bias, + z, then ReLU as 0 > v ? 0 : v (max with 0 first
  // keeps a NaN and a -0).
  const __m512 zero = _mm512_setzero_ps();
  const float* bias = t.bias != nullptr ? t.bias + i0 : nullptr;
  const float* z = t.z;
  float* y = t.y;
  const size_t ldy = t.ldy;
  const bool relu = t.relu;
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    const size_t row = (i0 + static_cast<size_t>(i)) * ldy;
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
      __m512 r = acc[i][v];
      if (bias != nullptr) r = _mm512_add_ps(r, _mm512_set1_ps(bias[i]));
      if (z != nullptr) r = _mm512_add_ps(r, _mm512_maskz_loadu_ps(mk[v], z + row + yo[v]));
      if (relu) r = _mm512_mask_max_ps(r, 0xFFFF, zero, r);
      _mm512_mask_storeu_ps(y + row + yo[v], mk[v], r);
    }
  }
}

using PixelTileFn = void (*)(const PixelRows&, size_t, const size_t*, const size_t*, const __mmask16*);

template <int MR>
PixelTileFn pixel_tile_of(size_t vectors) {
  return vectors == 1 ? &pixel_tile<MR, 1> : &pixel_tile<MR, 2>;
}

PixelTileFn pixel_tile_for(size_t rows, size_t vectors) {
  switch (rows) {
    case 1: return pixel_tile_of<1>(vectors);
    case 2: return pixel_tile_of<2>(vectors);
    case 3: return pixel_tile_of<3>(vectors);
    case 4: return pixel_tile_of<4>(vectors);
    case 5: return pixel_tile_of<5>(vectors);
    case 6: return pixel_tile_of<6>(vectors);
    case 7: return pixel_tile_of<7>(vectors);
    case 8: return pixel_tile_of<8>(vectors);
    case 9: return pixel_tile_of<9>(vectors);
    case 10: return pixel_tile_of<10>(vectors);
    case 11: return pixel_tile_of<11>(vectors);
    default: return pixel_tile_of<12>(vectors);
  }
}

}  // namespace

void pixel_rows_avx512(const PixelRows& t) {
  // The output rows' vectors in order, two per tile: where a row ends
  // within a pair, the pair's second vector starts the next row, so that
  // every tile but the last has two.
  const size_t per_row = (t.cols + 15) / 16, count = t.out_rows * per_row;
  for (size_t k = 0; k < count; k += kVectors) {
    const size_t n = count - k < kVectors ? count - k : kVectors;
    size_t xo[kVectors], yo[kVectors];
    __mmask16 mk[kVectors];
    for (size_t v = 0; v < n; ++v) {
      const size_t r = (k + v) / per_row, px = (k + v) % per_row * 16;
      xo[v] = r * t.row_step + px;
      yo[v] = r * t.cols + px;
      mk[v] = first_lanes(t.cols - px);
    }
    for (size_t i0 = 0; i0 < t.rows; i0 += kChannels)
      pixel_tile_for(t.rows - i0 < kChannels ? t.rows - i0 : kChannels, n)(t, i0, xo, yo, mk);
  }
}

void pad_phase_rows_avx512(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top,
                           uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t q_count, float* dst) {
  const __m512 zero = _mm512_setzero_ps();
  const int64_t W = static_cast<int64_t>(w), L = static_cast<int64_t>(pad_left);
  // Even elements of 32, then odd ones.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  // The lanes of 16 input columns from `first` on that lie inside the row.
  auto inside_lanes = [&](int64_t first) {
    const int64_t lo = first < 0 ? -first : 0, hi = W - first;
    if (hi <= lo || lo >= 16) return __mmask16(0);
    const uint64_t e = hi >= 16 ? 16 : static_cast<uint64_t>(hi);
    return static_cast<__mmask16>(((uint64_t{1} << e) - 1) & ~((uint64_t{1} << lo) - 1));
  };
  for (uint64_t c = 0; c < planes; ++c, x += h * w) {
    for (uint64_t r = r0; r < r0 + rows; ++r, dst += 2 * q_count) {
      const int64_t ih = static_cast<int64_t>(r) - static_cast<int64_t>(pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(h)) {
        for (uint64_t q = 0; q < 2 * q_count; q += 16) _mm512_storeu_ps(dst + q, zero);
        continue;
      }
      // Lanes outside the row are neither read nor anything but 0.
      const uintptr_t row = reinterpret_cast<uintptr_t>(x + ih * W);
      auto load = [&](int64_t first) {
        const __mmask16 in = inside_lanes(first);
        return in == 0 ? zero
                       : _mm512_maskz_loadu_ps(in, reinterpret_cast<const float*>(row + static_cast<uintptr_t>(first * 4)));
      };
      for (uint64_t q = 0; q < q_count; q += 16) {
        const int64_t first = static_cast<int64_t>(2 * q) - L;
        const __m512 lo = load(first), hi = load(first + 16);
        _mm512_storeu_ps(dst + q, _mm512_permutex2var_ps(lo, even, hi));
        _mm512_storeu_ps(dst + q_count + q, _mm512_permutex2var_ps(lo, odd, hi));
      }
    }
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
