// AVX-512 kernels of the packed convolution product: output tiles of up to
// 12 channels by 32 columns (two zmm accumulators per channel), and the
// packing of 32 output columns of the image, row by row of the depth,
// straight from the input planes (masked loads for unit column stride,
// loads and a permute for stride 2, gathers otherwise).
#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "ostrel/ep_cpu/gemm/broadcast_fma_avx512.h"
#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"

namespace ostrel::cpu::conv_gemm_detail {
namespace {

constexpr size_t kNr = 32;

// Bits [first, end) of a 64-bit mask (0 <= first <= end <= 64).
inline uint64_t bit_range(uint64_t first, uint64_t end) {
  const uint64_t hi = end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1;
  const uint64_t lo = first >= 64 ? ~uint64_t{0} : (uint64_t{1} << first) - 1;
  return hi & ~lo;
}

// p + offset floats, where p + offset may lie outside the plane: only lanes
// inside it are ever read.
inline const float* shifted(const float* p, int64_t offset) {
  return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(offset * 4));
}

template <int MR>
__attribute__((always_inline)) inline void zero_tile(__m512* acc0, __m512* acc1) {
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    acc0[i] = _mm512_setzero_ps();
    acc1[i] = _mm512_setzero_ps();
  }
}

// One depth step: acc[i] += a[i] * (b0, b1) for every row i.
template <int MR>
__attribute__((always_inline)) inline void update(__m512* acc0, __m512* acc1, const float* a, __m512 b0, __m512 b1) {
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    const __m512 av = _mm512_set1_ps(a[i]);
    acc0[i] = _mm512_fmadd_ps(av, b0, acc0[i]);
    acc1[i] = _mm512_fmadd_ps(av, b1, acc1[i]);
  }
}

// C = acc (first) or C += acc; on the last block + bias per row, then the
// residual z (null: none; laid out as C) and then ReLU, the Relu operator's
// own 0 > v ? 0 : v (NaN and -0 pass), so that a fused Relu or residual
// block gives every element the bits of its separate nodes.
// A full tile (all rows, 32 columns) takes plain loads and stores.
template <int MR>
__attribute__((always_inline)) inline void store_tile(const __m512* acc0, const __m512* acc1, float* c, size_t ldc,
                                                      size_t rows, size_t cols, bool first, bool last,
                                                      const float* bias, bool relu, const float* z) {
  const __m512 zero = _mm512_setzero_ps();
  auto finish = [&](int i, __m512& r0, __m512& r1, __mmask16 m0, __mmask16 m1) __attribute__((always_inline)) {
    if (last) {
      if (bias != nullptr) {
        const __m512 bv = _mm512_set1_ps(bias[i]);
        r0 = _mm512_add_ps(r0, bv);
        r1 = _mm512_add_ps(r1, bv);
      }
      if (z != nullptr) {
        r0 = _mm512_add_ps(r0, _mm512_maskz_loadu_ps(m0, z + i * ldc));
        r1 = _mm512_add_ps(r1, _mm512_maskz_loadu_ps(m1, z + i * ldc + 16));
      }
      if (relu) {
        // The masked form: the plain one trips a false warning of GCC 12.
        r0 = _mm512_mask_max_ps(r0, 0xFFFF, zero, r0);
        r1 = _mm512_mask_max_ps(r1, 0xFFFF, zero, r1);
      }
    }
  };
  if (rows == static_cast<size_t>(MR) && cols == kNr) {
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      float* cr = c + i * ldc;
      __m512 r0 = acc0[i], r1 = acc1[i];
      if (!first) {
        r0 = _mm512_add_ps(r0, _mm512_loadu_ps(cr));
        r1 = _mm512_add_ps(r1, _mm512_loadu_ps(cr + 16));
      }
      finish(i, r0, r1, 0xFFFF, 0xFFFF);
      _mm512_storeu_ps(cr, r0);
      _mm512_storeu_ps(cr + 16, r1);
    }
    return;
  }
  const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : 0;
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    if (static_cast<size_t>(i) >= rows) break;
    float* cr = c + i * ldc;
    __m512 r0 = acc0[i], r1 = acc1[i];
    if (!first) {
      r0 = _mm512_add_ps(r0, _mm512_maskz_loadu_ps(m0, cr));
      r1 = _mm512_add_ps(r1, _mm512_maskz_loadu_ps(m1, cr + 16));
    }
    finish(i, r0, r1, m0, m1);
    _mm512_mask_storeu_ps(cr, m0, r0);
    _mm512_mask_storeu_ps(cr + 16, m1, r1);
  }
}

// The lines of a tile laid out as the output (rows of 32 floats, ldc
// apart), read at its end: fetched at its start (null: none), so that the
// end does not wait for each. Used for the output when an earlier depth
// block wrote it, and for the residual on the last block.
template <int MR>
__attribute__((always_inline)) inline void fetch_tile(const float* p, size_t ldc, size_t rows) {
  if (p == nullptr) return;
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    if (static_cast<size_t>(i) >= rows) break;
    _mm_prefetch(reinterpret_cast<const char*>(p + i * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + i * ldc + 16), _MM_HINT_T0);
  }
}

// The output lines a tile stores, fetched for writing as it starts where no
// earlier depth block wrote them: a layer's output mostly lies outside the
// caches (its buffer last held an earlier layer's values), and stored
// unfetched, each line stalls the tile's end. Only the tile's own columns:
// past them lie lines that another task may be writing.
template <int MR>
__attribute__((always_inline)) inline void fetch_tile_for_write(float* c, size_t ldc, size_t rows, size_t cols) {
  if (cols == 0) return;
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    if (static_cast<size_t>(i) >= rows) break;
    float* row = c + i * ldc;
    __builtin_prefetch(row, 1, 3);
    if (cols > 16) __builtin_prefetch(row + 16, 1, 3);
    __builtin_prefetch(row + cols - 1, 1, 3);
  }
}

// Runs `steps` depth steps, eight at a time: step(u) is step u of the
// group of eight (u an integral constant, so that the group's operands sit
// at fixed displacements from one base), advance(n) moves the bases n steps
// on. On the way it fetches the `lines` cache lines from `ahead` (the
// weight panel the caller reads next): a few per eight steps, so that they
// do not queue for the fill buffers in front of the tile's own loads.
template <class Step, class Advance, int... U>
__attribute__((always_inline)) inline void eight_steps(Step& step, Advance& advance,
                                                       std::integer_sequence<int, U...>) {
  (step(std::integral_constant<int, U>{}), ...);
  advance(8);
}

template <class Step, class Advance>
__attribute__((always_inline)) inline void steps_fetching(size_t steps, Step&& step, Advance&& advance,
                                                          const char* ahead, size_t lines) {
  const size_t groups = steps / 8;
  const size_t per_group = groups == 0 ? 0 : (lines + groups - 1) / groups;
  size_t issued = 0, p = 0;
  for (; p + 8 <= steps; p += 8) {
    for (size_t l = 0; l < per_group && issued < lines; ++l, ++issued) _mm_prefetch(ahead + issued * 64, _MM_HINT_T1);
    eight_steps(step, advance, std::make_integer_sequence<int, 8>{});
  }
  for (; p < steps; ++p) {
    step(std::integral_constant<int, 0>{});
    advance(1);
  }
  for (; issued < lines; ++issued) _mm_prefetch(ahead + issued * 64, _MM_HINT_T1);
}

