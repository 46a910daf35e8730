// AVX-512 forms of the row exponentials, the row maximum, the score scaling,
// the layer-norm apply step and the sixteen-row sums (the other row kernels
// keep their AVX2 forms).
//
// Exponentials: eight double lanes per vector, d = k ln2/16 + r with
// |r| <= ln2/32, e^d = 2^(k >> 4) * 2^((k & 15)/16) * p(r), p the degree-5
// Taylor polynomial (relative error below 2^-42). A lane keeps this value
// only when k lies in [-2008, 0] (d in about [-87, 0.02]) and the double
// result is more than 2^21 double ulps (1/256 of an f32 ulp) from an f32
// rounding midpoint, where the library's expf (within 0.502 ulp) rounds the
// same way; lanes at or below -104 give +0; other lanes call expf.
#include <immintrin.h>

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as (maybe) uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cmath>

#include "ostrel/ep_cpu/kernels/frame/transpose16_avx512.h"
#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

namespace ostrel::cpu::norm {
namespace {

alignas(64) constexpr double kExp2Sixteenths[16] = {
    1.0,                1.0442737824274138, 1.0905077326652577, 1.1387886347566916,
    1.189207115002721,  1.241857812073484,  1.2968395546510096, 1.3542555469368927,
    1.4142135623730951, 1.4768261459394993, 1.5422108254079407, 1.6104903319492543,
    1.681792830507429,  1.7562521603732995, 1.8340080864093424, 1.9152065613971474};

// The vector path's range of k: e^d stays a normal f32 (d above about -87)
// and |r| <= ln2/32 holds (d below about 0.02).
constexpr int64_t kLowestK = 2008;

// y[k .. k + 8 V) = exp(x - m) for one block of V vectors.
template <int V>
inline void exp_block(const float* x, float* y, uint64_t k, float m) {
  const __m256 vm = _mm256_set1_ps(m);
  const __m512d t_lo = _mm512_load_pd(kExp2Sixteenths), t_hi = _mm512_load_pd(kExp2Sixteenths + 8);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d magic = _mm512_set1_pd(0x1.8p52);
  const __m512i low_mask = _mm512_set1_epi64((int64_t{1} << 29) - 1);
  // Distance to a midpoint above the window: (bits + W - 2^28) mod 2^29 > 2W.
  const __m512i window_shift = _mm512_set1_epi64((int64_t{1} << 21) - (int64_t{1} << 28));
  const __m512i two_windows = _mm512_set1_epi64(int64_t{1} << 22);
  const __m512i k_span = _mm512_set1_epi64(kLowestK);
  {
    __m256 diff[V];
    __m256 out[V];
    unsigned bad = 0;
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      diff[v] = _mm256_sub_ps(_mm256_loadu_ps(x + k + 8 * v), vm);
      const __m512d d = _mm512_cvtps_pd(diff[v]);
      // k = d * 16/ln2 rounded to nearest: the sum with 1.5 * 2^52 lies in
      // a binade of unit spacing, so its bits minus the constant's are k
      // and the subtraction gives k back exactly. Far out of range (NaN
      // included) the difference of the bits is no small integer.
      const __m512d shifted = _mm512_fmadd_pd(d, _mm512_set1_pd(23.083120654223414), magic);
      const __m512d kd = _mm512_sub_pd(shifted, magic);
      const __m512i ki = _mm512_sub_epi64(_mm512_castpd_si512(shifted), _mm512_castpd_si512(magic));
      __m512d r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(0.04332169877307024), d);
      r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(1.1926343307941173e-11), r);
      __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(1.0 / 120.0), r, _mm512_set1_pd(1.0 / 24.0));
      p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 6.0));
      p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0.5));
      p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
      p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
      // k in [kLowestK, 0] as one unsigned comparison.
      const __mmask8 in = _mm512_cmp_epu64_mask(_mm512_add_epi64(ki, k_span), k_span, _MM_CMPINT_LE);
      // The permutes read only the low four bits of k.
      const __m512d t = _mm512_permutex2var_pd(t_lo, ki, t_hi);
      const __m512i scale = _mm512_slli_epi64(_mm512_srai_epi64(ki, 4), 52);
      const __m512d e = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(_mm512_mul_pd(t, p)), scale));
      const __m512i z = _mm512_and_si512(_mm512_add_epi64(_mm512_castpd_si512(e), window_shift), low_mask);
      // At or below -104 the library's result is +0 (e^-104 is under half
      // the smallest subnormal): masked-out scores need no call.
      const __mmask8 zero_lane = _mm512_cmp_pd_mask(d, _mm512_set1_pd(-104.0), _CMP_LE_OQ);
      const __mmask8 ok = (in & _mm512_cmp_epu64_mask(z, two_windows, _MM_CMPINT_GT)) | zero_lane;
      bad |= static_cast<unsigned>(static_cast<uint8_t>(~ok)) << (8 * v);
      out[v] = _mm512_cvtpd_ps(_mm512_mask_blend_pd(zero_lane, e, zero));
    }
    // The differences are kept before the store, since x may be y.
    alignas(32) float dv[8 * V];
    if (bad != 0) {
      for (int v = 0; v < V; ++v) _mm256_store_ps(dv + 8 * v, diff[v]);
    }
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(y + k + 8 * v, out[v]);
    if (bad != 0) {
      for (int l = 0; l < 8 * V; ++l)
        if (bad & (1u << l)) y[k + l] = std::exp(dv[l]);
    }
  }
}

