// The half GEMM against a double-precision product of the widened values,
// strided (transposed) operands, batches, and the exact accumulation order:
// every path (AVX-512, AVX2 and portable tiles, serial or on the pool) gives the
// bits of a plain model of the block order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ostrel/ep_cpu/kernels/matmul/half_gemm.h"
#include "support/half.h"
#include <fmt/format.h>

namespace ostrel::cpu {
namespace {

struct Case {
  uint64_t m, k, n;
  HalfMode mode;
  bool a_transposed;
};

uint16_t to_half(HalfMode mode, float v) {
  return mode == HalfMode::F16 ? support::f32_to_f16_bits(v) : support::f32_to_bf16_bits(v);
}
float from_half(HalfMode mode, uint16_t v) {
  return mode == HalfMode::F16 ? support::f16_bits_to_f32(v) : support::bf16_bits_to_f32(v);
}

TEST(HalfGemm, MatchesWidenedProduct) {
  // Edge tiles (5 rows, 9 and 70 columns), several K blocks (300), a product
  // large enough for the pool (96 × 200 × 72), a transposed A.
  const std::vector<Case> cases = {{5, 3, 9, HalfMode::F16, false},    {7, 300, 70, HalfMode::BF16, false},
                                   {96, 200, 72, HalfMode::F16, false}, {33, 129, 17, HalfMode::F16, true},
                                   {1, 1, 1, HalfMode::BF16, false}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const Case& c : cases) {
    std::vector<uint16_t> a(c.m * c.k), b(c.k * c.n);
    for (auto& v : a) v = to_half(c.mode, u(rng));
    for (auto& v : b) v = to_half(c.mode, u(rng));
    // A transposed: stored [k, m], read with strides (1, m).
    const HalfOperand av = c.a_transposed ? HalfOperand{a.data(), a.size(), 1, c.m}
                                          : HalfOperand{a.data(), a.size(), c.k, 1};
    std::vector<float> out(c.m * c.n, 42.0f);
    half_gemm_parallel(c.mode, av, HalfOperand{b.data(), b.size(), c.n, 1}, out, c.m, c.k, c.n);
    for (uint64_t i = 0; i < c.m; ++i) {
      for (uint64_t j = 0; j < c.n; ++j) {
        double want = 0;
        for (uint64_t k = 0; k < c.k; ++k) {
          const uint16_t ai = c.a_transposed ? a[k * c.m + i] : a[i * c.k + k];
          want += double(from_half(c.mode, ai)) * from_half(c.mode, b[k * c.n + j]);
        }
        EXPECT_NEAR(out[i * c.n + j], want, 1e-4 * (1.0 + std::abs(want)));
      }
    }
  }
}

TEST(HalfGemm, KBlocksAddInOrder) {
  // K = 129: a 128 block of 1.0 × 2^-24 products summed by fused
  // multiply-adds starting at 0, then 1.0 alone added to it. Summing in one
  // pass from 1.0 would lose every tiny product.
  const uint64_t k = 129;
  std::vector<uint16_t> a(k), b(k * 8);
  for (uint64_t i = 0; i < 128; ++i) a[i] = support::f32_to_f16_bits(1.0f / 4096.0f);
  a[128] = support::f32_to_f16_bits(1.0f);
  for (uint64_t i = 0; i < k * 8; ++i) b[i] = support::f32_to_f16_bits(i / 8 < 128 ? 1.0f / 4096.0f : 1.0f);
  std::vector<float> out(8);
  half_gemm_parallel(HalfMode::F16, HalfOperand{a.data(), k, k, 1}, HalfOperand{b.data(), b.size(), 8, 1}, out, 1,
                     k, 8);
  for (float v : out) EXPECT_EQ(v, 128.0f / (4096.0f * 4096.0f) + 1.0f);
}

// Exact widening with quiet NaNs, as the kernels must do it.
float widen(HalfMode mode, uint16_t v) {
  if (mode == HalfMode::F16) {
    if ((v & 0x7C00) == 0x7C00 && (v & 0x3FF) != 0) v |= 0x200;
    return support::f16_bits_to_f32(v);
  }
  if ((v & 0x7F80) == 0x7F80 && (v & 0x7F) != 0) v |= 0x40;
  return support::bf16_bits_to_f32(v);
}

// The block order: per K block of 128 a partial sum from zero in increasing
// k (fused multiply-adds; separate multiply and add in the last n mod 8
// columns), the blocks' sums added in order into C starting from +0.
std::vector<float> block_order_model(HalfMode mode, const std::vector<uint16_t>& a, uint64_t a_row, uint64_t a_col,
                                     const std::vector<uint16_t>& b, uint64_t b_row, uint64_t b_col, uint64_t m,
                                     uint64_t k, uint64_t n) {
  std::vector<float> c(m * n, 0.0f);
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      const bool fused = j < n - n % 8;
      float acc = 0.0f;
      for (uint64_t k0 = 0; k0 < k; k0 += 128) {
        float s = 0.0f;
        for (uint64_t q = k0; q < std::min(k, k0 + 128); ++q) {
          const float x = widen(mode, a[i * a_row + q * a_col]), y = widen(mode, b[q * b_row + j * b_col]);
          if (fused) {
            s = std::fma(x, y, s);
          } else {
            const float p = x * y;
            s = s + p;
          }
        }
        acc = acc + s;
      }
      c[i * n + j] = acc;
    }
  }
  return c;
}

