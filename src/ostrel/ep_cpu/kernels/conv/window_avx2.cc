// AVX2 window bodies of the depthwise convolution and of the max and
// average pools, with the AVX-512 bodies' tables and results: each block of
// sixteen lanes is two vectors of eight (the low eight bits of a lane mask
// for the first, the high eight for the second). Taps are taken in kernel
// row-major order, combined as the scalar bodies combine them, in every
// body.
//
// Lanes outside a tap: a masked load reads them as 0, which an average's
// sum (from +0.0, so never -0.0) takes unchanged; a max reads them as all
// ones, a NaN, which `v > max` never takes; the depthwise multiply-add
// blends its old value back in.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "ostrel/ep_cpu/kernels/conv/avx2_lanes.h"
#include "ostrel/ep_cpu/kernels/conv/conv_direct.h"
#include "ostrel/ep_cpu/kernels/conv/window_plan.h"

namespace ostrel::cpu::conv_direct {
namespace {

// One vector's lane mask kept in memory.
struct alignas(32) Lanes8 {
  int32_t m[8];
};


__attribute__((always_inline)) inline const float* at_offset(const float* p, int64_t elements) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(elements * 4));
}

// Eight elements under the low eight bits of `bits`, the others 0.
__attribute__((always_inline)) inline __m256 load_zero(const float* p, uint64_t bits) {
  return _mm256_maskload_ps(p, lane_mask(bits));
}
// The same with the others all ones (a NaN that no max takes).
__attribute__((always_inline)) inline __m256 load_nan(const float* p, uint64_t bits) {
  return _mm256_or_ps(_mm256_maskload_ps(p, lane_mask(bits)), _mm256_castsi256_ps(lane_mask(~bits)));
}

// v > acc ? v : acc, which never takes a NaN.
__attribute__((always_inline)) inline __m256 take_max(__m256 acc, __m256 v) { return _mm256_max_ps(v, acc); }

// Lanes in the order of outputs 0 1 4 5 2 3 6 7 (the stride-2 shuffles
// within 128-bit halves) put back in order.
__attribute__((always_inline)) inline __m256 in_order(__m256 v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
}

// A block of up to 8 x 8 transposed through registers: row i < rows of src
// (its first `cols` columns, the rest zero) becomes column i of dst; dst
// rows j < out_rows are stored, their first `out_cols` columns.
__attribute__((always_inline)) inline void transpose_block(const float* src, size_t src_stride, uint32_t rows,
                                                           uint64_t cols, float* dst, size_t dst_stride,
                                                           uint32_t out_rows, uint64_t out_cols) {
  __m256 r[8];
  const __m256i m = first_lanes(cols);
#pragma GCC unroll 8
  for (uint32_t i = 0; i < 8; ++i)
    r[i] = i >= rows   ? _mm256_setzero_ps()
           : cols >= 8 ? _mm256_loadu_ps(src + i * src_stride)
                       : _mm256_maskload_ps(src + i * src_stride, m);
  support::transpose8(r);
#pragma GCC unroll 8
  for (uint32_t j = 0; j < 8; ++j)
    if (j < out_rows) store_first(dst + j * dst_stride, out_cols, r[j]);
}

// The window body shared by the depthwise convolution and the pools: for
// every block of sixteen outputs (two vectors), acc starts at `init` and
// `combine(acc, v, ok, tap)` takes each tap in kernel row-major order (v
// zero in the lanes outside the mask `ok`, which combine leaves as they
// were); then `finish(acc, first output, count)` stores each vector. NB
// blocks from block b0: 2 NB independent chains in registers.
template <int NB, class Combine, class Finish>
__attribute__((always_inline)) inline void window_group(const DepthwiseLanes& geo, uint64_t b0, uint64_t plane,
                                                        const float* x, __m256 init, Combine& combine,
                                                        Finish& finish) {
  const bool runs = geo.index == nullptr;
  const uint64_t taps = geo.taps;
  const int64_t* shift = geo.shift;
  const __m256 zero = _mm256_setzero_ps();
  __m256 acc[2 * NB];
#pragma GCC unroll 8
  for (int b = 0; b < 2 * NB; ++b) acc[b] = init;
  for (uint64_t t = 0; t < taps; ++t) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) {
      const uint64_t block = b0 + static_cast<uint64_t>(b);
      const uint32_t mask = geo.masks[block * taps + t];
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const uint32_t bits = (mask >> (8 * h)) & 0xFF;
        if (bits == 0) continue;
        const __m256i ok = lane_mask(bits);
        __m256 v;
        if (runs) {
          v = _mm256_maskload_ps(at_offset(x, static_cast<int64_t>(16 * block + 8 * h) + shift[t]), ok);
        } else {
          const __m256i index =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(geo.index + (block * taps + t) * 16 + 8 * h));
          v = _mm256_mask_i32gather_ps(zero, x, index, _mm256_castsi256_ps(ok), 4);
        }
        acc[2 * b + h] = combine(acc[2 * b + h], v, bits, ok, t);
      }
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < NB; ++b) {
    const uint64_t j0 = 16 * (b0 + static_cast<uint64_t>(b)), count = plane - j0 < 16 ? plane - j0 : 16;
    finish(acc[2 * b], j0, count < 8 ? count : 8);
    if (count > 8) finish(acc[2 * b + 1], j0 + 8, count - 8);
  }
}