void exp_row_margin(const float* x, float* y, uint64_t n, float m) {
  // A masked tail (padding scores at or below m - 104) is +0 without the
  // polynomial. The differences are read before anything is stored, since
  // x may be y.
  uint64_t end = n;
  while (end > 0 && x[end - 1] - m <= -104.0f) --end;
  uint64_t k = 0;
  // Four vectors in flight while they fill: the polynomial chain is
  // latency-bound.
  for (; k + 32 <= end; k += 32) exp_block<4>(x, y, k, m);
  for (; k + 8 <= end; k += 8) exp_block<1>(x, y, k, m);
  for (; k < end; ++k) y[k] = std::exp(x[k] - m);
  for (; k < n; ++k) y[k] = 0.0f;
}

// The table's entries split into their low and high 32-bit words, so that
// one dword permute looks up sixteen lanes.
struct Exp2Words {
  uint32_t lo[32], hi[32];
};
constexpr Exp2Words split_exp2_table() {
  Exp2Words w{};
  for (int i = 0; i < 32; ++i) {
    w.lo[i] = static_cast<uint32_t>(kExp2Table[i]);
    w.hi[i] = static_cast<uint32_t>(kExp2Table[i] >> 32);
  }
  return w;
}
alignas(64) constexpr Exp2Words kExp2Words = split_exp2_table();

// Sixteen lanes' k from two vectors of shifted sums (its low dwords): lane
// q of the result holds the first vector's k of lanes 2q, 2q + 1, then the
// second's, so that the in-lane unpacks of the looked-up words give each
// vector's eight entries in lane order.
alignas(64) constexpr int32_t kPackK[16] = {0, 2, 16, 18, 4, 6, 20, 22, 8, 10, 24, 26, 12, 14, 28, 30};

// The table and the formula's constants in registers, loaded once per
// block or row group.
struct ExpConsts {
  __m512d lo, hi, lo2, hi2, shift, inv, c0, c1, c2, one;
  __m512i bit4;
  __m512 words_lo0, words_lo1, words_hi0, words_hi1;
  __m512i pack;
};

inline ExpConsts load_exp_consts() {
  const auto* t = reinterpret_cast<const double*>(kExp2Table);
  return {_mm512_load_pd(t),
          _mm512_load_pd(t + 8),
          _mm512_load_pd(t + 16),
          _mm512_load_pd(t + 24),
          _mm512_set1_pd(0x1.8p52),
          _mm512_set1_pd(kExpInvLn2N),
          _mm512_set1_pd(kExpC0),
          _mm512_set1_pd(kExpC1),
          _mm512_set1_pd(kExpC2),
          _mm512_set1_pd(1.0),
          _mm512_set1_epi64(16),
          _mm512_castsi512_ps(_mm512_load_si512(kExp2Words.lo)),
          _mm512_castsi512_ps(_mm512_load_si512(kExp2Words.lo + 16)),
          _mm512_castsi512_ps(_mm512_load_si512(kExp2Words.hi)),
          _mm512_castsi512_ps(_mm512_load_si512(kExp2Words.hi + 16)),
          _mm512_load_si512(kPackK)};
}

// The formula's first steps: kd_shifted, whose bits hold k, and r.
struct ExpReduced {
  __m512i ki;
  __m512d r;
};

__attribute__((always_inline)) inline ExpReduced exp_reduce(__m512d d, const ExpConsts& c) {
  const __m512d kd_shifted = _mm512_fmadd_pd(d, c.inv, c.shift);
  const __m512d kd = _mm512_sub_pd(kd_shifted, c.shift);
  return {_mm512_castpd_si512(kd_shifted), _mm512_fmsub_pd(d, c.inv, kd)};
}

