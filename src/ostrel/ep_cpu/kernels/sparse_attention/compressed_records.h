// Compressed KV records of CompressedSparseAttention: the logical f32 record
// and its stored forms (plain f32, hybrid FP8 E4M3FN blocks of 64 with a BF16
// RoPE tail, FP4 E2M1 blocks of 32), and the numeric pieces the records are
// built from (BF16 rounding, E8M0 block scales, the normalised Hadamard
// transform, the RoPE tail rotation). Everything is single precision with
// each product and sum rounded on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/ep_error.h"
#include "ostrel/ep_api/tensor_view.h"

namespace ostrel::cpu::csa {

enum class CompressedRecordFormat : uint8_t { F32, Fp8E4m3Block64, Fp4E2m1Block32 };
const char* format_name(CompressedRecordFormat format);

// "CompressedSparseAttention: {message}" and the Unsupported form.
ep::EpError op_error(std::string_view message);
ep::EpError unsupported_error(std::string_view message);

// BF16: the f32 rounded to nearest-even in the upper 16 bits (NaN kept
// quiet), its bits, and the bits widened back.
uint16_t bf16_bits(float x);
float bf16_round(float x);
float bf16_decode(uint16_t h);

// Bytes (or f32 values) of one stored record for head size D with a RoPE
// tail of RD values.
ep::EpResult<uint64_t> cache_record_width(CompressedRecordFormat format, uint64_t D, uint64_t RD);

// One FP8 E4M3FN block: 64 finite values to a scale byte and 64 codes, and
// back. The decoder refuses NaN codes and the reserved scale 255.
ep::EpResult<void> encode_fp8_e4m3fn_block(std::span<const float> values, uint8_t& scale, std::span<uint8_t> codes);
ep::EpResult<void> dequantize_fp8_e4m3fn_block(uint8_t scale, std::span<const uint8_t> codes, std::span<float> out);

// The nearest E2M1 code (ties to the even code; never negative zero).
uint8_t encode_fp4_e2m1(float x);
// Quantises a row in blocks of 32 (scale byte, then 16 code bytes each) and
// overwrites the row with the values the bytes decode to.
ep::EpResult<std::vector<uint8_t>> quantize_fp4_e2m1_row(std::span<float> row);

// Natural-order Walsh-Hadamard transform scaled by 1/sqrt(L), each result
// rounded through BF16. L must be a power of two.
ep::EpResult<void> hadamard_transform_bf16(std::span<float> row);

// Rotates the RoPE tail of a record at absolute position `position`.
ep::EpResult<void> apply_compressed_rope_tail(std::span<float> tail, uint64_t position);

struct FinalizedCompressedRecord {
  std::vector<float> logical;                 // D values
  std::optional<std::vector<uint8_t>> packed;  // the hybrid record's bytes
};

// A pooled vector to a record: BF16 rounding, RMS normalisation with the
// norm weights, the RoPE tail rotation and FP8 block simulation of the
// non-RoPE part.
ep::EpResult<FinalizedCompressedRecord> finalize_compressed_record(std::span<const float> pooled,
                                                                    std::span<const float> norm_weights, uint64_t D,
                                                                    uint64_t RD, uint64_t position,
                                                                    CompressedRecordFormat format);

// Stored records (R records of `width` bytes each, row-major) to R logical
// records of D values.
ep::EpResult<std::vector<float>> dequantize_records(std::span<const uint8_t> bytes, uint64_t records, uint64_t width,
                                                    uint64_t D, uint64_t RD, CompressedRecordFormat format);

// A past-cache input of shape [d0, d1, d2, W] to d0·d1·d2 logical records.
ep::EpResult<std::vector<float>> dequantize_compressed_cache(const ep::TensorView& cache,
                                                             std::span<const uint64_t, 4> shape, uint64_t D,
                                                             uint64_t RD, CompressedRecordFormat format);

}  // namespace ostrel::cpu::csa
