/*
 * Checks the selection routines and truncation samplers against hand-worked rows and, for large
 * inputs, against plain reference computations built on a full sort. Sampler cases go through one
 * helper, which applies a processor to a copy of a row and compares each entry exactly, so a kept
 * logit must come back with its value unchanged and a cut one must be -inf. Small rows are mostly
 * logarithms of probabilities, which softmax turns back into those probabilities. The random rows
 * use fixed seeds, so a failure repeats on the next run.
 */
#include "corvane/engine/sampling/truncation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace corvane::sampling {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");
constexpr float X = -std::numeric_limits<float>::infinity();  // masked, in expected rows

// When the weights sum to 1, softmax of this row gives them back up to rounding, so a test can
// state its thresholds directly in probabilities.
std::vector<float> logs(std::initializer_list<float> weights) {
  std::vector<float> row;
  for (float w : weights) row.push_back(std::log(w));
  return row;
}

// The row with entries flagged in `masked` set to -inf.
std::vector<float> masked(std::vector<float> row, std::initializer_list<size_t> indices) {
  for (size_t i : indices) row[i] = X;
  return row;
}

// The row is taken by value because apply works in place and callers reuse their rows.
void expect_row(const LogitsProcessor& p, std::vector<float> row, const std::vector<float>& want, const char* what) {
  p.apply(row, {});
  ASSERT_EQ(row.size(), want.size()) << what;
  for (size_t i = 0; i < row.size(); ++i) {
    // NaN compares unequal to itself, so an expected NaN needs its own check.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(row[i])) << what << " at " << i;
    } else {
      EXPECT_EQ(row[i], want[i]) << what << " at " << i;
    }
  }
}

TEST(SelectionRoutines, KthLargest) {
  struct Case {
    std::vector<float> row;
    uint64_t k;
    std::optional<float> want;
  };
  std::vector<float> big(600);
  // 37 and 600 share no factor, so the row holds each of 0 to 599 once and the k-th largest is 600
  // - k until the gap at 185. Past the gap it shifts by one: 414 values lie above 185, so the
  // 500th largest is the 86th counting down from 184, which is 99.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>((i * 37) % 600);
  big[5] = kNaN;  // value 185 drops out
  const Case cases[] = {
      {{1, 3, 3, 2}, 2, 3.0f},
      {{1, 3, 3, 2}, 3, 2.0f},
      {{1, 3, 3, 2}, 0, std::nullopt},
      {{1, 3, 3, 2}, 4, std::nullopt},
      {{kNaN, 5, kNaN, 4, kNaN}, 3, 4.0f},  // fewer non-NaN than k: the smallest
      {{kNaN, kNaN, kNaN}, 1, std::nullopt},
      {{-kInf, 2, -kInf, -kInf}, 2, -kInf},
      {big, 10, 590.0f},
      {big, 300, 300.0f},
      {big, 500, 99.0f},  // above the heap limit; 185 is gone
  };
  for (const auto& c : cases) EXPECT_EQ(kth_largest(c.row, c.k), c.want) << c.k;
}

TEST(SelectionRoutines, SoftmaxProbs) {
  std::vector<float> probs;
  EXPECT_FALSE(softmax_probs(std::vector<float>{-kInf, -kInf}, probs));
  EXPECT_FALSE(softmax_probs(std::vector<float>{1.0f, kInf}, probs));
  ASSERT_TRUE(softmax_probs(std::vector<float>{0.0f, kNaN, 0.0f, -kInf}, probs));
  EXPECT_EQ(probs, (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f}));
}

TEST(SelectionRoutines, CandidateOrderIsTotal) {
  const std::vector<float> probs{0.25f, 0.5f, 0.25f, -0.0f, 0.0f};
  const auto sorted = sorted_candidates(probs);
  std::vector<uint32_t> order;
  for (const auto& c : sorted) order.push_back(c.index);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 0, 2, 4, 3}));  // +0 before -0
}

