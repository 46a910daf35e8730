// AVX-512 window bodies of the depthwise convolution and of the max and
// average pools. Planes as lanes: up to sixteen planes transposed side by
// side, so that every tap of an output is one full vector over the planes.
// Narrow depthwise planes (the late layers of mobile networks, 7 to 16
// columns) sixteen consecutive outputs of the flattened plane at a time,
// each tap a masked load or gather. Pools over large planes sixteen columns
// of a row at a time. Taps are taken in kernel row-major order, combined
// as the scalar bodies combine them, in every body.
#include "support/x86_intrinsics.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"
#include "ostrel/ep_cpu/kernels/conv/window_plan.h"

namespace ostrel::cpu::conv_direct {
namespace {

// The window body shared by the depthwise convolution and the pools: for
// every block of sixteen outputs, acc starts at `init` and `combine(acc,
// v, ok, tap)` takes each tap in kernel row-major order (v zero in the
// lanes outside `ok`, which combine leaves as they were); then
// `finish(acc, first output, count)` stores the block.
// NB blocks of sixteen outputs from block b0, NB fixed so that the
// accumulators stay in registers.
template <int NB, class Combine, class Finish>
__attribute__((always_inline)) inline void window_group(const DepthwiseLanes& geo, uint64_t b0, uint64_t plane,
                                                        const float* x, __m512 init, Combine& combine,
                                                        Finish& finish) {
  const bool runs = geo.index == nullptr;
  const uint64_t taps = geo.taps;
  const int64_t* shift = geo.shift;
  const __m512 zero = _mm512_setzero_ps();
  __m512 acc[NB];
#pragma GCC unroll 4
  for (int b = 0; b < NB; ++b) acc[b] = init;
  for (uint64_t t = 0; t < taps; ++t) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) {
      const uint64_t block = b0 + static_cast<uint64_t>(b);
      const __mmask16 ok = geo.masks[block * taps + t];
      __m512 v;
      if (runs) {
        v = _mm512_maskz_loadu_ps(ok, reinterpret_cast<const float*>(
                                          reinterpret_cast<uintptr_t>(x) +
                                          static_cast<uintptr_t>((static_cast<int64_t>(16 * block) + shift[t]) * 4)));
      } else {
        v = _mm512_mask_i32gather_ps(zero, ok, _mm512_loadu_si512(geo.index + (block * taps + t) * 16), x, 4);
      }
      acc[b] = combine(acc[b], v, ok, t);
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < NB; ++b) {
    const uint64_t j0 = 16 * (b0 + static_cast<uint64_t>(b)), count = plane - j0 < 16 ? plane - j0 : 16;
    finish(acc[b], j0, count);
  }
}

// The window body shared by the depthwise convolution and the pools: for
// every block of sixteen outputs, acc starts at `init` and `acc =
// combine(acc, v, ok, tap)` takes each tap in kernel row-major order (v
// zero in the lanes outside `ok`, which combine leaves as they were); then
// `finish(acc, first output, count)` stores the block. Four blocks at once:
// four independent chains.
template <class Combine, class Finish>
__attribute__((always_inline)) inline void window_blocks(const DepthwiseLanes& geo, uint64_t plane, const float* x,
                                                         __m512 init, Combine combine, Finish finish) {
  uint64_t b0 = 0;
  for (; b0 + 4 <= geo.blocks; b0 += 4) window_group<4>(geo, b0, plane, x, init, combine, finish);
  switch (geo.blocks - b0) {
    case 3: window_group<3>(geo, b0, plane, x, init, combine, finish); break;
    case 2: window_group<2>(geo, b0, plane, x, init, combine, finish); break;
    case 1: window_group<1>(geo, b0, plane, x, init, combine, finish); break;
    default: break;
  }
}

}  // namespace

void depthwise_plane_avx512(const Conv2dShape& s, const DepthwiseLanes& geo, const float* x, const float* w,
                            float bias, bool relu, float* y) {
  const __m512 zero = _mm512_setzero_ps();
  window_blocks(
      geo, s.oh * s.ow, x, _mm512_set1_ps(bias),
      [&](__m512 acc, __m512 v, __mmask16 ok, uint64_t t)
          __attribute__((always_inline)) { return _mm512_mask3_fmadd_ps(v, _mm512_set1_ps(w[t]), acc, ok); },
      [&](__m512 acc, uint64_t j0, uint64_t count) __attribute__((always_inline)) {
        // (0 > v) ? 0 : v, which keeps a NaN and -0.0 as they are.
        if (relu) acc = _mm512_mask_max_ps(acc, 0xFFFF, zero, acc);
        _mm512_mask_storeu_ps(y + j0, static_cast<__mmask16>((1u << count) - 1), acc);
      });
}

namespace {

// R output rows with the same number of kernel rows inside the image, block
// by block: R independent chains (one alone waits on each step's latency).
// Taps > 1: two- or three-wide windows of stride 2 without dilation, whose
// taps are the even, the odd and the next even elements of the same 32 (one
// pair of loads for all, and the 33rd element for the third tap's last lane).
template <bool Max, int R, int Taps>
__attribute__((always_inline)) inline void pool_row_group(const Conv2dShape& s, const PoolTap* taps, uint64_t blocks,
                                                          uint64_t nrows, const PoolRow* rows) {
  const uint64_t OW = s.ow, kw = s.kw, sw = s.sw;
  const int64_t row_step = static_cast<int64_t>(s.dh * s.w);
  const __m512 zero = _mm512_setzero_ps(), init = Max ? _mm512_set1_ps(-__builtin_inff()) : zero;
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  auto take = [](__m512 acc, __mmask16 ok, __m512 v) __attribute__((always_inline)) {
    if constexpr (Max) {
      return _mm512_mask_max_ps(acc, ok, v, acc);
    } else {
      return _mm512_mask_add_ps(acc, ok, acc, v);
    }
  };
  for (uint64_t b = 0; b < blocks; ++b) {
    const PoolTap* bt = taps + b * kw;
    __m512 acc[R];
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) acc[j] = init;
    if constexpr (Taps > 1) {
      // Tap q reads q elements past tap 0: its elements' bits q higher.
      const PoolTap& t0 = bt[0];
      const PoolTap& t1 = bt[1];
      const PoolTap& t2 = bt[Taps - 1];
      const uint64_t all = t0.bits | (uint64_t{t1.bits} << 1) | (Taps == 3 ? uint64_t{t2.bits} << 2 : 0);
      const __m512i next = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
      for (uint64_t r = 0; r < nrows; ++r) {
        const int64_t at = static_cast<int64_t>(r) * row_step + t0.offset;
#pragma GCC unroll 8
        for (int j = 0; j < R; ++j) {
          const float* base =
              reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(rows[j].x) + static_cast<uintptr_t>(at * 4));
          const __m512 x0 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(all), base);
          const __m512 x1 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(all >> 16), base + 16);
          const __m512 e = _mm512_permutex2var_ps(x0, even, x1);
          acc[j] = take(acc[j], t0.ok, e);
          acc[j] = take(acc[j], t1.ok, _mm512_permutex2var_ps(x0, odd, x1));
          if constexpr (Taps == 3) {
            // Lanes 0-14 of the third tap are lanes 1-15 of the first; lane
            // 15 is element 32.
            const __m512 x2 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(all >> 32), base + 32);
            acc[j] = take(acc[j], t2.ok, _mm512_permutex2var_ps(e, next, x2));
          }
        }
      }
    }
    for (uint64_t r = 0; r < (Taps > 1 ? 0 : nrows); ++r) {
      for (uint64_t q = 0; q < kw; ++q) {
        const PoolTap& t = bt[q];
        // Lane l reads the row at column (ow0 + l) * sw + offset.
        const int64_t at = static_cast<int64_t>(r) * row_step + t.offset;
#pragma GCC unroll 8
        for (int j = 0; j < R; ++j) {
          const float* base =
              reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(rows[j].x) + static_cast<uintptr_t>(at * 4));
          __m512 v;
          if (sw == 1) {
            v = _mm512_maskz_loadu_ps(t.ok, base);
          } else {
            // Lanes are the even elements of the 32 from base.
            const __m512 x0 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(t.bits), base);
            const __m512 x1 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(t.bits >> 16), base + 16);
            v = _mm512_permutex2var_ps(x0, even, x1);
          }
          acc[j] = take(acc[j], t.ok, v);
        }
      }
    }
    const uint64_t ow0 = 16 * b;
    const __mmask16 keep = static_cast<__mmask16>((1u << (OW - ow0 < 16 ? OW - ow0 : 16)) - 1);
