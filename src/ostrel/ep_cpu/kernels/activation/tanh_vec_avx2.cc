// AVX2 body of the single-precision tanh: eight lanes per step, each lane
// through the same separately rounded f32 steps as the AVX-512 body (the C
// library's own), so each lane gives the library's bits. Lanes with a
// non-finite input go to the scalar form.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"

namespace ostrel::cpu::act {
namespace {

__m256 bits(uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }
__m256i ints(int32_t v) { return _mm256_set1_epi32(v); }
// Lane masks as all-ones lanes; blend(m, a, b) takes b where m is set.
__m256 blend(__m256i m, __m256 a, __m256 b) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
__m256i blend(__m256i m, __m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(m)));
}
// a < b and a >= b on signed 32-bit lanes.
__m256i less(__m256i a, __m256i b) { return _mm256_cmpgt_epi32(b, a); }
__m256i at_least(__m256i a, int32_t b) { return _mm256_cmpgt_epi32(a, ints(b - 1)); }

template <size_t N>
__attribute__((always_inline)) inline __m256 horner(__m256 x, const uint32_t (&c)[N]) {
  __m256 r = bits(c[0]);
  for (size_t k = 1; k < N; ++k) r = _mm256_add_ps(bits(c[k]), _mm256_mul_ps(x, r));
  return r;
}

// expm1 as the AVX-512 body computes it (same branches and operations).
__attribute__((always_inline)) inline __m256 expm1_lanes(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 ln2_hi = bits(0x3f317180), ln2_lo = bits(0x3717f7d1), invln2 = bits(0x3fb8aa3b);
  const __m256i xi = _mm256_castps_si256(x);
  const __m256i hx = _mm256_and_si256(xi, ints(0x7fffffff));
  const __m256i neg = less(xi, _mm256_setzero_si256());

  const __m256i reduce = _mm256_cmpgt_epi32(hx, ints(0x3eb17218));
  const __m256i near1 = _mm256_and_si256(reduce, less(hx, ints(0x3F851592)));
  const __m256i tiny = less(hx, ints(0x33000000));
  const __m256 signed_half = blend(neg, half, _mm256_set1_ps(-0.5f));
  __m256i k = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(invln2, x), signed_half));
  const __m256 tk = _mm256_cvtepi32_ps(k);
  __m256 hi = _mm256_sub_ps(x, _mm256_mul_ps(tk, ln2_hi));
  __m256 lo = _mm256_mul_ps(tk, ln2_lo);
  const __m256i pm1 = blend(neg, ints(1), ints(-1));
  k = blend(near1, k, pm1);
  hi = blend(near1, hi, blend(neg, _mm256_sub_ps(x, ln2_hi), _mm256_add_ps(x, ln2_hi)));
  lo = blend(near1, lo, blend(neg, ln2_lo, _mm256_sub_ps(_mm256_setzero_ps(), ln2_lo)));
  const __m256 r = blend(reduce, x, _mm256_sub_ps(hi, lo));
  const __m256 c = _mm256_sub_ps(_mm256_sub_ps(hi, r), lo);
  k = _mm256_and_si256(reduce, k);

  const __m256 hfx = _mm256_mul_ps(half, r);
  const __m256 hxs = _mm256_mul_ps(r, hfx);
  const __m256 r1 = horner(hxs, {0xb457edbbu, 0x36867e54u, 0xb8a670cdu, 0x3ad00d01u, 0xbd088889u, 0x3f800000u});
  const __m256 t = _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(r1, hfx));
  __m256 e = _mm256_mul_ps(
      hxs, _mm256_div_ps(_mm256_sub_ps(r1, t), _mm256_sub_ps(_mm256_set1_ps(6.0f), _mm256_mul_ps(r, t))));

  const __m256 y0 = _mm256_sub_ps(r, _mm256_sub_ps(_mm256_mul_ps(r, e), hxs));
  e = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(r, _mm256_sub_ps(e, c)), c), hxs);
  const __m256 e_minus_r = _mm256_sub_ps(e, r);
  const __m256 y_m1 = _mm256_sub_ps(_mm256_mul_ps(half, _mm256_sub_ps(r, e)), half);
  const __m256i k23 = _mm256_slli_epi32(k, 23);
  auto scaled = [&](__m256 y) { return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(y), k23)); };
  const __m256 y_far = _mm256_sub_ps(scaled(_mm256_sub_ps(one, e_minus_r)), one);
  const __m256 t_mid =
      _mm256_castsi256_ps(_mm256_sub_epi32(ints(0x3f800000), _mm256_srlv_epi32(ints(0x1000000), k)));
  const __m256 y_mid = scaled(_mm256_sub_ps(t_mid, e_minus_r));
  const __m256 t_big = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_sub_epi32(ints(0x7f), k), 23));
  const __m256 y_big = scaled(_mm256_add_ps(_mm256_sub_ps(r, _mm256_add_ps(e, t_big)), one));

  const __m256i k0 = _mm256_cmpeq_epi32(k, _mm256_setzero_si256());
  const __m256i km1 = _mm256_cmpeq_epi32(k, ints(-1));
  const __m256i kfar = _mm256_or_si256(less(k, ints(-1)), _mm256_cmpgt_epi32(k, ints(56)));
  const __m256i kmid = _mm256_and_si256(at_least(k, 2), less(k, ints(23)));
  __m256 y = y_big;
  y = blend(kmid, y, y_mid);
  y = blend(kfar, y, y_far);
  y = blend(km1, y, y_m1);
  y = blend(k0, y, y0);
  return blend(tiny, y, x);
}