TEST(SelectionRoutines, NucleusCutBySelectionMatchesFullSort) {
  // Dyadic probabilities keep every f64 partial sum exact, so the selection
  // halving must keep exactly what a full sort keeps.
  std::mt19937 gen(5);
  // Sizes reach the radix path; the widest spread of values and long runs of
  // equal values (split only by index) both appear.
  for (size_t n : {1u, 2u, 64u, 65u, 300u, 5000u, 70000u}) {
    for (uint32_t spread : {64u, 1u << 20}) {
    std::vector<ProbCandidate> cands(n);
    // Each value is a whole multiple of 2^-20 or 2^-40 with at most 20 significant bits, so it
    // fits a float, and even 70000 of them add up exactly in a double.
    for (size_t i = 0; i < n; ++i) {
      cands[i] = {static_cast<uint32_t>(i), static_cast<float>(gen() % spread) * (spread == 64 ? 0x1p-20f : 0x1p-40f)};
    }
    for (double p : {0.0, 1e-9, 1e-6, 0.01, 0.3, 0.9, 2.0}) {
      auto reference = cands;
      std::sort(reference.begin(), reference.end(), candidate_before);
      // If the whole list never reaches p, as for one tiny candidate against 2.0, every candidate
      // is kept.
      size_t want = reference.size();
      double total = 0;
      for (size_t i = 0; i < reference.size(); ++i) {
        total += reference[i].value;
        if (total >= p) {
          want = i + 1;
          break;
        }
      }
      if (p <= 0) want = 1;
      // nucleus_cut reorders its input, so each p starts from a fresh copy.
      auto work = cands;
      const size_t got = nucleus_cut(work, p);
      ASSERT_EQ(got, want) << n << " " << p;
      std::vector<uint32_t> a, b;
      for (size_t i = 0; i < got; ++i) {
        a.push_back(work[i].index);
        b.push_back(reference[i].index);
      }
      // Only membership of the leading set is compared. Sorting both sides by index removes any
      // difference in order within it.
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << n << " " << p;
    }
    }
  }
}

TEST(TruncationSamplers, TopK) {
  const std::vector<float> row{1, 3, 3, 2};
  expect_row(TopKProcessor(2), row, {X, 3, 3, X}, "ties at the threshold stay");
  expect_row(TopKProcessor(3), row, {X, 3, 3, 2}, "k = 3");
  expect_row(TopKProcessor(4), row, row, "k = row length");
  expect_row(TopKProcessor(0), row, row, "k = 0");
  // NaN must not take up the single place: 2 is the largest real value and stays, while both NaN
  // entries become -inf.
  expect_row(TopKProcessor(1), {kNaN, 1, 2, kNaN}, {X, X, 2, X}, "NaN is masked");
}

TEST(TruncationSamplers, TopPAndFused) {
  const auto row = logs({0.5f, 0.3f, 0.2f});
  struct Case {
    float p;
    std::vector<float> want;
  };
  const Case cases[] = {
      {0.9f, row},                    // 0.8 does not reach 0.9
      {0.81f, row},
      {0.79f, masked(row, {2})},
      {0.49f, masked(row, {1, 2})},
      {0.0f, masked(row, {1, 2})},
      {-1.0f, masked(row, {1, 2})},
      {1.0f, row},
      {kNaN, row},
  };
  for (const auto& c : cases) {
    expect_row(TopPProcessor(c.p), row, c.want, "top_p");
    // With k equal to the row length the top-k step removes nothing, so the fused form must give
    // the plain top-p result.
    expect_row(TopKTopPProcessor(3, c.p), row, c.want, "top_k_top_p with k = row length");
  }
  // Each share is 0.25, so two of them reach 0.5, and index order decides which two.
  expect_row(TopPProcessor(0.5f), {0, 0, 0, 0}, {0, 0, X, X}, "equal shares: lower ids survive the cut");
  expect_row(TopPProcessor(0.0f), {2, 5, 5, 1}, {X, 5, X, X}, "p = 0 keeps the lowest most probable id");
  // exp(-200) is too small for a float and becomes 0. The two remaining shares of 0.5 are both
  // needed to reach 0.9.
  expect_row(TopPProcessor(0.9f), {kNaN, 0, -kInf, 0, -200.0f}, {X, 0, -kInf, 0, X},
             "NaN and underflowing entries are removed");
  expect_row(TopPProcessor(0.5f), {1, kInf, 0}, {1, kInf, 0}, "+inf maximum: unchanged");

  // Fused: top-k first, then top-p over the survivors.
  const auto five = logs({0.4f, 0.1f, 0.3f, 0.15f, 0.05f});
  // Top-k leaves 0.4, 0.3 and 0.15, which sum to 0.85. Rescaled, the first has about 0.47 and the
  // first two about 0.82, so 0.6 is reached at the second.
  expect_row(TopKTopPProcessor(3, 0.6f), five, masked(five, {1, 3, 4}), "k 3 then 0.4 + 0.3 over 0.85");
  expect_row(TopKTopPProcessor(3, 1.0f), five, masked(five, {1, 4}), "p 1: top-k only");
  expect_row(TopKTopPProcessor(2, 0.5f), {kNaN, 1, 3, 3}, {X, X, 3, X}, "NaN masked, tie cut by index");
}

