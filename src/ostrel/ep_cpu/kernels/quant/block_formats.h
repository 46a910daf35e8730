// Block-quantised weight formats (the GGML block layouts of the same names)
// and their one-block dequantisers, plus the validating decoder of an MX
// FP4 E2M1 cache block.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu {

// Format ids; the number indexes the size tables and the dequantisers.
enum class BlockFormat : uint8_t {
  Mxfp4 = 0,
  Iq4Nl = 1,
  Iq4Xs = 2,
  Iq3S = 3,
  Iq3Xxs = 4,
  Iq2S = 5,
  Iq2Xs = 6,
  Iq2Xxs = 7,
  Iq1S = 8,
  Iq1M = 9,
  Q2K = 10,
  Q3K = 11,
  Q5K = 12,
  Q6K = 13,
  Q8_0 = 14,
};
inline constexpr size_t kBlockFormatCount = 15;

namespace blockq {

inline constexpr std::array<uint64_t, kBlockFormatCount> kBlockBytes = {17, 18, 136, 110, 98, 82,  74, 66,
                                                                        50, 56, 84, 110, 176, 210, 34};
inline constexpr uint64_t values_per_block(BlockFormat f) {
  return f == BlockFormat::Mxfp4 || f == BlockFormat::Iq4Nl || f == BlockFormat::Q8_0 ? 32 : 256;
}
inline constexpr uint64_t block_bytes(BlockFormat f) { return kBlockBytes[static_cast<size_t>(f)]; }

inline constexpr std::array<int8_t, 16> kValuesIq4Nl = {-127, -104, -83, -65, -49, -35, -22, -10,
                                                        1,    13,   25,  38,  53,  69,  89,  113};
inline constexpr std::array<float, 16> kFp4E2M1 = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                                   -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// Writes the block's values (32 or 256) to out; the caller passes exactly
// one block and room for its values.
using BlockDequantizer = void (*)(const uint8_t* block, float* out);

// One entry per format id. The lattice formats (IQ3_S, IQ3_XXS, IQ2_S,
// IQ2_XS, IQ2_XXS, IQ1_S, IQ1_M) decode through the published GGML grid
// tables (block_grids.inc, generated from the gguf package).
extern const std::array<BlockDequantizer, kBlockFormatCount> kBlockDequantizers;

// The fastest body of a format's dequantiser this CPU runs (AVX2 where
// available); it returns the entry of kBlockDequantizers' bits.
BlockDequantizer fast_dequantizer(BlockFormat format);

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols.
void store_transposed(const float* src, uint64_t src_stride, uint64_t rows, uint64_t cols, float* dst,
                      uint64_t dst_stride);

void dequantize_mxfp4_block(const uint8_t* block, float* out);
void dequantize_iq4_nl_block(const uint8_t* block, float* out);
void dequantize_iq4_xs_block(const uint8_t* block, float* out);
void dequantize_iq3_s_block(const uint8_t* block, float* out);
void dequantize_iq3_xxs_block(const uint8_t* block, float* out);
void dequantize_iq2_s_block(const uint8_t* block, float* out);
void dequantize_iq2_xs_block(const uint8_t* block, float* out);
void dequantize_iq2_xxs_block(const uint8_t* block, float* out);
void dequantize_iq1_s_block(const uint8_t* block, float* out);
void dequantize_iq1_m_block(const uint8_t* block, float* out);
void dequantize_q2_k_block(const uint8_t* block, float* out);
void dequantize_q3_k_block(const uint8_t* block, float* out);
void dequantize_q5_k_block(const uint8_t* block, float* out);
void dequantize_q6_k_block(const uint8_t* block, float* out);
void dequantize_q8_0_block(const uint8_t* block, float* out);

// The E8M0 scale of the MXFP4 weight format: 2^(e − 127), a quiet NaN for
// 255.
float e8m0_scale(uint8_t e);

// Validating checks shared with other block decoders; `format` names the
// format in messages ("FP4 E2M1").
ep::EpResult<void> check_block_sizes(std::string_view format, uint64_t packed_len, uint64_t expected_packed_len,
                                     uint64_t out_len, uint64_t expected_values);
ep::EpResult<float> check_e8m0_scale(std::string_view format, uint8_t e);
ep::EpResult<float> check_block_value_overflow(std::string_view format, float code_value, float scale);

// One MX FP4 cache block: 16 bytes, byte i holding value 2i in its low and
// value 2i + 1 in its high nibble, scaled by the E8M0 byte.
ep::EpResult<void> dequantize_fp4_e2m1_block(uint8_t scale, std::span<const uint8_t> packed, std::span<float> out);

}  // namespace blockq
}  // namespace ostrel::cpu
