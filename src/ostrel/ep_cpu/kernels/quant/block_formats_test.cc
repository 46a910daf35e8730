// Block formats: each dequantiser against blocks built by hand from the
// layout tables, the validating FP4 cache decoder, and BlockQuantizedMatMul's
// dense weight.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ostrel/ep_cpu/kernels/quant/block_quantized_matmul.h"
#include "support/half.h"

namespace ostrel::cpu::blockq {
namespace {

void put_half(std::vector<uint8_t>& b, size_t at, float v) {
  const uint16_t h = support::f32_to_f16_bits(v);
  std::memcpy(&b[at], &h, 2);
}

std::vector<float> decode(BlockFormat f, const std::vector<uint8_t>& block) {
  EXPECT_EQ(block.size(), block_bytes(f));
  std::vector<float> y(values_per_block(f), -999.0f);
  kBlockDequantizers[static_cast<size_t>(f)](block.data(), y.data());
  return y;
}

std::string error_text(const ep::EpError& e) {
  const auto* k = e.as<ep::EpError::KernelFailed>();
  return k ? k->message : e.message();
}

TEST(BlockFormats, SizeTable) {
  EXPECT_EQ(kBlockBytes, (std::array<uint64_t, 15>{17, 18, 136, 110, 98, 82, 74, 66, 50, 56, 84, 110, 176, 210, 34}));
  EXPECT_EQ(values_per_block(BlockFormat::Q8_0), 32u);
  EXPECT_EQ(values_per_block(BlockFormat::Iq4Xs), 256u);
}

TEST(BlockFormats, Mxfp4) {
  std::vector<uint8_t> b(17, 0);
  b[0] = 127;   // scale 1
  b[1] = 0x21;  // y[0] = code 1 (0.5), y[16] = code 2 (1)
  b[2] = 0x8F;  // y[1] = code 15 (-6), y[17] = code 8 (+0)
  auto y = decode(BlockFormat::Mxfp4, b);
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[16], 1.0f);
  EXPECT_EQ(y[1], -6.0f);
  EXPECT_EQ(y[17], 0.0f);
  EXPECT_FALSE(std::signbit(y[17]));
  b[0] = 0;  // 2^-127
  b[1] = 0x07;
  EXPECT_EQ(decode(BlockFormat::Mxfp4, b)[0], 6.0f * std::ldexp(1.0f, -127));
  b[0] = 255;  // NaN scale, but zero codes stay +0
  y = decode(BlockFormat::Mxfp4, b);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(y[5], 0.0f);
}

TEST(BlockFormats, Iq4NlAndXs) {
  std::vector<uint8_t> nl(18, 0);
  put_half(nl, 0, 0.5f);
  nl[2] = 0xF0;  // y[0] = idx 0 (-127), y[16] = idx 15 (113)
  auto y = decode(BlockFormat::Iq4Nl, nl);
  EXPECT_EQ(y[0], -63.5f);
  EXPECT_EQ(y[16], 56.5f);
  EXPECT_EQ(y[1], -63.5f);

  std::vector<uint8_t> xs(136, 0);
  put_half(xs, 0, 1.0f);
  // Sub-block 1: low part 5 (high nibble of scales_l[0]), high bits 2 -> ls = 37, dl = 5.
  xs[4] = 0x50;
  const uint16_t scales_h = 2 << 2;
  std::memcpy(&xs[2], &scales_h, 2);
  xs[8 + 16] = 0x98;  // sub-block 1, j = 0: idx 8 (1) low, idx 9 (13) high
  y = decode(BlockFormat::Iq4Xs, xs);
  EXPECT_EQ(y[32], 5.0f);
  EXPECT_EQ(y[48], 65.0f);
  EXPECT_EQ(y[0], -32.0f * -127.0f);  // sub-block 0: ls = 0 -> dl = -32
}

TEST(BlockFormats, Q8_0) {
  std::vector<uint8_t> b(34, 0);
  auto y = decode(BlockFormat::Q8_0, b);
  for (float v : y) EXPECT_EQ(v, 0.0f);
  put_half(b, 0, 1.0f);
  b[2] = 0x80;
  b[3] = 5;
  y = decode(BlockFormat::Q8_0, b);
  EXPECT_EQ(y[0], -128.0f);
  EXPECT_EQ(y[1], 5.0f);
}

TEST(BlockFormats, Q2K) {
  std::vector<uint8_t> b(84, 0);
  put_half(b, 80, 2.0f);
  put_half(b, 82, 0.5f);
  b[0] = 0x31;          // scales[0]: scale 1, min 3 (h 0, k 0, l < 16)
  b[16] = 0b00000011;   // qs[0]: q = 3 at shift 0
  auto y = decode(BlockFormat::Q2K, b);
  EXPECT_EQ(y[0], 2.0f * 1 * 3 - 0.5f * 3);
  EXPECT_EQ(y[1], -1.5f);
}

TEST(BlockFormats, Q3K) {
  std::vector<uint8_t> b(110, 0);
  put_half(b, 108, 1.0f);
  // Every scale 0 low / 0 high -> s(m) = -32.
  std::fill(b.begin(), b.begin() + 32, 0xFF);  // hmask all ones, qs zero: all values 0
  for (float v : decode(BlockFormat::Q3K, b)) EXPECT_EQ(v, 0.0f);
  std::fill(b.begin(), b.begin() + 32, 0x00);  // hmask zero: q = -4
  b[96] = 0x03;                                // m = 0: low 3 -> s = 3 - 32 = -29
  auto y = decode(BlockFormat::Q3K, b);
  EXPECT_EQ(y[0], -4.0f * -29.0f);
  EXPECT_EQ(y[16], -4.0f * -32.0f);  // m = 1
}

TEST(BlockFormats, Q5K) {
  std::vector<uint8_t> b(176, 0);
  put_half(b, 0, 1.0f);
  put_half(b, 2, 0.25f);
  b[4] = 3;       // sc(0) = 3
  b[4 + 4] = 4;   // mn(0) = 4
  b[48] = 0x07;   // qs[0] low = 7
  b[16] = 0x01;   // qh[0] bit 0: +16
  auto y = decode(BlockFormat::Q5K, b);
  EXPECT_EQ(y[0], 3.0f * 23 - 0.25f * 4);
  // Pair 4 (m >= 4): sc = (scales[8] & 0xF) | ((scales[0] >> 6) << 4).
  b[4 + 8] = 0x02;
  b[4] = 3 | 0x40;   // top bits of scales[0] -> sc(4) = 2 | 16
  b[48 + 64] = 0x01;  // chunk 2, l = 0: q = 1
  y = decode(BlockFormat::Q5K, b);
  EXPECT_EQ(y[128], 18.0f);
}

TEST(BlockFormats, Q6K) {
  std::vector<uint8_t> b(210, 0);
  put_half(b, 208, 0.5f);
  b[192] = static_cast<uint8_t>(-2);  // sc(0) for h 0, l < 16
  b[0] = 0x01;                        // L0 low nibble 1
  b[128] = 0x02;                      // H bits 0-1 = 2 -> q1 = (1 | 32) - 32 = 1
  auto y = decode(BlockFormat::Q6K, b);
  EXPECT_EQ(y[0], 0.5f * -2.0f * 1.0f);
  EXPECT_EQ(y[1], 0.5f * -2.0f * -32.0f);
}

// The vector bodies against the scalar forms: every value's bits on random
// blocks of every format (scale fields random too, so subnormal, infinite
// and NaN scales occur; NaNs compare by kind only).
TEST(BlockFormats, VectorBodiesReturnTheScalarBits) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no AVX2";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t f = 0; f < kBlockFormatCount; ++f) {
    const auto fmt = static_cast<BlockFormat>(f);
    std::vector<uint8_t> block(block_bytes(fmt));
    std::vector<float> want(256), got(256);
    for (int round = 0; round < 4000; ++round) {
      for (auto& b : block) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<uint8_t>(state >> 56);
      }
      kBlockDequantizers[f](block.data(), want.data());
      fast_dequantizer(fmt)(block.data(), got.data());
      for (uint64_t i = 0; i < values_per_block(fmt); ++i) {
        if (std::isnan(want[i])) {
          ASSERT_TRUE(std::isnan(got[i])) << f << " " << i;
          continue;
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "format " << f << " value " << i << ": " << got[i] << " vs " << want[i];
      }
    }
  }
}

