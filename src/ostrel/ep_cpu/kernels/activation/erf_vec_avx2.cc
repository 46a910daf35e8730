// AVX2 body of the error-function kinds: four double lanes per half step.
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"
#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"

namespace ostrel::cpu::act {
namespace {

// erf on [0, 8) as a cubic per interval: [0, 2^-8) is one interval (the
// odd Taylor cubic in u itself), and each binade from 2^-8 to 8 is cut into
// 512 intervals by the top nine mantissa bits of u, where the cubic in
// t = (the remaining mantissa bits as a fraction) - 1/2 interpolates erf at
// the four Chebyshev nodes. The index and t come from u's bits alone, and a
// lane needs one row of four coefficients, so four rows transpose into the
// four coefficient vectors (a gather per coefficient takes many times as
// long). Interpolation error: below 2^-46 on [1, 2),
// below 2^-44 on [2, 4) (the fourth derivative of erf is at most 0.9
// there), smaller elsewhere; the bound below leaves room for the
// coefficients' rounding, and the exhaustive check under bench/ confirms
// the end results. A quarter as many intervals (a table in the first-level
// cache) ran slower: the wider bound sends more lanes of a Gelu's negative
// tail, where erf + 1 cancels, to the scalar form.
constexpr double kErfAbsErrorBound = 0x1p-43;
constexpr int kFirstExponent = 1015;  // 2^-8
constexpr int kBinades = 11;          // to 2^3
constexpr int kSub = 512;
constexpr int kRows = 1 + kSub * kBinades;

struct ErfCubicRows {
  alignas(32) double row[kRows][4];
};

// The polynomial c[0] + c[1] t + ... + c[K-1] t^(K-1) through the K points
// (x[k], f[k]): Newton's divided differences, then the monomial form of
// f0 + (t - x0)(f1 + (t - x1)(f2 + ...)). `f` is overwritten.
template <int K>
void poly_through_nodes(const double (&x)[K], double (&f)[K], double* c) {
  for (int level = 1; level < K; ++level)
    for (int k = K - 1; k >= level; --k) f[k] = (f[k] - f[k - 1]) / (x[k] - x[k - level]);
  c[0] = f[K - 1];
  for (int m = 1; m < K; ++m) c[m] = 0.0;
  for (int k = K - 2; k >= 0; --k) {
    // c := c (t - x_k) + f_k
    for (int m = K - 1; m >= 1; --m) c[m] = c[m - 1] - c[m] * x[k];
    c[0] = f[k] - c[0] * x[k];
  }
}

const ErfCubicRows& erf_cubic_rows() {
  // Built once, on the heap (the table is too large for a stack frame).
  static const std::unique_ptr<const ErfCubicRows> rows = [] {
    auto r = std::make_unique<ErfCubicRows>();
    // erf(u) = (2/sqrt(pi)) (u - u^3/3) + O(u^5).
    r->row[0][1] = 1.1283791670955126;
    r->row[0][3] = -1.1283791670955126 / 3.0;
    constexpr double kPi = 3.141592653589793;
    double nodes[4];
    for (int k = 0; k < 4; ++k) nodes[k] = 0.5 * std::cos(kPi * (k + 0.5) / 4.0);
    for (int b = 0; b < kBinades; ++b) {
      const double scale = std::ldexp(1.0, kFirstExponent + b - 1023);
      for (int j = 0; j < kSub; ++j) {
        double f[4];
        for (int k = 0; k < 4; ++k) f[k] = std::erf(scale * (1.0 + (j + 0.5 + nodes[k]) / double(kSub)));
        poly_through_nodes(nodes, f, r->row[1 + kSub * b + j]);
      }
    }
    return r;
  }();
  return *rows;
}

// The exact Gelu's half erf, h(x) = erf(x / sqrt(2)) / 2, on |x| in [0,
// 8.5) as the table above is laid out but over the f32 input's own bits:
// [0, 2^-8) is one interval (the odd Taylor cubic in x), and each binade
// from 2^-8 to 8 (and the start of [8, 16)) is cut into 512 intervals by
// its top nine mantissa bits, with t from the other fourteen. The row and t
// come from the input in f32 lanes, eight at a time, with no double-lane
// integer work; the rows from 8.390625 on interpolate 1/2 at every node, so
// they are 1/2, 0, 0, 0 exactly. The interpolation error is below 2^-45 (h
// is half erf; the widest intervals in u = x / sqrt(2) are sqrt(2) times
// those of the table above), within the same bound.
constexpr uint32_t kHalfFirstBits = 0x3B800000u;  // 2^-8
constexpr uint32_t kHalfTopBits = 0x41080000u;    // 8.5
constexpr int kHalfRows = 1 + static_cast<int>((kHalfTopBits - kHalfFirstBits) >> 14) + 1;

constexpr double kHalfMargin = 0.5 * kErfAbsErrorBound + 0x1p-49;
// Inputs from -4 to the negative tail's start (u in (-2.83, -2]) read rows
// of q(x) = erfc(|x| / sqrt(2)) / 2 itself, the result's factor, appended
// after the rows above for |x| in [2, 4): there 1/2 + h cancels, and q's
// relative error from its cubic is below 2^-35.8 (the library's erf + 1
// lies within 2^-39 of its erfc, relatively), so these lanes need not wait
// for the tail's form. Inputs from -4 down still take it.
constexpr float kNearEndInput = -4.0f;
constexpr int kNearFirstRow = 1 + static_cast<int>((0x40000000u - kHalfFirstBits) >> 14);  // |x| = 2
constexpr int kNearOffset = kHalfRows - kNearFirstRow;
constexpr double kNearRelativeMargin = 0x1p-34;

struct GeluHalfRows {
  alignas(32) double row[kHalfRows + 512][4];
};

const GeluHalfRows& gelu_half_rows() {
  // Built once, on the heap (the table is too large for a stack frame).
  static const std::unique_ptr<const GeluHalfRows> rows = [] {
    auto r = std::make_unique<GeluHalfRows>();
    constexpr double kC = 0.7071067811865476;
    // erf(c x) / 2 = (1 / sqrt(pi)) (c x - (c x)^3 / 3) + O(x^5).
    r->row[0][1] = 0.5641895835477563 * kC;
    r->row[0][3] = -0.5641895835477563 * kC * kC * kC / 3.0;
    constexpr double kPi = 3.141592653589793;
    double nodes[4];
    for (int k = 0; k < 4; ++k) nodes[k] = 0.5 * std::cos(kPi * (k + 0.5) / 4.0);
    for (int j = 1; j < kHalfRows; ++j) {
      const uint32_t start = kHalfFirstBits + (static_cast<uint32_t>(j - 1) << 14);
      const int exponent = static_cast<int>(start >> 23) - 127;
      const double lower = std::bit_cast<float>(start);
      const double width = std::ldexp(1.0, exponent - 9);
      double f[4];
      for (int k = 0; k < 4; ++k) f[k] = 0.5 * std::erf((lower + (0.5 + nodes[k]) * width) * kC);
      poly_through_nodes(nodes, f, r->row[j]);
    }
    for (int j = 0; j < 512; ++j) {
      double f[4];
      for (int k = 0; k < 4; ++k) f[k] = 0.5 * std::erfc((2.0 + (j + 0.5 + nodes[k]) / 256.0) * kC);
      double* c = r->row[kHalfRows + j];
      poly_through_nodes(nodes, f, c);
      // Stored as h = 1/2 - q, so that 1/2 - h gives q back to within
      // 2^-53 (its last rounding, of a value near 1/2).
      c[0] = 0.5 - c[0];
      for (int k = 1; k < 4; ++k) c[k] = -c[k];
    }
    return r;
  }();
  return *rows;
}

// c[0..3] (c[k]: the coefficients of t^k) of the four lanes from their
// rows a0..a3: a four by four transpose.
template <int C>
__attribute__((always_inline)) inline void coefficient_rows(__m256d a0, __m256d a1, __m256d a2, __m256d a3,
                                                            __m256d (&c)[C]) {
  const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
  const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The coefficients of the rows of the four lanes, given as 64-bit byte
// offsets from `rows` (no sign extension or scaling per lane).
__attribute__((always_inline)) inline void coefficients(const double (*rows)[4], __m256i offsets, __m256d (&c)[4]) {
  const char* base = reinterpret_cast<const char*>(rows);
  const auto row = [base](int64_t offset) { return _mm256_load_pd(reinterpret_cast<const double*>(base + offset)); };
  coefficient_rows(row(_mm256_extract_epi64(offsets, 0)), row(_mm256_extract_epi64(offsets, 1)),
                   row(_mm256_extract_epi64(offsets, 2)), row(_mm256_extract_epi64(offsets, 3)), c);
}

// |erf(a)| for a = |u|, N vectors side by side so that their chains
// overlap. Lanes from 8 on (infinity and NaN too) are held just below 8:
// the rows from 6 on interpolate erf = 1 at every node, so they are 1, 0,
// 0, 0 exactly and give 1, as the library's erf does.
template <int N>
__attribute__((always_inline)) inline void erf_abs(const ErfCubicRows& rows, const __m256d (&a)[N], __m256d (&e)[N]) {
#pragma GCC unroll 4
  for (int v = 0; v < N; ++v) {
    const __m256i bits = _mm256_castpd_si256(_mm256_min_pd(a[v], _mm256_set1_pd(0x1.fffffffffffffp+2)));
    const __m256d small = _mm256_cmp_pd(a[v], _mm256_set1_pd(0x1p-8), _CMP_LT_OQ);
    // The row: exponent and top nine mantissa bits (0 below 2^-8), as a
    // byte offset.
    const __m256i row = _mm256_sub_epi64(_mm256_srli_epi64(bits, 43), _mm256_set1_epi64x(kFirstExponent * kSub - 1));
    const __m256i offsets = _mm256_slli_epi64(_mm256_andnot_si256(_mm256_castpd_si256(small), row), 5);
    // t: the remaining 43 mantissa bits as the top of a mantissa under the
    // exponent of 1, less 1.5;
    // u itself below 2^-8.
    const __m256d frac = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(bits, _mm256_set1_epi64x((int64_t{1} << 43) - 1)), 9),
                        _mm256_set1_epi64x(int64_t{0x3FF} << 52)));
    const __m256d t = _mm256_blendv_pd(_mm256_sub_pd(frac, _mm256_set1_pd(1.5)), a[v], small);
    __m256d c[4];
    coefficients(rows.row, offsets, c);
    e[v] = _mm256_fmadd_pd(_mm256_fmadd_pd(_mm256_fmadd_pd(c[3], t, c[2]), t, c[1]), t, c[0]);
  }
}

