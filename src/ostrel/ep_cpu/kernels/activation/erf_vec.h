// Vector bodies of the double-precision error-function kinds (Erf, and the
// exact Gelu with or without a bias). erf is evaluated in double lanes by
// piecewise polynomials (sixteen intervals, absolute error below the bound
// written with erf_table.inl); a lane
// keeps the vector result only when that result lies far enough from an f32
// rounding midpoint that the library's erf, within its own error, rounds to
// the same f32. Every other lane (non-finite input, a result in the f32
// subnormal range, an Erf near 0, a Gelu whose erf(u) + 1 cancels) is
// recomputed by the scalar function passed in, so the output equals the
// scalar form's bits.
#pragma once

#include <cstdint>

namespace ostrel::cpu::act {

enum class ErfForm : uint8_t { Erf, GeluErf };

// out[i] = f(in[i]) or f(in[i] + bias[i]) (single-precision add) for i < n,
// with `bias` null for the plain kinds. `scalar` is the kind's scalar form,
// called with the (biased) input of every undecided lane.
using ErfVecLoop = void (*)(ErfForm form, const float* in, const float* bias, float* out, uint64_t n,
                            float (*scalar)(float));

void erf_vec_avx2(ErfForm form, const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float));
void erf_vec_avx512(ErfForm form, const float* in, const float* bias, float* out, uint64_t n,
                    float (*scalar)(float));

// The widest body the running CPU supports, or null (chosen once).
ErfVecLoop erf_vec_loop();

// The exact Gelu's negative tail, a = |u| in [2, 6): per interval of width
// 1/256 from 2, the coefficients of t^0..t^5 (t in [-1/2, 1/2) across the
// interval; two unused entries end the row) of a quintic in erfc(a) 2^53,
// within the relative bound given of the library's erfc. Built once, for
// the AVX2 and AVX-512 bodies alike.
inline constexpr int kErfcTailRows = 1024;
inline constexpr double kErfcTailRelativeBound = 0x1p-45;
const double (*erfc_tail_table())[8];

// The tanh form of Gelu (with or without a bias) in the same way: the
// double-precision tanh of the scalar form through the logistic of twice its
// argument, each lane kept only when its result is far enough from an f32
// rounding midpoint, the others recomputed by `scalar`.
using GeluTanhVecLoop = void (*)(const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float));
void gelu_tanh_vec_avx512(const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float));
void gelu_tanh_vec_avx2(const float* in, const float* bias, float* out, uint64_t n, float (*scalar)(float));
// The widest body the running CPU supports, or null (chosen once).
GeluTanhVecLoop gelu_tanh_vec_loop();

}  // namespace ostrel::cpu::act
