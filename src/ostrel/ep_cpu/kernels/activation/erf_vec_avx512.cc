// AVX-512 bodies of the error-function kinds and of the tanh form of Gelu:
// eight double lanes per step.
#include "support/x86_intrinsics.h"

// GCC 12 flags the undefined upper halves inside the AVX-512 conversion
// intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"
#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"

namespace ostrel::cpu::act {
namespace {

#include "ostrel/ep_cpu/kernels/activation/erf_table.inl"

// Numerators of the absolute-error share of the rounding margin.
constexpr double kErfMarginErf = 2.0 * kErfAbsErrorBound * 0x1p53;
constexpr double kErfMarginGelu = 4.0 * kErfAbsErrorBound * 0x1p53;

// Vectors in flight: with eight, their operands would leave no register for
// a level's two table halves, which would be loaded again for every permute.
constexpr int kLanes = 4;

// |erf(a)| for a = |u| in kLanes vectors. Lanes at 5.999 or above are
// evaluated there, where the polynomial rounds to 1 in double as erf does.
// Absolute error below kErfAbsErrorBound; near 0 the relative error grows,
// which the caller's margin accounts for.
inline void erf_abs(const __m512d (&a)[kLanes], __m512d (&out)[kLanes]) {
  __m512d t[kLanes], p[kLanes];
  __m512i idx[kLanes];
#pragma GCC unroll 8
  for (int v = 0; v < kLanes; ++v) {
    // Interval j = floor(a * 8/3), clamped to [0, 15] (NaN lanes land on
    // 15; the caller sends them to the scalar form): the sum with
    // 1.5 * 2^52, rounded down, lies in a binade of unit spacing and holds j
    // in its low mantissa bits, which the permutes read as the index; the
    // subtraction gives j back exactly. t = a * 16/3 - (2j + 1) then lies in [-1, 1] up to the
    // rounding of the product, inside the fitted range.
    const __m512d magic = _mm512_set1_pd(0x1.8p52);
    const __m512d ac = _mm512_min_pd(a[v], _mm512_set1_pd(5.999));
    const __m512d m = _mm512_fmadd_round_pd(ac, _mm512_set1_pd(8.0 / 3.0), magic,
                                            _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    idx[v] = _mm512_castpd_si512(m);
    const __m512d odd = _mm512_fmadd_pd(_mm512_sub_pd(m, magic), _mm512_set1_pd(-2.0), _mm512_set1_pd(-1.0));
    t[v] = _mm512_fmadd_pd(ac, _mm512_set1_pd(16.0 / 3.0), odd);
  }
  const __m512d lo_top = _mm512_load_pd(&kErfTab[kErfDegree][0]), hi_top = _mm512_load_pd(&kErfTab[kErfDegree][8]);
#pragma GCC unroll 8
  for (int v = 0; v < kLanes; ++v) p[v] = _mm512_permutex2var_pd(lo_top, idx[v], hi_top);
#pragma GCC unroll 20
  for (int j = kErfDegree - 1; j >= 0; --j) {
    const __m512d lo = _mm512_load_pd(&kErfTab[j][0]), hi = _mm512_load_pd(&kErfTab[j][8]);
#pragma GCC unroll 8
    for (int v = 0; v < kLanes; ++v) p[v] = _mm512_fmadd_pd(p[v], t[v], _mm512_permutex2var_pd(lo, idx[v], hi));
  }
#pragma GCC unroll 8
  for (int v = 0; v < kLanes; ++v) out[v] = p[v];
}

// The first six entries of eight rows (one per lane) as six vectors, entry
// k of every lane in the k-th: loads of whole rows (a 64-byte line each)
// and an 8 x 8 transpose, where six eight-lane gathers would make the
// tail's form cost several times the rest.
inline void row_columns(const double (*rows)[8], __m512d row, __m512d (&c)[6]) {
  alignas(32) int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm512_cvttpd_epi32(row));
  __m512d r[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) r[j] = _mm512_load_pd(rows[at[j]]);
  __m512d t[8];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    t[2 * j] = _mm512_unpacklo_pd(r[2 * j], r[2 * j + 1]);      // entries 0, 2, 4, 6 of two lanes
    t[2 * j + 1] = _mm512_unpackhi_pd(r[2 * j], r[2 * j + 1]);  // entries 1, 3, 5, 7
  }
  // Lanes 0-3 and 4-7: entries 0 and 4, 2 (and 6), 1 and 5, 3 (and 7).
  const __m512d e04a = _mm512_shuffle_f64x2(t[0], t[2], 0x88), e26a = _mm512_shuffle_f64x2(t[0], t[2], 0xDD);
  const __m512d e15a = _mm512_shuffle_f64x2(t[1], t[3], 0x88), e37a = _mm512_shuffle_f64x2(t[1], t[3], 0xDD);
  const __m512d e04b = _mm512_shuffle_f64x2(t[4], t[6], 0x88), e26b = _mm512_shuffle_f64x2(t[4], t[6], 0xDD);
  const __m512d e15b = _mm512_shuffle_f64x2(t[5], t[7], 0x88), e37b = _mm512_shuffle_f64x2(t[5], t[7], 0xDD);
  c[0] = _mm512_shuffle_f64x2(e04a, e04b, 0x88);
  c[4] = _mm512_shuffle_f64x2(e04a, e04b, 0xDD);
  c[2] = _mm512_shuffle_f64x2(e26a, e26b, 0x88);
  c[1] = _mm512_shuffle_f64x2(e15a, e15b, 0x88);
  c[5] = _mm512_shuffle_f64x2(e15a, e15b, 0xDD);
  c[3] = _mm512_shuffle_f64x2(e37a, e37b, 0x88);
}

// The negative tail of the exact Gelu, as the AVX2 body computes it (see
// there), for kLanes vectors in lockstep (one vector's table reads and
// polynomial form a chain whose latency a lone vector leaves exposed): for
// lanes of a = |u| in [2, 5.94) (others held into [2, 6) give values to
// discard), y = (d / 2)(k 2^-53) with k the library's grid point of
// erfc(a) 2^53 where that is certain (`exact`), and otherwise the margin in
// double ulps of y for the nearest grid point.
inline void tail_lanes(const double (*rows)[8], const __m512d (&a)[kLanes], const __m512d (&half_d)[kLanes],
                         __m512d (&y)[kLanes], __m512d (&margin)[kLanes], __mmask8 (&exact)[kLanes]) {
  __m512d t[kLanes], units[kLanes];
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    const __m512d at = _mm512_min_pd(_mm512_max_pd(a[l], _mm512_set1_pd(2.0)), _mm512_set1_pd(5.99));
    const __m512d w = _mm512_mul_pd(_mm512_sub_pd(at, _mm512_set1_pd(2.0)), _mm512_set1_pd(256.0));
    const __m512d row = _mm512_roundscale_pd(w, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    t[l] = _mm512_sub_pd(_mm512_sub_pd(w, row), _mm512_set1_pd(0.5));
    __m512d c[6];
    row_columns(rows, row, c);
    units[l] = c[5];
#pragma GCC unroll 8
    for (int k = 4; k >= 0; --k) units[l] = _mm512_fmadd_pd(units[l], t[l], c[k]);
  }
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    const __m512d nearest = _mm512_roundscale_pd(units[l], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512d off = _mm512_abs_pd(_mm512_sub_pd(units[l], nearest));
    exact[l] = _mm512_cmp_pd_mask(
        off, _mm512_fnmadd_pd(units[l], _mm512_set1_pd(4.0 * kErfcTailRelativeBound), _mm512_set1_pd(0.5)),
        _CMP_LT_OQ);
    y[l] = _mm512_mul_pd(half_d[l], _mm512_mul_pd(nearest, _mm512_set1_pd(0x1p-53)));
    // The relative error of the estimate plus half a grid step, as double
    // ulps of y (the estimate of 2^53 / units raised by 2^-12), held at 2^28.
    margin[l] = _mm512_min_pd(
        _mm512_fmadd_pd(_mm512_set1_pd(0x1p53 * (1.0 + 0x1p-12)),
                        _mm512_rcp14_pd(_mm512_max_pd(units[l], _mm512_set1_pd(0x1p-8))),
                        _mm512_set1_pd(128.0 + 4.0 * kErfcTailRelativeBound * 0x1p53)),
        _mm512_set1_pd(0x1p28));
  }
}

// Stores y rounded to f32; returns the lanes within `margin` double ulps of
// y (below 2^28) of an f32 rounding midpoint, where the library's result
// could round the other way.
inline __mmask8 store_rounded(__m512d y, __m512d margin, float* out) {
  const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((int64_t{1} << 29) - 1));
  const __m512i dist = _mm512_abs_epi64(_mm512_sub_epi64(low, _mm512_set1_epi64(int64_t{1} << 28)));
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(y));
  return _mm512_cmp_epi64_mask(dist, _mm512_cvttpd_epi64(margin), _MM_CMPINT_LE);
}