// e^z = p s for z in [-700, 700]: s = 2^(k/32) from the exponential
// table (its exponent field raised by k << 47), p a degree-6 Taylor
// polynomial of the reduced argument (|r| <= ln2/64, truncation below
// 2^-57); relative error within a few 2^-53.
__attribute__((always_inline)) inline void exp_parts(__m256d z, __m256d& p, __m256d& s) {
  const auto* table = reinterpret_cast<const long long*>(norm::kExp2Table);
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d shifted = _mm256_fmadd_pd(z, _mm256_set1_pd(0x1.71547652b82fep+0 * 32), magic);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, magic);
  __m256d r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(0x1.62e42fefa39efp-6), z);
  r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(0x1.abc9e3b39803fp-61), r);
  p = _mm256_fmadd_pd(_mm256_set1_pd(1.0 / 720.0), r, _mm256_set1_pd(1.0 / 120.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_fmadd_pd(p, r, one);
  p = _mm256_fmadd_pd(p, r, one);
  const __m256i entry = _mm256_i64gather_epi64(table, _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
  s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(ki, 47)));
}

// The row numbers of four lanes into at[0..3]: two 64-bit moves, no
// store (a 32-bit load from a vector store waited for the store to retire).
__attribute__((always_inline)) inline void row_numbers(__m128i row, uint32_t* at) {
  const uint64_t p0 = _mm_cvtsi128_si64(row), p1 = _mm_extract_epi64(row, 1);
  at[0] = static_cast<uint32_t>(p0);
  at[1] = static_cast<uint32_t>(p0 >> 32);
  at[2] = static_cast<uint32_t>(p1);
  at[3] = static_cast<uint32_t>(p1 >> 32);
}

