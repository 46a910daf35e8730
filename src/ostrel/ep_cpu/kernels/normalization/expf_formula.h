// The C library's single-precision exponential as the vector row bodies
// reproduce it: its table and constants, shared by every instruction set.
#pragma once

#include <cstdint>

namespace ostrel::cpu::norm {

// The C library's expf step for step, in double lanes: with N = 32,
// k = round(d N/ln2) through the 1.5 * 2^52 shift, r = d N/ln2 - k (both
// from one fused multiply-add, as the library's FMA build contracts them),
// s = 2^(k/N) from a 32-entry table whose entries carry the exponent field
// less (i << 47), and y = s * (C0 r^3 + C1 r^2 + C2 r + 1) evaluated as
// (C0 r + C1) r^2 + (C2 r + 1), then rounded to f32 once. The same
// operations in the same order give the same bits for every d in
// [kExpLow, kExpHigh]; below it the library returns +0, and NaN or larger
// lanes take the scalar call. Of the fused steps only r's shows in an f32
// result (on two inputs): the shifted k and the polynomial give the same
// bits over all 2^32 inputs whether or not they are contracted.
//
// Sixteen single-precision lanes do not make it cheaper: the library's
// double result lies up to 0.0016 f32 ulp from the true exponential, so a
// float body must carry about 36 bits (a three-part reduction and
// error-free products) to tell which side of a rounding midpoint it falls
// on. Such a body, sending lanes within 2^-32 of a midpoint to this formula
// (0.13% of the f32 values in [-86.5, 88], 0.5% of a softmax row's
// differences), gave these bits on every one of them, but needed about 34
// vector operations per sixteen values against this formula's 31 and ran
// no faster. No one unit bounds this formula (leaving out the widening,
// the table, the narrowing or the polynomial each saves a similar share),
// so no reordering of these steps is cheaper.
alignas(64) inline constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+0 * 32;
inline constexpr double kExpC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
inline constexpr double kExpC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
inline constexpr double kExpC2 = 0x1.62e42ff0c52d6p-1 / 32;
inline constexpr float kExpLow = -0x1.9fe368p6f;  // below: the library's result is +0
inline constexpr float kExpHigh = 0x1.62e42ep6f;  // above: overflow

// Whether `exp_row` (y[k] = exp(x[k] - m)) gives this process's expf bits on
// a fixed probe set (the inputs that show r's contraction, those whose
// result lies nearest an f32 rounding midpoint, both sides of the reduction's
// boundaries across the range, its ends, subnormal and near-1 results, and
// special values); where it does not, the vector tables use their margin
// bodies, which need only a faithful expf.
bool exp_row_matches_library(void (*exp_row)(const float* x, float* y, uint64_t n, float m));

}  // namespace ostrel::cpu::norm
