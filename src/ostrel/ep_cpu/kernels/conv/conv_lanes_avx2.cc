// AVX2 direct convolution with output channels as the vector lanes: the
// tiles of the AVX-512 body (up to 14 consecutive pixels of one output row,
// or two whole rows of at most seven, by the 32 channels of a weight
// panel), with the same chains and the same results. 32 channels by 14
// pixels would take 56 ymm accumulators, so a tile runs as sub-tiles of 16
// channels (two vectors) by at most six pixels: 12 accumulators, the two
// weight vectors of a depth step and a broadcast input. The sub-tiles take
// turns over the depth, a few input channels at a time, their partial sums
// waiting in a small buffer in between (stored and loaded as they are, so
// each chain is unchanged): the channels' weights and inputs are then read
// from the first-level cache by every sub-tile instead of the whole weight
// panel streaming past once per sub-tile. Kernel rows of 3 or 7 taps one
// input apart run unrolled, each tap's inputs at fixed displacements from
// the row's start; these also read the image itself and skip the taps
// outside it.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/kernels/conv/avx2_lanes.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

// acc0 += x * b0 and acc1 += x * b1, x the float at Disp bytes past base,
// broadcast into a register of its own. Written in assembly so that each
// accumulator keeps its register (in unrolled depth loops GCC otherwise
// hoists later steps' broadcasts and spills); each multiply-add rounds
// once, as _mm256_fmadd_ps does.
template <int Disp>
__attribute__((always_inline)) inline void broadcast_fma2(const float* base, __m256 b0, __m256 b1, __m256& acc0,
                                                          __m256& acc1) {
  __m256 v;
  __asm__("vbroadcastss %c[d](%[p]), %[v]\n\t"
          "vfmadd231ps %[b0], %[v], %[a0]\n\t"
          "vfmadd231ps %[b1], %[v], %[a1]"
          : [a0] "+x"(acc0), [a1] "+x"(acc1), [v] "=&x"(v)
          : [p] "r"(base), [b0] "x"(b0), [b1] "x"(b1), [d] "i"(Disp));
}

// acc0..acc3 += x * b0..b2 and the eight floats at WDisp bytes past w:
// a sub-tile of all 32 channels, whose twelve accumulators and three
// weight vectors leave one register, for x; the fourth vector's weights
// are read by the multiply-add itself.
template <int Disp, int WDisp>
__attribute__((always_inline)) inline void broadcast_fma4(const float* base, __m256 b0, __m256 b1, __m256 b2,
                                                          const float* w, __m256& acc0, __m256& acc1, __m256& acc2,
                                                          __m256& acc3) {
  __m256 v;
  __asm__("vbroadcastss %c[d](%[p]), %[v]\n\t"
          "vfmadd231ps %[b0], %[v], %[a0]\n\t"
          "vfmadd231ps %[b1], %[v], %[a1]\n\t"
          "vfmadd231ps %[b2], %[v], %[a2]\n\t"
          "vfmadd231ps %c[wd](%[w]), %[v], %[a3]"
          : [a0] "+x"(acc0), [a1] "+x"(acc1), [a2] "+x"(acc2), [a3] "+x"(acc3), [v] "=&x"(v)
          : [p] "r"(base), [b0] "x"(b0), [b1] "x"(b1), [b2] "x"(b2), [w] "r"(w), [d] "i"(Disp), [wd] "i"(WDisp),
            "m"(*reinterpret_cast<const float(*)[8]>(reinterpret_cast<const char*>(w) + WDisp)));
}

// The pixels of a tile: the last kTail of them in one sub-tile of all 32
// channels (four vectors by three pixels), the others in groups of at most
// six for the sub-tiles of sixteen channels, as even as they come: group g
// is [first(g), first(g + 1)). Four pixels by sixteen channels keep only
// eight chains in flight, too few to hide the multiply-add latency, where
// five or six keep it hidden: fourteen pixels run as 5 + 6 + 3.
template <int MR>
constexpr int kTail = MR == 3 || MR == 7 || MR == 8 || MR == 9 || MR == 13 || MR == 14 ? 3 : 0;
template <int MR>
constexpr int kPairs = MR - kTail<MR>;
template <int MR>
constexpr int kGroups = (kPairs<MR> + 5) / 6;
template <int MR>
constexpr int group_first(int g) {
  return g * kPairs<MR> / kGroups<MR>;
}

