// The AVX2 body of QMoE row dequantisation: plain declarations only, shared
// by the baseline dispatch and the ISA-flagged file that defines it.
#pragma once

#include <cstdint>

namespace ostrel::cpu {

// One expert row of `blocks` blocks of `block` values: out[i] = scale[b] ×
// (q_i − z_b), q packed `bits` per value (low bits first), z_b from the
// packed zero-point row or 2^(bits − 1) when `zero_points` is null. Returns
// the scalar form's bits (the subtraction is exact, one rounding in the
// multiply).
void qmoe_dequantize_row_avx2(const uint8_t* q, const float* scales, const uint8_t* zero_points, uint64_t bits,
                              uint64_t blocks, uint64_t block, float* out);

}  // namespace ostrel::cpu
