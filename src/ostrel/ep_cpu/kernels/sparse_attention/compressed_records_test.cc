/*
 * Pins the numbers, byte layouts and error texts of the compressed record helpers, moving from
 * record widths and single BF16, FP8 and FP4 codes up to whole records that are packed and decoded
 * again. Results are compared exactly, except after a double Hadamard transform, so a change in
 * rounding, tie handling or layout makes a test fail. Refused inputs are mostly checked by their
 * full message, so rewording an error also breaks a test. The cases share no mutable state, and
 * the random records come from a fixed seed.
 */
#include "ostrel/ep_cpu/kernels/sparse_attention/compressed_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace ostrel::cpu::csa {
namespace {

using F = CompressedRecordFormat;

// Turns any expected-like result into text. Success becomes "ok", so a call that should have
// failed gives a readable mismatch instead of reading an error that is not there.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }
const std::string kFail = "kernel execution failed: ";

// Hybrid width for D 512 and RD 64: 448 non-RoPE values make 7 blocks of 1 + 64 bytes, 455 in all,
// and 64 BF16 values add 128, giving 583. FP4 needs 17 bytes for each 32 values, so 512 values
// take 16 * 17 = 272. The F32 width counts values, not bytes.
TEST(CompressedRecords, Widths) {
  EXPECT_EQ(*cache_record_width(F::Fp8E4m3Block64, 512, 64), 583u);
  EXPECT_EQ(*cache_record_width(F::Fp4E2m1Block32, 512, 64), 272u);
  EXPECT_EQ(*cache_record_width(F::Fp4E2m1Block32, 128, 0), 68u);
  EXPECT_EQ(*cache_record_width(F::F32, 96, 32), 96u);
  EXPECT_EQ(error_of(cache_record_width(F::Fp8E4m3Block64, 512, 32)),
            kFail + "CompressedSparseAttention: non-RoPE head dimension 480 must be divisible by FP8 block size 64");
  // The size comparison has to come before the divisibility check: in unsigned arithmetic 64 - 128
  // wraps to 2^64 - 64, which is itself a multiple of 64 and would pass.
  EXPECT_EQ(error_of(cache_record_width(F::Fp8E4m3Block64, 64, 128)),
            kFail + "CompressedSparseAttention: qk_rope_head_dim 128 exceeds head_dim 64");
}

TEST(CompressedRecords, Bf16Rounding) {
  struct Case {
    uint32_t in, out;
  };
  const Case cases[] = {
      {0x3F800000, 0x3F800000},  // exact
      {0x3F808000, 0x3F800000},  // tie, even stays
      {0x3F818000, 0x3F820000},  // tie, odd rounds up
      {0x3F808001, 0x3F810000},  // above the tie
      {0x7F7FFFFF, 0x7F800000},  // overflows to infinity
      {0x7F800001, 0x7FC00000},  // signalling NaN comes back quiet
  };
  // Compared as bits, because NaN never equals itself and a float comparison could not tell a
  // quiet NaN from a signalling one.
  for (const auto& c : cases)
    EXPECT_EQ(std::bit_cast<uint32_t>(bf16_round(std::bit_cast<float>(c.in))), c.out) << std::hex << c.in;
  // Plain widening would give 0x7F810000, a signalling NaN. The decoder sets the quiet bit as well
  // and keeps the payload bit, hence 0x7FC10000.
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_decode(0x7F81)), 0x7FC10000u);
}