// Input channels per turn of the sub-tiles: enough taps that loading and
// storing the partial sums, and the start of each turn's chains, stay a
// small part of it, while a turn's weights and inputs still fit the
// first-level cache beside the rest (144 taps: sixteen channels of a 3 x 3
// kernel, with the 32-channel tail leading each turn).
constexpr size_t kTurnTaps = 144;
inline size_t turn_channels(size_t taps) { return taps >= kTurnTaps ? 1 : (kTurnTaps + taps - 1) / taps; }

// Pixels [G0, G1)'s accumulators of one sub-tile of V vectors from its
// partial sums (pixel i's 32 channels at s + 32 i, s already at the
// sub-tile's first channel), and back. A tile's first turn (fresh) starts
// its chains from 0 in the registers: the same chains as from stored
// zeros, without storing and loading them.
template <int MR, int V, int G0, int G1>
__attribute__((always_inline)) inline void load_sums(const float* s, bool fresh, __m256 (*acc)[MR]) {
  if (fresh) {
#pragma GCC unroll 8
    for (int i = G0; i < G1; ++i)
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[v][i] = _mm256_setzero_ps();
    return;
  }
#pragma GCC unroll 8
  for (int i = G0; i < G1; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[v][i] = _mm256_load_ps(s + 32 * i + 8 * v);
}
template <int MR, int V, int G0, int G1>
__attribute__((always_inline)) inline void store_sums(float* s, __m256 (*acc)[MR]) {
#pragma GCC unroll 8
  for (int i = G0; i < G1; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm256_store_ps(s + 32 * i + 8 * v, acc[v][i]);
}

// The end of a tile from its sums: per eight channels and eight pixels, the
// bias per channel added (per lane), the block transposed (pixels become
// the lanes) and each channel's run of pixels stored: + residual, then
// ReLU as the Relu operator does it (0 > v ? 0 : v).
template <int MR, int P0>
__attribute__((always_inline)) inline void finish_block(const LanesTile& t, const float* sums, size_t cb,
                                                        size_t count) {
  constexpr int np = MR - P0 < 8 ? MR - P0 : 8;
  const __m256 zero = _mm256_setzero_ps();
  __m256 r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = i < np ? _mm256_load_ps(sums + 32 * (P0 + i) + 8 * cb) : zero;
  if (t.bias != nullptr) {
    const __m256 b = _mm256_maskload_ps(t.bias + 8 * cb, first_lanes(count));
#pragma GCC unroll 8
    for (int i = 0; i < np; ++i) r[i] = _mm256_add_ps(r[i], b);
  }
  support::transpose8(r);
  const __m256i pixels = first_lanes(np);
  float* y = t.y + 8 * cb * t.ldy + P0;
  const float* z = t.z != nullptr ? t.z + 8 * cb * t.ldy + P0 : nullptr;
  for (size_t c = 0; c < count; ++c) {
    __m256 v = r[c];
    if (z != nullptr) v = _mm256_add_ps(v, _mm256_maskload_ps(z + c * t.ldy, pixels));
    if (t.relu) v = _mm256_max_ps(zero, v);
    store_first(y + c * t.ldy, np, v);
  }
}

template <int MR>
__attribute__((always_inline)) inline void finish_tile(const LanesTile& t, const float* sums) {
  for (size_t cb = 0; cb * 8 < t.channels; ++cb) {
    const size_t count = t.channels - cb * 8 < 8 ? t.channels - cb * 8 : 8;
    finish_block<MR, 0>(t, sums, cb, count);
    if constexpr (MR > 8) finish_block<MR, 8>(t, sums, cb, count);
  }
}

// Where the tile's partial sums wait between turns: where they are to be
// left (hold), else a buffer of the tile's own; they start where an
// earlier part of the depth left them, or at 0 in the first turn's
// registers (fresh).
template <int MR>
__attribute__((always_inline)) inline float* start_tile(const LanesTile& t, float* own, bool& fresh) {
  float* sums = t.hold != nullptr ? t.hold : own;
  fresh = t.resume == nullptr;
  if (!fresh && t.resume != sums) std::memcpy(sums, t.resume, MR * 32 * sizeof(float));
  return sums;
}

// The partial sums kept for the rest of the depth (already in hold), or
// the tile finished. A tile without depth (no turn ran) sums to 0.
template <int MR>
__attribute__((always_inline)) inline void end_tile(const LanesTile& t, float* sums, bool fresh) {
  if (fresh) {
    const __m256 zero = _mm256_setzero_ps();
    for (int i = 0; i < MR * 4; ++i) _mm256_store_ps(sums + 8 * i, zero);
  }
  if (t.hold == nullptr) finish_tile<MR>(t, sums);
}

// Whether a tile's upper sixteen channels exist: a panel of at most
// sixteen leaves its upper sub-tiles out.
inline size_t halves_of(const LanesTile& t) { return t.channels > 16 ? 2 : 1; }

// The inputs of a later channel (`ahead` floats on, not in the first-level
// cache) for the row run starting at p (and at q, the second row's, with
// two rows per tile); `last` floats past its start ends it.
template <int MR, int R>
__attribute__((always_inline)) inline void fetch_next_channel(const float* p, const float* q, size_t ahead,
                                                              size_t last) {
  // Every line of the run: a run of more than 16 floats (stride 2, wide
  // kernels) spans three or four lines, not only its first and last.
  for (size_t o = 0; o < last; o += 16) _mm_prefetch(reinterpret_cast<const char*>(p + ahead + o), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p + ahead + last), _MM_HINT_T0);
  if (MR > R) {
    for (size_t o = 0; o < last; o += 16) _mm_prefetch(reinterpret_cast<const char*>(q + ahead + o), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(q + ahead + last), _MM_HINT_T0);
  }
}

// The lines of the tile's outputs (and residual), fetched a few channels
// per turn over the depth, so that the stores at the end find them in the
// cache instead of waiting in order for each line of 32 planes. Rows that
// share few first-level sets go to the second-level cache instead (the
// fetched lines would push the weights and inputs out of those sets).
class OutputFetch {
 public:
  __attribute__((always_inline)) OutputFetch(const LanesTile& t, size_t pixels, size_t rows_per_channel)
      : t_(t), last_(pixels - 1) {
    const size_t steps = rows_per_channel * (t.block_channels[0] != 0 ? t.block_channels[0] : 1);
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
      // processors without it take it as a no-op hint).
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
  // the first-level cache (a row of 64-byte lines a whole number of lines
  // apart cycles through 64 / gcd(step, 64) sets).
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

// Where a kernel row's taps read for one tile: p (and q, the second row's
// start), and whether each row's first pixel lacks its first tap (left
// edge) and its last pixel its last tap (right edge): those taps fall
// outside the image and are skipped.
struct RowInputs {
  const float *p, *q;
  bool left_edge, right_edge;
};

// Pixel I's multiply-adds of one tap: V vectors of weights (wv, the
// fourth at WDisp bytes past w).
template <int MR, int V, int I, int Disp, int WDisp>
__attribute__((always_inline)) inline void tap_fma(const float* base, const __m256* wv, const float* w,
                                                   __m256 (*acc)[MR]) {
  if constexpr (V == 2) {
    broadcast_fma2<Disp>(base, wv[0], wv[1], acc[0][I], acc[1][I]);
  } else {
    broadcast_fma4<Disp, WDisp>(base, wv[0], wv[1], wv[2], w, acc[0][I], acc[1][I], acc[2][I], acc[3][I]);
  }
}

// Tap K of a kernel row for pixels I .. End - 1. E < 0: the edges as the
// row's inputs give them; else fixed (bit 0 the left edge, bit 1 the right).
template <int MR, int SW, int R, int KW, int K, int I, int End, int E, int V>
__attribute__((always_inline)) inline void tap_pixels(const RowInputs& in, const __m256* wv, const float* w,
                                                      __m256 (*acc)[MR]) {
  if constexpr (I < End) {
    constexpr int row = I < R ? 0 : 1, i = I - row * R, WD = (K * 32 + 24) * 4;
    const float* base = row == 0 ? in.p : in.q;
    if constexpr (i == 0 && K == 0) {
      if constexpr (E < 0) {
        if (!in.left_edge) tap_fma<MR, V, I, 0, WD>(base, wv, w, acc);
      } else if constexpr ((E & 1) == 0) {
        tap_fma<MR, V, I, 0, WD>(base, wv, w, acc);
      }
    } else if constexpr (i == R - 1 && K == KW - 1) {
      if constexpr (E < 0) {
        if (!in.right_edge) tap_fma<MR, V, I, (K + i * SW) * 4, WD>(base, wv, w, acc);
      } else if constexpr ((E & 2) == 0) {
        tap_fma<MR, V, I, (K + i * SW) * 4, WD>(base, wv, w, acc);
      }
    } else {
      tap_fma<MR, V, I, (K + i * SW) * 4, WD>(base, wv, w, acc);
    }
    tap_pixels<MR, SW, R, KW, K, I + 1, End, E, V>(in, wv, w, acc);
  }
}

// Taps K .. KW - 1 of a kernel row for pixels First .. End - 1, in order;
// w at the sub-tile's channels of the row's first tap.
template <int MR, int SW, int R, int KW, int First, int End, int E, int V, int K = 0>
__attribute__((always_inline)) inline void row_taps(const RowInputs& in, const float* w, __m256 (*acc)[MR]) {
  if constexpr (K < KW && First < End) {
    __m256 wv[3];
#pragma GCC unroll 3
    for (int v = 0; v < (V < 3 ? V : 3); ++v) wv[v] = _mm256_load_ps(w + K * 32 + 8 * v);
    tap_pixels<MR, SW, R, KW, K, First, End, E, V>(in, wv, w, acc);
    row_taps<MR, SW, R, KW, First, End, E, V, K + 1>(in, w, acc);
  }
}

// One turn of a sub-tile: pixels [G0, G1) by 8 V channels (w and sums
// already at them) over `count` input channels from xc on.
struct Turn {
  const float* xc;
  const float* w;
  size_t count;
  float* sums;
  bool fresh;
};

// A turn tap by tap: tap k of a channel reads pixel i's input at off[k] + i
// * SW (row_step further for the second row's pixels).
template <int MR, int SW, int R, int G0, int G1, int V>
__attribute__((noinline)) void taps_turn(const LanesTile& t, const Turn& u) {
  __m256 acc[V][MR];
  load_sums<MR, V, G0, G1>(u.sums, u.fresh, acc);
  const float* xc = u.xc;
  const float* w = u.w;
  RowInputs in{};
  for (size_t ch = 0; ch < u.count; ++ch, xc += t.channel_stride)
    for (size_t k = 0; k < t.taps; ++k, w += 32) {
      in.p = xc + t.tap_offset[k];
      in.q = in.p + t.row_step;
      row_taps<MR, SW, R, 1, G0, G1, 0, V>(in, w, acc);
    }
  store_sums<MR, V, G0, G1>(u.sums, acc);
}

// Turns of every pixel group, one after the other.
template <int MR, int SW, int R, int G = 0>
__attribute__((always_inline)) inline void taps_groups(const LanesTile& t, const Turn& u) {
  if constexpr (G < kGroups<MR>) {
    taps_turn<MR, SW, R, group_first<MR>(G), group_first<MR>(G + 1), 2>(t, u);
    taps_groups<MR, SW, R, G + 1>(t, u);
  }
}

// A turn of the whole tile: each half's groups, then the tail (one
// sub-tile of 32 channels, or of sixteen where the upper half is missing).
template <int MR, int SW, int R>
__attribute__((always_inline)) inline void taps_tile_turn(const LanesTile& t, const Turn& u, size_t halves) {
  for (size_t h = 0; h < halves; ++h)
    taps_groups<MR, SW, R>(t, Turn{u.xc, u.w + 16 * h, u.count, u.sums + 16 * h, u.fresh});
  if constexpr (kTail<MR> > 0) {
    if (halves == 2) {
      taps_turn<MR, SW, R, kPairs<MR>, MR, 4>(t, u);
    } else {
      taps_turn<MR, SW, R, kPairs<MR>, MR, 2>(t, u);
    }
  }
}

// R pixels per output row: MR = R (one row) or 2R (two rows, the second's
// inputs row_step floats on).
template <int MR, int SW, int R>
void lanes_tile(const LanesTile& t) {
  alignas(64) float own[MR * 32];
  bool fresh;
  float* sums = start_tile<MR>(t, own, fresh);
  const float* xc = t.x;
  const int64_t* off = t.tap_offset;
  const size_t taps = t.taps, halves = halves_of(t), per_turn = turn_channels(taps);
  OutputFetch out(t, MR, taps);
  for (size_t b = 0; b < t.blocks; ++b) {
    const float* w = t.weights[b];
    const size_t channels = t.block_channels[b];
    for (size_t ch = 0; ch < channels;) {
      const size_t count = std::min(per_turn, channels - ch);
      // The turn's weights eight taps ahead, and its inputs of the channels
      // after it (a plane further on, not in the first-level cache).
      for (size_t k = 0; k < count * taps; ++k) {
        out.step();
        const float* wk = w + 32 * k;
        _mm_prefetch(reinterpret_cast<const char*>(wk + 256), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(wk + 256 + 16), _MM_HINT_T0);
        const float* p = xc + (k / taps) * t.channel_stride + off[k % taps];
        fetch_next_channel<MR, R>(p, p + t.row_step, count * t.channel_stride, (R - 1) * SW);
      }
      taps_tile_turn<MR, SW, R>(t, Turn{xc, w, count, sums, fresh}, halves);
      fresh = false;
      ch += count;
      xc += count * t.channel_stride;
      w += count * taps * 32;
    }
  }
  end_tile<MR>(t, sums, fresh);
}

// What the kernel rows read for a tile: where each starts in a channel,
// and bit kh of inside0 (inside1) set where kernel row kh lies inside the
// image for the tile's first (second) row.
template <int KH>
struct KernelRows {
  int64_t off[KH > 0 ? KH : 1];
  size_t rows;
  uint64_t inside0, inside1;
};

// One kernel row of a sub-tile's turn: its taps for the tile's rows whose
// input row lies inside the image, none for the others. Inside: every
// kernel row lies inside for both rows, no tests.
template <int MR, int SW, int R, int KW, int G0, int G1, int E, bool Inside, int V>
__attribute__((always_inline)) inline void kernel_row(RowInputs& in, const float* row, size_t row_step,
                                                      const float* w, bool in0, bool in1, __m256 (*acc)[MR]) {
  constexpr int Mid0 = G0 > R ? G0 : R, Mid1 = G1 < R ? G1 : R;
  in.p = row;
  in.q = row + row_step;
  if constexpr (Inside) {
    row_taps<MR, SW, R, KW, G0, G1, E, V>(in, w, acc);
  } else if constexpr (MR == R) {
    if (in0) row_taps<MR, SW, R, KW, G0, G1, E, V>(in, w, acc);
  } else if (in0 && in1) {
    row_taps<MR, SW, R, KW, G0, G1, E, V>(in, w, acc);
  } else if (in0) {
    row_taps<MR, SW, R, KW, G0, Mid1, E, V>(in, w, acc);
  } else if (in1) {
    row_taps<MR, SW, R, KW, Mid0, G1, E, V>(in, w, acc);
  }
}

// A turn of kernel rows of KW taps one input apart, a channel's rows
// unrolled where KH > 0 (the kernel's height; else rows.rows of them).
template <int MR, int SW, int R, int KW, int KH, int E, bool Inside, int G0, int G1, int V>
__attribute__((noinline)) void rows_turn(const LanesTile& t, const KernelRows<KH>& rows, const Turn& u) {
  __m256 acc[V][MR];
  load_sums<MR, V, G0, G1>(u.sums, u.fresh, acc);
  const float* xc = u.xc;
  const float* w = u.w;
  const size_t stride = t.channel_stride, row_step = t.row_step;
  const uint64_t inside0 = rows.inside0, inside1 = rows.inside1;
  RowInputs in;
  in.left_edge = t.left_edge;
  in.right_edge = t.right_edge;
  for (size_t ch = 0; ch < u.count; ++ch, xc += stride) {
    if constexpr (KH > 0) {
#pragma GCC unroll 8
      for (int kh = 0; kh < KH; ++kh)
        kernel_row<MR, SW, R, KW, G0, G1, E, Inside, V>(in, xc + rows.off[kh], row_step, w + kh * KW * 32,
                                                        (inside0 >> kh) & 1, (inside1 >> kh) & 1, acc);
      w += KH * KW * 32;
    } else {
      for (size_t kh = 0; kh < rows.rows; ++kh, w += KW * 32)
        kernel_row<MR, SW, R, KW, G0, G1, E, Inside, V>(in, xc + t.tap_offset[kh * KW], row_step, w,
                                                        (inside0 >> kh) & 1, (inside1 >> kh) & 1, acc);
    }
  }
  store_sums<MR, V, G0, G1>(u.sums, acc);
}

template <int MR, int SW, int R, int KW, int KH, int E, bool Inside, int G = 0>
__attribute__((always_inline)) inline void rows_groups(const LanesTile& t, const KernelRows<KH>& rows,
                                                       const Turn& u) {
  if constexpr (G < kGroups<MR>) {
    rows_turn<MR, SW, R, KW, KH, E, Inside, group_first<MR>(G), group_first<MR>(G + 1), 2>(t, rows, u);
    rows_groups<MR, SW, R, KW, KH, E, Inside, G + 1>(t, rows, u);
  }
}

// As taps_tile_turn, by kernel rows, the tail first: it reads all 32
// channels' weights of each tap, bringing the turn's weights into the
// first-level cache in one pass for the groups after it.
template <int MR, int SW, int R, int KW, int KH, int E, bool Inside>
__attribute__((always_inline)) inline void rows_tile_turn(const LanesTile& t, const KernelRows<KH>& rows,
                                                          const Turn& u, size_t halves) {
  if constexpr (kTail<MR> > 0) {
    if (halves == 2) {
      rows_turn<MR, SW, R, KW, KH, E, Inside, kPairs<MR>, MR, 4>(t, rows, u);
    } else {
      rows_turn<MR, SW, R, KW, KH, E, Inside, kPairs<MR>, MR, 2>(t, rows, u);
    }
  }
  for (size_t h = 0; h < halves; ++h)
    rows_groups<MR, SW, R, KW, KH, E, Inside>(t, rows, Turn{u.xc, u.w + 16 * h, u.count, u.sums + 16 * h, u.fresh});
}

// A kernel row's weights eight taps ahead.
template <int KW>
__attribute__((always_inline)) inline void fetch_row_weights(const float* w) {
#pragma GCC unroll 14
  for (int l = 0; l < 2 * KW; ++l) _mm_prefetch(reinterpret_cast<const char*>(w + 256 + 16 * l), _MM_HINT_T0);
}

// The fetches of one turn's channels: the output lines and weights of the
// next task per channel, and each kernel row's weights eight taps ahead
// where the tile fetches weights. Not the inputs of the channels after the
// turn: the hardware fetches those rows well enough, and fetching them too
// only crowds the cache.
template <int KW, int KH>
__attribute__((always_inline)) inline void fetch_turn(const LanesTile& t, const KernelRows<KH>& rows,
                                                      const float* w, size_t count, OutputFetch& out,
                                                      AheadFetch& ahead) {
  for (size_t ch = 0; ch < count; ++ch) {
    out.step();
    ahead.step();
    if (t.fetch_weights)
      for (size_t kh = 0; kh < rows.rows; ++kh, w += KW * 32) fetch_row_weights<KW>(w);
  }
}

// As lanes_tile for kernel rows of KW taps one input apart: a row's taps
// unrolled, their inputs at fixed displacements from the row's start, so
// that the loop's own work is paid once per row instead of once per tap;
// with KH > 0 (the kernel's rows, else read from the tile) a channel's
// rows unrolled too, and what each row reads decided once per tile. The
// same order: channel by channel, taps in kernel row-major order. Taps
// outside the image add nothing and are skipped: a kernel row above or
// below it for the tile's row (both rows: the whole kernel row), and the
// edge pixels' outer taps. E and Inside: the edges fixed and every kernel
// row inside (full tiles, most of them), with no tests per kernel row.
template <int MR, int SW, int R, int KW, int KH, int E, bool Inside>
void lanes_tile_rows_with(const LanesTile& t) {
  alignas(64) float own[MR * 32];
  bool fresh;
  float* sums = start_tile<MR>(t, own, fresh);
  const float* xc = t.x;
  const size_t taps = t.taps, halves = halves_of(t), per_turn = turn_channels(taps);
  KernelRows<KH> rows;
  rows.rows = KH > 0 ? KH : taps / KW;
  for (int kh = 0; kh < KH; ++kh) rows.off[kh] = t.tap_offset[kh * KW];
  rows.inside0 = t.rows_inside[0];
  rows.inside1 = MR > R ? t.rows_inside[1] : 0;
  OutputFetch out(t, MR, 1);
  for (size_t b = 0; b < t.blocks; ++b) {
    const float* w = t.weights[b];
    const size_t channels = t.block_channels[b];
    AheadFetch ahead(t, b);
    for (size_t ch = 0; ch < channels;) {
      const size_t count = std::min(per_turn, channels - ch);
      fetch_turn<KW, KH>(t, rows, w, count, out, ahead);
      rows_tile_turn<MR, SW, R, KW, KH, E, Inside>(t, rows, Turn{xc, w, count, sums, fresh}, halves);
      fresh = false;
      ch += count;
      xc += count * t.channel_stride;
      w += count * taps * 32;
    }
  }
  end_tile<MR>(t, sums, fresh);
}

template <int MR, int SW, int R, int KW, int KH>
void lanes_tile_rows(const LanesTile& t) {
  // Full tiles (fourteen pixels) inside the image run without the tests.
  if constexpr (KH > 0 && MR == 14) {
    constexpr uint64_t all = (uint64_t{1} << KH) - 1;
    if ((t.rows_inside[0] & all) == all && (MR == R || (t.rows_inside[1] & all) == all)) {
      switch ((t.left_edge ? 1 : 0) | (t.right_edge ? 2 : 0)) {
        case 0: return lanes_tile_rows_with<MR, SW, R, KW, KH, 0, true>(t);
        case 1: return lanes_tile_rows_with<MR, SW, R, KW, KH, 1, true>(t);
        case 2: return lanes_tile_rows_with<MR, SW, R, KW, KH, 2, true>(t);
        default: return lanes_tile_rows_with<MR, SW, R, KW, KH, 3, true>(t);
      }
    }
  }
  lanes_tile_rows_with<MR, SW, R, KW, KH, -1, false>(t);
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

}  // namespace

LanesTileFn lanes_tile_avx2(uint32_t pixels, uint32_t stride, uint32_t rows, uint32_t row_taps,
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