// The polynomial in r times s, rounded to f32.
__attribute__((always_inline)) inline __m256 exp_finish(__m512d r, __m512d s, const ExpConsts& c) {
  const __m512d z = _mm512_fmadd_pd(c.c0, r, c.c1);
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d p = _mm512_fmadd_pd(c.c2, r, c.one);
  p = _mm512_fmadd_pd(z, r2, p);
  return _mm512_cvtpd_ps(_mm512_mul_pd(p, s));
}

// The library's formula on eight differences widened to double, rounded to
// f32 at the end.
__attribute__((always_inline)) inline __m256 exp_formula(__m512d d, const ExpConsts& c) {
  const ExpReduced e = exp_reduce(d, c);
  // Entry ki mod 32: the permutes read the low four bits, bit 4 picks the half.
  const __m512d lo = _mm512_permutex2var_pd(c.lo, e.ki, c.hi);
  const __m512d hi = _mm512_permutex2var_pd(c.lo2, e.ki, c.hi2);
  const __m512d t = _mm512_mask_blend_pd(_mm512_test_epi64_mask(e.ki, c.bit4), lo, hi);
  const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_slli_epi64(e.ki, 47)));
  return exp_finish(e.r, s, c);
}

// Sixteen differences (two vectors of eight), every one in [kExpLow,
// kExpHigh], into y[0 .. 16). The same steps as exp_formula, with the
// table read sixteen lanes at a time: adding ki << 47 to an entry changes
// only its high word, by k << 15 modulo 2^32, so each word is looked up in
// a 32-entry dword table and the high words get that sum before the words
// are paired again.
__attribute__((always_inline)) inline void exp16(__m256 da, __m256 db, float* y, const ExpConsts& c) {
  const ExpReduced a = exp_reduce(_mm512_cvtps_pd(da), c);
  const ExpReduced b = exp_reduce(_mm512_cvtps_pd(db), c);
  const __m512i k = _mm512_permutex2var_epi32(a.ki, c.pack, b.ki);
  const __m512i lo = _mm512_castps_si512(_mm512_permutex2var_ps(c.words_lo0, k, c.words_lo1));
  const __m512i hi = _mm512_add_epi32(_mm512_castps_si512(_mm512_permutex2var_ps(c.words_hi0, k, c.words_hi1)),
                                      _mm512_slli_epi32(k, 15));
  _mm256_storeu_ps(y, exp_finish(a.r, _mm512_castsi512_pd(_mm512_unpacklo_epi32(lo, hi)), c));
  _mm256_storeu_ps(y + 8, exp_finish(b.r, _mm512_castsi512_pd(_mm512_unpackhi_epi32(lo, hi)), c));
}

// The two halves of x[0 .. 16) - m.
struct Diff16 {
  __m256 a, b;
};
__attribute__((always_inline)) inline Diff16 diff16(const float* x, __m256 m) {
  return {_mm256_sub_ps(_mm256_loadu_ps(x), m), _mm256_sub_ps(_mm256_loadu_ps(x + 8), m)};
}

// The lanes of d at or above `low` (NaN fails), as sixteen bits.
__attribute__((always_inline)) inline __mmask16 at_least16(Diff16 d, __m256 low) {
  return static_cast<__mmask16>(_mm256_cmp_ps_mask(d.a, low, _CMP_GE_OQ) |
                                (unsigned{_mm256_cmp_ps_mask(d.b, low, _CMP_GE_OQ)} << 8));
}

