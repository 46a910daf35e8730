// AVX2 forms of the row kernels; built with wider ISA flags and chosen at
// run time. Multiplies and adds stay separate instructions (the library is
// compiled without floating-point contraction), so results match the
// baseline bit for bit; the exponentials follow the C library's own expf,
// whose fused steps they repeat.
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

#include <algorithm>
#include <cmath>

#include "support/transpose8_avx2.h"
#include "ostrel/ep_cpu/kernels/normalization/exp_poly_avx2.h"
#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"

namespace ostrel::cpu::norm {
namespace {

float row_max(const float* x, uint64_t n) {
  __m256 m = _mm256_set1_ps(-__builtin_inff());
  uint64_t k = 0;
  // max(x, m) keeps m when x is NaN, like the scalar "x > m" test.
  for (; k + 8 <= n; k += 8) m = _mm256_max_ps(_mm256_loadu_ps(x + k), m);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float r = -__builtin_inff();
  for (float v : lanes)
    if (v > r) r = v;
  for (; k < n; ++k)
    if (x[k] > r) r = x[k];
  return r;
}

// Sixteen exponentials per step in double lanes; a lane keeps the
// polynomial's value only when d = x - m lies in [-87, 0] and the double
// result is more than 2^21 double ulps (1/256 of an f32 ulp) from an f32
// rounding midpoint, where the library's expf (within 0.502 ulp) must round
// the same way; lanes at or below -104 give +0. Other lanes call expf.
void exp_row(const float* x, float* y, uint64_t n, float m) {
  constexpr int kVecs = 4;
  const __m256 vm = _mm256_set1_ps(m);
  const __m256d lo = _mm256_set1_pd(-87.0);
  const __m256d zero = _mm256_setzero_pd();
  uint64_t k = 0;
  for (; k + 4 * kVecs <= n; k += 4 * kVecs) {
    __m128 diff[kVecs];
    __m256d d[kVecs], e[kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; ++v) {
      diff[v] = _mm_sub_ps(_mm_loadu_ps(x + k + 4 * v), _mm256_castps256_ps128(vm));
      d[v] = _mm256_cvtps_pd(diff[v]);
    }
    exp_poly_pd<kVecs, 11>(d, e);
    int bad = 0;
    __m128 f[kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; ++v) {
      const __m256d in = _mm256_and_pd(_mm256_cmp_pd(d[v], lo, _CMP_GE_OQ), _mm256_cmp_pd(d[v], zero, _CMP_LE_OQ));
      // At or below -104 the library's result is +0.
      const __m256d zero_lane = _mm256_cmp_pd(d[v], _mm256_set1_pd(-104.0), _CMP_LE_OQ);
      const int ok =
          (_mm256_movemask_pd(in) & ~_mm256_movemask_pd(_mm256_castsi256_pd(near_f32_midpoint(e[v], 1 << 21)))) |
          _mm256_movemask_pd(zero_lane);
      bad |= (~ok & 0xF) << (4 * v);
      f[v] = _mm256_cvtpd_ps(_mm256_blendv_pd(e[v], zero, zero_lane));
    }
    // The differences are kept before the store, since x may be y.
    alignas(16) float dv[4 * kVecs];
    if (bad != 0) {
      for (int v = 0; v < kVecs; ++v) _mm_store_ps(dv + 4 * v, diff[v]);
    }
    _mm256_storeu_ps(y + k, _mm256_set_m128(f[1], f[0]));
    _mm256_storeu_ps(y + k + 8, _mm256_set_m128(f[3], f[2]));
    if (bad != 0) {
      for (int l = 0; l < 4 * kVecs; ++l)
        if (bad & (1 << l)) y[k + l] = std::exp(dv[l]);
    }
  }
  for (; k < n; ++k) y[k] = std::exp(x[k] - m);
}

// The library's formula (expf_formula.h) on four differences widened to
// double, rounded to f32 at the end.
struct ExpConsts {
  __m256d shift, inv, c0, c1, c2, one;
};

inline ExpConsts load_exp_consts() {
  return {_mm256_set1_pd(0x1.8p52), _mm256_set1_pd(kExpInvLn2N), _mm256_set1_pd(kExpC0),
          _mm256_set1_pd(kExpC1),   _mm256_set1_pd(kExpC2),      _mm256_set1_pd(1.0)};
}

// The formula on eight differences in two stages, so that a row body can
// issue one block's first stage before the previous block's second: each
// lane's steps form one long dependent chain (about fifty cycles), which
// the stages of two blocks of 32 values in flight overlap.
//
// Stage one: both halves widened to double, the shifted k (whose low bits
// index the table) and r. The shifted k goes to memory and stage two reads
// the table indices back from there, masked in general registers: a store
// and eight scalar loads keep to the load ports, where moving each lane to
// a general register (vmovq, vpextrq) would queue on the two
// vector-to-integer ports; a gather of four, or dword permutes of the table
// in registers, cost more than either. The indices are read back as volatile so that the compiler does
// not turn the loads into lane moves again; the mask keeps any lane's
// index (also one of a difference out of range) inside the table.
struct ExpStage {
  __m256d r[2];
  __m256i ki[2];
};

__attribute__((always_inline)) inline void exp8_reduce(__m256 d8, const ExpConsts& c, ExpStage& e, uint64_t* index) {
  const __m256d d[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(d8)), _mm256_cvtps_pd(_mm256_extractf128_ps(d8, 1))};
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const __m256d kd_shifted = _mm256_fmadd_pd(d[h], c.inv, c.shift);
    const __m256d kd = _mm256_sub_pd(kd_shifted, c.shift);
    e.ki[h] = _mm256_castpd_si256(kd_shifted);
    e.r[h] = _mm256_fmsub_pd(d[h], c.inv, kd);
    _mm256_store_si256(reinterpret_cast<__m256i*>(index + 4 * h), e.ki[h]);
  }
}