// The negative tail of the exact Gelu, u in (-5.94, -2]: there the library's
// erf(u) is -1 + k 2^-53 for an integer k (its erfc(|u|), rounded to the
// grid of doubles below -1/2), so erf + 1 is k 2^-53 exactly, and erf from
// the table above, whose absolute error is most of a small erf + 1, would
// send most of these lanes to the scalar form. Here erfc(a) 2^53 is a
// quintic per interval of width 1/256 on [2, 6), interpolating the
// library's erfc at the six Chebyshev nodes: erfc falls by at most e^(-12 /
// 256) across an interval, so the quintic's relative error is a few 2^-53
// more than its interpolation error (2^-46.6 at most over every f32 input
// of the tail, measured against the library), and no exponential is needed.
constexpr int kTailRows = kErfcTailRows;
constexpr double kTailRelativeBound = kErfcTailRelativeBound;

struct ErfcTailRows {
  // c[0..5] and two unused, a row to a 64-byte line.
  alignas(64) double row[kTailRows][8];
};

const ErfcTailRows& erfc_tail_rows() {
  // Built once, on the heap (the table is too large for a stack frame).
  static const std::unique_ptr<const ErfcTailRows> rows = [] {
    auto r = std::make_unique<ErfcTailRows>();
    constexpr double kPi = 3.141592653589793;
    double nodes[6];
    for (int k = 0; k < 6; ++k) nodes[k] = 0.5 * std::cos(kPi * (k + 0.5) / 6.0);
    for (int j = 0; j < kTailRows; ++j) {
      double f[6];
      for (int k = 0; k < 6; ++k) f[k] = std::erfc(2.0 + (j + 0.5 + nodes[k]) / 256.0) * 0x1p53;
      poly_through_nodes(nodes, f, r->row[j]);
    }
    return r;
  }();
  return *rows;
}

// Numerator of the absolute-error share of Erf's rounding margin (see the
// AVX-512 body).
constexpr double kErfMarginErf = 2.0 * kErfAbsErrorBound * 0x1p53;

// 1 / x for x in the f32 normal range, raised so that it is never below the
// exact quotient: the f32 estimate's relative error is below 1.5 2^-12, and
// the conversions add 2^-24 each.
__attribute__((always_inline)) inline __m256d reciprocal_above(__m256d x) {
  return _mm256_mul_pd(_mm256_cvtps_pd(_mm_rcp_ps(_mm256_cvtpd_ps(x))), _mm256_set1_pd(1.0 + 0x1p-10));
}

// The lanes (a movemask) of y within `margin` double ulps (below 2^28) of
// an f32 rounding midpoint, where the library's result could round the
// other way.
__attribute__((always_inline)) inline int near_midpoint(__m256d y, __m256d margin) {
  // The margin as an integer: adding 2^52 puts it in the low mantissa bits.
  const __m256d magic = _mm256_set1_pd(0x1p52);
  const __m256i limit =
      _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(margin, magic)), _mm256_castpd_si256(magic));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  const __m256i diff = _mm256_sub_epi64(low, _mm256_set1_epi64x(int64_t{1} << 28));
  const __m256i far = _mm256_or_si256(_mm256_cmpgt_epi64(diff, limit),
                                      _mm256_cmpgt_epi64(_mm256_sub_epi64(_mm256_setzero_si256(), diff), limit));
  return ~_mm256_movemask_pd(_mm256_castsi256_pd(far)) & 0xF;
}