TEST(BlockFormats, ValidatingFp4CacheBlock) {
  std::vector<float> out(32);
  std::vector<uint8_t> packed(16, 0);
  packed[0] = 0x21;
  ASSERT_TRUE(dequantize_fp4_e2m1_block(127, packed, out));
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 1.0f);
  packed[0] = 0x02;
  ASSERT_TRUE(dequantize_fp4_e2m1_block(254, packed, out));
  EXPECT_EQ(out[0], std::ldexp(1.0f, 127));
  const struct {
    uint8_t scale;
    size_t packed_len, out_len;
    uint8_t code;
    std::string text;
  } cases[] = {
      {127, 15, 31, 0, "block dequantization: FP4 E2M1 block must contain 16 packed bytes, got 15"},
      {127, 16, 31, 0, "block dequantization: FP4 E2M1 block must produce 32 values, got 31"},
      {255, 16, 32, 0, "block dequantization: FP4 E2M1 block uses reserved E8M0 scale exponent 0xff"},
      {254, 16, 32, 4, "block dequantization: FP4 E2M1 value 2 overflows with block scale 1.7014118e+38"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> p(c.packed_len, c.code);
    std::vector<float> o(c.out_len);
    auto r = dequantize_fp4_e2m1_block(c.scale, p, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.text);
  }
}