// V vectors of 8 lanes from x + k (the last one limited to `tail_mask`).
template <int V>
inline void exp_exact_block(const float* x, float* y, uint64_t k, float m, __mmask8 tail_mask) {
  const __m256 vm = _mm256_set1_ps(m);
  const ExpConsts c = load_exp_consts();
  __m256 diff[V], out[V];
  unsigned bad = 0;
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    const __mmask8 lanes = v == V - 1 ? tail_mask : __mmask8(0xFF);
    diff[v] = _mm256_sub_ps(_mm256_maskz_loadu_ps(lanes, x + k + 8 * v), vm);
    const __m256 e = exp_formula(_mm512_cvtps_pd(diff[v]), c);
    const __mmask8 low = _mm256_cmp_ps_mask(diff[v], _mm256_set1_ps(kExpLow), _CMP_LT_OQ);
    const __mmask8 in = _mm256_cmp_ps_mask(diff[v], _mm256_set1_ps(kExpHigh), _CMP_LE_OQ) & ~low;
    bad |= static_cast<unsigned>(static_cast<uint8_t>(lanes & ~(in | low))) << (8 * v);
    out[v] = _mm256_maskz_mov_ps(in, e);
  }
  // The differences are kept before the store, since x may be y.
  alignas(32) float dv[8 * V];
  if (bad != 0) {
    for (int v = 0; v < V; ++v) _mm256_store_ps(dv + 8 * v, diff[v]);
  }
  for (int v = 0; v < V - 1; ++v) _mm256_storeu_ps(y + k + 8 * v, out[v]);
  _mm256_mask_storeu_ps(y + k + 8 * (V - 1), tail_mask, out[V - 1]);
  if (bad != 0) {
    for (int l = 0; l < 8 * V; ++l)
      if (bad & (1u << l)) y[k + l] = std::exp(dv[l]);
  }
}

// A block of R rows one by one where one of them holds a lane outside
// [kExpLow, 0], out of the clean path's way (see exp_rows_block16).
[[gnu::noinline, gnu::cold]] void exp_rows_block16_checked(const float* x, float* y, uint64_t n, uint64_t k,
                                                           const float* m, int rows) {
  const ExpConsts c = load_exp_consts();
  const __m256 low = _mm256_set1_ps(kExpLow);
  for (int i = 0; i < rows; ++i) {
    const Diff16 d = diff16(x + i * n + k, _mm256_set1_ps(m[i]));
    if (at_least16(d, low) == 0xFFFF) {
      exp16(d.a, d.b, y + i * n + k, c);
    } else if ((_mm256_cmp_ps_mask(d.a, low, _CMP_LT_OQ) & _mm256_cmp_ps_mask(d.b, low, _CMP_LT_OQ)) == 0xFF) {
      _mm512_storeu_ps(y + i * n + k, _mm512_setzero_ps());
    } else {
      exp_exact_block<2>(x + i * n, y + i * n, k, m[i], 0xFF);
    }
  }
}

// Sixteen exponentials y[k .. k + 16) = exp(x - m) of each of R rows
// (row i at x + i n, its maximum m[i]), for rows whose m is no smaller than
// any of their non-NaN values: there every difference lies at or below 0,
// so one comparison per vector finds the lanes outside [kExpLow, 0] (NaN
// included). The rows' formulas are in flight together (each is a long
// dependent chain) unless one holds such a lane; then each row's block is
// computed alone, a block wholly below kExpLow (masked scores) stored as
// zeros without the polynomial and one with other such lanes by the checked
// body.
template <int R>
__attribute__((always_inline)) inline void exp_rows_block16(const float* x, float* y, uint64_t n, uint64_t k,
                                                            const float* m, const ExpConsts& c) {
  const __m256 low = _mm256_set1_ps(kExpLow);
  Diff16 d[R];
  __mmask16 clean = 0xFFFF;
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    d[i] = diff16(x + i * n + k, _mm256_set1_ps(m[i]));
    clean &= at_least16(d[i], low);
  }
  if (clean != 0xFFFF) [[unlikely]] {
    exp_rows_block16_checked(x, y, n, k, m, R);
    return;
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) exp16(d[i].a, d[i].b, y + i * n + k, c);
}

void exp_row_exact(const float* x, float* y, uint64_t n, float m) {
  // A masked tail (padding scores below m + kExpLow) is +0 without the
  // polynomial.
  uint64_t end = n;
  while (end > 0 && x[end - 1] - m < kExpLow) --end;
  const ExpConsts c = load_exp_consts();
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 low = _mm256_set1_ps(kExpLow), high = _mm256_set1_ps(kExpHigh);
  uint64_t k = 0;
  // Four vectors in flight: each lane's chain is latency-bound.
  for (; k + 64 <= end; k += 64) {
    Diff16 d[4];
    __mmask16 in = 0xFFFF;
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
      d[v] = diff16(x + k + 16 * v, vm);
      in &= at_least16(d[v], low) &
            static_cast<__mmask16>(_mm256_cmp_ps_mask(d[v].a, high, _CMP_LE_OQ) |
                                   (unsigned{_mm256_cmp_ps_mask(d[v].b, high, _CMP_LE_OQ)} << 8));
    }
    if (in != 0xFFFF) [[unlikely]] {
      exp_exact_block<4>(x, y, k, m, 0xFF);
      exp_exact_block<4>(x, y, k + 32, m, 0xFF);
      continue;
    }
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) exp16(d[v].a, d[v].b, y + k + 16 * v, c);
  }
  for (; k + 8 <= end; k += 8) exp_exact_block<1>(x, y, k, m, 0xFF);
  if (k < end) {
    exp_exact_block<1>(x, y, k, m, static_cast<__mmask8>((1u << (end - k)) - 1));
    k = end;
  }
  for (; k < n; ++k) y[k] = 0.0f;
}

