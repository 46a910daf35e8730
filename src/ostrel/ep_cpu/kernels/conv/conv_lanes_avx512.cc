// AVX-512 direct convolution with output channels as the vector lanes: an
// output tile is up to 14 consecutive pixels of one output row (or two
// whole rows of at most seven) by the 32 channels of a weight panel (28 zmm
// accumulators). A depth step loads the panel's two weight vectors
// (aligned) and broadcasts each pixel's input straight from a zero-padded
// copy of the image, so nothing is packed per run and no load splits a
// cache line. The depth runs in registers, one chain per output from 0,
// whole or in parts whose partial sums wait in memory (stored and loaded
// as they are, so the chain is unchanged). Kernel rows of 3 or 7 taps one
// input apart run unrolled, each tap's inputs at fixed displacements from
// the row's start; these also read the image itself and skip the taps
// outside it.
#include <immintrin.h>

#include <algorithm>

#include "ostrel/ep_cpu/gemm/broadcast_fma_avx512.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/conv_pad_loops.h"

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

// The end of a tile: the bias per channel is per lane, added before the
// transpose; then each half of the channels is transposed in registers
// (pixels become the lanes) and each channel's run of pixels goes out: +
// residual, then ReLU as the Relu operator does it (0 > v ? 0 : v).
template <int MR>
__attribute__((always_inline)) inline void finish_tile(const LanesTile& t, __m512* acc0, __m512* acc1) {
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

// Every pixel's two accumulators start at 0, or where an earlier part of
// the depth left them.
template <int MR>
__attribute__((always_inline)) inline void start_tile(const LanesTile& t, __m512* acc0, __m512* acc1) {
  if (t.resume != nullptr) {
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i) {
      acc0[i] = _mm512_load_ps(t.resume + 32 * i);
      acc1[i] = _mm512_load_ps(t.resume + 32 * i + 16);
    }
    return;
  }
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    acc0[i] = _mm512_setzero_ps();
    acc1[i] = _mm512_setzero_ps();
  }
}

// The partial sums kept for the rest of the depth (exact: floats stored as
// they are), or the tile finished.
template <int MR>
__attribute__((always_inline)) inline void end_tile(const LanesTile& t, __m512* acc0, __m512* acc1) {
  if (t.hold == nullptr) return finish_tile<MR>(t, acc0, acc1);
#pragma GCC unroll 14
  for (int i = 0; i < MR; ++i) {
    _mm512_store_ps(t.hold + 32 * i, acc0[i]);
    _mm512_store_ps(t.hold + 32 * i + 16, acc1[i]);
  }
}

// The lines of the tile's outputs (and residual), fetched a few channels
// per kernel row over the depth, so that the stores at the end find them in
// the cache instead of waiting in order for each line of 32 planes.
// Not where the planes lie a multiple of 1 KiB apart (112 x 112): there the
// 32 channels' lines share a handful of first-level cache sets, and lines
// fetched early push the weights and inputs out of them for the whole tile.
class OutputFetch {
 public:
  __attribute__((always_inline)) OutputFetch(const LanesTile& t, size_t pixels, size_t rows_per_channel)
      : t_(t), last_(pixels - 1) {
    const size_t steps = rows_per_channel * (t.block_channels[0] != 0 ? t.block_channels[0] : 1);
    // Rows that share few first-level sets would evict each other there
    // before the tile's end: theirs go to the second-level cache instead,
    // where the stores still find them far closer than in memory (the 7 x 7
    // stem's 112 x 112 planes).
    l2_ = !spread_over_sets(t.ldy);
    // Nothing to fetch while the tile only holds its partial sums.
    per_ = t.hold != nullptr ? 0 : t.channels / steps + (t.channels % steps != 0 ? 1 : 0);
  }
  __attribute__((always_inline)) void step() {
    for (size_t i = 0; i < per_ && next_ < t_.channels; ++i, ++next_) {
      const float* y = t_.y + next_ * t_.ldy;
      const float* z = t_.z != nullptr ? t_.z + next_ * t_.ldy : nullptr;
      if (l2_) {
        _mm_prefetch(reinterpret_cast<const char*>(y), _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(y + last_), _MM_HINT_T1);
        if (z != nullptr) {
          _mm_prefetch(reinterpret_cast<const char*>(z), _MM_HINT_T1);
          _mm_prefetch(reinterpret_cast<const char*>(z + last_), _MM_HINT_T1);
        }
        continue;
      }
      // For writing (the build's target flags leave out the instruction;
      // every processor with AVX-512 has it).
      __asm__ volatile("prefetchw %0" ::"m"(*y));
      __asm__ volatile("prefetchw %0" ::"m"(y[last_]));
      if (z != nullptr) {
        _mm_prefetch(reinterpret_cast<const char*>(z), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(z + last_), _MM_HINT_T0);
      }
    }
  }