// c0 += a[Disp / 4] * b0, the weight broadcast by the multiply-add itself.
template <int Disp>
__attribute__((always_inline)) inline void fma_row1(const float* a, __m512 b0, __m512& c0) {
  __asm__("vfmadd231ps %c[d](%[a])%{1to16%}, %[b0], %[c0]" : [c0] "+v"(c0) : [a] "r"(a), [b0] "v"(b0), [d] "i"(Disp));
}

// Depth step U of a group (weights a[U * MR .. U * MR + MR)) of a tile of
// NV vectors of columns: acc0[i] (+ acc1[i]) += a[i] * (b0, b1) for rows
// I .. MR - 1, in row order.
template <int MR, int NV, int U, int I = 0>
__attribute__((always_inline)) inline void update_tile(__m512* acc0, __m512* acc1, const float* a, __m512 b0,
                                                       __m512 b1) {
  if constexpr (I < MR) {
    if constexpr (NV == 2) {
      broadcast_fma2<(U * MR + I) * 4>(a, 0, b0, b1, acc0[I], acc1[I]);
    } else {
      fma_row1<(U * MR + I) * 4>(a, b0, acc0[I]);
    }
    update_tile<MR, NV, U, I + 1>(acc0, acc1, a, b0, b1);
  }
}

// Stores one column of a panel's outputs held with the rows as lanes (lane
// i: row i): C = v (first) or C += v; on the last block + bias, then the
// residual z (null: none; laid out as C) and ReLU, as the tile does.
inline void store_lanes_column(__m512 acc, float* c, size_t ldc, size_t rows, bool first, bool last,
                               const float* bias, bool relu, const float* z) {
  alignas(64) float v[16];
  _mm512_store_ps(v, acc);
  for (size_t i = 0; i < rows; ++i) {
    float* out = c + i * ldc;
    float r = first ? v[i] : v[i] + *out;
    if (last) {
      if (bias != nullptr) r = r + bias[i];
      if (z != nullptr) r = r + z[i * ldc];
      if (relu) r = 0.0f > r ? 0.0f : r;
    }
    *out = r;
  }
}

// The T columns after a narrow tile, one depth step: the step's MR weights
// as lanes times each column's input (col[t]), one chain per column.
template <int MR, int T>
__attribute__((always_inline)) inline void tail_step(__m512* acct, const float* a, const float* col) {
  if constexpr (T > 0) {
    const __m512 av = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << MR) - 1), a);
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) acct[t] = _mm512_fmadd_ps(av, _mm512_set1_ps(col[t]), acct[t]);
  }
}

// Stores those T columns, columns 16 .. 16 + T of the tile.
template <int T>
__attribute__((always_inline)) inline void store_tail(const __m512* acct, float* c, size_t ldc, size_t rows,
                                                      bool first, bool last, const float* bias, bool relu,
                                                      const float* z) {
#pragma GCC unroll 4
  for (int t = 0; t < T; ++t)
    store_lanes_column(acct[t], c + 16 + t, ldc, rows, first, last, bias, relu, z != nullptr ? z + 16 + t : nullptr);
}

// A tile's start: its accumulators (T of them for the columns after a
// narrow tile) zeroed and the output's lines fetched: to be read when an
// earlier depth block wrote them, else for writing.
template <int MR, int T>
__attribute__((always_inline)) inline void start_tile(__m512* acc0, __m512* acc1, __m512* acct, float* c,
                                                      size_t ldc, size_t rows, size_t cols, bool first) {
  zero_tile<MR>(acc0, acc1);
#pragma GCC unroll 4
  for (int t = 0; t < T; ++t) acct[t] = _mm512_setzero_ps();
  if (first) {
    fetch_tile_for_write<MR>(c, ldc, rows, cols);
  } else {
    fetch_tile<MR>(c, ldc, rows);
  }
}

// A tile's end: its columns stored, then the T columns after a narrow tile.
template <int MR, int T>
__attribute__((always_inline)) inline void end_tile(const __m512* acc0, const __m512* acc1, const __m512* acct,
                                                    float* c, size_t ldc, size_t rows, size_t cols, bool first,
                                                    bool last, const float* bias, bool relu, const float* z) {
  store_tile<MR>(acc0, acc1, c, ldc, rows, T > 0 ? 16 : cols, first, last, bias, relu, z);
  store_tail<T>(acct, c, ldc, rows, first, last, bias, relu, z);
}

// A tile of at most 16 columns (NV = 1) runs only the first vector: half
// the multiply-adds of a full tile. With T > 0 (NV = 1), T more columns,
// floats 16 .. 16 + T of each depth step of B, run with the rows as lanes
// (one multiply-add chain per column, hidden behind the tile's own).
template <int MR, int NV, int T = 0>
void tile(size_t kc, const float* a, const float* b, float* c, size_t ldc, size_t rows, size_t cols, bool first,
          bool last, const float* bias, bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  static_assert(T == 0 || NV == 1);
  __m512 acc0[MR], acc1[MR], acct[T > 0 ? T : 1];
  start_tile<MR, T>(acc0, acc1, acct, c, ldc, rows, cols, first);
  fetch_tile<MR>(last ? z : nullptr, ldc, rows);
  auto step = [&](auto u) __attribute__((always_inline)) {
    constexpr int U = decltype(u)::value;
    tail_step<MR, T>(acct, a + U * MR, b + U * kNr + 16);
    update_tile<MR, NV, U>(acc0, acc1, a, _mm512_load_ps(b + U * kNr),
                           NV == 2 ? _mm512_load_ps(b + U * kNr + 16) : _mm512_setzero_ps());
  };
  auto advance = [&](size_t n) __attribute__((always_inline)) {
    a += n * MR;
    b += n * kNr;
  };
  steps_fetching(kc, step, advance, reinterpret_cast<const char*>(ahead), ahead == nullptr ? 0 : ahead_lines);
  end_tile<MR, T>(acc0, acc1, acct, c, ldc, rows, cols, first, last, bias, relu, z);
}

// One input vector through a channel's BatchNormalization: the rounded
// forms of the operations keep the compiler from fusing the multiplication
// and the addition, so each is rounded on its own as the normalisation
// kernel rounds it. Scaled only (mean 0, divisor 1), the subtraction and
// division, which give x back exactly, are skipped.
template <bool Relu, bool Scaled>
__attribute__((always_inline)) inline __m512 normalize(__m512 x, __m512 mean, __m512 divisor, __m512 scale,
                                                      __m512 bias) {
  // The masked forms over every lane: the plain ones trip a false warning
  // of GCC 12.
  constexpr int kCur = _MM_FROUND_CUR_DIRECTION;
  __m512 q = x;
  if constexpr (!Scaled) {
    const __m512 d = _mm512_mask_sub_round_ps(x, 0xFFFF, x, mean, kCur);
    q = _mm512_mask_div_round_ps(d, 0xFFFF, d, divisor, kCur);
  }
  const __m512 p = _mm512_mask_mul_round_ps(q, 0xFFFF, scale, q, kCur);
  const __m512 v = _mm512_mask_add_round_ps(p, 0xFFFF, p, bias, kCur);
  return Relu ? _mm512_mask_max_ps(v, 0xFFFF, _mm512_setzero_ps(), v) : v;
}