// Both tile paths of half_gemm_parallel, bit for bit against the model.
void expect_model_bits(HalfMode mode, const std::vector<uint16_t>& a, bool a_t, const std::vector<uint16_t>& b,
                       bool b_t, uint64_t m, uint64_t k, uint64_t n, const std::string& what) {
  const HalfOperand av = a_t ? HalfOperand{a.data(), a.size(), 1, m} : HalfOperand{a.data(), a.size(), k, 1};
  const HalfOperand bv = b_t ? HalfOperand{b.data(), b.size(), 1, k} : HalfOperand{b.data(), b.size(), n, 1};
  const std::vector<float> want =
      block_order_model(mode, a, av.row_stride, av.col_stride, b, bv.row_stride, bv.col_stride, m, k, n);
  for (HalfGemmTiles tiles : {HalfGemmTiles::Best, HalfGemmTiles::Avx2, HalfGemmTiles::Portable}) {
    force_half_gemm_tiles(tiles);
    std::vector<float> out(m * n, 42.0f);
    half_gemm_parallel(mode, av, bv, out, m, k, n);
    force_half_gemm_tiles(HalfGemmTiles::Best);
    for (size_t e = 0; e < out.size(); ++e) {
      uint32_t got_bits, want_bits;
      std::memcpy(&got_bits, &out[e], 4);
      std::memcpy(&want_bits, &want[e], 4);
      ASSERT_EQ(got_bits, want_bits) << what << " tiles " << static_cast<int>(tiles) << " element " << e << " ("
                                     << out[e] << " vs " << want[e] << ")";
    }
  }
}

TEST(HalfGemm, EveryPathGivesTheBitsOfTheBlockOrder) {
  struct Shape {
    uint64_t m, k, n;
    bool a_t, b_t;
  };
  // Edge columns (n = 7, 9, 130), N = 72 (one full block and an 8-column
  // one), K blocks (129, 300), row groups of every size, strided operands,
  // products large enough for the pool (96 x 200 x 72, 70 x 260 x 130).
  const Shape shapes[] = {{5, 3, 9, false, false},    {1, 129, 72, false, false}, {7, 300, 7, false, false},
                          {96, 200, 72, false, false}, {70, 260, 130, true, false}, {33, 129, 17, false, true},
                          {13, 40, 40, true, true},     {2, 1, 1, false, false},    {130, 5, 200, false, false}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (HalfMode mode : {HalfMode::F16, HalfMode::BF16}) {
    for (const Shape& s : shapes) {
      std::vector<uint16_t> a(s.m * s.k), b(s.k * s.n);
      // Magnitudes over several binades, so that roundings differ by order.
      // Half products are exact in f32 except where BFloat16 products fall
      // below f32's normal range: there a fused multiply-add and a rounded
      // product differ, which shows which columns take which.
      const int shift = mode == HalfMode::BF16 ? -62 : 0;
      for (auto& v : a) v = to_half(mode, u(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 12) - 6 + shift));
      for (auto& v : b) v = to_half(mode, u(rng) * std::ldexp(1.0f, shift));
      expect_model_bits(mode, a, s.a_t, b, s.b_t, s.m, s.k, s.n,
                        fmt::format("{} {}x{}x{} at={} bt={}", mode == HalfMode::F16 ? "f16" : "bf16", s.m, s.k,
                                    s.n, s.a_t, s.b_t));
    }
  }
}

TEST(HalfGemm, EveryHalfValueWidensExactly) {
  // One row of ones times every 16-bit pattern: C = +0 + (1 · b), so each
  // output shows the widened value (NaNs quiet, -0 becoming +0).
  for (HalfMode mode : {HalfMode::F16, HalfMode::BF16}) {
    std::vector<uint16_t> b(65536);
    for (uint32_t i = 0; i < 65536; ++i) b[i] = static_cast<uint16_t>(i);
    const std::vector<uint16_t> a = {to_half(mode, 1.0f)};
    expect_model_bits(mode, a, false, b, false, 1, 1, 65536, mode == HalfMode::F16 ? "f16 values" : "bf16 values");
  }
}

TEST(HalfGemm, BatchesAndTheAbsentPlatformLayer) {
  EXPECT_FALSE(bnns_matmul_available());
  auto plan = matmul_plan(std::vector<uint64_t>{2, 3, 4}, std::vector<uint64_t>{4, 5});
  ASSERT_TRUE(plan);
  std::vector<uint16_t> a(24), b(20);
  for (size_t i = 0; i < a.size(); ++i) a[i] = support::f32_to_f16_bits(float(i % 5) - 2.0f);
  for (size_t i = 0; i < b.size(); ++i) b[i] = support::f32_to_f16_bits(float(i % 3));
  std::vector<float> c(plan->total, 0.0f);
  EXPECT_FALSE(bnns_matmul_apply(a, b, c, 3, 4, 5));
  bnns_matmul_batches(a, b, *plan, c);
  for (uint64_t bi = 0; bi < 2; ++bi) {
    for (uint64_t i = 0; i < 3; ++i) {
      for (uint64_t j = 0; j < 5; ++j) {
        float want = 0;
        for (uint64_t k = 0; k < 4; ++k) want += (float((bi * 12 + i * 4 + k) % 5) - 2.0f) * float((k * 5 + j) % 3);
        EXPECT_EQ(c[bi * 15 + i * 5 + j], want);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