TEST(CompressedRecords, Fp8Blocks) {
  // All zeros: amax floor 1e-4, exponent -22, scale byte 105; -0 keeps its sign.
  std::vector<float> zeros(64, 0.0f), out(64, 1.0f);
  zeros[3] = -0.0f;
  std::vector<uint8_t> codes(64);
  uint8_t scale = 0;
  ASSERT_TRUE(encode_fp8_e4m3fn_block(zeros, scale, codes));
  EXPECT_EQ(scale, 105);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(codes[i], i == 3 ? 0x80 : 0x00);
  ASSERT_TRUE(dequantize_fp8_e4m3fn_block(scale, codes, out));
  // Float equality treats -0 and +0 as equal, so the sign of entry 3 is checked only through its
  // code byte above.
  for (float v : out) EXPECT_EQ(v, 0.0f);

  // Round trip of every finite code at scale 1 (scale byte 127): exact.
  for (int c = 0; c < 256; ++c) {
    // 0x7F and 0xFF are the two NaN codes, which the decoder refuses, so they have no round trip.
    if ((c & 0x7F) == 0x7F) continue;
    std::vector<uint8_t> one(64, static_cast<uint8_t>(c));
    ASSERT_TRUE(dequantize_fp8_e4m3fn_block(127, one, out));
    std::vector<float> block(64, out[0]);
    // 448 is the largest finite E4M3FN value, so no decoded code can exceed it and raise the
    // scale. It takes the place of entry 0, which is why the check below reads entry 1.
    block[0] = 448.0f;  // pins the block scale at 2^0
    ASSERT_TRUE(encode_fp8_e4m3fn_block(block, scale, codes));
    EXPECT_EQ(scale, 127);
    const uint8_t want = (c & 0x7F) == 0 ? static_cast<uint8_t>(c & 0x80) : static_cast<uint8_t>(c);
    EXPECT_EQ(codes[1], want) << c;
  }
  // Rounding: a value between codes goes to the nearer, ties to even mantissa.
  std::vector<float> block(64, 0.0f);
  block[0] = 448.0f;
  block[1] = 1.0625f;   // halfway between 1 (mantissa 0) and 1.125 (mantissa 1): even, 1
  block[2] = 1.1875f;   // halfway between 1.125 and 1.25: even, 1.25
  block[3] = 1000.0f;   // sets the scale to 4: 250 -> nearest 256
  // The block maximum is now 1000, and 1000 / 448 is about 2.23. The next power of two is 4, so
  // the scale byte is 127 + 2 = 129 and every entry is divided by 4 before it is rounded.
  ASSERT_TRUE(encode_fp8_e4m3fn_block(block, scale, codes));
  ASSERT_TRUE(dequantize_fp8_e4m3fn_block(scale, codes, out));
  EXPECT_EQ(scale, 129);
  EXPECT_EQ(out[3], 1024.0f);
  EXPECT_EQ(out[0], 448.0f);
  EXPECT_EQ(out[1], 1.0f);  // 1.0625 / 4 rounds to the even mantissa: 0.25, back to 1

  std::vector<uint8_t> nan(64, 0);
  nan[5] = 0x7F;
  EXPECT_EQ(error_of(dequantize_fp8_e4m3fn_block(127, nan, out)),
            kFail + "block dequantization: FP8 E4M3FN block contains reserved NaN code 0x7f");
  EXPECT_FALSE(dequantize_fp8_e4m3fn_block(255, codes, out));
  std::vector<uint8_t> tiny(64, 0x38);  // code value 1.0
  // Scale byte 0 stands for 2^-127, which is subnormal in f32. Decoding must keep it and not flush
  // it to zero.
  ASSERT_TRUE(dequantize_fp8_e4m3fn_block(0, tiny, out));
  EXPECT_EQ(out[0], std::ldexp(1.0f, -127));
  block[7] = INFINITY;
  EXPECT_EQ(error_of(encode_fp8_e4m3fn_block(block, scale, codes)),
            kFail + "block dequantization: FP8 E4M3FN input contains a non-finite value");
}

TEST(CompressedRecords, Fp4Encoding) {
  // The codes 0 to 7 stand for 0, 0.5, 1, 1.5, 2, 3, 4 and 6, with 8 added for a negative sign.
  // The cases from 0.25 to 5.0 are ties, 7 saturates at 6, and -0.25 rounds to zero and so loses
  // its sign.
  const std::pair<float, uint8_t> cases[] = {{0.25f, 0}, {-0.25f, 0}, {0.75f, 2}, {1.25f, 2}, {1.75f, 4},
                                             {2.5f, 4},  {3.5f, 6},   {5.0f, 6},   {7.0f, 7},   {-7.0f, 15},
                                             {-0.0f, 0}, {-1.5f, 11}};
  for (auto [x, code] : cases) EXPECT_EQ(encode_fp4_e2m1(x), code) << x;

  std::vector<float> zeros(32, 0.0f);
  auto z = quantize_fp4_e2m1_row(zeros);
  ASSERT_TRUE(z);
  std::vector<uint8_t> zero_block(17, 0);
  zero_block[0] = 1;  // the amax floor 6 * 2^-126 gives the smallest scale byte
  EXPECT_EQ(*z, zero_block);
  std::vector<float> row(32, 0.0f);
  row[0] = 6.5f;  // e = 1: 6.5 / 2 = 3.25 -> code 5 (3), decodes to 6
  auto q = quantize_fp4_e2m1_row(row);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[0], 128);
  // The first value of a block sits in the low four bits of its first code byte.
  EXPECT_EQ((*q)[1] & 0x0F, 5);
  EXPECT_EQ(row[0], 6.0f);
  std::vector<float> sixteen(16), empty;
  EXPECT_EQ(error_of(quantize_fp4_e2m1_row(sixteen)),
            kFail + "CompressedSparseAttention: FP4 index width 16 must be divisible by 32");
  // An empty row is a multiple of 32 and succeeds with no bytes, whereas the Hadamard transform
  // refuses an empty row.
  EXPECT_EQ(quantize_fp4_e2m1_row(empty)->size(), 0u);
}