// How the packing tile reads its input: as it is, or through the channel's
// BatchNormalization (then its ReLU).
enum class Input { kPlain, kNormalised, kNormalisedRelu, kScaled, kScaledRelu };

// The tile for a pointwise problem's first row panel: B read from the
// image (depth step p is the run at x + p * plane) and stored into the
// packed panel on the way, so that no separate packing pass reads the image.
// Normalised, each value goes through channel norm[p] first, and the lanes
// past `cols` hold zeros.
template <int MR, int NV, int T = 0, Input In = Input::kPlain>
void tile_packing_from(size_t kc, const float* a, const float* x, size_t plane, const norm::BatchNormChannel* norm,
                       float* packed, float* c, size_t ldc, size_t rows, size_t cols, bool first, bool last,
                       const float* bias, bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  static_assert(T == 0 || NV == 1);
  static_assert(In == Input::kPlain || (NV == 2 && T == 0));
  __m512 acc0[MR], acc1[MR], acct[T > 0 ? T : 1];
  start_tile<MR, T>(acc0, acc1, acct, c, ldc, rows, cols, first);
  fetch_tile<MR>(last ? z : nullptr, ldc, rows);
  const __mmask16 tail_lanes = static_cast<__mmask16>((1u << T) - 1);
  const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1) : 0;
  // The planes' rows lie too far apart for the hardware to fetch ahead.
  constexpr size_t kAhead = 16;
  const float* fetch = x + kAhead * plane;
  const float* fetch_end = x + kc * plane;
  auto step = [&](auto u) __attribute__((always_inline)) {
    constexpr int U = decltype(u)::value;
    if (fetch < fetch_end) {
      _mm_prefetch(reinterpret_cast<const char*>(fetch), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(fetch + 16), _MM_HINT_T0);
    }
    // The next column panel's lines of this plane, into the second-level
    // cache: a layer's input has often left it (a pool or a block of
    // branches ran since it was written), and the next tile then finds
    // it a whole tile earlier than the fetch above can.
    _mm_prefetch(reinterpret_cast<const char*>(x + kNr), _MM_HINT_T1);
    _mm_prefetch(reinterpret_cast<const char*>(x + kNr + 16), _MM_HINT_T1);
    fetch += plane;
    __m512 b0 = _mm512_maskz_loadu_ps(m0, x);
    __m512 b1 = NV == 2 ? _mm512_maskz_loadu_ps(m1, x + 16) : _mm512_setzero_ps();
    if constexpr (In != Input::kPlain) {
      const norm::BatchNormChannel& ch = norm[U];
      const __m512 mean = _mm512_set1_ps(ch.mean), divisor = _mm512_set1_ps(ch.divisor);
      const __m512 scale = _mm512_set1_ps(ch.scale), shift = _mm512_set1_ps(ch.bias);
      constexpr bool kRelu = In == Input::kNormalisedRelu || In == Input::kScaledRelu;
      constexpr bool kScaled = In == Input::kScaled || In == Input::kScaledRelu;
      b0 = _mm512_maskz_mov_ps(m0, normalize<kRelu, kScaled>(b0, mean, divisor, scale, shift));
      b1 = _mm512_maskz_mov_ps(m1, normalize<kRelu, kScaled>(b1, mean, divisor, scale, shift));
    }
    float* out = packed + U * kNr;
    _mm512_store_ps(out, b0);
    if (NV == 2) _mm512_store_ps(out + 16, b1);
    if constexpr (T > 0) {
      _mm512_store_ps(out + 16, _mm512_maskz_loadu_ps(tail_lanes, x + 16));
      tail_step<MR, T>(acct, a + U * MR, x + 16);
    }
    update_tile<MR, NV, U>(acc0, acc1, a, b0, b1);
    x += plane;
  };
  auto advance = [&](size_t n) __attribute__((always_inline)) {
    a += n * MR;
    packed += n * kNr;
    if constexpr (In != Input::kPlain) norm += n;
  };
  steps_fetching(kc, step, advance, reinterpret_cast<const char*>(ahead), ahead == nullptr ? 0 : ahead_lines);
  end_tile<MR, T>(acc0, acc1, acct, c, ldc, rows, cols, first, last, bias, relu, z);
}

template <int MR, int NV, int T = 0>
void tile_packing(size_t kc, const float* a, const float* x, size_t plane, float* packed, float* c, size_t ldc,
                  size_t rows, size_t cols, bool first, bool last, const float* bias, bool relu, const float* z,
                  const float* ahead, size_t ahead_lines) {
  tile_packing_from<MR, NV, T>(kc, a, x, plane, nullptr, packed, c, ldc, rows, cols, first, last, bias, relu, z,
                               ahead, ahead_lines);
}

template <int MR>
void tile_norm_packing(size_t kc, const float* a, const float* x, size_t plane, const norm::BatchNormChannel* norm,
                       bool norm_relu, bool affine, float* packed, float* c, size_t ldc, size_t rows, size_t cols,
                       bool first, bool last, const float* bias, bool relu, const float* z, const float* ahead,
                       size_t ahead_lines) {
  auto run = [&](auto in) {
    tile_packing_from<MR, 2, 0, decltype(in)::value>(kc, a, x, plane, norm, packed, c, ldc, rows, cols, first, last,
                                                     bias, relu, z, ahead, ahead_lines);
  };
  if (affine) {
    if (norm_relu) return run(std::integral_constant<Input, Input::kScaledRelu>{});
    return run(std::integral_constant<Input, Input::kScaled>{});
  }
  if (norm_relu) return run(std::integral_constant<Input, Input::kNormalisedRelu>{});
  run(std::integral_constant<Input, Input::kNormalised>{});
}

// The tile of eight (or four) rows across 48 + T columns (T = 1 or 2: a
// 7 x 7 plane; T = 0: a plane's last 32 + 16 columns), B in two column
// panels of the packed layout, the second kc * 32 floats after the first:
// three vectors of columns per row and the T last with the rows as lanes.
// Eight broadcasts serve 24 to 26 multiply-adds a step, where a 32-column
// tile and a 16 + T one spend 24 on 24 and 12 on 12 or 13 (their
// broadcasts, one a cycle, bound the narrow one). The rows are the first
// Rows of an A panel Lda rows high (a 12-row panel runs as 8 + 4). With
// `packing`, B is read from the image (depth step p at x + p * plane, 48 +
// T floats) and stored into the two panels on the way.

// acc0 += x * b0, acc1 += x * b1, acc2 += x * b2, x the float at Disp bytes
// past a; in assembly for the reasons broadcast_fma2 gives.
template <int Disp>
__attribute__((always_inline)) inline void broadcast_fma3(const float* a, __m512 b0, __m512 b1, __m512 b2,
                                                          __m512& acc0, __m512& acc1, __m512& acc2) {
  __m512 v;
  __asm__("vbroadcastss %c[d](%[p]), %[v]\n\t"
          "vfmadd231ps %[b0], %[v], %[a0]\n\t"
          "vfmadd231ps %[b1], %[v], %[a1]\n\t"
          "vfmadd231ps %[b2], %[v], %[a2]"
          : [a0] "+v"(acc0), [a1] "+v"(acc1), [a2] "+v"(acc2), [v] "=&v"(v)
          : [p] "r"(a), [b0] "v"(b0), [b1] "v"(b1), [b2] "v"(b2), [d] "i"(Disp));
}