// The negative tail's Gelu for u in (-5.94, -2] (every lane; a = -u), with
// d 2^-54 for the input d: the result, erfc in units of the grid, and the
// lanes whose grid point is certain.
__attribute__((always_inline)) inline void tail_core(const ErfcTailRows& tail_rows, __m256d u, __m256d scaled_d,
                                                     __m256d& y, __m256d& units, __m256d& exact) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  // w = (a - 2) 256, exact: a is a multiple of 2^-51 and a - 2 is below 4.
  const __m256d w = _mm256_fmadd_pd(u, _mm256_set1_pd(-256.0), _mm256_set1_pd(-512.0));
  const __m256d row = _mm256_round_pd(w, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256d t = _mm256_sub_pd(_mm256_sub_pd(w, row), _mm256_set1_pd(0.5));
  // The rows' first four coefficients as four by four, the last two from
  // the rows' second halves, lanes 0 and 2 then 1 and 3 in one register each.
  uint32_t at[4];
  row_numbers(_mm256_cvttpd_epi32(row), at);
  const uint32_t at0 = at[0], at1 = at[1], at2 = at[2], at3 = at[3];
  const auto line = [&tail_rows](uint32_t r, int half) { return tail_rows.row[r] + 4 * half; };
  __m256d c[6];
  coefficient_rows(_mm256_load_pd(line(at0, 0)), _mm256_load_pd(line(at1, 0)), _mm256_load_pd(line(at2, 0)),
                   _mm256_load_pd(line(at3, 0)), c);
  const __m256d even = _mm256_loadu2_m128d(line(at2, 1), line(at0, 1));
  const __m256d odd = _mm256_loadu2_m128d(line(at3, 1), line(at1, 1));
  c[4] = _mm256_unpacklo_pd(even, odd);
  c[5] = _mm256_unpackhi_pd(even, odd);
  // erfc in units of the grid, and the library's grid point when the
  // estimate is far enough from a half-way point.
  units = c[5];
  for (int k = 4; k >= 0; --k) units = _mm256_fmadd_pd(units, t, c[k]);
  const __m256d nearest = _mm256_round_pd(units, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d off = _mm256_andnot_pd(sign_bit, _mm256_sub_pd(units, nearest));
  exact = _mm256_cmp_pd(off, _mm256_fnmadd_pd(units, _mm256_set1_pd(4.0 * kTailRelativeBound), _mm256_set1_pd(0.5)),
                        _CMP_LT_OQ);
  // (d / 2) (nearest 2^-53) as one rounding of the same exact product.
  y = _mm256_mul_pd(scaled_d, nearest);
}

// N times four inputs of the exact Gelu, all in the negative tail; returns
// the undecided lanes as a mask of 4 N bits. The vectors go through each stage side by side: one
// lane's steps form a chain of about 150 cycles, which a lone vector
// leaves unhidden. A lane whose grid point is certain has the library's
// value itself; the margin is still taken for every vector, as real
// activations mix certain lanes with uncertain ones (near u = -2, where
// erfc is too large for its grid point to be certain) in most vectors, and
// a branch on it mispredicted there.
template <int N>
__attribute__((always_inline)) inline unsigned gelu_tail_step(const ErfcTailRows& tail_rows, const __m128 (&v)[N],
                                                              float* out) {
  __m256d y[N], units[N], exact[N], scaled[N];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const __m256d d = _mm256_cvtps_pd(v[k]);
    const __m256d u = _mm256_mul_pd(d, _mm256_set1_pd(0.7071067811865476));
    scaled[k] = _mm256_mul_pd(d, _mm256_set1_pd(0x1p-54));
    tail_core(tail_rows, u, scaled[k], y[k], units[k], exact[k]);
  }
  unsigned undecided = 0;
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    _mm_storeu_ps(out + 4 * k, _mm256_cvtpd_ps(y[k]));
    // Where the grid point is not certain, the library's is within half a
    // step plus the estimate's error of units, so its result lies within
    // |d 2^-54| (1 + 4 bound units) of y, and the roundings of both products
    // add less than one more such step; where both ends of twice that round
    // to the same f32, so does the library's result. No result here is an
    // f32 subnormal: |y| is at least 2^-53 unless the grid point is 0,
    // whose interval straddles 0.
    const __m256d m =
        _mm256_fmadd_pd(units[k], _mm256_set1_pd(4.0 * kTailRelativeBound + 0x1p-50), _mm256_set1_pd(2.0));
    const __m256d lo = _mm256_fnmadd_pd(scaled[k], m, y[k]);
    const __m256d hi = _mm256_fmadd_pd(scaled[k], m, y[k]);
    const int near = _mm_movemask_ps(_mm_cmp_ps(_mm256_cvtpd_ps(lo), _mm256_cvtpd_ps(hi), _CMP_NEQ_UQ));
    const int certain = _mm256_movemask_pd(exact[k]);
    undecided |= static_cast<unsigned>(near & ~certain) << (4 * k);
  }
  return undecided;
}

// N times four inputs of Erf; returns the undecided lanes as a mask of 4 N
// bits.
template <int N>
__attribute__((always_inline)) inline unsigned erf_step(const ErfCubicRows& rows, const __m128 (&v)[N], float* out) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  __m256d d[N], a[N], e[N];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    d[k] = _mm256_cvtps_pd(v[k]);
    a[k] = _mm256_andnot_pd(sign_bit, d[k]);
  }
  erf_abs<N>(rows, a, e);
  unsigned undecided = 0;
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    const __m256d y = _mm256_or_pd(e[k], _mm256_and_pd(sign_bit, d[k]));
    // Non-finite inputs always take the scalar form; the divisor is held at
    // a floor where the margin passes 2^28 anyway.
    __m256d bad = _mm256_cmp_pd(a[k], _mm256_set1_pd(3.0e38), _CMP_NLT_UQ);
    __m256d margin = _mm256_fmadd_pd(_mm256_set1_pd(kErfMarginErf),
                                     reciprocal_above(_mm256_max_pd(_mm256_andnot_pd(sign_bit, y), _mm256_set1_pd(0x1p-60))),
                                     _mm256_set1_pd(128.0));
    margin = _mm256_min_pd(margin, _mm256_set1_pd(0x1p28));
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, y), _mm256_set1_pd(0x1p-126), _CMP_LT_OQ));
    _mm_storeu_ps(out + 4 * k, _mm256_cvtpd_ps(y));
    undecided |= static_cast<unsigned>(_mm256_movemask_pd(bad) | near_midpoint(y, margin)) << (4 * k);
  }
  return undecided;
}