// Rows k < rows of a block of 16 columns (at most `Rows` of them); the
// missing rows read as zeros, known ones where `Rows` is below 16.
template <uint64_t Rows = 16>
__attribute__((always_inline)) inline __m512 (&load_block(const float* x, uint64_t n, uint64_t rows, uint64_t j,
                                                          __m512 (&r)[16]))[16] {
#pragma GCC unroll 16
  for (uint64_t k = 0; k < 16; ++k) r[k] = k < Rows && k < rows ? _mm512_loadu_ps(x + k * n + j) : _mm512_setzero_ps();
  return r;
}

// acc plus the sixteen columns of a block of rows (row k in r[k]) in column
// order, one lane per row; the lanes outside `live` keep their sums.
__attribute__((always_inline)) inline __m512 add_block_columns(__m512 acc, __m512 (&r)[16],
                                                               __mmask16 live = 0xFFFF) {
  transpose16(r);
#pragma GCC unroll 16
  for (int c = 0; c < 16; ++c) acc = _mm512_mask_add_ps(acc, live, acc, r[c]);
  return acc;
}

// Rows whose stride is a multiple of 4 KiB all fall in one L1 set, more
// streams than its ways hold: row k then runs k blocks of 16 columns
// behind row 0, so that the rows' current lines lie in different sets.
inline uint64_t row_lag(uint64_t n) { return n % 1024 == 0 ? 1 : 0; }

// Step t of a walk over the blocks of 16 columns of up to sixteen rows:
// row k's block t - k lag into r[k] (rows from `rows` on as zeros); returns
// the rows whose block lies in the row (the others read as zeros and must
// leave the sums unchanged). `last` is the last row's lag, lag (rows - 1).
__attribute__((always_inline)) inline __mmask16 load_row_step16(const float* x, uint64_t n, uint64_t rows,
                                                                uint64_t lag, uint64_t last, uint64_t t,
                                                                __m512 (&r)[16]) {
  const uint64_t blocks = n / 16;
  if (t >= last && t < blocks) {
#pragma GCC unroll 16
    for (uint64_t k = 0; k < 16; ++k)
      r[k] = k < rows ? _mm512_loadu_ps(x + k * n + (t - k * lag) * 16) : _mm512_setzero_ps();
    return static_cast<__mmask16>((1u << rows) - 1);
  }
  __mmask16 live = 0;
#pragma GCC unroll 16
  for (uint64_t k = 0; k < 16; ++k) {
    const bool in = k < rows && t >= k * lag && t - k * lag < blocks;
    r[k] = in ? _mm512_loadu_ps(x + k * n + (t - k * lag) * 16) : _mm512_setzero_ps();
    live = static_cast<__mmask16>(live | (in ? 1u << k : 0u));
  }
  return live;
}

// Calls body(r, live) for every step of that walk, each row's blocks in
// column order, staggered where row_lag asks for it.
template <typename Body>
__attribute__((always_inline)) inline void for_row_blocks16(const float* x, uint64_t n, uint64_t rows, Body&& body) {
  if (rows == 0) return;
  const uint64_t lag = row_lag(n), last = lag * (rows - 1), blocks = n / 16;
  __m512 r[16];
  auto step = [&](uint64_t t) __attribute__((always_inline)) {
    const __mmask16 live = load_row_step16(x, n, rows, lag, last, t, r);
    body(r, live);
  };
  // Sixteen whole rows, the common case, take the steps where every row
  // has a block in a loop of their own: sixteen plain loads and a constant
  // mask keep the block in registers.
  if (rows != 16 || last >= blocks) {
    for (uint64_t t = 0; t < blocks + last; ++t) step(t);
    return;
  }
  for (uint64_t t = 0; t < last; ++t) step(t);
  for (uint64_t t = last; t < blocks; ++t) {
#pragma GCC unroll 16
    for (uint64_t k = 0; k < 16; ++k) r[k] = _mm512_loadu_ps(x + k * n + (t - k * lag) * 16);
    body(r, static_cast<__mmask16>(0xFFFF));
  }
  for (uint64_t t = blocks; t < blocks + last; ++t) step(t);
}