TEST(CompressedRecords, HadamardAndRope) {
  // A unit impulse spreads evenly over all outputs, each equal to 1/sqrt(4) = 0.5.
  std::vector<float> x{1, 0, 0, 0};
  ASSERT_TRUE(hadamard_transform_bf16(x));
  EXPECT_EQ(x, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  std::vector<float> one{1};
  ASSERT_TRUE(hadamard_transform_bf16(one));
  EXPECT_EQ(one[0], 1.0f);
  std::vector<float> three(3), none;
  EXPECT_EQ(error_of(hadamard_transform_bf16(three)),
            kFail + "CompressedSparseAttention: Unsupported: Hadamard index width must be a power of two, got 3");
  EXPECT_FALSE(hadamard_transform_bf16(none));
  // Applied twice, the normalised transform is the identity (up to BF16).
  std::vector<float> y{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(hadamard_transform_bf16(y));
  ASSERT_TRUE(hadamard_transform_bf16(y));
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(y[i], i + 1.0f, 0.05f);

  std::vector<float> tail{1.001f, 2.0f, -3.0f, 0.5f};
  ASSERT_TRUE(apply_compressed_rope_tail(tail, 0));
  // Position 0 rotates by nothing, yet the output still passes through BF16, so 1.001 comes back
  // as 1.0.
  EXPECT_EQ(tail, (std::vector<float>{bf16_round(1.001f), 2.0f, -3.0f, 0.5f}));
  std::vector<float> odd(3);
  EXPECT_EQ(error_of(apply_compressed_rope_tail(odd, 1)),
            kFail + "CompressedSparseAttention: compressed RoPE tail width must be even");
  // Pair 0 turns by the position itself (frequency 1).
  std::vector<float> pair{1.0f, 0.0f};
  ASSERT_TRUE(apply_compressed_rope_tail(pair, 2));
  EXPECT_EQ(pair[0], bf16_round(std::cos(2.0f)));
  EXPECT_EQ(pair[1], bf16_round(std::sin(2.0f)));
}

TEST(CompressedRecords, FinalizeAndDequantizeEveryFormat) {
  // An all-zero vector has zero RMS, so this case also shows that normalising it yields zeros and
  // not NaN.
  const uint64_t D = 512, RD = 64;
  std::vector<float> zeros(D, 0.0f), w(D, 1.5f);
  auto rec = finalize_compressed_record(zeros, w, D, RD, 0, F::Fp8E4m3Block64);
  ASSERT_TRUE(rec) << rec.error().message();
  for (float v : rec->logical) EXPECT_EQ(v, 0.0f);
  ASSERT_TRUE(rec->packed);
  ASSERT_EQ(rec->packed->size(), 583u);
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ((*rec->packed)[65 * k], 105);
    for (size_t j = 1; j < 65; ++j) EXPECT_EQ((*rec->packed)[65 * k + j], 0);
  }
  for (size_t i = 455; i < 583; ++i) EXPECT_EQ((*rec->packed)[i], 0);

  // Random records: the hybrid bytes decode exactly to the logical record,
  // and the f32 format yields the same logical record without bytes.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<float> pooled(D), weights(D);
  for (auto& v : pooled) v = normal(rng);
  for (auto& v : weights) v = 1.0f + 0.1f * normal(rng);
  auto hybrid = finalize_compressed_record(pooled, weights, D, RD, 1234, F::Fp8E4m3Block64);
  auto plain = finalize_compressed_record(pooled, weights, D, RD, 1234, F::F32);
  ASSERT_TRUE(hybrid && plain);
  EXPECT_FALSE(plain->packed);
  // The F32 format goes through the same FP8 simulation, so its logical values match the hybrid
  // ones even though no bytes are kept.
  EXPECT_EQ(hybrid->logical, plain->logical);
  // Two copies back to back check that the second record is read from byte 583 onwards.
  std::vector<uint8_t> two = *hybrid->packed;
  two.insert(two.end(), hybrid->packed->begin(), hybrid->packed->end());
  auto back = dequantize_records(two, 2, 583, D, RD, F::Fp8E4m3Block64);
  ASSERT_TRUE(back) << back.error().message();
  for (size_t i = 0; i < D; ++i) {
    EXPECT_EQ((*back)[i], hybrid->logical[i]) << i;
    EXPECT_EQ((*back)[D + i], hybrid->logical[i]) << i;
  }
  // FP4 records: quantised rows decode to the row the quantiser left behind.
  std::vector<float> row(pooled);
  auto bytes = quantize_fp4_e2m1_row(row);
  ASSERT_TRUE(bytes);
  auto fp4 = dequantize_records(*bytes, 1, 272, D, 0, F::Fp4E2m1Block32);
  ASSERT_TRUE(fp4) << fp4.error().message();
  EXPECT_EQ(*fp4, row);

  // The byte count agrees with one record of 582, so it is the width itself that is refused.
  EXPECT_EQ(error_of(dequantize_records(std::vector<uint8_t>(582), 1, 582, D, RD, F::Fp8E4m3Block64)),
            kFail + "CompressedSparseAttention: cache stored record width must be 583 for Fp8E4m3Block64, got 582");
  std::vector<float> inf(D, 0.0f);
  inf[0] = INFINITY;
  EXPECT_EQ(error_of(finalize_compressed_record(inf, w, D, RD, 0, F::F32)),
            kFail + "CompressedSparseAttention: RMSNorm square sum is non-finite");
  // 63 is below 512, so only the evenness rule can reject it.
  EXPECT_EQ(error_of(finalize_compressed_record(zeros, w, D, 63, 0, F::F32)),
            kFail + "CompressedSparseAttention: qk_rope_head_dim must be even and <= head_dim, got 63 for 512");
}

}  // namespace
}  // namespace ostrel::cpu::csa