// kLanes x 8 (biased) inputs: writes the f32 results and returns, per
// vector, the lanes whose result the vector path cannot vouch for. The
// exact Gelu's lanes of the negative tail are left out (their stores are
// values to discard, never undecided) and returned in `tail_out`, for
// tail_step to compute packed.
inline void erf_step(ErfForm form, const __m256 (&v)[kLanes], float* out, __mmask8 (&bad)[kLanes],
                     __mmask8* tail_out = nullptr) {
  const __m512d sign_bit = _mm512_set1_pd(-0.0);
  __m512d d[kLanes], u[kLanes], a[kLanes], e[kLanes];
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    d[l] = _mm512_cvtps_pd(v[l]);
    u[l] = form == ErfForm::Erf ? d[l] : _mm512_mul_pd(d[l], _mm512_set1_pd(0.7071067811865476));
    a[l] = _mm512_andnot_pd(sign_bit, u[l]);
  }
  erf_abs(a, e);
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    const __m512d signed_e = _mm512_or_pd(e[l], _mm512_and_pd(sign_bit, u[l]));
    __m512d y;
    // Margin to an f32 midpoint, in double ulps of y, below which a lane
    // is recomputed: the error of the two erf evaluations (below the
    // table's bound E absolute, 2^-52 relative) as a share of y, with room
    // to spare: 2^7 plus 2^54 E / |y| for Erf, 2^7 plus 2^55 E / (erf + 1)
    // for Gelu. From 2^28 every lane counts as near a midpoint; the
    // divisors are held at a floor where the margin passes 2^28, so that it
    // stays within the integer conversion below.
    __m512d margin = _mm512_set1_pd(128.0);
    __mmask8 b = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, d[l]), _mm512_set1_pd(3.0e38), _CMP_NLT_UQ);
    // The quotients come from the 2^-14 reciprocal estimate, raised by
    // 2^-12 so that the margin never falls below the exact quotient's: a
    // wider margin only sends more lanes to the scalar form.
    if (form == ErfForm::Erf) {
      y = signed_e;
      margin = _mm512_fmadd_pd(_mm512_set1_pd(kErfMarginErf * (1.0 + 0x1p-12)),
                               _mm512_rcp14_pd(_mm512_max_pd(_mm512_andnot_pd(sign_bit, y), _mm512_set1_pd(0x1p-16))),
                               margin);
    } else {
      // h = (erf + 1) / 2 rounds exactly as erf + 1 does, so x * h is the
      // product (x / 2) * (erf + 1) to the bit, and the reciprocal estimate
      // of h is twice that of erf + 1.
      const __m512d h = _mm512_fmadd_pd(signed_e, _mm512_set1_pd(0.5), _mm512_set1_pd(0.5));
      y = _mm512_mul_pd(d[l], h);
      // A tiny or (from rounding) negative sum takes the floor, where the
      // margin sends the lane to the scalar form.
      margin = _mm512_fmadd_pd(_mm512_set1_pd(kErfMarginGelu * 0.5 * (1.0 + 0x1p-12)),
                               _mm512_rcp14_pd(_mm512_max_pd(h, _mm512_set1_pd(0x1p-17))), margin);
      // From u = -5.94 on the library's erf(u) is -1 exactly (erfc(|u|) is
      // then below 0.8 2^-54, under half a double ulp of 1), so the result
      // is -0 (a large share of real activations lie there); infinities
      // stay with the scalar form. In the tail above, erf + 1 cancels and
      // the lanes take the tail's own form, packed.
      const __mmask8 deep = _mm512_cmp_pd_mask(u[l], _mm512_set1_pd(-5.94), _CMP_LE_OQ);
      const __mmask8 tail = _mm512_cmp_pd_mask(u[l], _mm512_set1_pd(-2.0), _CMP_LE_OQ) & static_cast<__mmask8>(~deep);
      tail_out[l] = tail;
      const __mmask8 settled = deep | tail;
      y = _mm512_mask_blend_pd(deep, y, _mm512_set1_pd(-0.0));
      // Results in the f32 subnormal range round at another bit position
      // (for Erf the margin saturates there).
      b |= _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, y), _mm512_set1_pd(0x1p-126), _CMP_LT_OQ);
      const __mmask8 infinite = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, d[l]), _mm512_set1_pd(3.0e38), _CMP_NLT_UQ);
      bad[l] = ((b | store_rounded(y, margin, out + 8 * l)) & static_cast<__mmask8>(~settled)) | infinite;
      continue;
    }
    bad[l] = b | store_rounded(y, margin, out + 8 * l);
  }
}