template <class Combine, class Finish>
__attribute__((always_inline)) inline void window_blocks(const DepthwiseLanes& geo, uint64_t plane, const float* x,
                                                         __m256 init, Combine combine, Finish finish) {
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

void depthwise_plane_lanes_avx2(const Conv2dShape& s, const DepthwiseLanes& geo, const float* x, const float* w,
                                float bias, bool relu, float* y) {
  const __m256 zero = _mm256_setzero_ps();
  window_blocks(
      geo, s.oh * s.ow, x, _mm256_set1_ps(bias),
      [&](__m256 acc, __m256 v, uint32_t, __m256i ok, uint64_t t) __attribute__((always_inline)) {
        return _mm256_blendv_ps(acc, _mm256_fmadd_ps(v, _mm256_set1_ps(w[t]), acc), _mm256_castsi256_ps(ok));
      },
      [&](__m256 acc, uint64_t j0, uint64_t count) __attribute__((always_inline)) {
        // (0 > v) ? 0 : v, which keeps a NaN and -0.0 as they are.
        if (relu) acc = _mm256_max_ps(zero, acc);
        store_first(y + j0, count, acc);
      });
}

namespace {

// R output rows with the same number of kernel rows inside the image, block
// by block: R independent chains. Taps > 1: two- or three-wide windows of
// stride 2 without dilation, whose taps share their loads (the even and the
// odd elements of the 16 from tap 0, and the even ones of the 16 from two
// further). Stride 2 leaves the lanes in the order of outputs 0 1 4 5 2 3 6
// 7 until the store. Full blocks (every tap of every lane inside the row)
// read with plain loads.
template <bool Max, int R, int Taps, bool Full>
__attribute__((always_inline)) inline void pool_row_block(const Conv2dShape& s, const PoolTap* bt, uint64_t ow0,
                                                          uint64_t nrows, const PoolRow* rows) {
  const uint64_t OW = s.ow, kw = s.kw, sw = s.sw;
  const int64_t row_step = static_cast<int64_t>(s.dh * s.w);
  const __m256 zero = _mm256_setzero_ps(), init = Max ? _mm256_set1_ps(-__builtin_inff()) : zero;
  auto load = [](const float* p, uint64_t bits) __attribute__((always_inline)) {
    if constexpr (Full) {
      return _mm256_loadu_ps(p);
    } else if constexpr (Max) {
      return load_nan(p, bits);
    } else {
      return load_zero(p, bits);
    }
  };
  auto take = [](__m256 acc, __m256 v) __attribute__((always_inline)) {
    if constexpr (Max) {
      return take_max(acc, v);
    } else {
      return _mm256_add_ps(acc, v);
    }
  };
  __m256 acc[R];
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) acc[j] = init;
  if constexpr (Taps > 1) {
    // Tap q reads q elements past tap 0: its elements' bits q higher.
    const uint64_t all =
        bt[0].bits | (uint64_t{bt[1].bits} << 1) | (Taps == 3 ? uint64_t{bt[Taps - 1].bits} << 2 : 0);
    for (uint64_t r = 0; r < nrows; ++r) {
      const int64_t at = static_cast<int64_t>(r) * row_step + bt[0].offset;
#pragma GCC unroll 8
      for (int j = 0; j < R; ++j) {
        const float* base = at_offset(rows[j].x, at);
        const __m256 x0 = load(base, all), x1 = load(base + 8, all >> 8);
        acc[j] = take(acc[j], _mm256_shuffle_ps(x0, x1, 0x88));
        acc[j] = take(acc[j], _mm256_shuffle_ps(x0, x1, 0xDD));
        if constexpr (Taps == 3) {
          // Elements 2..9 and 9..16: the even ones from 2.
          const __m256 x2 = load(base + 2, all >> 2), x3 = load(base + 9, all >> 9);
          acc[j] = take(acc[j], _mm256_shuffle_ps(x2, x3, 0xD8));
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
        const float* base = at_offset(rows[j].x, at);
        __m256 v;
        if (sw == 1) {
          v = load(base, t.ok);
        } else {
          // Elements 0..7 and 7..14: the even ones.
          v = _mm256_shuffle_ps(load(base, t.bits), load(base + 7, t.bits >> 7), 0xD8);
        }
        acc[j] = take(acc[j], v);
      }
    }
  }
  const uint64_t count = OW - ow0 < 8 ? OW - ow0 : 8;
  const __m256i keep = first_lanes(count);
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
    __m256 v = sw == 2 ? in_order(acc[j]) : acc[j];
    if constexpr (!Max) {
      const __m256 d = count == 8 ? _mm256_loadu_ps(rows[j].divisors + ow0) : _mm256_maskload_ps(rows[j].divisors + ow0, keep);
      v = _mm256_and_ps(_mm256_div_ps(v, d), _mm256_cmp_ps(d, zero, _CMP_NEQ_UQ));
    }
    store_first(rows[j].y + ow0, count, v);
  }
}

template <bool Max, int R, int Taps>
void pool_row_group(const Conv2dShape& s, const PoolTap* taps, const uint8_t* full, uint64_t blocks, uint64_t nrows,
                    const PoolRow* rows) {
  for (uint64_t b = 0; b < blocks; ++b) {
    if (full[b]) {
      pool_row_block<Max, R, Taps, true>(s, taps + b * s.kw, 8 * b, nrows, rows);
    } else {
      pool_row_block<Max, R, Taps, false>(s, taps + b * s.kw, 8 * b, nrows, rows);
    }
  }
}

template <bool Max>
void pool_rows(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y) {
  const uint64_t kw = s.kw, blocks = (s.ow + 7) / 8;
  const std::vector<PoolTap> taps = pool_taps(s, 8);
  // Blocks whose every tap lies inside the row, for every lane.
  std::vector<uint8_t> full(blocks, 1);
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint64_t q = 0; q < kw; ++q)
      if (taps[b * kw + q].ok != 0xFF) full[b] = 0;
  // Windows whose taps share their loads (else one tap at a time).
  const int shared = (kw == 2 || kw == 3) && s.sw == 2 && s.dw == 1 ? static_cast<int>(kw) : 1;
  pool_row_groups(s, divisors, x, planes, y, [&](uint64_t nrows, const PoolRow* rows, int n) {
    if (n == 8) {
      if (shared == 3)
        pool_row_group<Max, 8, 3>(s, taps.data(), full.data(), blocks, nrows, rows);
      else if (shared == 2)
        pool_row_group<Max, 8, 2>(s, taps.data(), full.data(), blocks, nrows, rows);
      else
        pool_row_group<Max, 8, 1>(s, taps.data(), full.data(), blocks, nrows, rows);
    } else if (shared == 3) {
      pool_row_group<Max, 1, 3>(s, taps.data(), full.data(), blocks, nrows, rows);
    } else if (shared == 2) {
      pool_row_group<Max, 1, 2>(s, taps.data(), full.data(), blocks, nrows, rows);
    } else {
      pool_row_group<Max, 1, 1>(s, taps.data(), full.data(), blocks, nrows, rows);
    }
  });
}