// Up to sixteen rows side by side, one row per lane: a block of 16 columns
// is transposed so that each row's values are added in element order.
void row_sums16(const float* x, uint64_t n, uint64_t rows, float* sums) {
  const uint64_t whole = n / 16 * 16;
  __m512 acc = _mm512_setzero_ps();
  for_row_blocks16(x, n, rows, [&](__m512 (&r)[16], __mmask16 live) __attribute__((always_inline)) {
    acc = add_block_columns(acc, r, live);
  });
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (uint64_t k = 0; k < rows; ++k) {
    const float* row = x + k * n;
    float s = lanes[k];
    for (uint64_t j = whole; j < n; ++j) s += row[j];
    sums[k] = s;
  }
}

// Four rows' block of 16 columns at j added to acc in column order (lane
// k: row k; rows from `rows` on read as zeros). Two unpack stages give each
// 128-bit lane q of w[i] the four rows' column 4q + i, so the columns come
// out of those lanes in order: eight unpacks and twelve lane extracts in
// place of a sixteen-row transpose.
__attribute__((always_inline)) inline __m128 add_block_columns4(__m128 acc, const float* y, uint64_t n, uint64_t rows,
                                                                uint64_t j) {
  __m512 r[16];
  load_block<4>(y, n, rows, j, r);
  const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(r[0], r[1]));
  const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(r[0], r[1]));
  const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(r[2], r[3]));
  const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(r[2], r[3]));
  const __m512 w[4] = {_mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2)), _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2)),
                       _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3)), _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3))};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) acc = _mm_add_ps(acc, _mm512_castps512_ps128(w[i]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) acc = _mm_add_ps(acc, _mm512_extractf32x4_ps(w[i], 1));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) acc = _mm_add_ps(acc, _mm512_extractf32x4_ps(w[i], 2));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) acc = _mm_add_ps(acc, _mm512_extractf32x4_ps(w[i], 3));
  return acc;
}

// Exponentials and their in-order sums of up to sixteen rows, a block of 16
// columns at a time: the rows' blocks are computed and stored four at a
// time, then read back and transposed in registers (up to four rows:
// add_block_columns4) so that one lane per row adds its values in element
// order. Up to `Rows` rows: the missing ones are known zeros, which the
// transpose folds.
template <uint64_t Rows>
void exp_sum_rows_upto(const float* x, float* y, uint64_t n, uint64_t rows, const float* m, float* sums,
                       uint64_t ahead) {
  const uint64_t whole = n / 16 * 16;
  const ExpConsts c = load_exp_consts();
  __m512 acc = _mm512_setzero_ps();
  __m128 acc4 = _mm_setzero_ps();  // four rows: lane k holds row k's sum
  __m512 r[16];
  // The lines of x that follow the rows, spread evenly over the blocks.
  const uint64_t blocks = whole / 16;
  const uint64_t lines = (ahead + 15) / 16;
  const uint64_t per_block = blocks != 0 ? (lines + blocks - 1) / blocks : 0;
  const char* fetch = reinterpret_cast<const char*>(x + rows * n);
  const char* fetch_out = reinterpret_cast<const char*>(y + rows * n);
  uint64_t fetched = 0;
  for (uint64_t j = 0; j < whole; j += 16) {
    for (uint64_t l = 0; l < per_block && fetched < lines; ++l, ++fetched) {
      _mm_prefetch(fetch + fetched * 64, _MM_HINT_T0);
      _mm_prefetch(fetch_out + fetched * 64, _MM_HINT_T0);
    }
    uint64_t k = 0;
    for (; k + 4 <= rows; k += 4) exp_rows_block16<4>(x + k * n, y + k * n, n, j, m + k, c);
    for (; k < rows; ++k) exp_rows_block16<1>(x + k * n, y + k * n, n, j, m + k, c);
    // The previous block's sums, whose inputs are ready, start their chain
    // of sixteen dependent additions while this block's exponentials are
    // still in flight (with few rows that chain is as long as their work).
    if (j != 0) {
      if constexpr (Rows <= 4) {
        acc4 = add_block_columns4(acc4, y, n, rows, j - 16);
      } else {
        acc = add_block_columns(acc, load_block<Rows>(y, n, rows, j - 16, r));
      }
    }
  }
  if (whole != 0) {
    if constexpr (Rows <= 4) {
      acc4 = add_block_columns4(acc4, y, n, rows, whole - 16);
    } else {
      acc = add_block_columns(acc, load_block<Rows>(y, n, rows, whole - 16, r));
    }
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, Rows <= 4 ? _mm512_zextps128_ps512(acc4) : acc);
  for (uint64_t k = 0; k < rows; ++k) {
    float s = lanes[k];
    if (whole < n) {
      exp_row_exact(x + k * n + whole, y + k * n + whole, n - whole, m[k]);
      for (uint64_t j = whole; j < n; ++j) s += y[k * n + j];
    }
    sums[k] = s;
  }
}

