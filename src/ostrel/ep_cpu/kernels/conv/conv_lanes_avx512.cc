// AVX-512 direct convolution with output channels as the vector lanes: an
// output tile is up to 14 consecutive pixels of one output row (or two
// whole rows of at most seven) by the 32 channels of a weight panel (28 zmm
// accumulators). A depth step loads the panel's two weight vectors
// (aligned) and broadcasts each pixel's input straight from a zero-padded
// copy of the image, so nothing is packed per run and no load splits a
// cache line. The whole depth runs in registers, one chain per output
// from 0.
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

// The shuffles of the transpose, in their masked forms: the plain ones trip
// a false warning of GCC 12.
inline __m512 interleave_lo(__m512 a, __m512 b) { return _mm512_mask_unpacklo_ps(a, 0xFFFF, a, b); }
inline __m512 interleave_hi(__m512 a, __m512 b) { return _mm512_mask_unpackhi_ps(a, 0xFFFF, a, b); }
template <int Imm>
inline __m512 pairs(__m512 a, __m512 b) { return _mm512_mask_shuffle_ps(a, 0xFFFF, a, b, Imm); }
template <int Imm>
inline __m512 quarters(__m512 a, __m512 b) { return _mm512_mask_shuffle_f32x4(a, 0xFFFF, a, b, Imm); }

// r[i] lane j becomes r[j] lane i.
__attribute__((always_inline)) inline void transpose16(__m512* r) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = interleave_lo(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = interleave_hi(r[2 * k], r[2 * k + 1]);
  }
  // u[4k + m], 128-bit quarter q: rows 4k .. 4k + 3 of column 4q + m.
  __m512 u[16];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    u[4 * k] = pairs<0x44>(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = pairs<0xEE>(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = pairs<0x44>(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = pairs<0xEE>(t[4 * k + 1], t[4 * k + 3]);
  }
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const __m512 v0 = quarters<0x44>(u[m], u[4 + m]), v1 = quarters<0xEE>(u[m], u[4 + m]);
    const __m512 v2 = quarters<0x44>(u[8 + m], u[12 + m]), v3 = quarters<0xEE>(u[8 + m], u[12 + m]);
    r[m] = quarters<0x88>(v0, v2);
    r[4 + m] = quarters<0xDD>(v0, v2);
    r[8 + m] = quarters<0x88>(v1, v3);
    r[12 + m] = quarters<0xDD>(v1, v3);
  }
}

// R pixels per output row: MR = R (one row) or 2R (two rows, the second's
// inputs row_step floats on).
template <int MR, int SW, int R>
void lanes_tile(const LanesTile& t) {
  __m512 acc0[MR], acc1[MR];
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    acc0[i] = _mm512_setzero_ps();
    acc1[i] = _mm512_setzero_ps();
  }
  const float* xc = t.x;
  const int64_t* off = t.tap_offset;
  const size_t taps = t.taps;
  for (size_t b = 0; b < t.blocks; ++b) {
    const float* w = t.weights[b];
    for (size_t ch = 0; ch < t.block_channels[b]; ++ch, xc += t.channel_stride) {
      for (size_t k = 0; k < taps; ++k, w += 32) {
        const float* p = xc + off[k];
        // The weights eight steps ahead, and this tap's inputs of the next
        // channel (a plane further on, not in the first-level cache).
        _mm_prefetch(reinterpret_cast<const char*>(w + 256), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w + 256 + 16), _MM_HINT_T0);
        const float* q = MR > R ? p + t.row_step : p;
        _mm_prefetch(reinterpret_cast<const char*>(p + t.channel_stride), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p + t.channel_stride + (R - 1) * SW), _MM_HINT_T0);
        if (MR > R) {
          _mm_prefetch(reinterpret_cast<const char*>(q + t.channel_stride), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(q + t.channel_stride + (R - 1) * SW), _MM_HINT_T0);
        }
        const __m512 w0 = _mm512_load_ps(w), w1 = _mm512_load_ps(w + 16);
#pragma GCC unroll 14
        for (int i = 0; i < MR; ++i) {
          const __m512 v = _mm512_set1_ps(i < R ? p[i * SW] : q[(i - R) * SW]);
          acc0[i] = _mm512_fmadd_ps(v, w0, acc0[i]);
          acc1[i] = _mm512_fmadd_ps(v, w1, acc1[i]);
        }
      }
    }
  }
  // The bias per channel is per lane: added before the transpose.
  if (t.bias != nullptr) {
    const uint32_t lanes = t.channels >= 32 ? ~0u : (1u << t.channels) - 1;
    const __m512 b0 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(lanes), t.bias);
    const __m512 b1 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(lanes >> 16), t.bias + 16);
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i) {
      acc0[i] = _mm512_add_ps(acc0[i], b0);
      acc1[i] = _mm512_add_ps(acc1[i], b1);
    }
  }
  // Each half of the channels transposed in registers (pixels become the
  // lanes), then each channel's run of pixels out: + residual, then ReLU as
  // the Relu operator does it (0 > v ? 0 : v).
  const __mmask16 pixels = static_cast<__mmask16>((1u << MR) - 1);
  const __m512 zero = _mm512_setzero_ps();
  for (size_t half = 0; half < 2 && half * 16 < t.channels; ++half) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = i < MR ? (half == 0 ? acc0[i] : acc1[i]) : zero;
    transpose16(r);
    const size_t count = t.channels - half * 16 < 16 ? t.channels - half * 16 : 16;
    float* y = t.y + half * 16 * t.ldy;
    const float* z = t.z != nullptr ? t.z + half * 16 * t.ldy : nullptr;
    for (size_t c = 0; c < count; ++c) {
      __m512 v = r[c];
      if (z != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(pixels, z + c * t.ldy));
      // The masked form: the plain one trips a false warning of GCC 12.
      if (t.relu) v = _mm512_mask_max_ps(v, 0xFFFF, zero, v);
      _mm512_mask_storeu_ps(y + c * t.ldy, pixels, v);
    }
  }
}