// Classes of the exact Gelu's (biased) inputs, from their f32 values as
// bit masks: `bad` for NaN, magnitudes from 2^127 (infinities too), which
// take the scalar form, and below 2^-117, whose results could fall in the
// f32 subnormal range (which rounds at another bit position); `far` for
// inputs at most -4 (u at most -2.83), which take the tail's form, and
// `deep` for u = x / sqrt(2) (in double) at most -5.94, by the largest f32
// input that gives such u.
struct GeluClasses {
  unsigned bad, far, deep;
};
constexpr float kBelowInput = -0x1.6a09e8p+1f;  // u = -2.0000001
constexpr float kDeepInput = -0x1.0cd05p+3f;    // u = -5.9400001
__attribute__((always_inline)) inline GeluClasses gelu_classes(__m256 x) {
  const __m256i bits = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi32(bits, _mm256_set1_epi32(0x7EFFFFFF)),
                                      _mm256_cmpgt_epi32(_mm256_set1_epi32(0x05000000), bits));
  return {static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bad))),
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kNearEndInput), _CMP_LE_OQ))),
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_set1_ps(kDeepInput), _CMP_LE_OQ)))};
}
__attribute__((always_inline)) inline GeluClasses gelu_classes(__m128 x) {
  const __m128i bits = _mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(0x7FFFFFFF));
  const __m128i bad =
      _mm_or_si128(_mm_cmpgt_epi32(bits, _mm_set1_epi32(0x7EFFFFFF)), _mm_cmpgt_epi32(_mm_set1_epi32(0x05000000), bits));
  return {static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(bad))),
          static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(x, _mm_set1_ps(kNearEndInput)))),
          static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(x, _mm_set1_ps(kDeepInput))))};
}

// The half-erf rows and t of four lanes, in f32 lanes: row 0 below 2^-8,
// then one per 2^14 bit patterns, held at the row of 8.5 (and above it,
// NaN and infinity, which the scalar form takes); t the low fourteen
// mantissa bits under the exponent of 1, less 1.5 (exact), or x itself in
// row 0; the near tail's lanes (from -4 to u = -2) read its own rows.
// Eight lanes at once where there are eight.
template <class F, class I>
__attribute__((always_inline)) inline void half_rows_and_t(F x, I& row, F& t) {
  constexpr bool kWide = sizeof(F) == 32;
  const auto set = [](uint32_t b) {
    if constexpr (kWide) return _mm256_set1_epi32(static_cast<int32_t>(b));
    else return _mm_set1_epi32(static_cast<int32_t>(b));
  };
  if constexpr (kWide) {
    const __m256i ax = _mm256_and_si256(_mm256_castps_si256(x), set(0x7FFFFFFF));
    row = _mm256_srai_epi32(_mm256_sub_epi32(ax, set(kHalfFirstBits - (1u << 14))), 14);
    row = _mm256_min_epi32(_mm256_max_epi32(row, _mm256_setzero_si256()), set(kHalfRows - 1));
    const __m256 at_most = _mm256_cmp_ps(x, _mm256_set1_ps(kBelowInput), _CMP_LE_OQ);
    const __m256 above = _mm256_cmp_ps(x, _mm256_set1_ps(kNearEndInput), _CMP_GT_OQ);
    const __m256i near_tail = _mm256_castps_si256(_mm256_and_ps(at_most, above));
    row = _mm256_add_epi32(row, _mm256_and_si256(near_tail, set(kNearOffset)));
    const __m256 frac = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(ax, set(0x3FFF)), 9), set(0x3F800000)));
    const __m256 small = _mm256_castsi256_ps(_mm256_cmpgt_epi32(set(kHalfFirstBits), ax));
    t = _mm256_blendv_ps(_mm256_sub_ps(frac, _mm256_set1_ps(1.5f)), x, small);
  } else {
    const __m128i ax = _mm_and_si128(_mm_castps_si128(x), set(0x7FFFFFFF));
    row = _mm_srai_epi32(_mm_sub_epi32(ax, set(kHalfFirstBits - (1u << 14))), 14);
    row = _mm_min_epi32(_mm_max_epi32(row, _mm_setzero_si128()), set(kHalfRows - 1));
    const __m128i near_tail = _mm_castps_si128(
        _mm_and_ps(_mm_cmple_ps(x, _mm_set1_ps(kBelowInput)), _mm_cmpgt_ps(x, _mm_set1_ps(kNearEndInput))));
    row = _mm_add_epi32(row, _mm_and_si128(near_tail, set(kNearOffset)));
    const __m128 frac =
        _mm_castsi128_ps(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(ax, set(0x3FFF)), 9), set(0x3F800000)));
    const __m128 small = _mm_castsi128_ps(_mm_cmpgt_epi32(set(kHalfFirstBits), ax));
    t = _mm_blendv_ps(_mm_sub_ps(frac, _mm_set1_ps(1.5f)), x, small);
  }
}