 private:
  // Whether rows ldy floats apart fall into at least 16 of the 64 sets of
  // a 48 KiB, 12-way first-level cache (a row of 64-byte lines a whole
  // number of lines apart cycles through 64 / gcd(step, 64) sets).
  static bool spread_over_sets(size_t ldy) {
    const size_t bytes = ldy * sizeof(float);
    if (bytes % 64 != 0) return true;
    const size_t step = bytes / 64 % 64;
    return step != 0 && (64u >> (__builtin_ctzll(step) < 6 ? __builtin_ctzll(step) : 6)) >= 16;
  }

  const LanesTile& t_;
  size_t last_, per_ = 0, next_ = 0;
  bool l2_ = false;
};

// This tile's share of depth block b's weight lines fetched ahead into the
// second-level cache, spread over the block's channels.
class AheadFetch {
 public:
  __attribute__((always_inline)) AheadFetch(const LanesTile& t, size_t b) {
    if (t.ahead == nullptr || t.ahead[b] == nullptr) return;
    const uint64_t from = t.ahead_part * t.ahead_share[b];
    at_ = t.ahead[b] + from * 64;
    end_ = t.ahead[b] + std::min<uint64_t>(from + t.ahead_share[b], t.ahead_lines[b]) * 64;
    per_ = t.ahead_per[b];
  }
  __attribute__((always_inline)) void step() {
    for (size_t l = 0; l < per_ && at_ < end_; ++l, at_ += 64) _mm_prefetch(at_, _MM_HINT_T1);
  }

 private:
  const char *at_ = nullptr, *end_ = nullptr;
  size_t per_ = 0;
};