template <int Rows, int Lda, int U, int I = 0>
__attribute__((always_inline)) inline void update_wide(__m512* acc0, __m512* acc1, __m512* acc2, const float* a,
                                                       __m512 b0, __m512 b1, __m512 b2) {
  if constexpr (I < Rows) {
    broadcast_fma3<(U * Lda + I) * 4>(a, b0, b1, b2, acc0[I], acc1[I], acc2[I]);
    update_wide<Rows, Lda, U, I + 1>(acc0, acc1, acc2, a, b0, b1, b2);
  }
}

template <int Rows, int Lda, int T, bool Packing>
void tile_wide_from(size_t kc, const float* a, const float* b, const float* x, size_t plane, float* packed, float* c,
                    size_t ldc,
                    size_t rows, size_t cols, bool first, bool last, const float* bias, bool relu, const float* z,
                    const float* ahead, size_t ahead_lines) {
  static_assert(T >= 0 && T <= 2 && (Rows == 8 || Rows == 4) && Rows <= Lda);
  constexpr int MR = Rows;
  __m512 acc0[MR], acc1[MR], acc2[MR], acct[T > 0 ? T : 1];
  zero_tile<MR>(acc0, acc1);
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) acc2[i] = _mm512_setzero_ps();
#pragma GCC unroll 2
  for (int t = 0; t < T; ++t) acct[t] = _mm512_setzero_ps();
  // The output's lines (a row spans four or five), then the residual's.
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    if (static_cast<size_t>(i) >= rows) break;
    float* row = c + i * ldc;
    for (const size_t at : {size_t{0}, size_t{16}, size_t{32}, cols - 1}) {
      if (first) {
        __builtin_prefetch(row + at, 1, 3);
      } else {
        _mm_prefetch(reinterpret_cast<const char*>(row + at), _MM_HINT_T0);
      }
      if (last && z != nullptr) _mm_prefetch(reinterpret_cast<const char*>(z + i * ldc + at), _MM_HINT_T0);
    }
  }
  // Panel 0 holds columns 0 .. 31 of each step, panel 1 the rest.
  const size_t second = kc * kNr;
  auto step = [&](auto u) __attribute__((always_inline)) {
    constexpr int U = decltype(u)::value;
    __m512 b0, b1, b2;
    const float* tail;
    if constexpr (Packing) {
      // Consecutive channels' planes are one run: the hardware fetches it.
      b0 = _mm512_loadu_ps(x);
      b1 = _mm512_loadu_ps(x + 16);
      b2 = _mm512_loadu_ps(x + 32);
      _mm512_store_ps(packed + U * kNr, b0);
      _mm512_store_ps(packed + U * kNr + 16, b1);
      _mm512_store_ps(packed + second + U * kNr, b2);
      _mm512_store_ps(packed + second + U * kNr + 16,
                      _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << T) - 1), x + 48));
      tail = x + 48;
      x += plane;
    } else {
      b0 = _mm512_load_ps(b + U * kNr);
      b1 = _mm512_load_ps(b + U * kNr + 16);
      b2 = _mm512_load_ps(b + second + U * kNr);
      tail = b + second + U * kNr + 16;
    }
    tail_step<MR, T>(acct, a + U * Lda, tail);
    update_wide<MR, Lda, U>(acc0, acc1, acc2, a, b0, b1, b2);
  };
  auto advance = [&](size_t n) __attribute__((always_inline)) {
    a += n * Lda;
    if constexpr (Packing) {
      packed += n * kNr;
    } else {
      b += n * kNr;
    }
  };
  steps_fetching(kc, step, advance, reinterpret_cast<const char*>(ahead), ahead == nullptr ? 0 : ahead_lines);
  // Columns 0 .. 31, 32 .. 47 (the store of a narrow tile), then the T.
  store_tile<MR>(acc0, acc1, c, ldc, rows, kNr, first, last, bias, relu, z);
  store_tile<MR>(acc2, acc2, c + 32, ldc, rows, 16, first, last, bias, relu, z != nullptr ? z + 32 : nullptr);
  store_tail<T>(acct, c + 32, ldc, rows, first, last, bias, relu, z != nullptr ? z + 32 : nullptr);
}

// A row panel H rows high across the 48 + T columns: up to eight rows in
// one tile, then the rest of a 12-row panel in a tile of four, which reads
// B as the first packed it. The weights fetched ahead go with the first.
template <int H, int T, bool Packing>
void tile_wide_panel(size_t kc, const float* a, const float* b, const float* x, size_t plane, float* packed,
                     float* c, size_t ldc, size_t rows, size_t cols, bool first, bool last, const float* bias,
                     bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  constexpr int kFirst = H == 4 ? 4 : 8;
  tile_wide_from<kFirst, H, T, Packing>(kc, a, b, x, plane, packed, c, ldc, std::min<size_t>(rows, kFirst), cols,
                                        first, last, bias, relu, z, ahead, ahead_lines);
  if constexpr (H > kFirst) {
    if (rows <= kFirst) return;
    tile_wide_from<H - kFirst, H, T, false>(kc, a + kFirst, Packing ? packed : b, nullptr, 0, nullptr,
                                            c + kFirst * ldc, ldc, rows - kFirst, cols, first, last,
                                            bias != nullptr ? bias + kFirst : nullptr, relu,
                                            z != nullptr ? z + kFirst * ldc : nullptr, nullptr, 0);
  }
}

template <int H, int T>
void tile_wide(size_t kc, const float* a, const float* b, float* c, size_t ldc, size_t rows, size_t cols, bool first,
               bool last, const float* bias, bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  tile_wide_panel<H, T, false>(kc, a, b, nullptr, 0, nullptr, c, ldc, rows, cols, first, last, bias, relu, z, ahead,
                               ahead_lines);
}

template <int H, int T>
void tile_wide_packing(size_t kc, const float* a, const float* x, size_t plane, float* packed, float* c, size_t ldc,
                       size_t rows, size_t cols, bool first, bool last, const float* bias, bool relu, const float* z,
                       const float* ahead, size_t ahead_lines) {
  tile_wide_panel<H, T, true>(kc, a, nullptr, x, plane, packed, c, ldc, rows, cols, first, last, bias, relu, z,
                              ahead, ahead_lines);
}