// The tanh form of Gelu: y = (d / 2)(t + 1) with t = tanh(a) and
// a = (((d c1) d) d + d) c2, the argument by the scalar form's own
// operations. (t + 1) / 2 is the logistic h = 1 / (1 + e^(-2a)), so y = d h,
// with e^z from 2^(k/32) (the exponential table) times a degree-6 Taylor
// polynomial of the reduced argument (|r| <= ln2/64, truncation below
// 2^-57): relative error of h within a few 2^-53. The library's tanh is
// within an ulp (2^-53 absolute), as is its t + 1, which the margin's
// 16 / h term covers with room to spare (as a share of t + 1 = 2h, that
// error grows as h shrinks); from h = 2^-24 (x below about -5) the margin
// reaches 2^28 ulps and every lane goes to the scalar form.
inline void gelu_tanh_step(const __m256 (&v)[kLanes], float* out, __mmask8 (&bad)[kLanes]) {
  const __m512d sign_bit = _mm512_set1_pd(-0.0);
  const auto* table = reinterpret_cast<const double*>(norm::kExp2Table);
  const __m512d t0 = _mm512_load_pd(table), t1 = _mm512_load_pd(table + 8);
  const __m512d t2 = _mm512_load_pd(table + 16), t3 = _mm512_load_pd(table + 24);
  const __m512d magic = _mm512_set1_pd(0x1.8p52);
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    const __m512d d = _mm512_cvtps_pd(v[l]);
    const __m512d a = _mm512_mul_pd(
        _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_mul_pd(d, _mm512_set1_pd(0.044714998453855515)), d), d), d),
        _mm512_set1_pd(0.7978845834732056));
    // e^z for z = -2a held in [-700, 700], where 2^(k/32) stays a normal
    // double; beyond, h is 1 in double or y leaves the f32 normal range.
    const __m512d z = _mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(a, _mm512_set1_pd(-2.0)), _mm512_set1_pd(-700.0)),
                                    _mm512_set1_pd(700.0));
    const __m512d shifted = _mm512_fmadd_pd(z, _mm512_set1_pd(0x1.71547652b82fep+0 * 32), magic);
    const __m512i ki = _mm512_castpd_si512(shifted);
    const __m512d kd = _mm512_sub_pd(shifted, magic);
    __m512d r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(0x1.62e42fefa39efp-6), z);
    r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(0x1.abc9e3b39803fp-61), r);
    __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(1.0 / 720.0), r, _mm512_set1_pd(1.0 / 120.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 24.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 6.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0.5));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
    // Entry k mod 32 (the permutes read the low four bits, bit 4 picks the
    // half), its exponent field raised by k << 47.
    const __m512d lo = _mm512_permutex2var_pd(t0, ki, t1), hi = _mm512_permutex2var_pd(t2, ki, t3);
    const __m512d t = _mm512_mask_blend_pd(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), lo, hi);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(t), _mm512_slli_epi64(ki, 47)));
    // 1 / q by the 2^-14 estimate and two Newton steps (relative error near
    // 2^-52), cheaper than the division.
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d q = _mm512_fmadd_pd(p, s, one);
    __m512d h = _mm512_rcp14_pd(q);
    h = _mm512_fmadd_pd(h, _mm512_fnmadd_pd(q, h, one), h);
    h = _mm512_fmadd_pd(h, _mm512_fnmadd_pd(q, h, one), h);
    const __m512d y = _mm512_mul_pd(d, h);
    // Non-finite inputs and results in the f32 subnormal range (rounded at
    // another bit position) take the scalar form; the 1/h estimate is
    // raised by 2^-12 as in erf_step.
    __mmask8 b = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, d), _mm512_set1_pd(3.0e38), _CMP_NLT_UQ);
    b |= _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, y), _mm512_set1_pd(0x1p-126), _CMP_LT_OQ);
    const __m512d margin = _mm512_fmadd_pd(_mm512_set1_pd(16.0 * (1.0 + 0x1p-12)),
                                           _mm512_rcp14_pd(_mm512_max_pd(h, _mm512_set1_pd(0x1p-24))),
                                           _mm512_set1_pd(128.0));
    bad[l] = b | store_rounded(y, margin, out + 8 * l);
  }
}