#pragma GCC unroll 8
    for (int j = 0; j < R; ++j) {
      if constexpr (!Max) {
        const __m512 d = _mm512_maskz_loadu_ps(keep, rows[j].divisors + ow0);
        acc[j] = _mm512_maskz_div_ps(_mm512_cmp_ps_mask(d, zero, _CMP_NEQ_UQ), acc[j], d);
      }
      _mm512_mask_storeu_ps(rows[j].y + ow0, keep, acc[j]);
    }
  }
}

template <bool Max>
void pool_rows(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y) {
  const uint64_t blocks = (s.ow + 15) / 16;
  const std::vector<PoolTap> taps = pool_taps(s, 16);
  // Windows whose taps share their loads (else one tap at a time).
  const int shared = (s.kw == 2 || s.kw == 3) && s.sw == 2 && s.dw == 1 ? static_cast<int>(s.kw) : 1;
  pool_row_groups(s, divisors, x, planes, y, [&](uint64_t nrows, const PoolRow* rows, int n) {
    if (n == 8) {
      if (shared == 3)
        pool_row_group<Max, 8, 3>(s, taps.data(), blocks, nrows, rows);
      else if (shared == 2)
        pool_row_group<Max, 8, 2>(s, taps.data(), blocks, nrows, rows);
      else
        pool_row_group<Max, 8, 1>(s, taps.data(), blocks, nrows, rows);
    } else if (shared == 3) {
      pool_row_group<Max, 1, 3>(s, taps.data(), blocks, nrows, rows);
    } else if (shared == 2) {
      pool_row_group<Max, 1, 2>(s, taps.data(), blocks, nrows, rows);
    } else {
      pool_row_group<Max, 1, 1>(s, taps.data(), blocks, nrows, rows);
    }
  });
}

// A block of up to 16 x 16 transposed through registers: row i < rows of
// src (its columns under `cols`, the rest zero) becomes column i of dst;
// dst rows j < out_rows are stored under `out_cols`.
__attribute__((always_inline)) inline void transpose_block(const float* src, size_t src_stride, uint32_t rows,
                                                           __mmask16 cols, float* dst, size_t dst_stride,
                                                           uint32_t out_rows, __mmask16 out_cols) {
  // The full-mask forms: the plain ones trip a false warning of GCC 12.
  __m512 r[16], t[16];
#pragma GCC unroll 16
  for (uint32_t i = 0; i < 16; ++i)
    r[i] = i < rows ? _mm512_maskz_loadu_ps(cols, src + i * src_stride) : _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_maskz_unpacklo_ps(0xFFFF, r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 2]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 1]), d = _mm512_castps_pd(t[4 * i + 3]);
    r[4 * i] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, a, b));
    r[4 * i + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, a, b));
    r[4 * i + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, c, d));
    r[4 * i + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, c, d));
  }
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      t[8 * h + i] = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 * h + i], r[8 * h + 4 + i], 0x88);
      t[8 * h + 4 + i] = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 * h + i], r[8 * h + 4 + i], 0xdd);
    }
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_maskz_shuffle_f32x4(0xFFFF, t[i], t[8 + i], 0x88);
    r[8 + i] = _mm512_maskz_shuffle_f32x4(0xFFFF, t[i], t[8 + i], 0xdd);
  }
#pragma GCC unroll 16
  for (uint32_t j = 0; j < 16; ++j)
    if (j < out_rows) _mm512_mask_storeu_ps(dst + j * dst_stride, out_cols, r[j]);
}

inline __mmask16 first_lanes(uint64_t n) { return static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1); }