// The same tile with B read from the image itself: depth step (channel ch,
// tap t) over the tile's columns is the run at x + ch * plane + offset[t],
// its lanes outside masks[t] zero.
template <int MR>
void tile_direct(size_t channels, size_t taps, const float* a, const float* x, size_t plane, const int64_t* offset,
                 const uint32_t* masks, float* c, size_t ldc, size_t rows, size_t cols, bool first, bool last,
                 const float* bias, bool relu, const float* z, const float* ahead, size_t ahead_lines) {
  __m512 acc0[MR], acc1[MR];
  zero_tile<MR>(acc0, acc1);
  if (first) {
    fetch_tile_for_write<MR>(c, ldc, rows, cols);
  } else {
    fetch_tile<MR>(c, ldc, rows);
  }
  const char* next = reinterpret_cast<const char*>(ahead);
  const size_t lines = ahead == nullptr ? 0 : ahead_lines;
  const size_t per_channel = channels == 0 ? 0 : (lines + channels - 1) / channels;
  size_t issued = 0;
  for (size_t ch = 0; ch < channels; ++ch, x += plane) {
    for (size_t l = 0; l < per_channel && issued < lines; ++l, ++issued) _mm_prefetch(next + issued * 64, _MM_HINT_T1);
    for (size_t t = 0; t < taps; ++t) {
      const float* p = shifted(x, offset[t]);
      const uint32_t m = masks[t];
      update<MR>(acc0, acc1, a, _mm512_maskz_loadu_ps(static_cast<__mmask16>(m), p),
                 _mm512_maskz_loadu_ps(static_cast<__mmask16>(m >> 16), p + 16));
      a += MR;
    }
  }
  store_tile<MR>(acc0, acc1, c, ldc, rows, cols, first, last, bias, relu, z);
}

// One run of output columns inside one output row: lanes [lane0, lane0 +
// len) of the panel are output columns [ow0, ow0 + len) of row oh.
struct Segment {
  int64_t oh, ow0;
  uint32_t lane0, len;
};

constexpr uint32_t kMaxRunKw = 16, kMaxRunSegments = 8;
// Column panels packed together, depth row by depth row.
constexpr uint32_t kRunPanels = 8;

// What one (segment, kernel column) of a panel reads at column strides 1
// and 2, worked out once per panel, so that a depth row costs only its row
// test and its loads.
struct Run {
  int64_t base;            // row offset of lane 0's input
  uint32_t bits0, bits1;   // stride 2: the elements read of the 32 from base and from base + 32
  __mmask16 m0, m1;        // lanes written, of the panel's two vectors
};

// A panel's runs of output columns, one per output row it touches, and
// their runs per kernel column (runs[s * kMaxRunKw + kw]).
struct RunPanel {
  Segment seg[kMaxRunSegments];
  uint32_t nseg;
  Run runs[kMaxRunSegments * kMaxRunKw];
};

void fill_runs(const PanelSource& src, RunPanel& panel) {
  const int64_t W = static_cast<int64_t>(src.w), sw = static_cast<int64_t>(src.sw);
  for (int64_t k = 0; k < static_cast<int64_t>(src.kw); ++k) {
    const int64_t off = k * static_cast<int64_t>(src.dw) - static_cast<int64_t>(src.pad_left);
    const int64_t lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
    const int64_t hi = W - off <= 0 ? 0 : (W - off + sw - 1) / sw;
    for (uint32_t s = 0; s < panel.nseg; ++s) {
      const Segment& g = panel.seg[s];
      Run& r = panel.runs[s * kMaxRunKw + static_cast<uint32_t>(k)];
      r.base = (g.ow0 - static_cast<int64_t>(g.lane0)) * sw + off;
      const int64_t a = g.ow0 > lo ? g.ow0 : lo;
      const int64_t e = g.ow0 + g.len < hi ? g.ow0 + g.len : hi;
      uint64_t la = 0, le = 0;
      if (a < e) {
        la = g.lane0 + static_cast<uint64_t>(a - g.ow0);
        le = g.lane0 + static_cast<uint64_t>(e - g.ow0);
      }
      const uint64_t mask = bit_range(la, le);
      r.m0 = static_cast<__mmask16>(mask);
      r.m1 = static_cast<__mmask16>(mask >> 16);
      // Lanes 16h .. 16h + 15 are the even elements of the 32 from 32h.
      const uint64_t ra0 = la < 16 ? la : 16, re0 = le < 16 ? le : 16;
      const uint64_t ra1 = la > 16 ? la - 16 : 0, re1 = le > 16 ? le - 16 : 0;
      r.bits0 = ra0 < re0 ? static_cast<uint32_t>(bit_range(2 * ra0, 2 * re0) & 0x55555555u) : 0;
      r.bits1 = ra1 < re1 ? static_cast<uint32_t>(bit_range(2 * ra1, 2 * re1) & 0x55555555u) : 0;
    }
  }
}

// pack_columns_avx512 for column strides 1 and 2 over `count` panels, the
// depth row by row across all of them, so that the input rows of a kernel
// row are read once for all the panels. Each kernel row's inputs are a new
// part of the image (a channel is a plane away from the one before), which
// the hardware's prefetch does not foresee: they are fetched a few kernel
// rows ahead. Panel i goes to dst + i * 32 * kc. The same values as the
// general loop below.
void pack_runs(const PanelSource& src, const RunPanel* panels, uint32_t count, int64_t c, int64_t kh, int64_t kw,
               uint64_t kc, float* dst) {
  const int64_t H = static_cast<int64_t>(src.h), W = static_cast<int64_t>(src.w);
  const int64_t sh = static_cast<int64_t>(src.sh), sw = static_cast<int64_t>(src.sw);
  const int64_t kwn = static_cast<int64_t>(src.kw);
  const __m512 zero = _mm512_setzero_ps();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const float* chan = src.image + static_cast<uint64_t>(c) * src.plane;
  const uint64_t panel_floats = kNr * kc;
  // Kernel rows fetched ahead: about eight depth rows.
  const int64_t khn = static_cast<int64_t>(src.kh);
  const int64_t ahead = kwn >= 8 ? 1 : 8 / kwn;
  for (uint64_t r = 0; r < kc; ++r, dst += kNr) {
    const int64_t row_off = kh * static_cast<int64_t>(src.dh) - static_cast<int64_t>(src.pad_top);
    if (kw == 0 && r + static_cast<uint64_t>(ahead * kwn) < kc) {
      // Every segment's input columns of that kernel row, all kernel
      // columns, inside the row.
      const int64_t kh2 = (kh + ahead) % khn, c2 = (kh + ahead) / khn;
      const float* chan2 = chan + c2 * static_cast<int64_t>(src.plane);
      const int64_t off2 = kh2 * static_cast<int64_t>(src.dh) - static_cast<int64_t>(src.pad_top);
      for (uint32_t i = 0; i < count; ++i)
        for (uint32_t s = 0; s < panels[i].nseg; ++s) {
          const Segment& g = panels[i].seg[s];
          const int64_t ih = g.oh * sh + off2;
          if (ih < 0 || ih >= H) continue;
          int64_t a = g.ow0 * sw - static_cast<int64_t>(src.pad_left);
          int64_t e = (g.ow0 + g.len - 1) * sw + (kwn - 1) * static_cast<int64_t>(src.dw) -
                      static_cast<int64_t>(src.pad_left) + 1;
          a = a < 0 ? 0 : a;
          e = e > W ? W : e;
          const char* row = reinterpret_cast<const char*>(chan2 + ih * W);
          for (int64_t b = a * 4; b < e * 4; b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
          if (a < e) _mm_prefetch(row + e * 4 - 4, _MM_HINT_T0);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
      const RunPanel& panel = panels[i];
      __m512 v0 = zero, v1 = zero;
      for (uint32_t s = 0; s < panel.nseg; ++s) {
        const int64_t ih = panel.seg[s].oh * sh + row_off;
        if (ih < 0 || ih >= H) continue;
        const Run& run = panel.runs[s * kMaxRunKw + static_cast<uint32_t>(kw)];
        const float* p = shifted(chan + ih * W, run.base);
        if (sw == 1) {
          v0 = _mm512_mask_loadu_ps(v0, run.m0, p);
          v1 = _mm512_mask_loadu_ps(v1, run.m1, p + 16);
        } else {
          if (run.m0) {
            const __m512 x0 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(run.bits0), p);
            const __m512 x1 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(run.bits0 >> 16), p + 16);
            v0 = _mm512_mask_mov_ps(v0, run.m0, _mm512_permutex2var_ps(x0, even, x1));
          }
          if (run.m1) {
            const __m512 x0 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(run.bits1), p + 32);
            const __m512 x1 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(run.bits1 >> 16), p + 48);
            v1 = _mm512_mask_mov_ps(v1, run.m1, _mm512_permutex2var_ps(x0, even, x1));
          }
        }
      }
      float* out = dst + i * panel_floats;
      _mm512_store_ps(out, v0);
      _mm512_store_ps(out + 16, v1);
    }
    if (++kw == kwn) {
      kw = 0;
      if (++kh == static_cast<int64_t>(src.kh)) {
        kh = 0;
        chan += src.plane;
      }
    }
  }
}

