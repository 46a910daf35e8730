// The half GEMM against a double-precision product of the widened values,
// strided (transposed) operands, batches, and the exact accumulation order
// on values where rounding shows it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ostrel/ep_cpu/kernels/quant/half_gemm.h"
#include "support/half.h"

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