// Output rows [oh_begin, oh_end) of up to sixteen planes side by side as
// the lanes (position p of plane l at in[16 p + l], only the input rows
// those outputs read); every output starts at init(o), takes its window's
// taps inside the image in kernel row-major order through combine(acc, v,
// tap) and is stored as finish(acc, o); then back into the planes.
template <class Init, class Combine, class Finish>
__attribute__((always_inline)) inline void planes_as_lanes(const Conv2dShape& s, const float* x, uint32_t lanes,
                                                           uint64_t oh_begin, uint64_t oh_end, float* y, float* in,
                                                           float* out, Init init, Combine combine, Finish finish) {
  const uint64_t in_plane = s.h * s.w, out_plane = s.oh * s.ow;
  const int64_t H = static_cast<int64_t>(s.h), W = static_cast<int64_t>(s.w);
  if (oh_begin >= oh_end) return;
  {
    const auto [first, end] = input_span(s, oh_begin, oh_end);
    for (uint64_t p0 = first; p0 < end; p0 += 16)
      transpose_block(x + p0, in_plane, lanes, first_lanes(end - p0), in + 16 * p0, 16,
                      static_cast<uint32_t>(end - p0 < 16 ? end - p0 : 16), 0xFFFF);
  }
  const int64_t sw = static_cast<int64_t>(s.sw), dw = static_cast<int64_t>(s.dw), pl = static_cast<int64_t>(s.pad_left);
  const uint64_t OW = s.ow, kw = s.kw;
  for (uint64_t oh = oh_begin; oh < oh_end; ++oh) {
    const auto [a0, a1] = kernel_rows_inside(s, oh);
    const int64_t ih0 = static_cast<int64_t>(oh * s.sh) - static_cast<int64_t>(s.pad_top);
    uint64_t ow = 0;
    while (ow < OW) {
      const int64_t iw = static_cast<int64_t>(ow) * sw - pl;
      const uint64_t o = oh * OW + ow;
      // J outputs whose windows lie inside the rows: J independent chains
      // (one alone waits on each step's latency; eight keep both vector
      // ports busy).
      auto inside = [&](auto width) __attribute__((always_inline)) {
        constexpr int J = decltype(width)::value;
        if (ow + J > OW || iw < 0 || iw + (J - 1) * sw + static_cast<int64_t>(kw - 1) * dw >= W) return false;
        __m512 acc[J];
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) acc[j] = init(o + j);
        for (uint64_t a = a0; a < a1; ++a) {
          const float* row = in + 16 * ((ih0 + static_cast<int64_t>(a * s.dh)) * W + iw);
          for (uint64_t b = 0; b < kw; ++b) {
            const float* p = row + 16 * static_cast<int64_t>(b) * dw;
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) acc[j] = combine(acc[j], _mm512_load_ps(p + 16 * j * sw), a * kw + b);
          }
        }
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) _mm512_store_ps(out + 16 * (o + j), finish(acc[j], o + j));
        ow += J;
        return true;
      };
      if (inside(std::integral_constant<int, 8>{}) || inside(std::integral_constant<int, 4>{})) continue;
      __m512 acc = init(o);
      for (uint64_t a = a0; a < a1; ++a) {
        const int64_t ih = ih0 + static_cast<int64_t>(a * s.dh);
        if (ih < 0 || ih >= H) continue;
        for (uint64_t b = 0; b < kw; ++b) {
          const int64_t c = iw + static_cast<int64_t>(b) * dw;
          if (c < 0 || c >= W) continue;
          acc = combine(acc, _mm512_load_ps(in + 16 * (ih * W + c)), a * kw + b);
        }
      }
      _mm512_store_ps(out + 16 * o, finish(acc, o));
      ++ow;
    }
  }
  const uint64_t out_end = oh_end * s.ow;
  for (uint64_t p0 = oh_begin * s.ow; p0 < out_end; p0 += 16)
    transpose_block(out + 16 * p0, 16, static_cast<uint32_t>(out_end - p0 < 16 ? out_end - p0 : 16), 0xFFFF,
                    y + p0, out_plane, lanes, first_lanes(out_end - p0));
}

}  // namespace

void pool_channels_avx512(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                          uint64_t oh_begin, uint64_t oh_end, float* y, float* scratch) {
  float* in = scratch;
  float* out = scratch + 16 * s.h * s.w;
  const uint32_t lanes = static_cast<uint32_t>(planes);
  const __m512 zero = _mm512_setzero_ps();
  if (max) {
    // v > acc ? v : acc (the masked form: the plain one trips a false
    // warning of GCC 12).
    planes_as_lanes(
        s, x, lanes, oh_begin, oh_end, y, in, out, [&](uint64_t) { return _mm512_set1_ps(-__builtin_inff()); },
        [&](__m512 acc, __m512 v, uint64_t) { return _mm512_mask_max_ps(acc, 0xFFFF, v, acc); },
        [&](__m512 acc, uint64_t) { return acc; });
  } else {
    planes_as_lanes(
        s, x, lanes, oh_begin, oh_end, y, in, out, [&](uint64_t) { return zero; },
        [&](__m512 acc, __m512 v, uint64_t) { return _mm512_add_ps(acc, v); },
        [&](__m512 acc, uint64_t o) {
          return divisors[o] == 0.0f ? zero : _mm512_div_ps(acc, _mm512_set1_ps(divisors[o]));
        });
  }
}

void depthwise_channels_avx512(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                               uint64_t first_plane, uint64_t planes, uint64_t oh_begin, uint64_t oh_end, float* y,
                               float* scratch) {
  constexpr uint64_t kMaxTaps = 64;
  alignas(64) float wt[kMaxTaps * 16] = {};
  alignas(64) float bv[16] = {};
  channel_weights(s, w, bias, first_plane, planes, wt, bv);
  const __m512 b = _mm512_load_ps(bv), zero = _mm512_setzero_ps();
  planes_as_lanes(
      s, x, static_cast<uint32_t>(planes), oh_begin, oh_end, y, scratch, scratch + 16 * s.h * s.w,
      [&](uint64_t) { return b; },
      [&](__m512 acc, __m512 v, uint64_t t) { return _mm512_fmadd_ps(v, _mm512_load_ps(wt + 16 * t), acc); },
      // (0 > v) ? 0 : v, which keeps a NaN and -0.0 as they are.
      [&](__m512 acc, uint64_t) { return relu ? _mm512_mask_max_ps(acc, 0xFFFF, zero, acc) : acc; });
}

namespace {

// NB blocks of sixteen outputs from output j0 of a flattened plane under a
// 3x3 window of unit dilation: tap (a, c) of lane l reads element j0 + l +
// corner + a W + c under its block's mask; no per-tap tables beyond the
// masks, so the loads and the combines are all the work. The sum starts
// from +0.0 and so is never -0.0: a tap read as +0.0 outside its mask
// leaves it as it was.
//
// Reads: 0, each tap a zero-masking load under its mask; otherwise every
// tap's sixteen elements lie inside the plane and the taps are plain loads
// (a masked load costs an extra operation), their masks applied in the
// combine. 1: the masks per tap; 2 (every lane of the NB blocks has all
// three window rows inside): tap (a, c) takes the mask of (1, c), the
// middle column needs none, and no divisor is 0.
template <bool Max, int Reads, int NB>
__attribute__((always_inline)) inline void flat3_group(const uint16_t* masks, int64_t w, int64_t corner,
                                                       const float* x, uint64_t j0, uint64_t plane,
                                                       const float* divisors, float* y) {
  const __m512 zero = _mm512_setzero_ps();
  __m512 acc[NB];
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) acc[j] = Max ? _mm512_set1_ps(-__builtin_inff()) : zero;
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    const uintptr_t row =
        reinterpret_cast<uintptr_t>(x) + static_cast<uintptr_t>((static_cast<int64_t>(j0) + corner + a * w) * 4);
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c)
#pragma GCC unroll 4
      for (int j = 0; j < NB; ++j) {
        const float* at = reinterpret_cast<const float*>(row + (16 * j + c) * 4);
        const __mmask16 ok = Reads != 2 ? masks[j * 9 + a * 3 + c] : c == 1 ? 0xFFFF : masks[j * 9 + 3 + c];
        const __m512 v = Reads != 0 ? _mm512_loadu_ps(at) : _mm512_maskz_loadu_ps(ok, at);
        if constexpr (Max) {
          acc[j] = _mm512_mask_max_ps(acc[j], ok, v, acc[j]);
        } else if (Reads != 0) {
          acc[j] = _mm512_mask_add_ps(acc[j], ok, acc[j], v);
        } else {
          acc[j] = _mm512_add_ps(acc[j], v);
        }
      }
  }
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) {
    const uint64_t o = j0 + 16 * static_cast<uint64_t>(j);
    const __mmask16 keep = static_cast<__mmask16>(plane - o >= 16 ? 0xFFFF : (1u << (plane - o)) - 1);
    if constexpr (!Max) {
      const __m512 d = _mm512_maskz_loadu_ps(keep, divisors + o);
      acc[j] = Reads == 2 ? _mm512_div_ps(acc[j], d)
                          : _mm512_maskz_div_ps(_mm512_cmp_ps_mask(d, zero, _CMP_NEQ_UQ), acc[j], d);
    }
    _mm512_mask_storeu_ps(y + o, keep, acc[j]);
  }
}