template <int SW>
LanesTileFn lanes_for(uint32_t pixels, uint32_t rows) {
  if (rows == 2) {
    switch (pixels) {
      case 4: return &lanes_tile<4, SW, 2>;
      case 6: return &lanes_tile<6, SW, 3>;
      case 8: return &lanes_tile<8, SW, 4>;
      case 10: return &lanes_tile<10, SW, 5>;
      case 12: return &lanes_tile<12, SW, 6>;
      case 14: return &lanes_tile<14, SW, 7>;
      default: return nullptr;
    }
  }
  switch (pixels) {
    case 1: return &lanes_tile<1, SW, 1>;
    case 2: return &lanes_tile<2, SW, 2>;
    case 3: return &lanes_tile<3, SW, 3>;
    case 4: return &lanes_tile<4, SW, 4>;
    case 5: return &lanes_tile<5, SW, 5>;
    case 6: return &lanes_tile<6, SW, 6>;
    case 7: return &lanes_tile<7, SW, 7>;
    case 8: return &lanes_tile<8, SW, 8>;
    case 9: return &lanes_tile<9, SW, 9>;
    case 10: return &lanes_tile<10, SW, 10>;
    case 11: return &lanes_tile<11, SW, 11>;
    case 12: return &lanes_tile<12, SW, 12>;
    case 13: return &lanes_tile<13, SW, 13>;
    case 14: return &lanes_tile<14, SW, 14>;
    default: return nullptr;
  }
}

}  // namespace

void pad_planes_avx512(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top, uint64_t pad_left,
                       uint64_t hp, uint64_t wp, float* dst) {
  const __m512 zero = _mm512_setzero_ps();
  const int64_t W = static_cast<int64_t>(w), L = static_cast<int64_t>(pad_left);
  for (uint64_t q = 0; q < planes; ++q, x += h * w) {
    for (uint64_t r = 0; r < hp; ++r, dst += wp) {
      const int64_t ih = static_cast<int64_t>(r) - static_cast<int64_t>(pad_top);
      const bool inside = ih >= 0 && ih < static_cast<int64_t>(h);
      // Column c of the copy is input column c - pad_left of the row; lanes
      // outside the row are neither read nor anything but 0.
      const uintptr_t row = reinterpret_cast<uintptr_t>(x + (inside ? ih : 0) * W);
      for (uint64_t c = 0; c < wp; c += 16) {
        const int64_t first = static_cast<int64_t>(c) - L;
        const int64_t lo = first < 0 ? -first : 0, hi = W - first;
        uint32_t in = 0;
        if (inside && hi > lo && lo < 16) {
          const uint64_t e = hi >= 16 ? 16 : static_cast<uint64_t>(hi);
          in = static_cast<uint32_t>(((uint64_t{1} << e) - 1) & ~((uint64_t{1} << lo) - 1));
        }
        const __mmask16 out = static_cast<__mmask16>(wp - c >= 16 ? 0xFFFFu : (1u << (wp - c)) - 1);
        const float* src = reinterpret_cast<const float*>(row + static_cast<uintptr_t>(first * 4));
        const __m512 v = in == 0 ? zero : _mm512_maskz_loadu_ps(static_cast<__mmask16>(in), src);
        _mm512_mask_storeu_ps(dst + c, out, v);
      }
    }
  }
}

LanesTileFn lanes_tile_avx512(uint32_t pixels, uint32_t stride, uint32_t rows) {
  return stride == 1 ? lanes_for<1>(pixels, rows) : stride == 2 ? lanes_for<2>(pixels, rows) : nullptr;
}

}  // namespace ostrel::cpu::conv_gemm_detail