// N times four (biased) inputs of the exact Gelu above the negative tail,
// from the half-erf table: y = d (1/2 + h) with h signed as d, where the
// scalar form computes (d / 2) (erf(u) + 1); u > -2 keeps 1/2 + h above
// 0.002, so nothing cancels, and the near tail's rows give 1/2 - q, so the
// same steps give q there. Returns the lanes near an f32 rounding
// midpoint as a mask of 4 N bits; tail lanes get values to discard. From
// u = -5.94 on the library's erf(u) is -1 exactly (erfc(|u|) is then below
// 0.8 2^-54, under half a double ulp of 1), so the result is -0: those
// lanes read rows that are 1/2, 0, 0, 0 exactly, so q is +0 and y -0 here
// too. A large share of real activations (a fifth of a speech encoder's)
// lie there.
template <int N>
__attribute__((always_inline)) inline unsigned gelu_half_step(const GeluHalfRows& rows, const __m128 (&v)[N],
                                                              float* out) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  uint32_t at[4 * N];
  __m128 tv[N];
  if constexpr (N % 2 == 0) {
#pragma GCC unroll 8
    for (int k = 0; k < N; k += 2) {
      __m256i row;
      __m256 t;
      half_rows_and_t(_mm256_set_m128(v[k + 1], v[k]), row, t);
      row_numbers(_mm256_castsi256_si128(row), at + 4 * k);
      row_numbers(_mm256_extracti128_si256(row, 1), at + 4 * k + 4);
      tv[k] = _mm256_castps256_ps128(t);
      tv[k + 1] = _mm256_extractf128_ps(t, 1);
    }
  } else {
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      __m128i row;
      half_rows_and_t(v[k], row, tv[k]);
      row_numbers(row, at + 4 * k);
    }
  }
  unsigned near = 0;
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) {
    const __m256d d = _mm256_cvtps_pd(v[k]);
    const __m256d t = _mm256_cvtps_pd(tv[k]);
    __m256d c[4];
    coefficient_rows(_mm256_load_pd(rows.row[at[4 * k]]), _mm256_load_pd(rows.row[at[4 * k + 1]]),
                     _mm256_load_pd(rows.row[at[4 * k + 2]]), _mm256_load_pd(rows.row[at[4 * k + 3]]), c);
    const __m256d h = _mm256_fmadd_pd(_mm256_fmadd_pd(_mm256_fmadd_pd(c[3], t, c[2]), t, c[1]), t, c[0]);
    const __m256d q = _mm256_add_pd(_mm256_or_pd(h, _mm256_and_pd(sign_bit, d)), _mm256_set1_pd(0.5));
    const __m256d y = _mm256_mul_pd(d, q);
    // The library's result lies within |d| kHalfMargin of y (h's error,
    // the library's erf within an ulp, and the roundings of both forms,
    // each below 2^-52 |d| as |y| <= |d|), and in the near tail within
    // |d| q kNearRelativeMargin, the smaller there; where both ends of that
    // interval round to the same f32, so does it.
    const __m256d margin = _mm256_mul_pd(
        d, _mm256_min_pd(_mm256_mul_pd(q, _mm256_set1_pd(kNearRelativeMargin)), _mm256_set1_pd(kHalfMargin)));
    const __m256d lo = _mm256_sub_pd(y, margin);
    const __m256d hi = _mm256_add_pd(y, margin);
    _mm_storeu_ps(out + 4 * k, _mm256_cvtpd_ps(y));
    near |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmp_ps(_mm256_cvtpd_ps(lo), _mm256_cvtpd_ps(hi), _CMP_NEQ_UQ)))
            << (4 * k);
  }
  return near;
}

// The tanh form of Gelu as the AVX-512 body computes it (see there for the
// error budget): h = 1 / (1 + e^(-2a)) with e^z from the exponential table
// and a degree-6 polynomial, y = d h. The table entry comes by a gather
// (one per four lanes), and 1/h for the margin is q itself, raised by 2^-12.
template <int N>
__attribute__((always_inline)) inline unsigned gelu_tanh_step(const __m128 (&v)[N], float* out) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  unsigned undecided = 0;
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    const __m256d d = _mm256_cvtps_pd(v[l]);
    const __m256d a = _mm256_mul_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(d, _mm256_set1_pd(0.044714998453855515)), d), d), d),
        _mm256_set1_pd(0.7978845834732056));
    const __m256d z = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(a, _mm256_set1_pd(-2.0)), _mm256_set1_pd(-700.0)),
                                    _mm256_set1_pd(700.0));
    __m256d p, s;
    exp_parts(z, p, s);
    const __m256d q = _mm256_fmadd_pd(p, s, one);
    const __m256d h = _mm256_div_pd(one, q);
    const __m256d y = _mm256_mul_pd(d, h);
    __m256d bad = _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, d), _mm256_set1_pd(3.0e38), _CMP_NLT_UQ);
    bad = _mm256_or_pd(bad, _mm256_cmp_pd(_mm256_andnot_pd(sign_bit, y), _mm256_set1_pd(0x1p-126), _CMP_LT_OQ));
    const __m256d margin = _mm256_min_pd(
        _mm256_fmadd_pd(_mm256_set1_pd(16.0 * (1.0 + 0x1p-12)), _mm256_min_pd(q, _mm256_set1_pd(0x1p24)),
                        _mm256_set1_pd(128.0)),
        _mm256_set1_pd(0x1p28));
    _mm_storeu_ps(out + 4 * l, _mm256_cvtpd_ps(y));
    undecided |= static_cast<unsigned>(_mm256_movemask_pd(bad) | near_midpoint(y, margin)) << (4 * l);
  }
  return undecided;
}