// Stage two: s = 2^(k/N) from the table entry, then the polynomial, each
// half rounded to f32.
__attribute__((always_inline)) inline __m256 exp8_finish(const ExpStage& e, const volatile uint64_t* index,
                                                         const ExpConsts& c) {
  const double* table = reinterpret_cast<const double*>(kExp2Table);
  __m128 half[2];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const volatile uint64_t* i = index + 4 * h;
    const __m128d t01 = _mm_loadh_pd(_mm_load_sd(table + (i[0] & 31)), table + (i[1] & 31));
    const __m128d t23 = _mm_loadh_pd(_mm_load_sd(table + (i[2] & 31)), table + (i[3] & 31));
    const __m256d t = _mm256_insertf128_pd(_mm256_castpd128_pd256(t01), t23, 1);
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(t), _mm256_slli_epi64(e.ki[h], 47)));
    const __m256d z = _mm256_fmadd_pd(c.c0, e.r[h], c.c1);
    const __m256d r2 = _mm256_mul_pd(e.r[h], e.r[h]);
    __m256d p = _mm256_fmadd_pd(c.c2, e.r[h], c.one);
    p = _mm256_fmadd_pd(z, r2, p);
    half[h] = _mm256_cvtpd_ps(_mm256_mul_pd(p, s));
  }
  return _mm256_insertf128_ps(_mm256_castps128_ps256(half[0]), half[1], 1);
}

// Eight differences, every one in [kExpLow, kExpHigh].
__attribute__((always_inline)) inline __m256 exp8(__m256 d, const ExpConsts& c) {
  ExpStage e;
  alignas(32) uint64_t index[8];
  exp8_reduce(d, c, e, index);
  return exp8_finish(e, index, c);
}