// The runs of output columns of the panel of columns [j0, j0 + cols).
uint32_t segments(const PanelSource& src, uint64_t j0, uint64_t cols, Segment* seg) {
  uint32_t nseg = 0;
  for (uint64_t j = j0; j < j0 + cols;) {
    const uint64_t oh = j / src.ow, ow = j % src.ow;
    const uint64_t len = src.ow - ow < j0 + cols - j ? src.ow - ow : j0 + cols - j;
    seg[nseg++] = Segment{static_cast<int64_t>(oh), static_cast<int64_t>(ow), static_cast<uint32_t>(j - j0),
                          static_cast<uint32_t>(len)};
    j += len;
  }
  return nseg;
}

// One panel of any column stride.
void pack_panel(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst) {
  const __m512 zero = _mm512_setzero_ps();
  Segment seg[kNr];
  const uint32_t nseg = segments(src, j0, cols, seg);
  const int64_t H = static_cast<int64_t>(src.h), W = static_cast<int64_t>(src.w);
  const int64_t sh = static_cast<int64_t>(src.sh), sw = static_cast<int64_t>(src.sw);
  const int64_t taps = static_cast<int64_t>(src.kh * src.kw);
  int64_t c = static_cast<int64_t>(p0) / taps;
  int64_t kh = (static_cast<int64_t>(p0) % taps) / static_cast<int64_t>(src.kw);
  int64_t kw = static_cast<int64_t>(p0) % static_cast<int64_t>(src.kw);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i idx_lo = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int32_t>(sw)));
  const __m512i idx_hi = _mm512_mullo_epi32(_mm512_add_epi32(lane, _mm512_set1_epi32(16)),
                                            _mm512_set1_epi32(static_cast<int32_t>(sw)));
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  // Per kernel column: the output columns whose input column lies inside
  // the row, [lo, hi).
  constexpr int64_t kMaxKw = 64;
  int64_t col_lo[kMaxKw], col_hi[kMaxKw];
  auto columns = [&](int64_t k, int64_t off, int64_t& lo, int64_t& hi) {
    if (k < kMaxKw && col_hi[k] >= 0) {
      lo = col_lo[k], hi = col_hi[k];
      return;
    }
    lo = off >= 0 ? 0 : (-off + sw - 1) / sw;
    hi = W - off <= 0 ? 0 : (W - off + sw - 1) / sw;
    if (k < kMaxKw) col_lo[k] = lo, col_hi[k] = hi;
  };
  for (int64_t k = 0; k < kMaxKw; ++k) col_hi[k] = -1;
  for (uint64_t r = 0; r < kc; ++r, dst += kNr) {
    const float* chan = src.image + static_cast<uint64_t>(c) * src.plane;
    const int64_t off = kw * static_cast<int64_t>(src.dw) - static_cast<int64_t>(src.pad_left);
    int64_t lo, hi;
    columns(kw, off, lo, hi);
    const int64_t row_off = kh * static_cast<int64_t>(src.dh) - static_cast<int64_t>(src.pad_top);
    __m512 v0 = zero, v1 = zero;
    for (uint32_t s = 0; s < nseg; ++s) {
      const Segment& g = seg[s];
      const int64_t ih = g.oh * sh + row_off;
      if (ih < 0 || ih >= H) continue;
      const int64_t a = g.ow0 > lo ? g.ow0 : lo;
      const int64_t e = g.ow0 + g.len < hi ? g.ow0 + g.len : hi;
      if (a >= e) continue;
      const uint64_t la = g.lane0 + static_cast<uint64_t>(a - g.ow0), le = g.lane0 + static_cast<uint64_t>(e - g.ow0);
      const uint64_t mask = bit_range(la, le);
      const __mmask16 m0 = static_cast<__mmask16>(mask), m1 = static_cast<__mmask16>(mask >> 16);
      // Lane l reads the row at column (ow0 + l - lane0) * sw + off.
      const float* row = chan + ih * W;
      const int64_t base = (g.ow0 - static_cast<int64_t>(g.lane0)) * sw + off;
      if (sw == 1) {
        if (m0) v0 = _mm512_mask_loadu_ps(v0, m0, shifted(row, base));
        if (m1) v1 = _mm512_mask_loadu_ps(v1, m1, shifted(row, base + 16));
      } else if (sw == 2) {
        // Lanes 16h .. 16h + 15 are the even elements of the 32 from 32h.
        for (uint64_t h = 0; h < 2; ++h) {
          const uint64_t ra = la > 16 * h ? la - 16 * h : 0, re = le < 16 * h + 16 ? le - 16 * h : 16;
          if (le <= 16 * h || ra >= re) continue;
          const uint64_t src_bits = bit_range(2 * ra, 2 * re) & 0x55555555u;
          const int64_t first = base + 32 * static_cast<int64_t>(h);
          const __m512 x0 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(src_bits), shifted(row, first));
          const __m512 x1 = _mm512_maskz_loadu_ps(static_cast<__mmask16>(src_bits >> 16), shifted(row, first + 16));
          const __m512 picked = _mm512_permutex2var_ps(x0, even, x1);
          if (h == 0) {
            v0 = _mm512_mask_mov_ps(v0, m0, picked);
          } else {
            v1 = _mm512_mask_mov_ps(v1, m1, picked);
          }
        }
      } else {
        const float* p = shifted(row, base);
        if (m0) v0 = _mm512_mask_i32gather_ps(v0, m0, idx_lo, p, 4);
        if (m1) v1 = _mm512_mask_i32gather_ps(v1, m1, idx_hi, p, 4);
      }
    }
    _mm512_store_ps(dst, v0);
    _mm512_store_ps(dst + 16, v1);
    if (++kw == static_cast<int64_t>(src.kw)) {
      kw = 0;
      if (++kh == static_cast<int64_t>(src.kh)) {
        kh = 0;
        ++c;
      }
    }
  }
}

}  // namespace