// Output rows [oh_begin, oh_end) of up to sixteen planes side by side as
// the lanes (position p of plane l at in[16 p + l], only the input rows
// those outputs read), eight planes to a vector; every output starts at
// init(o, half), takes its window's taps inside the image in kernel
// row-major order through combine(acc, v, tap, half) and is stored as
// finish(acc, o, half); then back into the planes. Eight planes or fewer
// leave the second half of the lanes alone.
template <class Init, class Combine, class Finish>
__attribute__((always_inline)) inline void planes_as_lanes(const Conv2dShape& s, const float* x, uint32_t lanes,
                                                           uint64_t oh_begin, uint64_t oh_end, float* y, float* in,
                                                           float* out, Init init, Combine combine, Finish finish) {
  const uint64_t in_plane = s.h * s.w, out_plane = s.oh * s.ow;
  const int64_t W = static_cast<int64_t>(s.w);
  if (oh_begin >= oh_end) return;
  const int halves = lanes > 8 ? 2 : 1;
  {
    const auto [first, end] = input_span(s, oh_begin, oh_end);
    for (uint64_t p0 = first; p0 < end; p0 += 8) {
      const uint64_t n = end - p0 < 8 ? end - p0 : 8;
      for (int h = 0; h < halves; ++h)
        transpose_block(x + 8 * h * in_plane + p0, in_plane, h == 0 ? (lanes < 8 ? lanes : 8) : lanes - 8, n,
                        in + 16 * p0 + 8 * h, 16, static_cast<uint32_t>(n), 8);
    }
  }
  const int64_t sw = static_cast<int64_t>(s.sw), dw = static_cast<int64_t>(s.dw), pl = static_cast<int64_t>(s.pad_left);
  const uint64_t OW = s.ow, kw = s.kw;
  for (uint64_t oh = oh_begin; oh < oh_end; ++oh) {
    const auto [a0, a1] = kernel_rows_inside(s, oh);
    const int64_t ih0 = static_cast<int64_t>(oh * s.sh) - static_cast<int64_t>(s.pad_top);
    for (int h = 0; h < halves; ++h) {
      const float* inh = in + 8 * h;
      float* outh = out + 8 * h;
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
          __m256 acc[J];
#pragma GCC unroll 8
          for (int j = 0; j < J; ++j) acc[j] = init(o + j, h);
          for (uint64_t a = a0; a < a1; ++a) {
            const float* row = inh + 16 * ((ih0 + static_cast<int64_t>(a * s.dh)) * W + iw);
            for (uint64_t b = 0; b < kw; ++b) {
              const float* p = row + 16 * static_cast<int64_t>(b) * dw;
#pragma GCC unroll 8
              for (int j = 0; j < J; ++j) acc[j] = combine(acc[j], _mm256_load_ps(p + 16 * j * sw), a * kw + b, h);
            }
          }
#pragma GCC unroll 8
          for (int j = 0; j < J; ++j) _mm256_store_ps(outh + 16 * (o + j), finish(acc[j], o + j, h));
          ow += J;
          return true;
        };
        if (inside(std::integral_constant<int, 8>{}) || inside(std::integral_constant<int, 4>{}) ||
            inside(std::integral_constant<int, 2>{}) || inside(std::integral_constant<int, 1>{}))
          continue;
        // A window over an edge of the rows: its kernel columns inside,
        // [b0, b1), worked out once (the rows a0 to a1 lie inside).
        const uint64_t b0 = iw >= 0 ? 0 : static_cast<uint64_t>((-iw + dw - 1) / dw);
        const uint64_t b1 = W <= iw ? 0 : std::min<uint64_t>(kw, static_cast<uint64_t>((W - iw + dw - 1) / dw));
        __m256 acc = init(o, h);
        for (uint64_t a = a0; a < a1; ++a) {
          const int64_t ih = ih0 + static_cast<int64_t>(a * s.dh);
          for (uint64_t b = b0; b < b1; ++b)
            acc = combine(acc, _mm256_load_ps(inh + 16 * (ih * W + iw + static_cast<int64_t>(b) * dw)), a * kw + b, h);
        }
        _mm256_store_ps(outh + 16 * o, finish(acc, o, h));
        ++ow;
      }
    }
  }
  const uint64_t out_end = oh_end * s.ow;
  for (uint64_t p0 = oh_begin * s.ow; p0 < out_end; p0 += 8) {
    const uint64_t n = out_end - p0 < 8 ? out_end - p0 : 8;
    for (int h = 0; h < halves; ++h)
      transpose_block(out + 16 * p0 + 8 * h, 16, static_cast<uint32_t>(n), 8, y + 8 * h * out_plane + p0, out_plane,
                      h == 0 ? (lanes < 8 ? lanes : 8) : lanes - 8, n);
  }
}

}  // namespace

void pool_channels_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                        uint64_t oh_begin, uint64_t oh_end, float* y, float* scratch) {
  float* in = scratch;
  float* out = scratch + 16 * s.h * s.w;
  const uint32_t lanes = static_cast<uint32_t>(planes);
  const __m256 zero = _mm256_setzero_ps();
  if (max) {
    planes_as_lanes(
        s, x, lanes, oh_begin, oh_end, y, in, out, [&](uint64_t, int) { return _mm256_set1_ps(-__builtin_inff()); },
        [&](__m256 acc, __m256 v, uint64_t, int) { return take_max(acc, v); },
        [&](__m256 acc, uint64_t, int) { return acc; });
  } else {
    planes_as_lanes(
        s, x, lanes, oh_begin, oh_end, y, in, out, [&](uint64_t, int) { return zero; },
        [&](__m256 acc, __m256 v, uint64_t, int) { return _mm256_add_ps(acc, v); },
        [&](__m256 acc, uint64_t o, int) {
          return divisors[o] == 0.0f ? zero : _mm256_div_ps(acc, _mm256_set1_ps(divisors[o]));
        });
  }
}

void depthwise_channels_avx2(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                             uint64_t first_plane, uint64_t planes, uint64_t oh_begin, uint64_t oh_end, float* y,
                             float* scratch) {
  constexpr uint64_t kMaxTaps = 64;
  alignas(32) float wt[kMaxTaps * 16] = {};
  alignas(32) float bv[16] = {};
  channel_weights(s, w, bias, first_plane, planes, wt, bv);
  const __m256 zero = _mm256_setzero_ps();
  planes_as_lanes(
      s, x, static_cast<uint32_t>(planes), oh_begin, oh_end, y, scratch, scratch + 16 * s.h * s.w,
      [&](uint64_t, int h) { return _mm256_load_ps(bv + 8 * h); },
      [&](__m256 acc, __m256 v, uint64_t t, int h) { return _mm256_fmadd_ps(v, _mm256_load_ps(wt + 16 * t + 8 * h), acc); },
      // (0 > v) ? 0 : v, which keeps a NaN and -0.0 as they are.
      [&](__m256 acc, uint64_t, int) { return relu ? _mm256_max_ps(zero, acc) : acc; });
}