// kLanes x 8 (biased) inputs of the exact Gelu, all in the negative tail
// (u in (-5.94, -2]): the results as erf_step gives them there, and the
// lanes it cannot vouch for.
inline void tail_step(const double (*tail_rows)[8], const __m256 (&v)[kLanes], float* out, __mmask8 (&bad)[kLanes]) {
  const __m512d sign_bit = _mm512_set1_pd(-0.0);
  __m512d d[kLanes], a[kLanes], half_d[kLanes], y[kLanes], margin[kLanes];
  __mmask8 exact[kLanes];
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    d[l] = _mm512_cvtps_pd(v[l]);
    a[l] = _mm512_andnot_pd(sign_bit, _mm512_mul_pd(d[l], _mm512_set1_pd(0.7071067811865476)));
    half_d[l] = _mm512_mul_pd(d[l], _mm512_set1_pd(0.5));
  }
  tail_lanes(tail_rows, a, half_d, y, margin, exact);
#pragma GCC unroll 8
  for (int l = 0; l < kLanes; ++l) {
    const __mmask8 tiny = _mm512_cmp_pd_mask(_mm512_andnot_pd(sign_bit, y[l]), _mm512_set1_pd(0x1p-126), _CMP_LT_OQ);
    bad[l] = (tiny | store_rounded(y[l], margin[l], out + 8 * l)) & static_cast<__mmask8>(~exact[l]);
  }
}