// The factory's attribute refusals: an absent K or N, one of another kind,
// one below 1, and a block_layout_version that is not the integer 1.
TEST(BlockQuantizedMatMul, FactoryRefusesAttributesByKind) {
  using V = ir::AttributeValue;
  auto build = [](std::vector<std::pair<std::string, V>> attrs) -> std::string {
    ir::Node node;
    node.attributes.emplace("format", V::String{"q8_0"});
    for (auto& [name, value] : attrs) node.attributes.insert_or_assign(name, std::move(value));
    auto k = build_block_quantized_matmul_kernel(
        node, [](std::string_view) -> ep::EpResult<BlockFormat> { return BlockFormat::Q8_0; }, 0);
    return k ? std::string() : error_text(k.error());
  };
  const std::string p = "pkg.velk::BlockQuantizedMatMul: ";
  struct Case {
    std::vector<std::pair<std::string, V>> attrs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"K", V::Int{64}}, {"N", V::Int{8}}}, ""},
      {{{"K", V::Int{64}}, {"N", V::Int{8}}, {"block_layout_version", V::Int{1}}}, ""},
      {{{"N", V::Int{8}}}, p + "missing required integer attribute 'K'"},
      {{{"K", V::Float{64}}, {"N", V::Int{8}}}, p + "attribute 'K' must be an integer"},
      {{{"K", V::Int{64}}, {"N", V::String{"8"}}}, p + "attribute 'N' must be an integer"},
      {{{"K", V::Int{64}}, {"N", V::Int{0}}}, p + "attribute 'N' must be positive, got 0"},
      {{{"K", V::Int{64}}, {"N", V::Int{8}}, {"block_layout_version", V::Float{1}}},
       p + "attribute 'block_layout_version' must be an integer"},
      {{{"K", V::Int{64}}, {"N", V::Int{8}}, {"block_layout_version", V::Int{2}}}, p + "block_layout_version must be 1, got 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.attrs), c.text);
}

TEST(BlockQuantizedMatMul, DenseWeightKeepsTheFirstKValuesOfEachRow) {
  // K = 40 in Q8_0: two blocks per row, values 40..63 of the second dropped.
  const uint64_t k = 40, n = 2;
  std::vector<uint8_t> bytes(n * 2 * 34, 0);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t blk = 0; blk < 2; ++blk) {
      std::vector<uint8_t> block(34, 0);
      put_half(block, 0, 1.0f);
      for (int i = 0; i < 32; ++i) block[2 + i] = static_cast<uint8_t>(static_cast<int>(r * 64 + blk * 32 + i) - 64);
      std::copy(block.begin(), block.end(), bytes.begin() + (r * 2 + blk) * 34);
    }
  }
  auto w = dequantize_packed_b(BlockFormat::Q8_0, k, n, bytes);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), k * n);
  for (uint64_t kk = 0; kk < k; ++kk) {
    for (uint64_t r = 0; r < n; ++r) EXPECT_EQ((*w)[kk * n + r], static_cast<float>(static_cast<int>(r * 64 + kk) - 64));
  }
  bytes.pop_back();
  auto short_bytes = dequantize_packed_b(BlockFormat::Q8_0, k, n, bytes);
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(error_text(short_bytes.error()), "pkg.velk::BlockQuantizedMatMul: packed_B must contain exactly 136 bytes, got 135");
}

}  // namespace
}  // namespace ostrel::cpu::blockq