// tanh of eight lanes; `bad` gets the lanes left to the scalar form (as a
// movemask).
__attribute__((always_inline)) inline __m256 tanh_lanes(__m256 x, int& bad) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256i xi = _mm256_castps_si256(x);
  const __m256i ix = _mm256_and_si256(xi, ints(0x7fffffff));
  const __m256 a = _mm256_castsi256_ps(ix);
  bad = _mm256_movemask_ps(_mm256_castsi256_ps(at_least(ix, 0x7f800000)));
  const __m256i big = at_least(ix, 0x3f800000);
  const __m256 arg = blend(big, _mm256_mul_ps(_mm256_set1_ps(-2.0f), a), _mm256_mul_ps(two, a));
  const __m256i saturated = at_least(ix, 0x41b00000);
  const __m256 t = expm1_lanes(blend(saturated, arg, one));
  const __m256 tp2 = _mm256_add_ps(t, two);
  const __m256 q = _mm256_div_ps(blend(big, _mm256_xor_ps(t, _mm256_set1_ps(-0.0f)), two), tp2);
  __m256 z = blend(big, q, _mm256_sub_ps(one, q));
  z = blend(saturated, z, one);
  const __m256i small = less(ix, ints(0x24000000));
  z = blend(small, z, _mm256_mul_ps(a, _mm256_add_ps(one, a)));
  const __m256i sign = _mm256_and_si256(xi, ints(static_cast<int32_t>(0x80000000u)));
  return _mm256_castsi256_ps(_mm256_xor_si256(_mm256_castps_si256(z), sign));
}

}  // namespace

void tanh_vec_avx2(const float* in, float* out, uint64_t n, float (*scalar)(float)) {
  // Four vectors per step keep one vector's dependent divisions from
  // stalling the others; the inputs are kept aside so `in` may be `out`.
  constexpr int kVecs = 4;
  alignas(32) float lanes[8 * kVecs];
  uint64_t i = 0;
  for (; i + 8 * kVecs <= n; i += 8 * kVecs) {
    __m256 x[kVecs], y[kVecs];
    int bad[kVecs];
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; ++v) {
      x[v] = _mm256_loadu_ps(in + i + 8 * v);
      y[v] = tanh_lanes(x[v], bad[v]);
    }
    int any = 0;
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; ++v) {
      any |= bad[v];
      _mm256_store_ps(lanes + 8 * v, x[v]);
      _mm256_storeu_ps(out + i + 8 * v, y[v]);
    }
    if (any == 0) continue;
    for (int v = 0; v < kVecs; ++v)
      for (int k = 0; k < 8; ++k)
        if (bad[v] & (1 << k)) out[i + 8 * v + k] = scalar(lanes[8 * v + k]);
  }
  // The rest padded with zeros through the same body.
  for (; i < n; i += 8) {
    const uint64_t len = n - i < 8 ? n - i : 8;
    for (uint64_t k = 0; k < 8; ++k) lanes[k] = k < len ? in[i + k] : 0.0f;
    int bad;
    _mm256_store_ps(lanes + 8, tanh_lanes(_mm256_load_ps(lanes), bad));
    for (uint64_t k = 0; k < len; ++k) out[i + k] = (bad & (1 << k)) ? scalar(lanes[k]) : lanes[8 + k];
  }
}

}  // namespace ostrel::cpu::act