template <bool Max>
void flat3_planes(const Conv2dShape& s, const DepthwiseLanes& geo, const float* divisors, const float* x,
                  uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y) {
  const int64_t w = static_cast<int64_t>(s.w), corner = geo.shift[0];
  const uint64_t blocks = geo.blocks;
  const std::vector<uint8_t> reads = flat3_reads(geo, w, corner, in_plane);
  const uint64_t out_end = planes * out_plane;
  for (uint64_t p = 0; p < planes; ++p, x += in_plane, y += out_plane) {
    uint64_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
      fetch_flat_ahead(x, y, b, w, p, out_plane, out_end);
      const uint16_t* m = geo.masks + 9 * b;
      switch (reads[b / 4]) {
        case 0: flat3_group<Max, 0, 4>(m, w, corner, x, 16 * b, out_plane, divisors, y); break;
        case 2: flat3_group<Max, 2, 4>(m, w, corner, x, 16 * b, out_plane, divisors, y); break;
        default: flat3_group<Max, 1, 4>(m, w, corner, x, 16 * b, out_plane, divisors, y); break;
      }
    }
    for (; b < blocks; ++b) flat3_group<Max, 0, 1>(geo.masks + 9 * b, w, corner, x, 16 * b, out_plane, divisors, y);
  }
}

}  // namespace

void pool_flat_avx512(const Conv2dShape& s, const DepthwiseLanes& geo, bool max, const float* divisors,
                      const float* x, uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y) {
  if (s.kh == 3 && s.kw == 3 && s.dh == 1 && s.dw == 1) {
    if (max) {
      flat3_planes<true>(s, geo, divisors, x, planes, in_plane, out_plane, y);
    } else {
      flat3_planes<false>(s, geo, divisors, x, planes, in_plane, out_plane, y);
    }
    return;
  }
  const __m512 zero = _mm512_setzero_ps();
  for (uint64_t p = 0; p < planes; ++p, x += in_plane, y += out_plane) {
    if (max) {
      window_blocks(
          geo, out_plane, x, _mm512_set1_ps(-__builtin_inff()),
          [&](__m512 acc, __m512 v, __mmask16 ok, uint64_t)
              __attribute__((always_inline)) { return _mm512_mask_max_ps(acc, ok, v, acc); },
          [&](__m512 acc, uint64_t j0, uint64_t count) __attribute__((always_inline)) {
            _mm512_mask_storeu_ps(y + j0, static_cast<__mmask16>((1u << count) - 1), acc);
          });
    } else {
      // Lanes outside a tap's mask keep their sum: each output adds its own
      // taps from 0 in kernel row-major order.
      window_blocks(
          geo, out_plane, x, zero,
          [&](__m512 acc, __m512 v, __mmask16 ok, uint64_t)
              __attribute__((always_inline)) { return _mm512_mask_add_ps(acc, ok, acc, v); },
          [&](__m512 acc, uint64_t j0, uint64_t count) __attribute__((always_inline)) {
            const __mmask16 keep = static_cast<__mmask16>((1u << count) - 1);
            const __m512 d = _mm512_maskz_loadu_ps(keep, divisors + j0);
            _mm512_mask_storeu_ps(y + j0, keep, _mm512_maskz_div_ps(_mm512_cmp_ps_mask(d, zero, _CMP_NEQ_UQ), acc, d));
          });
    }
  }
}