namespace {

// NB blocks of sixteen outputs (two vectors each) from output j0 of a
// flattened plane under a 3x3 window of unit dilation: tap (a, c) of lane
// l reads element j0 + l + corner + a W + c under its block's mask.
//
// Reads: 0, each tap a masked load; otherwise every tap's elements lie
// inside the plane and the taps are plain loads, their masks applied after.
// 1: the masks per tap; 2 (every lane of the NB blocks has all three window
// rows inside): tap (a, c) takes the mask of (1, c) from `cols` (per
// vector, those of c = 0 and c = 2: the lanes inside for the average, the
// lanes outside for the max), the middle column needs none, and no divisor
// is 0.
template <bool Max, int Reads, int NB>
__attribute__((always_inline)) inline void flat3_group(const uint16_t* masks, const Lanes8* cols, int64_t w,
                                                       int64_t corner, const float* x, uint64_t j0, uint64_t plane,
                                                       const float* divisors, float* y) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 acc[2 * NB];
#pragma GCC unroll 8
  for (int j = 0; j < 2 * NB; ++j) acc[j] = Max ? _mm256_set1_ps(-__builtin_inff()) : zero;
  // With two blocks the column masks stay in registers across the rows.
  __m256 held[NB <= 2 ? 4 * NB : 1];
  if constexpr (Reads == 2 && NB <= 2)
#pragma GCC unroll 8
    for (int i = 0; i < 4 * NB; ++i) held[i] = _mm256_load_ps(reinterpret_cast<const float*>(cols[i].m));
#pragma GCC unroll 3
  for (int a = 0; a < 3; ++a) {
    const float* row = at_offset(x, static_cast<int64_t>(j0) + corner + a * w);
    // With more blocks the column masks are read again for each row, as
    // operands: kept from the row before, they would not all fit in
    // registers.
    const Lanes8* col = cols;
    if constexpr (NB > 2) asm("" : "+r"(col));
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c)
#pragma GCC unroll 4
      for (int j = 0; j < NB; ++j)
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const float* at = row + 16 * j + 8 * h + c;
          __m256& sum = acc[2 * j + h];
          if constexpr (Reads == 2) {
            const __m256 v = _mm256_loadu_ps(at);
            if (c == 1) {
              sum = Max ? take_max(sum, v) : _mm256_add_ps(sum, v);
            } else {
              const __m256 m = NB <= 2 ? held[2 * (2 * j + h) + c / 2]
                                       : _mm256_load_ps(reinterpret_cast<const float*>(col[2 * (2 * j + h) + c / 2].m));
              sum = Max ? take_max(sum, _mm256_or_ps(v, m)) : _mm256_add_ps(sum, _mm256_and_ps(v, m));
            }
            continue;
          }
          const uint32_t ok = (masks[j * 9 + a * 3 + c] >> (8 * h)) & 0xFF;
          if constexpr (Reads == 0) {
            sum = Max ? take_max(sum, load_nan(at, ok)) : _mm256_add_ps(sum, load_zero(at, ok));
          } else if constexpr (Max) {
            sum = take_max(sum, _mm256_or_ps(_mm256_loadu_ps(at), _mm256_castsi256_ps(lane_mask(~ok))));
          } else {
            sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_loadu_ps(at), _mm256_castsi256_ps(lane_mask(ok))));
          }
        }
  }
  // The sums are done before the stores are chosen: else GCC sinks each
  // vector's chain past its branch, to run one chain after the other.
#pragma GCC unroll 8
  for (int j = 0; j < 2 * NB; ++j) asm("" : "+x"(acc[j]));
#pragma GCC unroll 8
  for (int j = 0; j < 2 * NB; ++j) {
    const uint64_t o = j0 + 8 * static_cast<uint64_t>(j);
    if (o >= plane) continue;
    const uint64_t count = plane - o < 8 ? plane - o : 8;
    __m256 v = acc[j];
    if constexpr (!Max) {
      const __m256 d = count == 8 ? _mm256_loadu_ps(divisors + o) : _mm256_maskload_ps(divisors + o, first_lanes(count));
      v = Reads == 2 ? _mm256_div_ps(v, d) : _mm256_and_ps(_mm256_div_ps(v, d), _mm256_cmp_ps(d, zero, _CMP_NEQ_UQ));
    }
    store_first(y + o, count, v);
  }
}

template <bool Max>
void flat3_planes(const Conv2dShape& s, const DepthwiseLanes& geo, const float* divisors, const float* x,
                  uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y) {
  const int64_t w = static_cast<int64_t>(s.w), corner = geo.shift[0];
  const uint64_t blocks = geo.blocks;
  const std::vector<uint8_t> reads = flat3_reads(geo, w, corner, in_plane);
  // Where the taps of a group need only their column's mask (Reads 2), the
  // masks of taps (1, 0) and (1, 2) per vector of eight (for the max, the
  // lanes outside), read as operands instead of looked up per tap.
  std::vector<Lanes8> cols;
  for (uint64_t g = 0; g < blocks / 4; ++g)
    if (reads[g] == 2) {
      cols.resize(4 * blocks);
      for (uint64_t b = 0; b < blocks; ++b)
        for (uint64_t h = 0; h < 2; ++h)
          for (uint64_t c = 0; c < 2; ++c)
            for (int l = 0; l < 8; ++l)
              cols[4 * b + 2 * h + c].m[l] = ((geo.masks[9 * b + 3 + 2 * c] >> (8 * h + l)) & 1) != Max ? -1 : 0;
      break;
    }
  const uint64_t out_end = planes * out_plane;
  for (uint64_t p = 0; p < planes; ++p, x += in_plane, y += out_plane) {
    uint64_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
      fetch_flat_ahead(x, y, b, w, p, out_plane, out_end);
      const uint16_t* m = geo.masks + 9 * b;
      switch (reads[b / 4]) {
        case 0: flat3_group<Max, 0, 4>(m, nullptr, w, corner, x, 16 * b, out_plane, divisors, y); break;
        case 2:
          // As two pairs of blocks, whose column masks fit in registers.
          flat3_group<Max, 2, 2>(m, cols.data() + 4 * b, w, corner, x, 16 * b, out_plane, divisors, y);
          flat3_group<Max, 2, 2>(m + 18, cols.data() + 4 * b + 8, w, corner, x, 16 * b + 32, out_plane, divisors, y);
          break;
        default: flat3_group<Max, 1, 4>(m, nullptr, w, corner, x, 16 * b, out_plane, divisors, y); break;
      }
    }
    for (; b < blocks; ++b)
      flat3_group<Max, 0, 1>(geo.masks + 9 * b, nullptr, w, corner, x, 16 * b, out_plane, divisors, y);
  }
}

}  // namespace

void pool_flat_avx2(const Conv2dShape& s, const DepthwiseLanes& geo, bool max, const float* divisors,
                    const float* x, uint64_t planes, uint64_t in_plane, uint64_t out_plane, float* y) {
  if (s.kh == 3 && s.kw == 3 && s.dh == 1 && s.dw == 1) {
    if (max) {
      flat3_planes<true>(s, geo, divisors, x, planes, in_plane, out_plane, y);
    } else {
      flat3_planes<false>(s, geo, divisors, x, planes, in_plane, out_plane, y);
    }
    return;
  }
  const __m256 zero = _mm256_setzero_ps();
  for (uint64_t p = 0; p < planes; ++p, x += in_plane, y += out_plane) {
    if (max) {
      window_blocks(
          geo, out_plane, x, _mm256_set1_ps(-__builtin_inff()),
          [&](__m256 acc, __m256 v, uint32_t ok, __m256i, uint64_t) __attribute__((always_inline)) {
            return take_max(acc, _mm256_or_ps(v, _mm256_castsi256_ps(lane_mask(~ok))));
          },
          [&](__m256 acc, uint64_t j0, uint64_t count)
              __attribute__((always_inline)) { store_first(y + j0, count, acc); });
    } else {
      // Lanes outside a tap's mask read 0 and keep their sum: each output
      // adds its own taps from 0 in kernel row-major order.
      window_blocks(
          geo, out_plane, x, zero,
          [&](__m256 acc, __m256 v, uint32_t, __m256i, uint64_t)
              __attribute__((always_inline)) { return _mm256_add_ps(acc, v); },
          [&](__m256 acc, uint64_t j0, uint64_t count) __attribute__((always_inline)) {
            const __m256 d = _mm256_maskload_ps(divisors + j0, first_lanes(count));
            store_first(y + j0, count, _mm256_and_ps(_mm256_div_ps(acc, d), _mm256_cmp_ps(d, zero, _CMP_NEQ_UQ)));
          });
    }
  }
}

