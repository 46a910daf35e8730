// The vector block dequantisers: plain declarations shared by the baseline
// dispatch and the ISA-flagged file that defines them (no inline code, so
// nothing compiled for a wider ISA leaks into baseline callers).
#pragma once

#include <cstdint>

namespace ostrel::cpu::blockq {

// Writes one block's values; entries in format-id order.
using BlockDequantizerFn = void (*)(const uint8_t* block, float* out);
inline constexpr int kVectorDequantizerCount = 15;

// AVX2 + F16C bodies returning the scalar forms' bits (NaN payloads aside).
extern const BlockDequantizerFn kBlockDequantizersAvx2[kVectorDequantizerCount];

// dst[c * dst_stride + r] = src[r * src_stride + c] for 8 rows r and the
// first `cols` columns c (a multiple of 8).
void transpose8_avx2(const float* src, uint64_t src_stride, float* dst, uint64_t dst_stride, uint64_t cols);

// The E8M0 scale of the MXFP4 weight format (baseline code).
float e8m0_scale(uint8_t e);

}  // namespace ostrel::cpu::blockq