// exp8 of any eight differences: +0 for lanes below kExpLow (the library's
// result there), the library's call for NaN and larger lanes.
[[gnu::noinline]] __m256 exp8_checked(__m256 d) {
  const ExpConsts c = load_exp_consts();
  const __m256 below = _mm256_cmp_ps(d, _mm256_set1_ps(kExpLow), _CMP_LT_OQ);
  const __m256 in = _mm256_andnot_ps(below, _mm256_cmp_ps(d, _mm256_set1_ps(kExpHigh), _CMP_LE_OQ));
  const unsigned bad = static_cast<unsigned>(~_mm256_movemask_ps(_mm256_or_ps(in, below)) & 0xFF);
  // Lanes outside the range run the formula on 0 and are replaced below.
  const __m256 out = _mm256_and_ps(in, exp8(_mm256_and_ps(in, d), c));
  if (bad == 0) return out;
  alignas(32) float dv[8], ov[8];
  _mm256_store_ps(dv, d);
  _mm256_store_ps(ov, out);
  for (int l = 0; l < 8; ++l)
    if (bad & (1u << l)) ov[l] = std::exp(dv[l]);
  return _mm256_load_ps(ov);
}

// Whether every lane of d lies in [kExpLow, kExpHigh].
__attribute__((always_inline)) inline __m256 exp_in_range(__m256 d) {
  return _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(kExpLow), _CMP_GE_OQ),
                       _mm256_cmp_ps(d, _mm256_set1_ps(kExpHigh), _CMP_LE_OQ));
}

// The first `count` (below 8) lanes of x and y; the others are neither read
// nor written.
__attribute__((always_inline)) inline __m256i lanes_below(uint64_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// y[k] = exp(x[k] - m) for the `count` (below 8) values at x, as one masked
// vector; the lanes past them take the difference 0.
__attribute__((always_inline)) inline void exp_tail(const float* x, float* y, uint64_t count, float m) {
  const __m256i live = lanes_below(count);
  const __m256 d = _mm256_and_ps(_mm256_castsi256_ps(live), _mm256_sub_ps(_mm256_maskload_ps(x, live), _mm256_set1_ps(m)));
  _mm256_maskstore_ps(y, live, exp8_checked(d));
}

// The library's expf bits for every difference (see exp_row_matches_library
// for the check that this process's library is the one followed).
void exp_row_exact(const float* x, float* y, uint64_t n, float m) {
  // A masked tail (padding scores below m + kExpLow) is +0 without the
  // formula.
  uint64_t end = n;
  while (end > 0 && x[end - 1] - m < kExpLow) --end;
  const ExpConsts c = load_exp_consts();
  const __m256 vm = _mm256_set1_ps(m);
  uint64_t k = 0;
  if (end >= 32) {
    // Blocks of 32 values, block j + 1's first stage issued before block
    // j's second; a block with a lane out of range takes the checked form
    // in its second stage, from its differences taken again (x may be y,
    // but block j's values are only written after that).
    ExpStage st[2][4];
    alignas(32) uint64_t index[2][32];
    bool in_range[2];
    const auto first_stage = [&](uint64_t at, int slot) __attribute__((always_inline)) {
      __m256 in = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + at + 8 * v), vm);
        in = _mm256_and_ps(in, exp_in_range(d));
        exp8_reduce(d, c, st[slot][v], index[slot] + 8 * v);
      }
      in_range[slot] = _mm256_movemask_ps(in) == 0xFF;
    };
    const auto second_stage = [&](uint64_t at, int slot) __attribute__((always_inline)) {
      __m256 e[4];
      if (in_range[slot]) [[likely]] {
        const volatile uint64_t* stored = index[slot];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) e[v] = exp8_finish(st[slot][v], stored + 8 * v, c);
      } else {
        for (int v = 0; v < 4; ++v) e[v] = exp8_checked(_mm256_sub_ps(_mm256_loadu_ps(x + at + 8 * v), vm));
      }
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) _mm256_storeu_ps(y + at + 8 * v, e[v]);
    };
    first_stage(0, 0);
    int slot = 0;
    for (; k + 64 <= end; k += 32) {
      first_stage(k + 32, slot ^ 1);
      second_stage(k, slot);
      slot ^= 1;
    }
    second_stage(k, slot);
    k += 32;
  }
  for (; k + 8 <= end; k += 8) _mm256_storeu_ps(y + k, exp8_checked(_mm256_sub_ps(_mm256_loadu_ps(x + k), vm)));
  if (k < end) exp_tail(x + k, y + k, end - k, m);
  for (k = end; k < n; ++k) y[k] = 0.0f;
}