namespace {

// Rows of more than four blocks: output rows in order, each across the
// plane, so that the input streams (down the plane by strips of blocks, a
// plane's rows would be read once per strip), the row maxima above kept per
// column block.
void max3x3s2_rows(const Conv2dShape& s, const float* x, uint64_t planes, float* y) {
  const uint64_t H = s.h, W = s.w, OH = s.oh, OW = s.ow;
  const __m256 ninf = _mm256_set1_ps(-__builtin_inff());
  // Output column j reads input columns 2j - 1, 2j, 2j + 1: the even
  // elements of the 16 from 2 j0 - 1, then the even and the odd ones of the
  // 16 from 2 j0 (the lanes in the order of outputs 0 1 4 5 2 3 6 7);
  // columns outside the row read as a NaN, which never replaces a maximum.
  // Per input row, the maximum of each output column's three taps in
  // order: -inf, then left, middle, right.
  struct Cols {
    bool whole;  // all of columns [2 j0 - 1, 2 j0 + 15) inside the row
    // Per load (left, a, b, left's second half): the lanes inside, and
    // all ones in the lanes outside.
    __m256i in[4];
    __m256 out[4];
  };
  auto cols_of = [&](uint64_t j0) {
    auto inside = [&](int64_t c0) {
      uint32_t bits = 0;
      for (int l = 0; l < 8; ++l)
        if (c0 + l >= 0 && c0 + l < static_cast<int64_t>(W)) bits |= 1u << l;
      return bits;
    };
    const int64_t c = static_cast<int64_t>(2 * j0);
    Cols k;
    k.whole = j0 > 0 && c + 15 < static_cast<int64_t>(W);
    const uint32_t bits[4] = {inside(c - 1), inside(c), inside(c + 8), inside(c + 7)};
    for (int i = 0; i < 4; ++i) {
      k.in[i] = lane_mask(bits[i]);
      k.out[i] = _mm256_castsi256_ps(lane_mask(~bits[i]));
    }
    return k;
  };
  auto row_max = [&](const float* row, uint64_t j0, const Cols& k) __attribute__((always_inline)) {
    row += 2 * j0;
    __m256 l0, l1, a, b;
    // Plain loads inside the row: a masked load costs extra operations.
    if (k.whole) {
      l0 = _mm256_loadu_ps(row - 1), l1 = _mm256_loadu_ps(row + 7);
      a = _mm256_loadu_ps(row), b = _mm256_loadu_ps(row + 8);
    } else {
      l0 = _mm256_or_ps(_mm256_maskload_ps(at_offset(row, -1), k.in[0]), k.out[0]);
      a = _mm256_or_ps(_mm256_maskload_ps(row, k.in[1]), k.out[1]);
      b = _mm256_or_ps(_mm256_maskload_ps(row + 8, k.in[2]), k.out[2]);
      l1 = _mm256_or_ps(_mm256_maskload_ps(row + 7, k.in[3]), k.out[3]);
    }
    const __m256 l = _mm256_shuffle_ps(l0, l1, 0x88);
    return take_max(take_max(take_max(ninf, l), _mm256_shuffle_ps(a, b, 0x88)), _mm256_shuffle_ps(a, b, 0xDD));
  };
  // Row 2i - 1 is row 2i + 1 of the output row before (-inf, padding,
  // above the first); the row maxima hold no NaN, so the maximum over rows
  // in order starts from it. Rows of one block keep it in a register.
  const uint64_t blocks = (OW + 7) / 8;
  const uint64_t rows_ahead = max3x3s2_rows_ahead(W);
  auto fetch_rows = [&](const float* at) __attribute__((always_inline)) { fetch_two_rows(at, W); };
  constexpr uint64_t kMaxBlocks = 128;
  const uint64_t out_end = planes * OH * OW;
  if (blocks > kMaxBlocks) {
    for (uint64_t p = 0; p < planes; ++p, x += H * W, y += OH * OW)
      for (uint64_t j0 = 0; j0 < OW; j0 += 8) {
        const uint64_t count = OW - j0 < 8 ? OW - j0 : 8;
        const Cols k = cols_of(j0);
        __m256 above = ninf;
        for (uint64_t i = 0; i < OH; ++i) {
          if (j0 == 0) fetch_rows(x + (2 * i + rows_ahead) * W);
          __m256 acc = above;
          if (2 * i < H) acc = take_max(acc, row_max(x + 2 * i * W, j0, k));
          if (2 * i + 1 < H) {
            above = row_max(x + (2 * i + 1) * W, j0, k);
            acc = take_max(acc, above);
          }
          store_first(y + i * OW + j0, count, in_order(acc));
        }
      }
    return;
  }
  alignas(32) float above[8 * kMaxBlocks];
  Cols cols[kMaxBlocks];
  for (uint64_t b = 0; b < blocks; ++b) cols[b] = cols_of(8 * b);
  for (uint64_t p = 0; p < planes; ++p, x += H * W, y += OH * OW) {
    for (uint64_t b = 0; b < blocks; ++b) _mm256_store_ps(above + 8 * b, ninf);
    for (uint64_t i = 0; i < OH; ++i) {
      const float* r0 = x + 2 * i * W;
      fetch_rows(r0 + rows_ahead * W);
      for (uint64_t j0 = 0, b = 0; j0 < OW; j0 += 8, ++b) {
        __m256 acc = _mm256_load_ps(above + j0);
        if (2 * i < H) acc = take_max(acc, row_max(r0, j0, cols[b]));
        if (2 * i + 1 < H) {
          const __m256 h = row_max(r0 + W, j0, cols[b]);
          _mm256_store_ps(above + j0, h);
          acc = take_max(acc, h);
        }
        // As above: the lanes past the row land on the next row's outputs.
        store_first(y + i * OW + j0, (p * OH + i) * OW + j0 + 8 <= out_end ? 8 : OW - j0, in_order(acc));
      }
    }
  }
}

// The 3x3 window bodies that run down the plane: max and average pools and
// depthwise convolutions with one row and column of padding before, at
// stride 1 (planes of the input's size) or 2 (every window starting inside
// the plane, rows of at most four blocks of eight outputs). Each input row
// is read once and its taps go to every output row that takes them, still
// in kernel row-major order for each output: the average's sums from +0.0,
// the depthwise sums from the bias (one multiply-add a tap), the max as the
// first-seen maximum of the taps in order (each input row's maximum once,
// then the rows in order: the same). Taps outside the plane are skipped:
// rows above and below are never read, and lanes outside a row are a +0.0
// that changes no sum begun from +0.0, a NaN that no max takes, or (the
// depthwise sums, whose bias may be -0.0) blended back to the sum before.

// What one plane's body needs besides its input: the average's divisor per
// output, the depthwise taps' weights (each broadcast, tap t at 8 t) and
// bias, and whether ReLU follows.
struct WindowPlane {
  const float* divisors = nullptr;
  const float* weights = nullptr;
  __m256 bias = _mm256_setzero_ps();
  bool relu = false;
};

template <WindowOp Op>
__attribute__((always_inline)) inline __m256 window_start(const WindowPlane& wp) {
  if constexpr (Op == WindowOp::Max) return _mm256_set1_ps(-__builtin_inff());
  if constexpr (Op == WindowOp::Depthwise) return wp.bias;
  return _mm256_setzero_ps();
}

// acc takes kernel tap `tap` (3 a + c) from v; `outside` (null: none) the
// lanes outside the row, which keep acc for the depthwise sums (the loads
// already made them +0.0 or a NaN for the pools).
template <WindowOp Op>
__attribute__((always_inline)) inline __m256 window_take(__m256 acc, __m256 v, const WindowPlane& wp, int tap,
                                                         const float* outside) {
  if constexpr (Op == WindowOp::Max) return take_max(acc, v);
  if constexpr (Op == WindowOp::Average) return _mm256_add_ps(acc, v);
  const __m256 sum = _mm256_fmadd_ps(v, _mm256_load_ps(wp.weights + 8 * tap), acc);
  return outside == nullptr ? sum : _mm256_blendv_ps(sum, acc, _mm256_load_ps(outside));
}

// The outputs of a finished sum, stored: `count` of them (8: the whole
// vector) at y[o] where `whole` (the lanes past them land on outputs this
// call writes later), else only they.
template <WindowOp Op>
__attribute__((always_inline)) inline void window_finish(__m256 acc, const WindowPlane& wp, uint64_t o, uint64_t count,
                                                         bool whole, float* y) {
  if constexpr (Op == WindowOp::Average)
    acc = _mm256_div_ps(acc, count == 8 ? _mm256_loadu_ps(wp.divisors + o)
                                        : _mm256_maskload_ps(wp.divisors + o, first_lanes(count)));
  // (0 > v) ? 0 : v, which keeps a NaN and -0.0 as they are.
  if constexpr (Op == WindowOp::Depthwise)
    if (wp.relu) acc = _mm256_max_ps(_mm256_setzero_ps(), acc);
  if (count == 8 || whole) {
    _mm256_storeu_ps(y + o, acc);
  } else {
    store_first(y + o, count, acc);
  }
}

// A row's edge block reads plainly and masks its lanes outside the row
// after (as a masked load leaves them), except in the rows where a plain
// read could pass the ends of the call's planes: the first row of the
// first plane and the last rows of the call (in_left floats on from the
// plane). Rows [0, safe_end) but the first plane's first read plainly.
template <WindowOp Op, bool Masked>
__attribute__((always_inline)) inline __m256 edge_load(const float* at, const Lanes8& inside, const Lanes8& outside) {
  if constexpr (!Masked) {
    const __m256 v = _mm256_loadu_ps(at);
    return Op == WindowOp::Max ? _mm256_or_ps(v, _mm256_load_ps(reinterpret_cast<const float*>(outside.m)))
                               : _mm256_and_ps(v, _mm256_load_ps(reinterpret_cast<const float*>(inside.m)));
  }
  const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(inside.m));
  const __m256 v = _mm256_maskload_ps(at, m);
  if constexpr (Op != WindowOp::Max) return v;
  return _mm256_or_ps(v, _mm256_load_ps(reinterpret_cast<const float*>(outside.m)));
}