// Runs `step` over whole groups of kLanes x 8 (biased) inputs, the lanes it
// cannot vouch for through `scalar`, and a last partial group padded with
// zeros through the same body.
template <typename Step>
void run_steps(const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float), const Step& step) {
  uint64_t i = 0;
  for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
    __m256 v[kLanes];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) {
      v[l] = _mm256_loadu_ps(in + i + 8 * l);
      if (bias != nullptr) v[l] = _mm256_add_ps(v[l], _mm256_loadu_ps(bias + i + 8 * l));
    }
    __mmask8 bad[kLanes];
    step(v, out + i, bad);
    for (int l = 0; l < kLanes; ++l) {
      if (bad[l] == 0) continue;
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, v[l]);
      for (int k = 0; k < 8; ++k)
        if (bad[l] & (1u << k)) out[i + 8 * l + k] = scalar(lanes[k]);
    }
  }
  if (i < n) {
    alignas(32) float tail_in[8 * kLanes] = {}, tail_out[8 * kLanes];
    for (uint64_t k = i; k < n; ++k) tail_in[k - i] = bias != nullptr ? in[k] + bias[k] : in[k];
    run_steps(tail_in, nullptr, tail_out, 8 * kLanes, scalar, step);
    for (uint64_t k = i; k < n; ++k) out[k] = tail_out[k - i];
  }
}