void sub_sub(const float* x, float* y, uint64_t n, float m, float l) {
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 vl = _mm256_set1_ps(l);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, _mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(x + k), vm), vl));
  for (; k < n; ++k) y[k] = (x[k] - m) - l;
}

// row[k] = row[k] * scale + mask[k * step] for a mask row (step 1) or one
// mask value (step 0), each step rounded on its own (no contraction here);
// other steps take the baseline loop.
void scale_add(float* row, uint64_t n, float scale, const float* mask, int64_t step) {
  if (n == 0) return;
  if (step != 0 && step != 1) return scale_add_baseline(row, n, scale, mask, step);
  const __m256 vs = _mm256_set1_ps(scale);
  const __m256 one = _mm256_set1_ps(mask[0]);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 add = step == 1 ? _mm256_loadu_ps(mask + k) : one;
    _mm256_storeu_ps(row + k, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(row + k), vs), add));
  }
  for (; k < n; ++k) row[k] = row[k] * scale + (step == 1 ? mask[k] : mask[0]);
}

void scale(float* y, uint64_t n, float r) {
  const __m256 vr = _mm256_set1_ps(r);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, _mm256_mul_ps(_mm256_loadu_ps(y + k), vr));
  for (; k < n; ++k) y[k] *= r;
}

float finish(__m256 acc, const float* rest, uint64_t count) {
  alignas(32) float a[8];
  _mm256_store_ps(a, acc);
  float s = a[0];
  for (int l = 1; l < 8; ++l) s += a[l];
  for (uint64_t k = 0; k < count; ++k) s += rest[k] * rest[k];
  return s;
}

float sum_of_squares(const float* x, uint64_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(x + k);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));
  }
  return finish(acc, x + k, n - k);
}

float skip_sumsq(const float* x, const float* skip, const float* bias, float* out, uint64_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 t = _mm256_add_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(skip + k));
    t = _mm256_add_ps(t, bias != nullptr ? _mm256_loadu_ps(bias + k) : _mm256_setzero_ps());
    _mm256_storeu_ps(out + k, t);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(t, t));
  }
  for (uint64_t j = k; j < n; ++j) out[j] = (x[j] + skip[j]) + (bias != nullptr ? bias[j] : 0.0f);
  return finish(acc, out + k, n - k);
}

void normalize(const float* x, float* y, const float* s, float f, uint64_t n) {
  const __m256 vf = _mm256_set1_ps(f);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(y + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), vf), _mm256_loadu_ps(s + k)));
  for (; k < n; ++k) y[k] = (x[k] * f) * s[k];
}

void layer_norm_apply(const float* x, float* y, const float* s, const float* b, float mu, float rho, uint64_t n) {
  const __m256 vmu = _mm256_set1_ps(mu), vrho = _mm256_set1_ps(rho);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(s + k), _mm256_mul_ps(vrho, _mm256_sub_ps(_mm256_loadu_ps(x + k), vmu)));
    if (b != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(b + k));
    _mm256_storeu_ps(y + k, v);
  }
  for (; k < n; ++k) {
    float v = s[k] * (rho * (x[k] - mu));
    y[k] = b != nullptr ? v + b[k] : v;
  }
}

void channel_apply(const float* x, float* y, uint64_t n, float mu, float rho, float scale, float bias) {
  const __m256 vmu = _mm256_set1_ps(mu), vrho = _mm256_set1_ps(rho);
  const __m256 vs = _mm256_set1_ps(scale), vb = _mm256_set1_ps(bias);
  uint64_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(y + k,
                     _mm256_add_ps(_mm256_mul_ps(vs, _mm256_mul_ps(vrho, _mm256_sub_ps(_mm256_loadu_ps(x + k), vmu))), vb));
  for (; k < n; ++k) y[k] = scale * (rho * (x[k] - mu)) + bias;
}