// exp_sum_rows_upto for rows 4 KiB apart (n a multiple of 1024, so no
// column tail), staggered as in for_row_blocks16: row i's block at step t is
// t - i, at x + i (n - 16) + 16 t, so a step's blocks are rows of stride
// n - 16 and the steps where every row has a block run the unstaggered body.
void exp_sum_rows_staggered(const float* x, float* y, uint64_t n, uint64_t rows, const float* m, float* sums,
                            uint64_t ahead) {
  const uint64_t blocks = n / 16, last = rows - 1, s = n - 16;
  const ExpConsts c = load_exp_consts();
  __m512 acc = _mm512_setzero_ps();
  __m512 r[16];
  const uint64_t lines = (ahead + 15) / 16;
  const uint64_t per_block = (lines + blocks - 1) / blocks;
  const char* fetch = reinterpret_cast<const char*>(x + rows * n);
  const char* fetch_out = reinterpret_cast<const char*>(y + rows * n);
  uint64_t fetched = 0;
  // The sums of step t's blocks of y (the walk of for_row_blocks16).
  auto add_step = [&](uint64_t t) __attribute__((always_inline)) {
    const __mmask16 live = load_row_step16(y, n, rows, 1, last, t, r);
    acc = add_block_columns(acc, r, live);
  };
  for (uint64_t t = 0; t < blocks + last; ++t) {
    for (uint64_t l = 0; l < per_block && fetched < lines; ++l, ++fetched) {
      _mm_prefetch(fetch + fetched * 64, _MM_HINT_T0);
      _mm_prefetch(fetch_out + fetched * 64, _MM_HINT_T0);
    }
    if (t >= last && t < blocks) {
      uint64_t k = 0;
      for (; k + 4 <= rows; k += 4) exp_rows_block16<4>(x + k * s, y + k * s, s, 16 * t, m + k, c);
      for (; k < rows; ++k) exp_rows_block16<1>(x + k * s, y + k * s, s, 16 * t, m + k, c);
    } else {
      for (uint64_t k = 0; k < rows; ++k)
        if (t >= k && t - k < blocks) exp_rows_block16<1>(x + k * s, y + k * s, s, 16 * t, m + k, c);
    }
    // As in the unstaggered body: the previous step's sums start while this
    // step's exponentials are in flight.
    if (t != 0) add_step(t - 1);
  }
  add_step(blocks + last - 1);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (uint64_t k = 0; k < rows; ++k) sums[k] = lanes[k];
}

void exp_sum_rows16(const float* x, float* y, uint64_t n, uint64_t rows, const float* m, float* sums,
                    uint64_t ahead) {
  // More than four rows at one 4 KiB offset (x's and y's) overfill an L1 set.
  if (rows > 4 && row_lag(n) != 0) return exp_sum_rows_staggered(x, y, n, rows, m, sums, ahead);
  if (rows <= 4) return exp_sum_rows_upto<4>(x, y, n, rows, m, sums, ahead);
  if (rows <= 8) return exp_sum_rows_upto<8>(x, y, n, rows, m, sums, ahead);
  exp_sum_rows_upto<16>(x, y, n, rows, m, sums, ahead);
}

// The means by row_sums16, then the squared deviations the same way.
void layer_norm_stats16(const float* x, uint64_t n, uint64_t rows, float fn, float epsilon, float* mu, float* rho) {
  const uint64_t whole = n / 16 * 16;
  alignas(64) float sum[16] = {};
  row_sums16(x, n, rows, sum);
  alignas(64) float m[16] = {};
  for (uint64_t k = 0; k < rows; ++k) m[k] = sum[k] / fn;
  const __m512 vm = _mm512_load_ps(m);
  __m512 acc = _mm512_setzero_ps();
  for_row_blocks16(x, n, rows, [&](__m512 (&r)[16], __mmask16 live) __attribute__((always_inline)) {
    transpose16(r);
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      const __m512 d = _mm512_sub_ps(r[c], vm);
      acc = _mm512_mask_add_ps(acc, live, acc, _mm512_mul_ps(d, d));
    }
  });
  _mm512_store_ps(sum, acc);
  for (uint64_t k = 0; k < rows; ++k) {
    const float* row = x + k * n;
    float s = sum[k];
    for (uint64_t j = whole; j < n; ++j) {
      const float d = row[j] - m[k];
      s += d * d;
    }
    mu[k] = m[k];
    rho[k] = 1.0f / std::sqrt(epsilon + s / fn);
  }
}