// ---- Stride 1

// The first and last blocks of the rows: per column tap c (input column j0
// + lane + c - 1), the lanes that read inside the row, for outputs inside
// it, and the others. Every block between reads whole vectors.
struct S1Edge {
  Lanes8 inside[3], outside[3];
};

S1Edge s1_edge(uint64_t j0, uint64_t count, uint64_t W) {
  S1Edge e;
  for (int c = 0; c < 3; ++c)
    for (uint64_t l = 0; l < 8; ++l) {
      const int64_t col = static_cast<int64_t>(j0 + l) + c - 1;
      const bool in = l < count && col >= 0 && col < static_cast<int64_t>(W);
      e.inside[c].m[l] = in ? -1 : 0;
      e.outside[c].m[l] = in ? 0 : -1;
    }
  return e;
}

// NB blocks from output column j0: input row k goes to output row k - 1
// (its last kernel row), k (its middle one) and k + 1 (its first), each
// block's three sums in registers. Left / Right: the strip holds the row's
// first / last block (`count` outputs).
template <WindowOp Op, int NB, bool Left, bool Right>
__attribute__((always_inline)) inline void s1_strip(const S1Edge& left, const S1Edge& right, uint64_t j0,
                                                    uint64_t count, uint64_t H, uint64_t W, const float* x,
                                                    const WindowPlane& wp, float* y, bool first_edge,
                                                    uint64_t in_left) {
  constexpr bool Max = Op == WindowOp::Max;
  __m256 prev[NB], cur[NB];
  // Input row k; First: k = 0 (no output row above to finish).
  auto step = [&](uint64_t k, auto masked, auto first) __attribute__((always_inline)) {
    constexpr bool Masked = decltype(masked)::value, First = decltype(first)::value;
    const float* row = x + k * W + j0;
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) {
      const S1Edge* edge = Left && j == 0 ? &left : Right && j == NB - 1 ? &right : nullptr;
      // Output row 0 has no row above: it starts at input row 0 (the
      // depthwise sums with the middle kernel row), as row 1 does.
      __m256 fresh = window_start<Op>(wp);
      if constexpr (First) prev[j] = fresh;
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        const float* at = at_offset(row, 8 * j + c - 1);
        // Of the lanes holding outputs, only the first block's first lane
        // reads left of the row (c = 0) and only the last block's last
        // lane right of it (c = 2); the row's other taps read inside it for
        // every output, and need the masks only where a plain read could
        // pass the ends of the call's planes (Masked).
        const bool outside_row = (c == 0 && Left && j == 0) || (c == 2 && Right && j == NB - 1);
        const __m256 v = edge == nullptr || (!outside_row && !Masked)
                             ? _mm256_loadu_ps(at)
                             : edge_load<Op, Masked>(at, edge->inside[c], edge->outside[c]);
        const float* out = edge == nullptr || !outside_row ? nullptr : reinterpret_cast<const float*>(edge->outside[c].m);
        fresh = window_take<Op>(fresh, v, wp, c, out);
        if constexpr (First && Op == WindowOp::Depthwise) {
          prev[j] = window_take<Op>(prev[j], v, wp, 3 + c, out);
        } else if constexpr (!Max && !First) {
          prev[j] = window_take<Op>(prev[j], v, wp, 6 + c, out);
          cur[j] = window_take<Op>(cur[j], v, wp, 3 + c, out);
        }
      }
      if constexpr (First) {
        if constexpr (Op != WindowOp::Depthwise) prev[j] = fresh;
      } else {
        if constexpr (Max) {
          prev[j] = take_max(prev[j], fresh);
          cur[j] = take_max(cur[j], fresh);
        }
        window_finish<Op>(prev[j], wp, (k - 1) * W + j0 + 8 * j, Right && j == NB - 1 ? count : 8, false, y);
        prev[j] = cur[j];
      }
      cur[j] = fresh;
    }
  };
  const uint64_t last = 8 * ((W + 7) / 8 - 1);
  uint64_t safe_end = H;
  while (safe_end > 0 && (safe_end - 1) * W + last + 9 > in_left) --safe_end;
  if (first_edge || safe_end == 0) {
    step(0, std::true_type{}, std::true_type{});
  } else {
    step(0, std::false_type{}, std::true_type{});
  }
  uint64_t k = 1;
  for (; k < safe_end; ++k) step(k, std::false_type{}, std::false_type{});
  for (; k < H; ++k) step(k, std::true_type{}, std::false_type{});
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j)
    window_finish<Op>(prev[j], wp, (H - 1) * W + j0 + 8 * j, Right && j == NB - 1 ? count : 8, false, y);
}