void pack_columns_avx512(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t cols, float* dst) {
  const uint64_t panel_floats = kNr * kc, count = (cols + kNr - 1) / kNr;
  const bool pointwise = src.kh == 1 && src.kw == 1 && src.sh == 1 && src.sw == 1 && src.pad_top == 0 &&
                         src.pad_left == 0 && src.ow == src.w;
  if (pointwise) {
    // Column j is element j of every plane.
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t left = cols - i * kNr;
      const __mmask16 c0 = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
      const __mmask16 c1 = left >= 32 ? __mmask16(0xFFFF) : left > 16 ? __mmask16((1u << (left - 16)) - 1) : 0;
      const float* p = src.image + p0 * src.plane + j0 + i * kNr;
      float* out = dst + i * panel_floats;
      for (uint64_t r = 0; r < kc; ++r, p += src.plane, out += kNr) {
        _mm512_store_ps(out, _mm512_maskz_loadu_ps(c0, p));
        _mm512_store_ps(out + 16, _mm512_maskz_loadu_ps(c1, p + 16));
      }
    }
    return;
  }
  const int64_t taps = static_cast<int64_t>(src.kh * src.kw);
  const int64_t c = static_cast<int64_t>(p0) / taps;
  const int64_t kh = (static_cast<int64_t>(p0) % taps) / static_cast<int64_t>(src.kw);
  const int64_t kw = static_cast<int64_t>(p0) % static_cast<int64_t>(src.kw);
  const bool runs = (src.sw == 1 || src.sw == 2) && src.kw <= kMaxRunKw;
  RunPanel panels[kRunPanels];
  for (uint64_t i = 0; i < count;) {
    // Up to kRunPanels panels in a row that touch few enough output rows
    // go together; any other panel alone.
    uint32_t n = 0;
    while (runs && i + n < count && n < kRunPanels) {
      const uint64_t pj = j0 + (i + n) * kNr, pc = cols - (i + n) * kNr < kNr ? cols - (i + n) * kNr : kNr;
      if ((pj + pc - 1) / src.ow - pj / src.ow + 1 > kMaxRunSegments) break;
      panels[n].nseg = segments(src, pj, pc, panels[n].seg);
      fill_runs(src, panels[n]);
      ++n;
    }
    if (n > 0) {
      pack_runs(src, panels, n, c, kh, kw, kc, dst + i * panel_floats);
      i += n;
      continue;
    }
    const uint64_t left = cols - i * kNr;
    pack_panel(src, p0, kc, j0 + i * kNr, left < kNr ? left : kNr, dst + i * panel_floats);
    ++i;
  }
}

void pack_pixels_avx512(const PanelSource& src, uint64_t p0, uint64_t kc, uint64_t j0, uint64_t count,
                        uint64_t height, float* dst) {
  constexpr uint64_t kMaxK = 16;
  const int64_t H = static_cast<int64_t>(src.h), W = static_cast<int64_t>(src.w);
  // Per lane: the input position of the window's first tap; per kernel row
  // and column, the lanes whose input lies inside.
  int32_t first[16] = {};
  uint32_t row_ok[kMaxK] = {}, col_ok[kMaxK] = {};
  for (uint64_t l = 0; l < count; ++l) {
    const int64_t oh = static_cast<int64_t>((j0 + l) / src.ow), ow = static_cast<int64_t>((j0 + l) % src.ow);
    const int64_t ih0 = oh * static_cast<int64_t>(src.sh) - static_cast<int64_t>(src.pad_top);
    const int64_t iw0 = ow * static_cast<int64_t>(src.sw) - static_cast<int64_t>(src.pad_left);
    first[l] = static_cast<int32_t>(ih0 * W + iw0);
    for (uint64_t kh = 0; kh < src.kh; ++kh) {
      const int64_t ih = ih0 + static_cast<int64_t>(kh * src.dh);
      if (ih >= 0 && ih < H) row_ok[kh] |= 1u << l;
    }
    for (uint64_t kw = 0; kw < src.kw; ++kw) {
      const int64_t iw = iw0 + static_cast<int64_t>(kw * src.dw);
      if (iw >= 0 && iw < W) col_ok[kw] |= 1u << l;
    }
  }
  const __m512i base = _mm512_loadu_si512(first);
  const __mmask16 keep = static_cast<__mmask16>((1u << height) - 1);
  // Unit strides over full-width rows: the lanes are consecutive inputs.
  const bool runs = src.sh == 1 && src.sw == 1 && src.ow == src.w;
  const uint64_t taps = src.kh * src.kw;
  // The depth row's channel, kernel row and column, counted along (no
  // division per row).
  uint64_t c = p0 / taps, kh = (p0 % taps) / src.kw, kw = p0 % src.kw;
  const float* chan = src.image + c * src.plane;
  for (uint64_t r = 0; r < kc; ++r, dst += height) {
    const __mmask16 m = static_cast<__mmask16>(row_ok[kh] & col_ok[kw]);
    const int64_t offset = static_cast<int64_t>(kh * src.dh) * W + static_cast<int64_t>(kw * src.dw);
    __m512 v;
    if (runs) {
      v = _mm512_maskz_loadu_ps(m, shifted(chan, static_cast<int64_t>(first[0]) + offset));
    } else {
      const __m512i idx = _mm512_add_epi32(base, _mm512_set1_epi32(static_cast<int32_t>(offset)));
      v = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, idx, chan, 4);
    }
    _mm512_mask_storeu_ps(dst, keep, v);
    if (++kw == src.kw) {
      kw = 0;
      if (++kh == src.kh) {
        kh = 0;
        chan += src.plane;
      }
    }
  }
}

DirectTileFn direct_tile_avx512(uint32_t height) {
  switch (height) {
    case 4: return &tile_direct<4>;
    case 8: return &tile_direct<8>;
    default: return &tile_direct<12>;
  }
}