// R pixels per output row: MR = R (one row) or 2R (two rows, the second's
// inputs row_step floats on).
template <int MR, int SW, int R>
void lanes_tile(const LanesTile& t) {
  __m512 acc0[MR], acc1[MR];
  start_tile<MR>(t, acc0, acc1);
  const float* xc = t.x;
  const int64_t* off = t.tap_offset;
  const size_t taps = t.taps;
  OutputFetch out(t, MR, taps);
  for (size_t b = 0; b < t.blocks; ++b) {
    const float* w = t.weights[b];
    for (size_t ch = 0; ch < t.block_channels[b]; ++ch, xc += t.channel_stride) {
      for (size_t k = 0; k < taps; ++k, w += 32) {
        out.step();
        const float* p = xc + off[k];
        // The weights eight steps ahead. Not the inputs of the next
        // channels: the hardware fetches those rows well enough.
        _mm_prefetch(reinterpret_cast<const char*>(w + 256), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w + 256 + 16), _MM_HINT_T0);
        const float* q = MR > R ? p + t.row_step : p;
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
  end_tile<MR>(t, acc0, acc1);
}

// Where a kernel row's taps read for one tile: p (and q, the second row's
// start), and whether each row's first pixel lacks its first tap (left
// edge) and its last pixel its last tap (right edge): those taps fall
// outside the image and are skipped.
struct RowInputs {
  const float *p, *q;
  bool left_edge, right_edge;
};

// Tap K of a kernel row for pixels I .. End - 1. E < 0: the edges as the
// row's inputs give them; else fixed (bit 0 the left edge, bit 1 the right).
template <int MR, int SW, int R, int KW, int K, int I, int End, int E>
__attribute__((always_inline)) inline void tap_pixels(const RowInputs& in, __m512 w0, __m512 w1, __m512* acc0,
                                                      __m512* acc1) {
  if constexpr (I < End) {
    constexpr int row = I < R ? 0 : 1, i = I - row * R;
    const float* base = row == 0 ? in.p : in.q;
    if constexpr (i == 0 && K == 0) {
      if constexpr (E < 0) {
        if (!in.left_edge) broadcast_fma2<0>(base, 0, w0, w1, acc0[I], acc1[I]);
      } else if constexpr ((E & 1) == 0) {
        broadcast_fma2<0>(base, 0, w0, w1, acc0[I], acc1[I]);
      }
    } else if constexpr (i == R - 1 && K == KW - 1) {
      if constexpr (E < 0) {
        if (!in.right_edge) broadcast_fma2<(K + i * SW) * 4>(base, 0, w0, w1, acc0[I], acc1[I]);
      } else if constexpr ((E & 2) == 0) {
        broadcast_fma2<(K + i * SW) * 4>(base, 0, w0, w1, acc0[I], acc1[I]);
      }
    } else {
      broadcast_fma2<(K + i * SW) * 4>(base, 0, w0, w1, acc0[I], acc1[I]);
    }
    tap_pixels<MR, SW, R, KW, K, I + 1, End, E>(in, w0, w1, acc0, acc1);
  }
}

// Taps K .. KW - 1 of a kernel row for pixels First .. End - 1, in order.
template <int MR, int SW, int R, int KW, int First, int End, int E = -1, int K = 0>
__attribute__((always_inline)) inline void row_taps(const RowInputs& in, const float* w, __m512* acc0,
                                                    __m512* acc1) {
  if constexpr (K < KW) {
    const __m512 w0 = _mm512_load_ps(w + K * 32), w1 = _mm512_load_ps(w + K * 32 + 16);
    tap_pixels<MR, SW, R, KW, K, First, End, E>(in, w0, w1, acc0, acc1);
    row_taps<MR, SW, R, KW, First, End, E, K + 1>(in, w, acc0, acc1);
  }
}

// A kernel row's weights eight taps ahead.
template <int KW>
__attribute__((always_inline)) inline void fetch_row_weights(const float* w) {
#pragma GCC unroll 14
  for (int l = 0; l < 2 * KW; ++l) _mm_prefetch(reinterpret_cast<const char*>(w + 256 + 16 * l), _MM_HINT_T0);
}

// One kernel row of one channel: its taps for the tile's rows whose input
// row (at `row`, the second row_step on) lies inside the image, none for
// the others. `fetch`: also fetch the weights eight taps ahead.
template <int MR, int SW, int R, int KW>
__attribute__((always_inline)) inline void kernel_row(RowInputs& in, const float* row, size_t row_step,
                                                      const float* w, bool in0, bool in1, bool fetch, __m512* acc0,
                                                      __m512* acc1) {
  if (fetch) fetch_row_weights<KW>(w);
  in.p = row;
  in.q = row + row_step;
  if constexpr (MR == R) {
    if (!in0) return;
    row_taps<MR, SW, R, KW, 0, MR>(in, w, acc0, acc1);
  } else if (in0 && in1) {
    row_taps<MR, SW, R, KW, 0, MR>(in, w, acc0, acc1);
  } else if (in0) {
    row_taps<MR, SW, R, KW, 0, R>(in, w, acc0, acc1);
  } else if (in1) {
    row_taps<MR, SW, R, KW, R, MR>(in, w, acc0, acc1);
  }
}

// A tile of KH x KW kernels whose kernel rows all lie inside the image for
// each of its output rows, with its edges (E) and whether it fetches the
// weights ahead (F) fixed: the same taps in the same order as
// lanes_tile_rows, with no tests per kernel row. Most tiles are such, and
// the tests, and the flags they keep in registers, would slow them all.
template <int MR, int SW, int R, int KW, int KH, int E, bool F>
void lanes_tile_inside(const LanesTile& t) {
  __m512 acc0[MR], acc1[MR];
  start_tile<MR>(t, acc0, acc1);
  const float* xc = t.x;
  const size_t stride = t.channel_stride, row_step = t.row_step;
  OutputFetch out(t, MR, 1);
  RowInputs in;  // the edges are E
  int64_t row_off[KH];
  for (int kh = 0; kh < KH; ++kh) row_off[kh] = t.tap_offset[kh * KW];
  for (size_t b = 0; b < t.blocks; ++b) {
    const float* w = t.weights[b];
    AheadFetch ahead(t, b);
    for (size_t ch = 0; ch < t.block_channels[b]; ++ch, xc += stride, w += KH * KW * 32) {
      out.step();
      ahead.step();
#pragma GCC unroll 8
      for (int kh = 0; kh < KH; ++kh) {
        if constexpr (F) fetch_row_weights<KW>(w + kh * KW * 32);
        in.p = xc + row_off[kh];
        in.q = in.p + row_step;
        row_taps<MR, SW, R, KW, 0, MR, E>(in, w + kh * KW * 32, acc0, acc1);
      }
    }
  }
  end_tile<MR>(t, acc0, acc1);
}

// As lanes_tile for kernel rows of KW taps one input apart: a row's taps
// unrolled, their inputs at fixed displacements from the row's start, so
// that the loop's own work is paid once per row instead of once per tap;
// with KH > 0 (the kernel's rows, else read from the tile) a channel's
// rows unrolled too, and what each row reads decided once per tile. The
// same order: channel by channel, taps in kernel row-major order. Taps
// outside the image add nothing and are skipped: a kernel row above or
// below it for the tile's row (both rows: the whole kernel row), and the
// edge pixels' outer taps.
template <int MR, int SW, int R, int KW, int KH>
void lanes_tile_rows(const LanesTile& t) {
  // Full tiles (fourteen pixels) inside the image run without the tests.
  if constexpr (KH > 0 && MR == 14) {
    constexpr uint64_t all = (uint64_t{1} << KH) - 1;
    if ((t.rows_inside[0] & all) == all && (MR == R || (t.rows_inside[1] & all) == all)) {
      switch ((t.left_edge ? 1 : 0) | (t.right_edge ? 2 : 0) | (t.fetch_weights ? 4 : 0)) {
        case 0: return lanes_tile_inside<MR, SW, R, KW, KH, 0, false>(t);
        case 1: return lanes_tile_inside<MR, SW, R, KW, KH, 1, false>(t);
        case 2: return lanes_tile_inside<MR, SW, R, KW, KH, 2, false>(t);
        case 3: return lanes_tile_inside<MR, SW, R, KW, KH, 3, false>(t);
        case 4: return lanes_tile_inside<MR, SW, R, KW, KH, 0, true>(t);
        case 5: return lanes_tile_inside<MR, SW, R, KW, KH, 1, true>(t);
        case 6: return lanes_tile_inside<MR, SW, R, KW, KH, 2, true>(t);
        default: return lanes_tile_inside<MR, SW, R, KW, KH, 3, true>(t);
      }
    }
  }
  __m512 acc0[MR], acc1[MR];
  start_tile<MR>(t, acc0, acc1);
  const float* xc = t.x;
  const int64_t* off = t.tap_offset;
  const size_t kernel_rows = KH > 0 ? KH : t.taps / KW;
  const size_t stride = t.channel_stride, row_step = t.row_step;
  const bool fetch = t.fetch_weights;
  const uint64_t inside0 = t.rows_inside[0], inside1 = MR > R ? t.rows_inside[1] : 0;
  OutputFetch out(t, MR, 1);
  RowInputs in;
  in.left_edge = t.left_edge;
  in.right_edge = t.right_edge;
  int64_t row_off[KH > 0 ? KH : 1];
  for (int kh = 0; kh < KH; ++kh) row_off[kh] = off[kh * KW];
  for (size_t b = 0; b < t.blocks; ++b) {
    const float* w = t.weights[b];
    AheadFetch ahead(t, b);
    for (size_t ch = 0; ch < t.block_channels[b]; ++ch, xc += stride) {
      out.step();
      ahead.step();
      if constexpr (KH > 0) {
#pragma GCC unroll 8
        for (int kh = 0; kh < KH; ++kh)
          kernel_row<MR, SW, R, KW>(in, xc + row_off[kh], row_step, w + kh * KW * 32, (inside0 >> kh) & 1,
                                    (inside1 >> kh) & 1, fetch, acc0, acc1);
        w += KH * KW * 32;
      } else {
        for (size_t kh = 0; kh < kernel_rows; ++kh, w += KW * 32)
          kernel_row<MR, SW, R, KW>(in, xc + off[kh * KW], row_step, w, (inside0 >> kh) & 1,
                                    (inside1 >> kh) & 1, fetch, acc0, acc1);
      }
    }
  }
  end_tile<MR>(t, acc0, acc1);
}

// KW 0: tap by tap; KW 3 with KH 3: the 3 x 3 kernel, rows unrolled.
template <int MR, int SW, int R, int KW, int KH>
LanesTileFn body() {
  if constexpr (KW == 0) {
    return &lanes_tile<MR, SW, R>;
  } else {
    return &lanes_tile_rows<MR, SW, R, KW, KH>;
  }
}

template <int SW, int KW, int KH>
LanesTileFn lanes_for(uint32_t pixels, uint32_t rows) {
  if (rows == 2) {
    switch (pixels) {
      case 4: return body<4, SW, 2, KW, KH>();
      case 6: return body<6, SW, 3, KW, KH>();
      case 8: return body<8, SW, 4, KW, KH>();
      case 10: return body<10, SW, 5, KW, KH>();
      case 12: return body<12, SW, 6, KW, KH>();
      case 14: return body<14, SW, 7, KW, KH>();
      default: return nullptr;
    }
  }
  switch (pixels) {
    case 1: return body<1, SW, 1, KW, KH>();
    case 2: return body<2, SW, 2, KW, KH>();
    case 3: return body<3, SW, 3, KW, KH>();
    case 4: return body<4, SW, 4, KW, KH>();
    case 5: return body<5, SW, 5, KW, KH>();
    case 6: return body<6, SW, 6, KW, KH>();
    case 7: return body<7, SW, 7, KW, KH>();
    case 8: return body<8, SW, 8, KW, KH>();
    case 9: return body<9, SW, 9, KW, KH>();
    case 10: return body<10, SW, 10, KW, KH>();
    case 11: return body<11, SW, 11, KW, KH>();
    case 12: return body<12, SW, 12, KW, KH>();
    case 13: return body<13, SW, 13, KW, KH>();
    case 14: return body<14, SW, 14, KW, KH>();
    default: return nullptr;
  }
}

// Padded row r of one plane of h x w (wp floats): element c is input (r -
// pad_top, c - pad_left), 0 outside the input; lanes outside the row are
// neither read nor anything but 0.
__attribute__((always_inline)) inline void pad_row(const float* plane, uint64_t h, uint64_t w, uint64_t pad_top,
                                                   uint64_t pad_left, uint64_t r, uint64_t wp, float* dst) {
  const __m512 zero = _mm512_setzero_ps();
  const int64_t W = static_cast<int64_t>(w), L = static_cast<int64_t>(pad_left);
  const int64_t ih = static_cast<int64_t>(r) - static_cast<int64_t>(pad_top);
  const bool inside = ih >= 0 && ih < static_cast<int64_t>(h);
  const uintptr_t row = reinterpret_cast<uintptr_t>(plane + (inside ? ih : 0) * W);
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

}  // namespace

void pad_planes_avx512(const float* x, uint64_t planes, uint64_t h, uint64_t w, uint64_t pad_top, uint64_t pad_left,
                       uint64_t r0, uint64_t rows, uint64_t wp, float* dst) {
  pad_planes_with(pad_row, x, planes, h, w, pad_top, pad_left, r0, rows, wp, dst);
}

void interleave_padded_rows_avx512(const float* x, uint64_t channels, uint64_t h, uint64_t w, uint64_t pad_top,
                                   uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t wp, float* dst) {
  const int64_t H = static_cast<int64_t>(h);
  const uint64_t row_bytes = w * sizeof(float);
  for (uint64_t r = r0; r < r0 + rows; ++r) {
    // Each channel's input row two rows on is fetched while this row is
    // copied: the planes lie too far apart for the hardware to fetch their
    // rows ahead, and a layer's input has mostly left the core's caches by
    // the time it is copied.
    const int64_t ahead = static_cast<int64_t>(r + 2) - static_cast<int64_t>(pad_top);
    const bool fetch = ahead >= 0 && ahead < H;
    for (uint64_t c = 0; c < channels; ++c, dst += wp) {
      const float* plane = x + c * h * w;
      if (fetch) {
        const char* next = reinterpret_cast<const char*>(plane + ahead * static_cast<int64_t>(w));
        for (uint64_t b = 0; b < row_bytes; b += 64) _mm_prefetch(next + b, _MM_HINT_T0);
        _mm_prefetch(next + row_bytes - 1, _MM_HINT_T0);
      }
      pad_row(plane, h, w, pad_top, pad_left, r, wp, dst);
    }
  }
}

LanesTileFn lanes_tile_avx512(uint32_t pixels, uint32_t stride, uint32_t rows, uint32_t row_taps,
                              uint32_t kernel_rows) {
  // Rows of 3 or 7 taps unrolled (3 x 3 and 7 x 7 kernels, 1 x 3, 1 x 7);
  // other kernels tap by tap.
  const bool three = row_taps == 3 && kernel_rows == 3;
  switch (stride * 16 + (row_taps == 3 || row_taps == 7 ? row_taps : 0)) {
    case 16: return lanes_for<1, 0, 0>(pixels, rows);
    case 19: return three ? lanes_for<1, 3, 3>(pixels, rows) : lanes_for<1, 3, 0>(pixels, rows);
    case 23: return lanes_for<1, 7, 0>(pixels, rows);
    case 32: return lanes_for<2, 0, 0>(pixels, rows);
    case 35: return three ? lanes_for<2, 3, 3>(pixels, rows) : lanes_for<2, 3, 0>(pixels, rows);
    case 39: return lanes_for<2, 7, 0>(pixels, rows);
    default: return nullptr;
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