void pool_max3x3s2_avx512(const Conv2dShape& s, const float* x, uint64_t planes, float* y) {
  const uint64_t H = s.h, W = s.w, OH = s.oh, OW = s.ow;
  const __m512 ninf = _mm512_set1_ps(-__builtin_inff());
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  // v > acc ? v : acc (the masked form: the plain one trips a false warning
  // of GCC 12); a NaN never replaces the maximum.
  auto take = [](__m512 acc, __m512 v) __attribute__((always_inline)) { return _mm512_mask_max_ps(acc, 0xFFFF, v, acc); };
  // Output column j reads input columns 2j - 1, 2j, 2j + 1: the odd
  // elements shifted by one lane, the even ones and the odd ones of the 32
  // columns from 2 j0; columns past the row read as -inf, which never
  // replaces a maximum. Per input row, the maximum of each output column's
  // three taps in order: -inf, then left, middle, right.
  auto row_max = [&](const float* row, uint64_t j0, __mmask16 ma, __mmask16 mb) __attribute__((always_inline)) {
    row += 2 * j0;
    // Plain loads inside the row: a masked load costs an extra operation.
    const __m512 a = ma == 0xFFFF ? _mm512_loadu_ps(row) : _mm512_mask_loadu_ps(ninf, ma, row);
    const __m512 b = mb == 0xFFFF ? _mm512_loadu_ps(row + 16)
                     : mb != 0    ? _mm512_mask_loadu_ps(ninf, mb, row + 16)
                                  : ninf;
    const __m512 o = _mm512_permutex2var_ps(a, odd, b);
    const __m512 before = j0 == 0 ? ninf : _mm512_set1_ps(row[-1]);
    const __m512 l = _mm512_castsi512_ps(
        _mm512_maskz_alignr_epi32(0xFFFF, _mm512_castps_si512(o), _mm512_castps_si512(before), 15));
    return take(take(take(ninf, l), _mm512_permutex2var_ps(a, even, b)), o);
  };
  // Row 2i - 1 is row 2i + 1 of the output row before (-inf, padding,
  // above the first); the row maxima hold no NaN, so the maximum over rows
  // in order starts from it. Rows of one block keep it in a register.
  const uint64_t blocks = (OW + 15) / 16;
  const uint64_t rows_ahead = max3x3s2_rows_ahead(W);
  auto fetch_rows = [&](const float* at) __attribute__((always_inline)) { fetch_two_rows(at, W); };
  // The lanes of the 32 columns from 2 j0 that lie inside the row.
  auto first_half = [&](uint64_t j0) { return first_lanes(W > 2 * j0 ? W - 2 * j0 : 0); };
  auto second_half = [&](uint64_t j0) { return first_lanes(W > 2 * j0 + 16 ? W - 2 * j0 - 16 : 0); };
  if (W <= 16 && OW <= 8) {
    // Rows of up to eight outputs (the late layers' 14 x 14 planes): two
    // planes side by side, lanes 0-7 the first and 8-15 the second, each
    // half from its own row of up to sixteen columns (those past the row
    // -inf); lane l of a half takes columns 2l - 1 (none for l = 0: the
    // padding), 2l and 2l + 1. Half the vector work of a plane alone.
    // Lane l reads element 2l - 1 of the 32 (lanes 0 and 8 masked off).
    const __m512i left = _mm512_setr_epi32(0, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29);
    const __mmask16 row = first_lanes(W), keep = first_lanes(OW);
    auto pair_max = [&](const float* r0, const float* r1) __attribute__((always_inline)) {
      const __m512 a = _mm512_mask_loadu_ps(ninf, row, r0), b = _mm512_mask_loadu_ps(ninf, row, r1);
      const __m512 l = _mm512_mask_max_ps(ninf, 0xFEFE, _mm512_permutex2var_ps(a, left, b), ninf);
      return take(take(l, _mm512_permutex2var_ps(a, even, b)), _mm512_permutex2var_ps(a, odd, b));
    };
    for (; planes >= 2; planes -= 2, x += 2 * H * W, y += 2 * OH * OW) {
      const float* x1 = x + H * W;
      float* y1 = y + OH * OW;
      __m512 above = ninf;
      for (uint64_t i = 0; i < OH; ++i) {
        // Two planes' rows go per output row: the stream ahead twice as fast.
        fetch_rows(x + (4 * i + rows_ahead) * W);
        fetch_rows(x + (4 * i + 2 + rows_ahead) * W);
        __m512 acc = above;
        if (2 * i < H) acc = take(acc, pair_max(x + 2 * i * W, x1 + 2 * i * W));
        if (2 * i + 1 < H) {
          above = pair_max(x + (2 * i + 1) * W, x1 + (2 * i + 1) * W);
          acc = take(acc, above);
        }
        _mm512_mask_storeu_ps(y + i * OW, keep, acc);
        // The upper half swapped down for the second plane's row.
        _mm512_mask_storeu_ps(y1 + i * OW, keep, _mm512_maskz_shuffle_f32x4(0xFFFF, acc, acc, 0x4E));
      }
    }
  }
  constexpr uint64_t kMaxBlocks = 64;
  if (blocks == 1 || blocks > kMaxBlocks) {
    for (uint64_t p = 0; p < planes; ++p, x += H * W, y += OH * OW)
      for (uint64_t j0 = 0; j0 < OW; j0 += 16) {
        const __mmask16 keep = first_lanes(OW - j0), ma = first_half(j0), mb = second_half(j0);
        __m512 above = ninf;
        for (uint64_t i = 0; i < OH; ++i) {
          if (j0 == 0) fetch_rows(x + (2 * i + rows_ahead) * W);
          __m512 acc = above;
          if (2 * i < H) acc = take(acc, row_max(x + 2 * i * W, j0, ma, mb));
          if (2 * i + 1 < H) {
            above = row_max(x + (2 * i + 1) * W, j0, ma, mb);
            acc = take(acc, above);
          }
          _mm512_mask_storeu_ps(y + i * OW + j0, keep, acc);
        }
      }
    return;
  }
  // Wider rows: output rows in order, so that the input streams, the row
  // maxima above kept per column block.
  alignas(64) float above[16 * kMaxBlocks];
  __mmask16 ma[kMaxBlocks], mb[kMaxBlocks];
  for (uint64_t b = 0; b < blocks; ++b) ma[b] = first_half(16 * b), mb[b] = second_half(16 * b);
  for (uint64_t p = 0; p < planes; ++p, x += H * W, y += OH * OW) {
    for (uint64_t b = 0; b < blocks; ++b) _mm512_store_ps(above + 16 * b, ninf);
    for (uint64_t i = 0; i < OH; ++i) {
      const float* r0 = x + 2 * i * W;
      fetch_rows(r0 + rows_ahead * W);
      for (uint64_t j0 = 0, b = 0; j0 < OW; j0 += 16, ++b) {
        __m512 acc = _mm512_load_ps(above + j0);
        if (2 * i < H) acc = take(acc, row_max(r0, j0, ma[b], mb[b]));
        if (2 * i + 1 < H) {
          const __m512 h = row_max(r0 + W, j0, ma[b], mb[b]);
          _mm512_store_ps(above + j0, h);
          acc = take(acc, h);
        }
        _mm512_mask_storeu_ps(y + i * OW + j0, first_lanes(OW - j0), acc);
      }
    }
  }
}

void global_average_avx512(const float* x, uint64_t planes, uint64_t size, float* y) {
  const __m512 divisor = _mm512_set1_ps(static_cast<float>(size));
  alignas(64) float block[16 * 16];
  for (uint64_t p0 = 0; p0 < planes; p0 += 16) {
    const uint32_t lanes = static_cast<uint32_t>(planes - p0 < 16 ? planes - p0 : 16);
    fetch_planes_ahead(x, p0, planes, size);
    // Sixteen elements of each plane side by side, then added in element
    // order: lane l sums plane p0 + l exactly as one plane alone would.
    __m512 acc = _mm512_setzero_ps();
    for (uint64_t e0 = 0; e0 < size; e0 += 16) {
      const uint64_t n = size - e0 < 16 ? size - e0 : 16;
      transpose_block(x + p0 * size + e0, size, lanes, first_lanes(n), block, 16, static_cast<uint32_t>(n), 0xFFFF);
      for (uint64_t e = 0; e < n; ++e) acc = _mm512_add_ps(acc, _mm512_load_ps(block + 16 * e));
    }
    _mm512_mask_storeu_ps(y + p0, first_lanes(lanes), size == 0 ? _mm512_setzero_ps() : _mm512_div_ps(acc, divisor));
  }
}

void pool_rows_avx512(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                      float* y) {
  if (max) {
    pool_rows<true>(s, divisors, x, planes, y);
  } else {
    pool_rows<false>(s, divisors, x, planes, y);
  }
}