namespace {

template <int G, int T>
void tail_columns(size_t kc, const TailPanel* panels, const float* b, size_t ldb, size_t ldc, bool first, bool last,
                  bool relu) {
  __m512 acc[G][T];
  const float* a[G];
  __mmask16 lanes[G];
  size_t height[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    a[g] = panels[g].a;
    height[g] = panels[g].height;
    lanes[g] = static_cast<__mmask16>((1u << panels[g].height) - 1);
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) acc[g][t] = _mm512_setzero_ps();
  }
  for (size_t p = 0; p < kc; ++p, b += ldb) {
    __m512 bt[T];
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) bt[t] = _mm512_set1_ps(b[t]);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m512 av = _mm512_maskz_loadu_ps(lanes[g], a[g] + p * height[g]);
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) acc[g][t] = _mm512_fmadd_ps(av, bt[t], acc[g][t]);
    }
  }
  // Out of the registers with constant indices first (an accumulator
  // indexed by a loop variable would live in memory through the depth
  // loop), turned to rows on the way: row i's T columns, which lie side by
  // side in the output, at rows4[g][i % 4][4 * (i / 4)].
  alignas(64) float rows4[G][4][16];
  const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const __m512 v0 = acc[g][0], v1 = T > 1 ? acc[g][T > 1 ? 1 : 0] : zero;
    const __m512 v2 = T > 2 ? acc[g][T > 2 ? 2 : 0] : zero, v3 = T > 3 ? acc[g][T > 3 ? 3 : 0] : zero;
    // The masked forms over every lane: the plain ones trip a false
    // warning of GCC 12.
    const __m512 lo01 = _mm512_mask_unpacklo_ps(v0, 0xFFFF, v0, v1), hi01 = _mm512_mask_unpackhi_ps(v0, 0xFFFF, v0, v1);
    const __m512 lo23 = _mm512_mask_unpacklo_ps(v2, 0xFFFF, v2, v3), hi23 = _mm512_mask_unpackhi_ps(v2, 0xFFFF, v2, v3);
    _mm512_store_ps(rows4[g][0], _mm512_shuffle_ps(lo01, lo23, 0x44));
    _mm512_store_ps(rows4[g][1], _mm512_shuffle_ps(lo01, lo23, 0xEE));
    _mm512_store_ps(rows4[g][2], _mm512_shuffle_ps(hi01, hi23, 0x44));
    _mm512_store_ps(rows4[g][3], _mm512_shuffle_ps(hi01, hi23, 0xEE));
  }
  // Each row's columns at once, in the tile's order: + the earlier
  // blocks' sums, + bias, + residual, then 0 > v ? 0 : v (max with 0 as
  // its first operand: NaN and -0 pass).
  const __mmask8 cm = static_cast<__mmask8>((1u << T) - 1);
  for (int g = 0; g < G; ++g) {
    const TailPanel& tp = panels[g];
    for (uint32_t i = 0; i < tp.rows; ++i) {
      float* out = tp.c + i * ldc;
      __m128 r = _mm_load_ps(&rows4[g][i % 4][4 * (i / 4)]);
      if (!first) r = _mm_add_ps(r, _mm_maskz_loadu_ps(cm, out));
      if (last) {
        if (tp.bias != nullptr) r = _mm_add_ps(r, _mm_set1_ps(tp.bias[i]));
        if (tp.z != nullptr) r = _mm_add_ps(r, _mm_maskz_loadu_ps(cm, tp.z + i * ldc));
        if (relu) r = _mm_max_ps(_mm_setzero_ps(), r);
      }
      _mm_mask_storeu_ps(out, cm, r);
    }
  }
}

template <int G>
void tail_columns_of(size_t kc, const TailPanel* panels, const float* b, size_t ldb, size_t cols, size_t ldc,
                     bool first, bool last, bool relu) {
  switch (cols) {
    case 1: return tail_columns<G, 1>(kc, panels, b, ldb, ldc, first, last, relu);
    case 2: return tail_columns<G, 2>(kc, panels, b, ldb, ldc, first, last, relu);
    case 3: return tail_columns<G, 3>(kc, panels, b, ldb, ldc, first, last, relu);
    default: return tail_columns<G, 4>(kc, panels, b, ldb, ldc, first, last, relu);
  }
}

}  // namespace

void tail_avx512(size_t kc, const TailPanel* panels, size_t count, const float* b, size_t ldb, size_t cols,
                 size_t ldc, bool first, bool last, bool relu) {
  switch (count) {
    case 1: return tail_columns_of<1>(kc, panels, b, ldb, cols, ldc, first, last, relu);
    case 2: return tail_columns_of<2>(kc, panels, b, ldb, cols, ldc, first, last, relu);
    case 3: return tail_columns_of<3>(kc, panels, b, ldb, cols, ldc, first, last, relu);
    default: return tail_columns_of<4>(kc, panels, b, ldb, cols, ldc, first, last, relu);
  }
}

PackingTileFn packing_tile_avx512(uint32_t height, bool narrow) {
  switch (height) {
    case 4: return narrow ? &tile_packing<4, 1> : &tile_packing<4, 2>;
    case 8: return narrow ? &tile_packing<8, 1> : &tile_packing<8, 2>;
    default: return narrow ? &tile_packing<12, 1> : &tile_packing<12, 2>;
  }
}

NormPackingTileFn norm_packing_tile_avx512(uint32_t height) {
  switch (height) {
    case 4: return &tile_norm_packing<4>;
    case 8: return &tile_norm_packing<8>;
    default: return &tile_norm_packing<12>;
  }
}

template <int MR>
TileFn narrow_tail_tile(uint32_t tail) {
  switch (tail) {
    case 1: return &tile<MR, 1, 1>;
    case 2: return &tile<MR, 1, 2>;
    case 3: return &tile<MR, 1, 3>;
    default: return &tile<MR, 1, 4>;
  }
}

template <int MR>
PackingTileFn narrow_tail_packing_tile(uint32_t tail) {
  switch (tail) {
    case 1: return &tile_packing<MR, 1, 1>;
    case 2: return &tile_packing<MR, 1, 2>;
    case 3: return &tile_packing<MR, 1, 3>;
    default: return &tile_packing<MR, 1, 4>;
  }
}

TileFn narrow_tail_tile_avx512(uint32_t height, uint32_t tail) {
  switch (height) {
    case 4: return narrow_tail_tile<4>(tail);
    case 8: return narrow_tail_tile<8>(tail);
    default: return narrow_tail_tile<12>(tail);
  }
}

PackingTileFn narrow_tail_packing_tile_avx512(uint32_t height, uint32_t tail) {
  switch (height) {
    case 4: return narrow_tail_packing_tile<4>(tail);
    case 8: return narrow_tail_packing_tile<8>(tail);
    default: return narrow_tail_packing_tile<12>(tail);
  }
}

namespace {

template <int H>
TileFn wide_tile_of(uint32_t tail) {
  return tail == 0 ? &tile_wide<H, 0> : tail == 1 ? &tile_wide<H, 1> : &tile_wide<H, 2>;
}

template <int H>
PackingTileFn wide_packing_tile_of(uint32_t tail) {
  return tail == 0 ? &tile_wide_packing<H, 0> : tail == 1 ? &tile_wide_packing<H, 1> : &tile_wide_packing<H, 2>;
}

}  // namespace

TileFn wide_tile_avx512(uint32_t height, uint32_t tail) {
  switch (height) {
    case 4: return wide_tile_of<4>(tail);
    case 8: return wide_tile_of<8>(tail);
    default: return wide_tile_of<12>(tail);
  }
}

PackingTileFn wide_packing_tile_avx512(uint32_t height, uint32_t tail) {
  switch (height) {
    case 4: return wide_packing_tile_of<4>(tail);
    case 8: return wide_packing_tile_of<8>(tail);
    default: return wide_packing_tile_of<12>(tail);
  }
}

TileFn tile_avx512(uint32_t height, bool narrow) {
  switch (height) {
    case 4: return narrow ? &tile<4, 1> : &tile<4, 2>;
    case 8: return narrow ? &tile<8, 1> : &tile<8, 2>;
    default: return narrow ? &tile<12, 1> : &tile<12, 2>;
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