// Runs step<N>(inputs, out) (returning its undecided lanes) over the
// (biased) inputs sixteen at a time, then four at a time; undecided lanes
// and the last few inputs take the scalar form.
template <typename Step>
__attribute__((always_inline)) inline void run_groups(const float* in, const float* bias, float* out, uint64_t n,
                                                      float (*scalar)(float), const Step& step) {
  // Sixteen inputs a step: four chains in flight.
  constexpr int kVecs = 4;
  uint64_t i = 0;
  const auto group = [&]<int N>(std::integral_constant<int, N> width) {
    __m128 v[N];
    for (int k = 0; k < N; ++k) {
      v[k] = _mm_loadu_ps(in + i + 4 * k);
      if (bias != nullptr) v[k] = _mm_add_ps(v[k], _mm_loadu_ps(bias + i + 4 * k));
    }
    if (const unsigned bad = step(width, v, out + i); bad != 0) {
      alignas(16) float lanes[4 * N];
      for (int k = 0; k < N; ++k) _mm_store_ps(lanes + 4 * k, v[k]);
      for (int l = 0; l < 4 * N; ++l)
        if (bad & (1u << l)) out[i + l] = scalar(lanes[l]);
    }
    i += 4 * N;
  };
  while (i + 4 * kVecs <= n) group(std::integral_constant<int, kVecs>{});
  while (i + 4 <= n) group(std::integral_constant<int, 1>{});
  for (; i < n; ++i) out[i] = scalar(bias != nullptr ? in[i] + bias[i] : in[i]);
}

// Lane orders that pack the set lanes of a 4-bit and of an 8-bit mask to
// the front.
struct PackTables {
  alignas(16) int32_t lanes4[16][4];
  alignas(32) int32_t lanes8[256][8];
};
constexpr PackTables kPackTables = [] {
  PackTables t{};
  for (int m = 0; m < 256; ++m) {
    int c = 0;
    for (int l = 0; l < 8; ++l)
      if (m & (1 << l)) {
        if (m < 16) t.lanes4[m][c] = l;
        t.lanes8[m][c] = l;
        ++c;
      }
  }
  return t;
}();
constexpr const auto& kPack4 = kPackTables.lanes4;
constexpr const auto& kPack8 = kPackTables.lanes8;

// The exact Gelu over the (biased) inputs as run_groups runs the other
// kinds, except that lanes of the negative tail from -4 down (to the part
// giving -0) are set aside with their inputs and computed four to a vector
// once 256 are waiting (and at the end): real activations put a lane of
// many vectors there, and the tail's form costs as much as the rest. Every
// lane gets the same arithmetic either way, so the bits are the same; the
// inputs are kept because `out` may be `in` itself.
//
// Thirty-two inputs a group (eight chains in flight, which hide the table
// reads' latency), the tail sixteen a step.
constexpr int kGeluVecs = 8;
constexpr int kGeluTailVecs = 4;
constexpr int kGeluBatch = 256;

// The tail lanes waiting for their form, with their output positions less
// `base`, which moves on only when the batch is empty (a drain of all is
// forced before the offsets would pass 2^32).
struct GeluTailBatch {
  alignas(16) float waiting[kGeluBatch + 4 * kGeluVecs];
  uint32_t where[kGeluBatch + 4 * kGeluVecs];
  uint64_t base = 0;
  int count = 0;
};

// Computes the waiting lanes by whole vectors (all of them when `all`, the
// short last vector padded), and moves what is left (fewer than four) to
// the front.
void drain_gelu_tail(const ErfcTailRows& tail_rows, GeluTailBatch& batch, float* out, bool all,
                     float (*scalar)(float)) {
  int j = 0;
  // Inlined, so that the tail form's constants stay in registers across
  // the batch.
  const auto step = [&]<int N>(std::integral_constant<int, N>, int lanes) __attribute__((always_inline)) {
    __m128 v[N];
    for (int k = 0; k < N; ++k) v[k] = _mm_load_ps(batch.waiting + j + 4 * k);
    alignas(16) float res[4 * N];
    unsigned bad = gelu_tail_step<N>(tail_rows, v, res) & ((1u << lanes) - 1);
    float* const at = out + batch.base;
    for (int l = 0; l < lanes; ++l) at[batch.where[j + l]] = res[l];
    for (; bad != 0; bad &= bad - 1) {
      const int l = __builtin_ctz(bad);
      at[batch.where[j + l]] = scalar(batch.waiting[j + l]);
    }
  };
  const int count = batch.count;
  for (; j + 4 * kGeluTailVecs <= count; j += 4 * kGeluTailVecs)
    step(std::integral_constant<int, kGeluTailVecs>{}, 4 * kGeluTailVecs);
  for (; j + 4 <= count || (all && j < count); j += 4) {
    // A short last vector is padded with a tail input; its lanes are unused.
    for (int l = count - j; l < 4; ++l) batch.waiting[j + l] = -4.0f;
    step(std::integral_constant<int, 1>{}, count - j < 4 ? count - j : 4);
  }
  int kept = 0;
  for (; j < count; ++j, ++kept) {
    batch.waiting[kept] = batch.waiting[j];
    batch.where[kept] = batch.where[j];
  }
  batch.count = kept;
}