// One plane: strips of up to four blocks (twelve sums in flight, three
// output rows per block), each reading the plane's rows once.
template <WindowOp Op>
__attribute__((always_inline)) inline void s1_plane(const S1Edge& left, const S1Edge& right, uint64_t H, uint64_t W,
                                                    const float* x, const WindowPlane& wp, float* y, bool first_edge,
                                                    uint64_t in_left) {
  const uint64_t nb = (W + 7) / 8, count = W - 8 * (nb - 1);
  auto strip = [&](auto nbv, auto lv, auto rv, uint64_t b) __attribute__((always_inline)) {
    s1_strip<Op, decltype(nbv)::value, decltype(lv)::value, decltype(rv)::value>(left, right, 8 * b, count, H, W, x,
                                                                                 wp, y, first_edge, in_left);
  };
  strips_of_four(nb, strip);
}

// ---- Stride 2

// The first and last blocks of the output rows: per load (left taps from
// 2 j0 - 1 and from 2 j0 + 7, the 16 from 2 j0 for the middle and right
// taps), the lanes that read inside the row and the others; and per tap
// (left, middle, right) the lanes outside, in the taps' lane order.
struct S2Edge {
  Lanes8 inside[4], outside[4], tap_outside[3];
};

S2Edge s2_edge(uint64_t j0, uint64_t W) {
  S2Edge e;
  const int64_t c = static_cast<int64_t>(2 * j0);
  const int64_t first[4] = {c - 1, c, c + 8, c + 7};
  for (int i = 0; i < 4; ++i)
    for (int l = 0; l < 8; ++l) {
      const bool in = first[i] + l >= 0 && first[i] + l < static_cast<int64_t>(W);
      e.inside[i].m[l] = in ? -1 : 0;
      e.outside[i].m[l] = in ? 0 : -1;
    }
  // The shuffles below, on the masks.
  const int from[8] = {0, 2, 8, 10, 4, 6, 12, 14};
  for (int l = 0; l < 8; ++l) {
    const int f = from[l];
    e.tap_outside[0].m[l] = f < 8 ? e.outside[0].m[f] : e.outside[3].m[f - 8];
    e.tap_outside[1].m[l] = f < 8 ? e.outside[1].m[f] : e.outside[2].m[f - 8];
    e.tap_outside[2].m[l] = f < 8 ? e.outside[1].m[f + 1] : e.outside[2].m[f - 7];
  }
  return e;
}

// Output column j reads input columns 2j - 1, 2j, 2j + 1: the even elements
// of the 16 from 2 j0 - 1, then the even and the odd ones of the 16 from 2
// j0 (the lanes in the order of outputs 0 1 4 5 2 3 6 7, put back in order
// at the store). Output row i takes input rows 2i - 1 (begun with the row
// above), 2i and 2i + 1, which also begins row i + 1. The last block's
// `count` outputs are stored as a whole vector where its lanes past the
// row land on outputs this call writes later (the next rows' or planes'
// first, before the call's end, out_left outputs from y), else alone.
template <WindowOp Op, int NB>
__attribute__((always_inline)) inline void s2_strip(const S2Edge& left, const S2Edge& right, uint64_t count,
                                                    const Conv2dShape& s, const float* x, const WindowPlane& wp,
                                                    float* y, bool first_edge, uint64_t in_left, uint64_t out_left) {
  constexpr bool Max = Op == WindowOp::Max;
  const uint64_t H = s.h, W = s.w, OH = s.oh, OW = s.ow;
  const uint64_t rows_ahead = max3x3s2_rows_ahead(W);
  __m256 above[NB];
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) above[j] = window_start<Op>(wp);
  // Block j's left, middle and right taps in input row `row`.
  auto taps = [&](const float* row, int j, auto masked, __m256* t) __attribute__((always_inline)) {
    constexpr bool Masked = decltype(masked)::value;
    const S2Edge* edge = j == 0 ? &left : j == NB - 1 ? &right : nullptr;
    row += 16 * static_cast<uint64_t>(j);
    const float* at[4] = {at_offset(row, -1), row, row + 8, row + 7};
    __m256 v[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
      v[i] = edge == nullptr ? _mm256_loadu_ps(at[i]) : edge_load<Op, Masked>(at[i], edge->inside[i], edge->outside[i]);
    t[0] = _mm256_shuffle_ps(v[0], v[3], 0x88);
    t[1] = _mm256_shuffle_ps(v[1], v[2], 0x88);
    t[2] = _mm256_shuffle_ps(v[1], v[2], 0xDD);
  };
  // acc takes kernel row a's taps t.
  auto take_row = [&](__m256 acc, const __m256* t, int a, int j) __attribute__((always_inline)) {
    const S2Edge* edge = j == 0 ? &left : j == NB - 1 ? &right : nullptr;
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c)
      acc = window_take<Op>(acc, t[c], wp, 3 * a + c,
                            edge == nullptr ? nullptr : reinterpret_cast<const float*>(edge->tap_outside[c].m));
    return acc;
  };
  auto step = [&](uint64_t i, auto masked, bool second) __attribute__((always_inline)) {
    const float* r0 = x + 2 * i * W;
    fetch_two_rows(r0 + rows_ahead * W, W);
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) {
      __m256 t[3];
      taps(r0, j, masked, t);
      // The max takes each row's maximum (from -inf) once.
      __m256 acc = Max ? take_max(above[j], take_row(window_start<Op>(wp), t, 0, j)) : take_row(above[j], t, 1, j);
      if (second) {
        taps(r0 + W, j, masked, t);
        if constexpr (Max) {
          above[j] = take_row(window_start<Op>(wp), t, 0, j);
          acc = take_max(acc, above[j]);
        } else {
          acc = take_row(acc, t, 2, j);
          above[j] = take_row(window_start<Op>(wp), t, 0, j);
        }
      }
      const uint64_t o = i * OW + 8 * static_cast<uint64_t>(j);
      const bool part = j == NB - 1;
      window_finish<Op>(in_order(acc), wp, o, part ? count : 8, part && i * OW + 8 * NB <= out_left, y);
    }
  };
  const uint64_t last = 8 * ((OW + 7) / 8 - 1);
  uint64_t safe_end = OH;
  while (safe_end > 0 && (2 * safe_end - 1) * W + 2 * last + 16 > in_left) --safe_end;
  uint64_t i = 0;
  if (first_edge || safe_end == 0) step(i++, std::true_type{}, 1 < H);
  for (; i < safe_end; ++i) step(i, std::false_type{}, 2 * i + 1 < H);
  for (; i < OH; ++i) step(i, std::true_type{}, 2 * i + 1 < H);
}