namespace {

// 3x3 windows with one row and column of padding before, down the plane:
// at stride 1 (the plane's size kept) input row k goes to output rows k - 1
// (its last kernel row), k (its middle one) and k + 1 (its first), at
// stride 2 rows 2i and 2i + 1 to output row i and row 2i + 1 also to row i
// + 1, so each row is read once, and every output still takes its taps in
// kernel row-major order: the average's sums from +0.0, the depthwise sums
// from the bias (one multiply-add a tap), the max as the first-seen maximum
// (each input row's maximum once, then the rows in order: the same). Lanes
// outside a row load as +0.0, which changes no sum begun from +0.0, or
// -inf, which no max takes; the depthwise sums, whose bias may be -0.0,
// skip those taps under the lanes' mask. Rows above and below are never
// read.

// What the windows take besides their input: the average's divisors per
// output; the depthwise weights (nine a channel, kernel row-major) and bias
// of the block's channel, and whether ReLU follows.
struct WindowTaps {
  const float* divisors = nullptr;
  const float* weights[4] = {};
  float bias[4] = {};
  bool relu = false;
};

// Kernel tap `tap` of a window whose weights are w, in every lane (the
// depthwise sums; the pools have none).
template <WindowOp Op>
__attribute__((always_inline)) inline __m512 tap_weight(const float* w, int tap) {
  if constexpr (Op == WindowOp::Depthwise) return _mm512_set1_ps(w[tap]);
  return _mm512_setzero_ps();
}

// acc takes v, times `weight` for the depthwise sums; where `masked`, only
// the lanes of `inside`.
template <WindowOp Op>
__attribute__((always_inline)) inline __m512 window_take(__m512 acc, __m512 v, __m512 weight, __mmask16 inside,
                                                         bool masked) {
  // The masked max: v > acc ? v : acc, never a NaN (the plain form trips a
  // false warning of GCC 12).
  if constexpr (Op == WindowOp::Max) return _mm512_mask_max_ps(acc, 0xFFFF, v, acc);
  if constexpr (Op == WindowOp::Average) return _mm512_add_ps(acc, v);
  return masked ? _mm512_mask3_fmadd_ps(v, weight, acc, inside) : _mm512_fmadd_ps(v, weight, acc);
}

// A finished window: the average divided by its divisors (in the lanes of
// m), the depthwise sum through ReLU as (0 > v) ? 0 : v, which keeps a NaN
// and -0.0 as they are.
template <WindowOp Op>
__attribute__((always_inline)) inline __m512 window_finish(__m512 acc, const WindowTaps& wt, __m512 divisors,
                                                           __mmask16 m) {
  if constexpr (Op == WindowOp::Average) acc = _mm512_maskz_div_ps(m, acc, divisors);
  if constexpr (Op == WindowOp::Depthwise)
    if (wt.relu) acc = _mm512_mask_max_ps(acc, 0xFFFF, _mm512_setzero_ps(), acc);
  return acc;
}
// The same with the divisors read from `divisors` (the block's first
// output's), then its lanes of m stored.
template <WindowOp Op>
__attribute__((always_inline)) inline void window_store(__m512 acc, const WindowTaps& wt, const float* divisors,
                                                        __mmask16 m, float* at) {
  const __m512 d = Op == WindowOp::Average ? _mm512_maskz_loadu_ps(m, divisors) : _mm512_setzero_ps();
  _mm512_mask_storeu_ps(at, m, window_finish<Op>(acc, wt, d, m));
}

// Per column tap c, the lanes of a row's first and of its last block
// (input column first + lane + c - 1) whose output lies in the row and
// whose tap lies inside it; the blocks between read whole vectors.
struct S1Masks {
  __mmask16 left[3], right[3];
};

inline __mmask16 s1_inside(uint64_t first, uint64_t n, int c, uint64_t W) {
  uint32_t m = 0;
  for (uint64_t l = 0; l < n; ++l) {
    const int64_t col = static_cast<int64_t>(first + l) + c - 1;
    if (col >= 0 && col < static_cast<int64_t>(W)) m |= 1u << l;
  }
  return static_cast<__mmask16>(m);
}

// Stride 1: NB blocks of sixteen output columns from j0 down the plane,
// three sums a block in registers. Left / Right: the strip holds the row's
// first / last block (`count` outputs), whose taps load under their lanes'
// masks. Planes: rows of one block (count = W), block j the row of plane j
// (NB planes side by side, so that the sums in flight hide each add's
// latency; the depthwise weights and bias of block j are wt's j-th).
// `ahead`: how far (in floats) past each row read and each row stored the
// lines are fetched; stores are fetched only before out_end (past it, other
// threads write).
template <WindowOp Op, int NB, bool Left, bool Right, bool Planes = false>
__attribute__((always_inline)) inline void s1_strip(const S1Masks& masks, uint64_t j0, uint64_t count, uint64_t H,
                                                    uint64_t W, const float* x, const WindowTaps& wt, float* y,
                                                    uint64_t ahead, const float* out_end) {
  constexpr bool Max = Op == WindowOp::Max, Depthwise = Op == WindowOp::Depthwise;
  const uint64_t plane = H * W;
  // Where block j's columns start in x and y, and in a plane.
  auto base = [&](int j) __attribute__((always_inline)) {
    return Planes ? static_cast<uint64_t>(j) * plane : j0 + 16 * static_cast<uint64_t>(j);
  };
  auto col = [&](int j) __attribute__((always_inline)) { return Planes ? 0 : j0 + 16 * static_cast<uint64_t>(j); };
  auto last = [&](int j) __attribute__((always_inline)) { return Planes || (Right && j == NB - 1); };
  const __m512 start = Max ? _mm512_set1_ps(-__builtin_inff()) : _mm512_setzero_ps();
  auto begin = [&](int j) __attribute__((always_inline)) {
    return Depthwise ? _mm512_set1_ps(wt.bias[Planes ? j : 0]) : start;
  };
  auto finish = [&](__m512 acc, uint64_t row, int j) __attribute__((always_inline)) {
    const uint64_t o = row * W;
    float* const at = y + o + base(j);
    window_store<Op>(acc, wt, wt.divisors + o + col(j), last(j) ? first_lanes(count) : 0xFFFF, at);
    // The output lines are cold as well: owned before their stores come.
    if (at + ahead < out_end) fetch_for_write(at + ahead);
  };
  __m512 prev[NB], cur[NB];
  auto step = [&](uint64_t k, auto first) __attribute__((always_inline)) {
    constexpr bool First = decltype(first)::value;
    const float* row = x + k * W;
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) {
      const bool edge = (Left && j == 0) || last(j);
      const float* w = wt.weights[Planes ? j : 0];
      // The input has mostly left the second-level cache by the time a
      // pool runs: its lines fetched `ahead` floats ahead (on into the
      // next planes, which lie back to back).
      _mm_prefetch(reinterpret_cast<const char*>(row + base(j) + ahead), _MM_HINT_T0);
      __m512 fresh = begin(j);
      // Output row 0 has no row above: it starts at input row 0 (the
      // depthwise sums with the middle kernel row), as row 1 does.
      if constexpr (First && Depthwise) prev[j] = fresh;
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        const float* at = row + base(j) + c - 1;
        const __mmask16 inside = (Left && j == 0) || Planes ? masks.left[c] : masks.right[c];
        const __m512 v = !edge ? _mm512_loadu_ps(at)
                         : Max ? _mm512_mask_loadu_ps(start, inside, at)
                               : _mm512_maskz_loadu_ps(inside, at);
        fresh = window_take<Op>(fresh, v, tap_weight<Op>(w, c), inside, edge);
        if constexpr (First && Depthwise) {
          prev[j] = window_take<Op>(prev[j], v, tap_weight<Op>(w, 3 + c), inside, edge);
        } else if constexpr (!Max && !First) {
          prev[j] = window_take<Op>(prev[j], v, tap_weight<Op>(w, 6 + c), inside, edge);
          cur[j] = window_take<Op>(cur[j], v, tap_weight<Op>(w, 3 + c), inside, edge);
        }
      }
      if constexpr (First) {
        if constexpr (!Depthwise) prev[j] = fresh;
      } else {
        if constexpr (Max) {
          prev[j] = window_take<Op>(prev[j], fresh, _mm512_setzero_ps(), 0xFFFF, false);
          cur[j] = window_take<Op>(cur[j], fresh, _mm512_setzero_ps(), 0xFFFF, false);
        }
        finish(prev[j], k - 1, j);
        prev[j] = cur[j];
      }
      cur[j] = fresh;
    }
  };
  step(0, std::true_type{});
  for (uint64_t k = 1; k < H; ++k) step(k, std::false_type{});
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) finish(prev[j], H - 1, j);
}