// Loads N vectors of (biased) inputs at `in` and classifies their lanes,
// eight at a time where there are eight (x8 then holds the pairs).
template <int N>
__attribute__((always_inline)) inline GeluClasses load_gelu_group(const float* in, const float* bias, __m128 (&v)[N],
                                                                  __m256 (&x8)[(N + 1) / 2]) {
  GeluClasses all{0, 0, 0};
  if constexpr (N % 2 == 0) {
    for (int k = 0; k < N; k += 2) {
      __m256 x = _mm256_loadu_ps(in + 4 * k);
      if (bias != nullptr) x = _mm256_add_ps(x, _mm256_loadu_ps(bias + 4 * k));
      x8[k / 2] = x;
      v[k] = _mm256_castps256_ps128(x);
      v[k + 1] = _mm256_extractf128_ps(x, 1);
      const GeluClasses c = gelu_classes(x);
      all.bad |= c.bad << (4 * k);
      all.far |= c.far << (4 * k);
      all.deep |= c.deep << (4 * k);
    }
  } else {
    for (int k = 0; k < N; ++k) {
      v[k] = _mm_loadu_ps(in + 4 * k);
      if (bias != nullptr) v[k] = _mm_add_ps(v[k], _mm_loadu_ps(bias + 4 * k));
      const GeluClasses c = gelu_classes(v[k]);
      all.bad |= c.bad << (4 * k);
      all.far |= c.far << (4 * k);
      all.deep |= c.deep << (4 * k);
    }
  }
  return all;
}

// Appends the group's tail lanes (the set bits of `tail`) to the batch,
// with their positions `offset` + lane, packed to the front of each vector
// whatever their number: a branch per lane mispredicted on most groups.
template <int N>
__attribute__((always_inline)) inline void append_gelu_tail(GeluTailBatch& batch, unsigned tail, uint32_t offset,
                                                            const __m128 (&v)[N], const __m256 (&x8)[(N + 1) / 2]) {
  if constexpr (N % 2 == 0) {
    for (int k = 0; k < N; k += 2) {
      const unsigned m = (tail >> (4 * k)) & 0xFF;
      const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack8[m]));
      _mm256_storeu_ps(batch.waiting + batch.count, _mm256_permutevar8x32_ps(x8[k / 2], order));
      const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(offset + 4 * k)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(batch.where + batch.count),
                          _mm256_permutevar8x32_epi32(at, order));
      batch.count += __builtin_popcount(m);
    }
  } else {
    for (int k = 0; k < N; ++k) {
      const unsigned m = (tail >> (4 * k)) & 0xF;
      const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kPack4[m]));
      _mm_storeu_ps(batch.waiting + batch.count, _mm_permutevar_ps(v[k], order));
      const __m128i at =
          _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(offset + 4 * k)), _mm_setr_epi32(0, 1, 2, 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(batch.where + batch.count),
                       _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(at), order)));
      batch.count += __builtin_popcount(m);
    }
  }
}

void run_gelu_groups(const ErfcTailRows& tail_rows, const float* in, const float* bias, float* out, uint64_t n,
                     float (*scalar)(float)) {
  const GeluHalfRows& half_rows = gelu_half_rows();
  GeluTailBatch batch;
  uint64_t i = 0;
  const auto group = [&]<int N>(std::integral_constant<int, N>) {
    __m128 v[N];
    __m256 x8[(N + 1) / 2];
    const GeluClasses c = load_gelu_group<N>(in + i, bias != nullptr ? bias + i : nullptr, v, x8);
    const unsigned tail = c.far & ~c.deep;
    unsigned bad = c.bad | (gelu_half_step<N>(half_rows, v, out + i) & ~c.far);
    if (tail != 0) append_gelu_tail<N>(batch, tail, static_cast<uint32_t>(i - batch.base), v, x8);
    if (bad != 0) {
      alignas(16) float lanes[4 * N];
      for (int k = 0; k < N; ++k) _mm_store_ps(lanes + 4 * k, v[k]);
      for (; bad != 0; bad &= bad - 1) {
        const int l = __builtin_ctz(bad);
        out[i + l] = scalar(lanes[l]);
      }
    }
    i += 4 * N;
    if (batch.count >= kGeluBatch || i - batch.base > 0xFFFF0000u) [[unlikely]] {
      if (i - batch.base > 0xFFFF0000u) {
        drain_gelu_tail(tail_rows, batch, out, true, scalar);
        batch.base = i;
      } else {
        drain_gelu_tail(tail_rows, batch, out, false, scalar);
      }
    }
  };
  while (i + 4 * kGeluVecs <= n) group(std::integral_constant<int, kGeluVecs>{});
  while (i + 4 <= n) group(std::integral_constant<int, 1>{});
  for (; i < n; ++i) out[i] = scalar(bias != nullptr ? in[i] + bias[i] : in[i]);
  drain_gelu_tail(tail_rows, batch, out, true, scalar);
}

}  // namespace

const double (*erfc_tail_table())[8] { return erfc_tail_rows().row; }

void erf_vec_avx2(ErfForm form, const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float)) {
  if (form == ErfForm::GeluErf) return run_gelu_groups(erfc_tail_rows(), in, bias, out, n, scalar);
  const ErfCubicRows& rows = erf_cubic_rows();
  run_groups(in, bias, out, n, scalar, [&rows]<int N>(std::integral_constant<int, N>, const __m128 (&v)[N], float* o) {
    return erf_step<N>(rows, v, o);
  });
}

void gelu_tanh_vec_avx2(const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float)) {
  run_groups(in, bias, out, n, scalar, []<int N>(std::integral_constant<int, N>, const __m128 (&v)[N], float* o) {
    return gelu_tanh_step<N>(v, o);
  });
}

}  // namespace ostrel::cpu::act