TEST(TruncationSamplers, MinPAndTopA) {
  const auto row = logs({0.5f, 0.29f, 0.16f, 0.04f, 0.01f});
  expect_row(MinPProcessor(0.1f), row, masked(row, {3, 4}), "min_p: below 0.1 * 0.5");
  // Squaring the maximum lowers the bar from 0.05 to 0.025, so 0.04 survives here though min_p
  // cuts it with the same parameter.
  expect_row(TopAProcessor(0.1f), row, masked(row, {4}), "top_a: below 0.1 * 0.5^2");
  expect_row(MinPProcessor(5.0f), row, masked(row, {1, 2, 3, 4}), "min_p above 1 acts as 1");
  expect_row(MinPProcessor(0.0f), row, row, "min_p 0: off");
  expect_row(MinPProcessor(0.1f), {0, kNaN, 0}, {0, X, 0}, "NaN has probability 0");
}

TEST(TruncationSamplers, TypicalP) {
  // Entropy 1.28 nats: the 0.3 and 0.2 tokens are the most typical, so the
  // most probable token is cut before them.
  const auto row = logs({0.4f, 0.3f, 0.2f, 0.1f});
  // The distances from the entropy are about 0.08 for 0.3, 0.33 for 0.2, 0.36 for 0.4 and 1.02 for
  // 0.1. The walk takes them in that order and stops at 0.5.
  expect_row(TypicalPProcessor(0.45f), row, masked(row, {0, 3}), "typical set 0.3 + 0.2");
  expect_row(TypicalPProcessor(0.8f), row, masked(row, {3}), "0.3 + 0.2 + 0.4");
  const auto clear = logs({0.7f, 0.2f, 0.1f});
  expect_row(TypicalPProcessor(0.8f), clear, masked(clear, {2}), "ordinary order");
  expect_row(TypicalPProcessor(0.1f), {-kInf, 3, -kInf}, {-kInf, 3, -kInf}, "one positive token: unchanged");
  expect_row(TypicalPProcessor(0.1f), {kNaN, 0, 0, -kInf}, {kNaN, 0, X, -kInf},
             "NaN stays NaN; equal shares keep the lower id");
}

TEST(TruncationSamplers, TypicalPOnALargeRowWithTiesMatchesAFullSort) {
  // Logits on a coarse grid: long runs of equal distance and probability
  // across the chunks that the walk sorts one at a time.
  std::mt19937 gen(3);
  std::vector<float> row(20000);
  for (float& x : row) x = static_cast<float>(gen() % 40) * 0.25f;
  row[7] = kNaN;
  row[8] = -kInf;
  std::vector<float> probs;
  ASSERT_TRUE(softmax_probs(row, probs));
  for (float p : {0.05f, 0.5f, 0.9f, 0.999f}) {
    float plogp = 0.0f;
    for (float q : probs) {
      // Zero entries are skipped because 0 * log(0) is NaN. The f32 sum in index order is part of
      // the reference, since another order or width could round h differently and change
      // distances.
      if (q > 0.0f) plogp += q * std::log(q);
    }
    const float h = -plogp;
    struct E {
      uint32_t i;
      float p, d;
    };
    std::vector<E> list;
    for (uint32_t i = 0; i < probs.size(); ++i) {
      // NaN and -inf entries have probability 0 and never enter the list, so they keep their
      // original values in the expected row.
      if (probs[i] > 0.0f) list.push_back({i, probs[i], std::fabs(-std::log(probs[i]) - h)});
    }
    std::sort(list.begin(), list.end(), [](const E& a, const E& b) {
      if (a.d != b.d) return a.d < b.d;
      // Two different probabilities can lie equally far above and below the entropy, so the larger
      // one goes first before the index decides.
      if (a.p != b.p) return a.p > b.p;
      return a.i < b.i;
    });
    std::vector<float> want = row;
    float total = 0.0f;
    // Rounding may leave the total just short of p; then nothing is cut.
    size_t keep = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      total += list[i].p;
      if (total >= p) {
        keep = i + 1;
        break;
      }
    }
    for (size_t i = keep; i < list.size(); ++i) want[list[i].i] = X;
    expect_row(TypicalPProcessor(p), row, want, "typical_p, large row");
  }
}

TEST(TruncationSamplers, AllExcludedRowPassesThrough) {
  const std::vector<float> row{-kInf, -kInf, -kInf};
  std::vector<std::unique_ptr<LogitsProcessor>> all;
  all.push_back(std::make_unique<TopKProcessor>(1));
  all.push_back(std::make_unique<TopPProcessor>(0.5f));
  all.push_back(std::make_unique<TopKTopPProcessor>(1, 0.5f));
  all.push_back(std::make_unique<MinPProcessor>(0.5f));
  all.push_back(std::make_unique<TopAProcessor>(0.5f));
  all.push_back(std::make_unique<TypicalPProcessor>(0.5f));
  // The temporary string gives the name a terminating null and lives until the full call has
  // returned.
  for (const auto& p : all) expect_row(*p, row, row, std::string(p->name()).c_str());
}

}  // namespace
}  // namespace corvane::sampling
