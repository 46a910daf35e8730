/*
 * Checks expert ranking and weights, the activations at extreme inputs, and the agreement of the
 * two execution strategies. Routing and activation tests compare against hand-derived values. The
 * strategy test instead runs one random plan through both paths and compares the outputs, so it
 * shows that they agree, not that either matches an outside reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ostrel/ep_cpu/kernels/moe/moe_core.h"

namespace ostrel::cpu {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Drops the weights so that a case can compare the ranking alone.
std::vector<uint64_t> experts_of(const std::vector<MoeRoute>& r) {
  std::vector<uint64_t> e;
  for (const auto& x : r) e.push_back(x.expert);
  return e;
}

TEST(MoeRouting, RankingUsesTotalOrderAndLowerIndexOnTies) {
  struct Case {
    std::vector<float> logits;
    uint64_t k;
    std::vector<uint64_t> want;
  };
  // A positive NaN ranks above infinity, a negative NaN below -infinity, and +0 above -0.
  const std::vector<Case> cases = {
      {{1, 3, 3, 0}, 2, {1, 2}},
      {{1, kNaN, 5, kInf}, 2, {1, 3}},
      {{-0.0f, 0.0f}, 1, {1}},
      {{-kNaN, -kInf, 2}, 3, {2, 1, 0}},
      {{4, 1}, 5, {0, 1}},  // k above E keeps every expert
      {{}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(experts_of(route_token(c.logits, std::nullopt, c.k, false)), c.want);
}

TEST(MoeRouting, SoftmaxWeightsNormalisedAndNot) {
  const std::vector<float> logits = {0.5f, 2.0f, -1.0f, 1.0f};
  double total = 0;
  // The reference subtracts the largest logit, 2, as route_token does.
  for (float v : logits) total += std::exp(v - 2.0);
  auto full = route_token(logits, std::nullopt, 2, false);
  EXPECT_NEAR(full[0].weight, 1.0 / total, 1e-6);
  EXPECT_NEAR(full[1].weight, std::exp(-1.0) / total, 1e-6);
  auto norm = route_token(logits, std::nullopt, 2, true);
  EXPECT_NEAR(norm[0].weight + norm[1].weight, 1.0, 1e-6);
  EXPECT_EQ(route_token(logits, std::nullopt, 1, true)[0].weight, 1.0f);
  // The logits choose experts 1 and 3, whose probabilities are both 0, so normalising meets a zero
  // sum.
  const std::vector<float> probs = {0.5f, 0.0f, 0.7f, 0.0f};
  auto zero = route_token(logits, std::span<const float>(probs), 2, true);
  EXPECT_EQ(zero[0].weight, 0.0f);
  EXPECT_EQ(zero[1].weight, 0.0f);
  auto raw = route_token(logits, std::span<const float>(probs), 3, false);
  EXPECT_EQ(raw[2].weight, 0.5f);  // used as given, no softmax
}

TEST(MoeActivations, EdgeValues) {
  EXPECT_EQ(moe_gelu(-kInf), 0.0f);
  EXPECT_EQ(moe_relu(kNaN), 0.0f);
  MoeActivation a;
  a.swiglu_limit = 7.0f;
  EXPECT_FLOAT_EQ(moe_swiglu(kNaN, 1.0f, a), moe_swiglu(7.0f, 1.0f, a));
  EXPECT_FLOAT_EQ(moe_swiglu(100.0f, 100.0f, a), 7.0f / (1.0f + std::exp(-7.0f)) * 7.0f);
  // The gate has no lower cap and stays at -100, while the linear part is clamped to -7.
  EXPECT_FLOAT_EQ(moe_swiglu(-100.0f, -100.0f, a), moe_silu(-100.0f) * -7.0f);
  EXPECT_TRUE(std::isnan(moe_swiglu(1.0f, kNaN, a)));
}

TEST(MoeStrategies, GroupedAndPerExpertAgree) {
  const uint64_t rows = 9, e = 4, h = 8, inter = 6;
  // The fixed seed repeats the same data on each run.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(-1, 1);
  auto fill = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
  };
  const auto x = fill(rows * h), router = fill(rows * e), w3 = fill(e * inter * h), w2 = fill(e * h * inter),
             b2 = fill(e * h), b3 = fill(e * inter);
  for (uint64_t fusion : {0, 1, 2}) {
    MoeConfig cfg;
    cfg.k = 2;
    cfg.activation.kind = MoeActivationKind::SwiGlu;
    cfg.activation.swiglu_fusion = fusion;
    // Must follow the width rule of moe_fc1_width, or the bank offsets would not match.
    const uint64_t f1 = fusion ? 2 * inter : inter;
    const auto w1 = fill(e * f1 * h), b1 = fill(e * f1);
    // The banks only view these vectors, which must outlive both runs.
    MoeBanks banks{w1, w2, std::nullopt, b1, b2, std::nullopt};
    if (fusion == 0) banks.w3 = w3, banks.b3 = b3;
    MoeRoutePlan plan = build_route_plan(router, rows, e, cfg.k, true);
    // Needed by the grouped run only.
    build_token_slot_map(plan);
    auto a = run_experts_grouped(plan, x, banks, f1, h, inter, cfg);
    auto b = run_experts_per_expert(plan, x, banks, f1, h, inter, cfg);
    ASSERT_TRUE(a && b);
    // The tolerance leaves room for rounding differences between the two paths.
    for (size_t i = 0; i < a->size(); ++i) EXPECT_NEAR((*a)[i], (*b)[i], 1e-5) << "fusion " << fusion;
  }
}

}  // namespace
}  // namespace ostrel::cpu