// Four accumulators over 64 values at a time; max(x, m) keeps m when x is
// NaN, like the scalar "x > m" test, so a NaN never wins in any lane.
float row_max(const float* x, uint64_t n) {
  const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
  __m512 m0 = lowest, m1 = lowest, m2 = lowest, m3 = lowest;
  uint64_t k = 0;
  for (; k + 64 <= n; k += 64) {
    m0 = _mm512_max_ps(_mm512_loadu_ps(x + k), m0);
    m1 = _mm512_max_ps(_mm512_loadu_ps(x + k + 16), m1);
    m2 = _mm512_max_ps(_mm512_loadu_ps(x + k + 32), m2);
    m3 = _mm512_max_ps(_mm512_loadu_ps(x + k + 48), m3);
  }
  for (; k + 16 <= n; k += 16) m0 = _mm512_max_ps(_mm512_loadu_ps(x + k), m0);
  const __m512 m = _mm512_max_ps(_mm512_max_ps(m0, m1), _mm512_max_ps(m2, m3));
  float r = _mm512_reduce_max_ps(m);
  for (; k < n; ++k)
    if (x[k] > r) r = x[k];
  return r;
}

void scale_add(float* row, uint64_t n, float scale, const float* mask, int64_t step) {
  if (n == 0) return;
  if (step != 0 && step != 1) return scale_add_baseline(row, n, scale, mask, step);
  const __m512 vs = _mm512_set1_ps(scale);
  const __m512 one = _mm512_set1_ps(mask[0]);
  uint64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m512 add = step == 1 ? _mm512_loadu_ps(mask + k) : one;
    _mm512_storeu_ps(row + k, _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(row + k), vs), add));
  }
  if (k < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - k)) - 1);
    const __m512 add = step == 1 ? _mm512_maskz_loadu_ps(tail, mask + k) : one;
    _mm512_mask_storeu_ps(row + k, tail, _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(tail, row + k), vs), add));
  }
}

// y[k] *= r, sixteen lanes and a masked tail.
void scale(float* y, uint64_t n, float r) {
  const __m512 vr = _mm512_set1_ps(r);
  uint64_t k = 0;
  for (; k + 16 <= n; k += 16) _mm512_storeu_ps(y + k, _mm512_mul_ps(_mm512_loadu_ps(y + k), vr));
  if (k < n) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - k)) - 1);
    _mm512_mask_storeu_ps(y + k, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, y + k), vr));
  }
}

// y[k] = s[k] * (rho * (x[k] - mu)) (+ b[k]), each step rounded on its own.
void layer_norm_apply(const float* x, float* y, const float* s, const float* b, float mu, float rho, uint64_t n) {
  const __m512 vmu = _mm512_set1_ps(mu), vrho = _mm512_set1_ps(rho);
  auto at = [&](uint64_t k, __mmask16 lanes) __attribute__((always_inline)) {
    __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, s + k),
                             _mm512_mul_ps(vrho, _mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, x + k), vmu)));
    if (b != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(lanes, b + k));
    _mm512_mask_storeu_ps(y + k, lanes, v);
  };
  uint64_t k = 0;
  for (; k + 16 <= n; k += 16) at(k, 0xFFFF);
  if (k < n) at(k, static_cast<__mmask16>((1u << (n - k)) - 1));
}

}  // namespace

const RowKernels* row_kernels_avx512() {
  const RowKernels* base = row_kernels_avx2();
  if (base == nullptr) return nullptr;
  static const RowKernels table = [base] {
    RowKernels t = *base;
    const bool exact = exp_row_matches_library(&exp_row_exact);
    t.exp_row = exact ? &exp_row_exact : &exp_row_margin;
    t.exp_sum_rows16 = exact ? &exp_sum_rows16 : nullptr;
    t.layer_norm_stats16 = &layer_norm_stats16;
    t.row_sums16 = &row_sums16;
    t.row_max = &row_max;
    t.scale_add = &scale_add;
    t.scale = &scale;
    t.layer_norm_apply = &layer_norm_apply;
    return t;
  }();
  return &table;
}

}  // namespace ostrel::cpu::norm