// The exact Gelu in groups as run_steps runs the other kinds, except that
// the lanes of the negative tail are set aside with their inputs and
// positions and computed kLanes x 8 to a step once 256 are waiting (and at
// the end): real activations put a few such lanes in most vectors (a fifth
// to a quarter of a speech or vision encoder's inputs), and computed where
// they stand every such vector paid the tail's form for all its lanes. The
// inputs are kept because `out` may be `in` itself.
void run_gelu_erf(const double (*tail_rows)[8], const float* in, const float* bias, float* out, uint64_t n,
                  float (*scalar)(float)) {
  constexpr int kGroup = 8 * kLanes;
  constexpr int kBatch = 256;
  alignas(64) float waiting[kBatch + 2 * kGroup];
  // Output positions less `base`, which moves on only when the batch is
  // empty (a drain of all is forced before the offsets would pass 2^32).
  alignas(64) uint32_t where[kBatch + 2 * kGroup];
  uint64_t base = 0;
  int count = 0;
  const auto drain = [&](bool all) {
    int j = 0;
    for (; j + kGroup <= count || (all && j < count); j += kGroup) {
      const int lanes = count - j < kGroup ? count - j : kGroup;
      // A short last group is padded with a tail input; its lanes are unused.
      for (int l = lanes; l < kGroup; ++l) waiting[j + l] = -4.0f;
      __m256 v[kLanes];
#pragma GCC unroll 8
      for (int l = 0; l < kLanes; ++l) v[l] = _mm256_load_ps(waiting + j + 8 * l);
      alignas(64) float res[kGroup];
      __mmask8 bad[kLanes];
      tail_step(tail_rows, v, res, bad);
      float* const at = out + base;
      for (int l = 0; l < lanes; ++l) at[where[j + l]] = res[l];
      for (int l = 0; l < kLanes; ++l) {
        for (unsigned m = bad[l]; m != 0; m &= m - 1) {
          const int k = 8 * l + __builtin_ctz(m);
          if (k < lanes) at[where[j + k]] = scalar(waiting[j + k]);
        }
      }
    }
    // What is left (fewer than a group) moves to the front.
    int kept = 0;
    for (; j < count; ++j, ++kept) {
      waiting[kept] = waiting[j];
      where[kept] = where[j];
    }
    count = kept;
  };
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // One group's (biased) inputs into `dst`, its tail lanes appended to the
  // batch at offset `offset` from `base`.
  const auto group = [&](const __m256 (&v)[kLanes], float* dst, uint32_t offset) {
    __mmask8 bad[kLanes], tail[kLanes];
    erf_step(ErfForm::GeluErf, v, dst, bad, tail);
    for (int l = 0; l < kLanes; ++l) {
      if (bad[l] != 0) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, v[l]);
        for (unsigned m = bad[l]; m != 0; m &= m - 1) dst[8 * l + __builtin_ctz(m)] = scalar(lanes[__builtin_ctz(m)]);
      }
      // Packed to the front, whatever their number: a branch per lane
      // mispredicted on most vectors.
      _mm256_storeu_ps(waiting + count, _mm256_maskz_compress_ps(tail[l], v[l]));
      const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(offset + 8 * l)), iota);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(where + count), _mm256_maskz_compress_epi32(tail[l], at));
      count += __builtin_popcount(tail[l]);
    }
  };
  uint64_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    __m256 v[kLanes];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) {
      v[l] = _mm256_loadu_ps(in + i + 8 * l);
      if (bias != nullptr) v[l] = _mm256_add_ps(v[l], _mm256_loadu_ps(bias + i + 8 * l));
    }
    group(v, out + i, static_cast<uint32_t>(i - base));
    if (count >= kBatch || i + kGroup - base > 0xFFFF0000u) [[unlikely]] {
      if (i + kGroup - base > 0xFFFF0000u) {
        drain(true);
        base = i + kGroup;
      } else {
        drain(false);
      }
    }
  }
  // The last partial group, padded with zeros (no tail input), through a
  // copy; the batch has room for its tail lanes.
  if (i < n) {
    alignas(32) float rest_in[kGroup] = {}, rest_out[kGroup];
    for (uint64_t k = i; k < n; ++k) rest_in[k - i] = bias != nullptr ? in[k] + bias[k] : in[k];
    __m256 v[kLanes];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) v[l] = _mm256_load_ps(rest_in + 8 * l);
    group(v, rest_out, static_cast<uint32_t>(i - base));
    for (uint64_t k = i; k < n; ++k) out[k] = rest_out[k - i];
  }
  drain(true);
}

}  // namespace

void erf_vec_avx512(ErfForm form, const float* in, const float* bias, float* out, uint64_t n,
                    float (*scalar)(float)) {
  if (form == ErfForm::GeluErf) return run_gelu_erf(erfc_tail_table(), in, bias, out, n, scalar);
  run_steps(in, bias, out, n, scalar, [form](const __m256 (&v)[kLanes], float* o, __mmask8 (&bad)[kLanes]) {
    erf_step(form, v, o, bad);
  });
}

void gelu_tanh_vec_avx512(const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float)) {
  run_steps(in, bias, out, n, scalar, gelu_tanh_step);
}

}  // namespace ostrel::cpu::act