// Stride 1 over `planes` planes; set(p, j, wt) gives block j of wt plane
// p's depthwise weights and bias (nothing for the pools).
template <WindowOp Op, class SetPlane>
void s1_planes(const Conv2dShape& s, WindowTaps& wt, const float* x, uint64_t planes, float* y, SetPlane set) {
  const uint64_t H = s.h, W = s.w, plane = H * W, nb = (W + 15) / 16, count = W - 16 * (nb - 1);
  S1Masks masks;
  for (int c = 0; c < 3; ++c) {
    masks.left[c] = s1_inside(0, nb == 1 ? count : 16, c, W);
    masks.right[c] = s1_inside(16 * (nb - 1), count, c, W);
  }
  // The fetches ahead: with four planes side by side, the same rows of the
  // planes two groups on (the group's own planes are already being read);
  // else about a plane on. Never past 2048 floats, which the first-level
  // cache holds beside the rows in use. Output rows of fewer than eight
  // columns share their lines two or three to a line: fetched row by row,
  // they cost more than they save; none then.
  const float* const out_end = W >= 8 ? y + planes * plane : y;
  const uint64_t group_ahead = std::min<uint64_t>(std::max<uint64_t>(kFlatAhead, 8 * plane), 2048);
  const uint64_t plane_ahead = std::min<uint64_t>(std::max<uint64_t>(kFlatAhead, plane), 2048);
  uint64_t p = 0;
  if (nb == 1)
    for (; p + 4 <= planes; p += 4) {
      for (int j = 0; j < 4; ++j) set(p + static_cast<uint64_t>(j), j, wt);
      s1_strip<Op, 4, true, true, true>(masks, 0, W, H, W, x + p * plane, wt, y + p * plane, group_ahead, out_end);
    }
  for (; p < planes; ++p) {
    const float* xp = x + p * plane;
    float* yp = y + p * plane;
    set(p, 0, wt);
    auto strip = [&](auto nbv, auto lv, auto rv, uint64_t b) __attribute__((always_inline)) {
      s1_strip<Op, decltype(nbv)::value, decltype(lv)::value, decltype(rv)::value>(masks, 16 * b, count, H, W, xp,
                                                                                    wt, yp, plane_ahead, out_end);
    };
    strips_of_four(nb, strip);
  }
}

// Stride 2, block of sixteen outputs from j0: per load (16 columns from 2
// j0 - 1, 2 j0, 2 j0 + 15 and 2 j0 + 16) the lanes inside the row, and per
// column tap c (input column 2 (j0 + lane) + c - 1) the lanes whose output
// lies in the row and whose tap lies inside it.
struct S2Masks {
  __mmask16 load[4], tap[3];
  uint64_t count;  // outputs of the block
};

S2Masks s2_masks(uint64_t j0, uint64_t OW, uint64_t W) {
  S2Masks m{};
  m.count = OW - j0 < 16 ? OW - j0 : 16;
  const int64_t from[4] = {static_cast<int64_t>(2 * j0) - 1, static_cast<int64_t>(2 * j0),
                           static_cast<int64_t>(2 * j0) + 15, static_cast<int64_t>(2 * j0) + 16};
  for (int i = 0; i < 4; ++i)
    for (int l = 0; l < 16; ++l)
      if (from[i] + l >= 0 && from[i] + l < static_cast<int64_t>(W)) m.load[i] |= static_cast<__mmask16>(1u << l);
  for (int c = 0; c < 3; ++c)
    for (uint64_t l = 0; l < m.count; ++l) {
      const int64_t in = static_cast<int64_t>(2 * (j0 + l)) + c - 1;
      if (in >= 0 && in < static_cast<int64_t>(W)) m.tap[c] |= static_cast<__mmask16>(1u << l);
    }
  return m;
}

// Rows of NB blocks (at most 64 outputs) down one plane. Output column j
// reads input columns 2j - 1 (the even lanes of the 32 from 2 j0 - 1), 2j
// and 2j + 1 (the even and the odd lanes of the 32 from 2 j0); output row
// i takes input rows 2i - 1 (begun with the row above), 2i and 2i + 1,
// which also begins row i + 1.
template <WindowOp Op, int NB>
__attribute__((always_inline)) inline void s2_plane(const S2Masks* masks, const Conv2dShape& s, const float* x,
                                                    const WindowTaps& wt, float* y) {
  static_assert(Op != WindowOp::Max, "the max pool has its own stride-2 body");
  const uint64_t H = s.h, W = s.w, OH = s.oh, OW = s.ow;
  const uint64_t rows_ahead = max3x3s2_rows_ahead(W);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512 start = Op == WindowOp::Depthwise ? _mm512_set1_ps(wt.bias[0]) : _mm512_setzero_ps();
  const float* w = wt.weights[0];
  auto taps = [&](const float* row, int j, __m512* t) __attribute__((always_inline)) {
    const S2Masks& m = masks[j];
    row += 32 * static_cast<uint64_t>(j);
    const __m512 l0 = _mm512_maskz_loadu_ps(m.load[0], row - 1), a = _mm512_maskz_loadu_ps(m.load[1], row);
    const __m512 l1 = _mm512_maskz_loadu_ps(m.load[2], row + 15), b = _mm512_maskz_loadu_ps(m.load[3], row + 16);
    t[0] = _mm512_permutex2var_ps(l0, even, l1);
    t[1] = _mm512_permutex2var_ps(a, even, b);
    t[2] = _mm512_permutex2var_ps(a, odd, b);
  };
  auto take_row = [&](__m512 acc, const __m512* t, int a, int j) __attribute__((always_inline)) {
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c)
      acc = window_take<Op>(acc, t[c], tap_weight<Op>(w, 3 * a + c), masks[j].tap[c], true);
    return acc;
  };
  __m512 above[NB];
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) above[j] = start;
  for (uint64_t i = 0; i < OH; ++i) {
    const float* r0 = x + 2 * i * W;
    fetch_two_rows(r0 + rows_ahead * W, W);
    const bool second = 2 * i + 1 < H;
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) {
      __m512 t[3];
      taps(r0, j, t);
      __m512 acc = take_row(above[j], t, 1, j);
      if (second) {
        taps(r0 + W, j, t);
        acc = take_row(acc, t, 2, j);
        above[j] = take_row(start, t, 0, j);
      }
      const uint64_t o = i * OW + 16 * static_cast<uint64_t>(j);
      window_store<Op>(acc, wt, wt.divisors + o, first_lanes(masks[j].count), y + o);
    }
  }
}