template <WindowOp Op>
__attribute__((always_inline)) inline void s2_plane(const S2Edge& left, const S2Edge& right, const Conv2dShape& s,
                                                    const float* x, const WindowPlane& wp, float* y, bool first_edge,
                                                    uint64_t in_left, uint64_t out_left) {
  const uint64_t nb = (s.ow + 7) / 8, count = s.ow - 8 * (nb - 1);
  switch (nb) {
    case 1: return s2_strip<Op, 1>(left, right, count, s, x, wp, y, first_edge, in_left, out_left);
    case 2: return s2_strip<Op, 2>(left, right, count, s, x, wp, y, first_edge, in_left, out_left);
    case 3: return s2_strip<Op, 3>(left, right, count, s, x, wp, y, first_edge, in_left, out_left);
    default: return s2_strip<Op, 4>(left, right, count, s, x, wp, y, first_edge, in_left, out_left);
  }
}

// Planes [0, planes) one after the other; prepare(p) sets wp to plane p's
// own operands (the depthwise channel's weights and bias).
template <WindowOp Op, class Prepare>
void window3x3_planes(const Conv2dShape& s, WindowPlane& wp, const float* x, uint64_t planes, float* y,
                      Prepare prepare) {
  const uint64_t in_plane = s.h * s.w, out_plane = s.oh * s.ow;
  if (s.sh == 1) {
    const uint64_t last = 8 * ((s.w + 7) / 8 - 1);
    const S1Edge left = s1_edge(0, s.w < 8 ? s.w : 8, s.w), right = s1_edge(last, s.w - last, s.w);
    for (uint64_t p = 0; p < planes; ++p) {
      prepare(p);
      s1_plane<Op>(left, right, s.h, s.w, x + p * in_plane, wp, y + p * out_plane, p == 0, (planes - p) * in_plane);
    }
    return;
  }
  const S2Edge left = s2_edge(0, s.w), right = s2_edge(8 * ((s.ow + 7) / 8 - 1), s.w);
  for (uint64_t p = 0; p < planes; ++p) {
    prepare(p);
    s2_plane<Op>(left, right, s, x + p * in_plane, wp, y + p * out_plane, p == 0, (planes - p) * in_plane,
                 (planes - p) * out_plane);
  }
}

template <WindowOp Op>
void pool3x3_planes(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y) {
  WindowPlane wp;
  wp.divisors = divisors;
  window3x3_planes<Op>(s, wp, x, planes, y, [](uint64_t) {});
}

}  // namespace

void pool_max3x3s2_avx2(const Conv2dShape& s, const float* x, uint64_t planes, float* y) {
  if (s.ow > 32) return max3x3s2_rows(s, x, planes, y);
  pool3x3_planes<WindowOp::Max>(s, nullptr, x, planes, y);
}

void pool_avg3x3s2_avx2(const Conv2dShape& s, const float* divisors, const float* x, uint64_t planes, float* y) {
  pool3x3_planes<WindowOp::Average>(s, divisors, x, planes, y);
}

void pool3x3s1_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                    float* y) {
  if (max) {
    pool3x3_planes<WindowOp::Max>(s, divisors, x, planes, y);
  } else {
    pool3x3_planes<WindowOp::Average>(s, divisors, x, planes, y);
  }
}

void depthwise3x3_avx2(const Conv2dShape& s, const float* x, const float* w, const float* bias, bool relu,
                       uint64_t first_plane, uint64_t planes, float* y) {
  alignas(32) float weights[9 * 8];
  WindowPlane wp;
  wp.weights = weights;
  wp.relu = relu;
  window3x3_planes<WindowOp::Depthwise>(s, wp, x, planes, y, [&](uint64_t p) {
    // Whole vectors: the taps read them back as such, and eight stores of
    // one float each could not be forwarded to those loads (a fifth of the
    // time of ShuffleNet's layers went to this fill, one float a store).
    const uint64_t c = (first_plane + p) % s.c;
    for (int t = 0; t < 9; ++t) _mm256_store_ps(weights + 8 * t, _mm256_set1_ps(w[9 * c + static_cast<uint64_t>(t)]));
    wp.bias = _mm256_set1_ps(bias != nullptr ? bias[c] : 0.0f);
  });
}

void global_average_avx2(const float* x, uint64_t planes, uint64_t size, float* y) {
  const __m256 divisor = _mm256_set1_ps(static_cast<float>(size)), zero = _mm256_setzero_ps();
  for (uint64_t p0 = 0; p0 < planes; p0 += 16) {
    const uint32_t lanes = static_cast<uint32_t>(planes - p0 < 16 ? planes - p0 : 16);
    fetch_planes_ahead(x, p0, planes, size);
    // Eight elements of eight planes side by side, then added in element
    // order: lane l sums its plane exactly as one plane alone would. Two
    // groups of eight planes, two chains.
    const int halves = lanes > 8 ? 2 : 1;
    __m256 acc[2] = {zero, zero};
    for (uint64_t e0 = 0; e0 < size; e0 += 8) {
      const uint64_t n = size - e0 < 8 ? size - e0 : 8;
      const __m256i m = first_lanes(n);
      for (int h = 0; h < halves; ++h) {
        const uint32_t rows = h == 0 ? (lanes < 8 ? lanes : 8) : lanes - 8;
        const float* src = x + (p0 + 8 * h) * size + e0;
        __m256 r[8];
#pragma GCC unroll 8
        for (uint32_t i = 0; i < 8; ++i)
          r[i] = i >= rows ? zero : n == 8 ? _mm256_loadu_ps(src + i * size) : _mm256_maskload_ps(src + i * size, m);
        support::transpose8(r);
#pragma GCC unroll 8
        for (uint32_t e = 0; e < 8; ++e)
          if (e < n) acc[h] = _mm256_add_ps(acc[h], r[e]);
      }
    }
    for (int h = 0; h < halves; ++h)
      store_first(y + p0 + 8 * h, h == 0 ? (lanes < 8 ? lanes : 8) : lanes - 8,
                  size == 0 ? zero : _mm256_div_ps(acc[h], divisor));
  }
}

void pool_rows_avx2(const Conv2dShape& s, bool max, const float* divisors, const float* x, uint64_t planes,
                    float* y) {
  if (max) {
    pool_rows<true>(s, divisors, x, planes, y);
  } else {
    pool_rows<false>(s, divisors, x, planes, y);
  }
}

}  // namespace ostrel::cpu::conv_direct