void clamp(const float* x, float* y, uint64_t n, float lo, float hi) {
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  uint64_t k = 0;
  // max(lo, x) is "x < lo ? lo : x" and min(hi, v) is "hi < v ? hi : v",
  // NaN operands included: both return their second operand then.
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(y + k, _mm256_min_ps(vhi, _mm256_max_ps(vlo, _mm256_loadu_ps(x + k))));
  for (; k < n; ++k) {
    float v = x[k] < lo ? lo : x[k];
    y[k] = hi < v ? hi : v;
  }
}

// Up to eight rows side by side, one lane per row: blocks of eight columns
// are transposed so that each row's values are added in element order (from
// +0, as the scalar sums). With Square, the squared deviations from m[k] are
// added instead. Lanes past `rows` read the last row again and are dropped.
template <bool Square>
void row_sums8(const float* x, uint64_t n, uint64_t rows, const float* m, float* sums) {
  const float* row[8];
  for (uint64_t k = 0; k < 8; ++k) row[k] = x + std::min<uint64_t>(k, rows - 1) * n;
  alignas(32) float mean[8] = {};
  if constexpr (Square)
    for (uint64_t k = 0; k < rows; ++k) mean[k] = m[k];
  const __m256 vm = _mm256_load_ps(mean);
  const uint64_t whole = n / 8 * 8;
  __m256 acc = _mm256_setzero_ps();
  for (uint64_t j = 0; j < whole; j += 8) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(row[k] + j);
    support::transpose8(r);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      if constexpr (Square) {
        const __m256 d = _mm256_sub_ps(r[c], vm);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
      } else {
        acc = _mm256_add_ps(acc, r[c]);
      }
    }
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (uint64_t k = 0; k < rows; ++k) {
    float s = lanes[k];
    for (uint64_t j = whole; j < n; ++j) {
      if constexpr (Square) {
        const float d = x[k * n + j] - mean[k];
        s += d * d;
      } else {
        s += x[k * n + j];
      }
    }
    sums[k] = s;
  }
}

// Sixteen rows go eight at a time: sixteen rows' streams read side by side
// (two accumulators) run slower than two passes of eight.
template <bool Square>
void row_sums_any(const float* x, uint64_t n, uint64_t rows, const float* m, float* sums) {
  for (uint64_t k = 0; k < rows; k += 8)
    row_sums8<Square>(x + k * n, n, std::min<uint64_t>(8, rows - k), Square ? m + k : nullptr, sums + k);
}

void row_sums16(const float* x, uint64_t n, uint64_t rows, float* sums) {
  row_sums_any<false>(x, n, rows, nullptr, sums);
}

void layer_norm_stats16(const float* x, uint64_t n, uint64_t rows, float fn, float epsilon, float* mu, float* rho) {
  float sum[16], sq[16];
  row_sums_any<false>(x, n, rows, nullptr, sum);
  for (uint64_t k = 0; k < rows; ++k) mu[k] = sum[k] / fn;
  row_sums_any<true>(x, n, rows, mu, sq);
  for (uint64_t k = 0; k < rows; ++k) rho[k] = 1.0f / std::sqrt(epsilon + sq[k] / fn);
}

}  // namespace

const RowKernels* row_kernels_avx2() {
  static const RowKernels table{&row_max,
                                exp_row_matches_library(&exp_row_exact) ? &exp_row_exact : &exp_row,
                                &sub_sub,
                                &scale,
                                &sum_of_squares,
                                &skip_sumsq,
                                &normalize,
                                &layer_norm_apply,
                                &clamp,
                                &layer_norm_stats16,
                                &row_sums16,
                                nullptr,
                                &scale_add,
                                &channel_apply};
  return &table;
}

}  // namespace ostrel::cpu::norm