// Rows of at most eight outputs (planes of at most 16 columns): two planes
// side by side, lanes 0-7 plane a's outputs and lanes 8-15 plane b's, each
// half's taps taken from its own plane's row as s2_plane takes them (wt's
// weights and bias 0 plane a's, 1 plane b's).
template <WindowOp Op>
__attribute__((always_inline)) inline void s2_plane_pair(const S2Masks& m, const Conv2dShape& s, const float* xa,
                                                         const float* xb, const WindowTaps& wt, float* ya,
                                                         float* yb) {
  static_assert(Op != WindowOp::Max, "the max pool has its own stride-2 body");
  const uint64_t H = s.h, W = s.w, OH = s.oh, OW = s.ow;
  const uint64_t rows_ahead = max3x3s2_rows_ahead(W);
  // The even and the odd lanes of each source's first sixteen.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __mmask16 half = first_lanes(OW), both = static_cast<__mmask16>(half | half << 8);
  __mmask16 tap[3];
  for (int c = 0; c < 3; ++c) tap[c] = static_cast<__mmask16>(m.tap[c] | m.tap[c] << 8);
  constexpr __mmask16 kUpper = 0xFF00;
  __m512 start = _mm512_setzero_ps(), w[9];
  if constexpr (Op == WindowOp::Depthwise) {
    start = _mm512_mask_blend_ps(kUpper, _mm512_set1_ps(wt.bias[0]), _mm512_set1_ps(wt.bias[1]));
    for (int t = 0; t < 9; ++t)
      w[t] = _mm512_mask_blend_ps(kUpper, _mm512_set1_ps(wt.weights[0][t]), _mm512_set1_ps(wt.weights[1][t]));
  } else {
    for (int t = 0; t < 9; ++t) w[t] = _mm512_setzero_ps();
  }
  // Row r of both planes: the left taps from the sixteen columns from -1,
  // the middle and right ones from the sixteen from 0.
  auto taps = [&](uint64_t r, __m512* t) __attribute__((always_inline)) {
    const float* ra = xa + r * W;
    const float* rb = xb + r * W;
    t[0] = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(m.load[0], ra - 1), even,
                                  _mm512_maskz_loadu_ps(m.load[0], rb - 1));
    const __m512 a = _mm512_maskz_loadu_ps(m.load[1], ra), b = _mm512_maskz_loadu_ps(m.load[1], rb);
    t[1] = _mm512_permutex2var_ps(a, even, b);
    t[2] = _mm512_permutex2var_ps(a, odd, b);
  };
  auto take_row = [&](__m512 acc, const __m512* t, int a) __attribute__((always_inline)) {
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) acc = window_take<Op>(acc, t[c], w[3 * a + c], tap[c], true);
    return acc;
  };
  __m512 above = start;
  for (uint64_t i = 0; i < OH; ++i) {
    fetch_two_rows(xa + (2 * i + rows_ahead) * W, W);
    __m512 t[3];
    taps(2 * i, t);
    __m512 acc = take_row(above, t, 1);
    if (2 * i + 1 < H) {
      taps(2 * i + 1, t);
      acc = take_row(acc, t, 2);
      above = take_row(start, t, 0);
    }
    __m512 d = _mm512_setzero_ps();
    if constexpr (Op == WindowOp::Average) {
      d = _mm512_maskz_loadu_ps(half, wt.divisors + i * OW);
      d = _mm512_shuffle_f32x4(d, d, 0x44);  // the row's divisors in both halves
    }
    acc = window_finish<Op>(acc, wt, d, both);
    _mm512_mask_storeu_ps(ya + i * OW, half, acc);
    _mm512_mask_storeu_ps(yb + i * OW, half, _mm512_shuffle_f32x4(acc, acc, 0xEE));
  }
}

// Stride 2 over `planes` planes of rows of at most 64 outputs; set as for
// s1_planes.
template <WindowOp Op, class SetPlane>
void s2_planes(const Conv2dShape& s, WindowTaps& wt, const float* x, uint64_t planes, float* y, SetPlane set) {
  const uint64_t nb = (s.ow + 15) / 16, in_plane = s.h * s.w, out_plane = s.oh * s.ow;
  S2Masks masks[4];
  for (uint64_t b = 0; b < nb && b < 4; ++b) masks[b] = s2_masks(16 * b, s.ow, s.w);
  uint64_t p = 0;
  if (s.ow <= 8 && s.w <= 16)
    for (; p + 2 <= planes; p += 2) {
      set(p, 0, wt);
      set(p + 1, 1, wt);
      s2_plane_pair<Op>(masks[0], s, x + p * in_plane, x + (p + 1) * in_plane, wt, y + p * out_plane,
                        y + (p + 1) * out_plane);
    }
  for (; p < planes; ++p) {
    set(p, 0, wt);
    const float* xp = x + p * in_plane;
    float* yp = y + p * out_plane;
    switch (nb) {
      case 1: s2_plane<Op, 1>(masks, s, xp, wt, yp); break;
      case 2: s2_plane<Op, 2>(masks, s, xp, wt, yp); break;
      case 3: s2_plane<Op, 3>(masks, s, xp, wt, yp); break;
      default: s2_plane<Op, 4>(masks, s, xp, wt, yp); break;
    }
  }
}

}  // namespace

void pool3x3s1_avx512(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                      float* y) {
  WindowTaps wt;
  wt.divisors = divisors;
  auto none = [](uint64_t, int, WindowTaps&) {};
  if (max) {
    s1_planes<WindowOp::Max>(s, wt, x, planes, y, none);
  } else {
    s1_planes<WindowOp::Average>(s, wt, x, planes, y, none);
  }
}

void pool_avg3x3s2_avx512(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y) {
  WindowTaps wt;
  wt.divisors = divisors;
  s2_planes<WindowOp::Average>(s, wt, x, planes, y, [](uint64_t, int, WindowTaps&) {});
}

void depthwise3x3_avx512(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                         uint64_t first_plane, uint64_t planes, float* y) {
  WindowTaps wt;
  wt.relu = relu;
  auto set = [&](uint64_t p, int j, WindowTaps& t) {
    const uint64_t c = (first_plane + p) % s.c;
    t.weights[j] = w + 9 * c;
    t.bias[j] = bias != nullptr ? bias[c] : 0.0f;
  };
  if (s.sh == 1) {
    s1_planes<WindowOp::Depthwise>(s, wt, x, planes, y, set);
  } else {
    s2_planes<WindowOp::Depthwise>(s, wt, x, planes, y, set);
  }
}

}  // namespace ostrel::cpu::conv_direct
