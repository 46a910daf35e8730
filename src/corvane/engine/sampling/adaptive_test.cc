#include "corvane/engine/sampling/adaptive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace corvane::sampling {
namespace {

constexpr float X = -std::numeric_limits<float>::infinity();

std::vector<float> logs(std::initializer_list<float> weights) {
  std::vector<float> row;
  for (float w : weights) row.push_back(std::log(w));
  return row;
}

std::vector<float> masked(std::vector<float> row, std::initializer_list<size_t> indices) {
  for (size_t i : indices) row[i] = X;
  return row;
}

SamplingContext history(std::vector<uint32_t> prompt, std::vector<uint32_t> generated) {
  return SamplingContext{std::move(prompt), std::move(generated), ""};
}

// Penalty per token id: 10 minus what the processor left.
std::vector<float> dry_penalties(const DryProcessor& dry, const SamplingContext& ctx, size_t vocab) {
  std::vector<float> row(vocab, 10.0f);
  dry.apply(row, ctx);
  for (float& x : row) x = 10.0f - x;
  return row;
}

TEST(Dry, PenalisesTheTokenThatContinuesTheLongestRepeat) {
  const DryProcessor dry({}, 2, 0.8f, 1.75f);
  // 5 6 7 5 6 7 5 6: the tail "5 6" matched at position 4 has length 5, so 7
  // gets 0.8 * 1.75^3 (the larger of its two penalties).
  const auto p = dry_penalties(dry, history({5, 6, 7}, {5, 6, 7, 5, 6}), 10);
  for (size_t t = 0; t < p.size(); ++t) {
    if (t == 7) {
      EXPECT_FLOAT_EQ(p[t], 4.2875f);
    } else {
      EXPECT_EQ(p[t], 0.0f) << t;
    }
  }
}

TEST(Dry, BreakersShortHistoryAndIdsBeyondTheRow) {
  // 1 9 2 3 5 1 9 2 3: the repeat "1 9 2 3" would have length 4; with 9 a
  // breaker the match stops at it (length 2, penalty = multiplier).
  const auto ctx = history({}, {1, 9, 2, 3, 5, 1, 9, 2, 3});
  EXPECT_FLOAT_EQ(dry_penalties(DryProcessor({}, 2, 0.8f, 1.75f), ctx, 10)[5], 0.8f * 1.75f * 1.75f);
  EXPECT_FLOAT_EQ(dry_penalties(DryProcessor({9}, 2, 0.8f, 1.75f), ctx, 10)[5], 0.8f);

  const std::vector<float> none(10, 0.0f);
  EXPECT_EQ(dry_penalties(DryProcessor({3}, 2, 0.8f, 1.75f), ctx, 10), none) << "last token is a breaker";
  EXPECT_EQ(dry_penalties(DryProcessor({}, 2, 0.8f, 1.75f), history({4}, {4}), 10), none) << "history <= allowed";
  EXPECT_EQ(dry_penalties(DryProcessor({}, 2, 0.8f, 1.75f), history({}, {1, 2, 40, 1, 2}), 10), none)
      << "candidate beyond the row";
}

TEST(Mirostat, V2TruncatesAtMuAndAdaptsFromTheCommittedToken) {
  // tau 1: mu starts at 2 bits, so tokens below probability 0.25 go.
  const MirostatProcessor first(MirostatMode::V2, 1.0f, 0.1f);
  const auto row = logs({0.5f, 0.3f, 0.15f, 0.05f});
  std::vector<float> r = row;
  first.apply(r, {});
  EXPECT_EQ(r, masked(row, {2, 3}));

  // tau 5 (mu 10): nothing is cut; the committed token had probability 0.25
  // (surprise 2 bits), so mu rises by 0.1 * (5 - 2).
  const MirostatProcessor m(MirostatMode::V2, 5.0f, 0.1f);
  const auto flat = logs({0.25f, 0.25f, 0.25f, 0.25f});
  r = flat;
  m.apply(r, history({9}, {}));
  EXPECT_EQ(r, flat);
  EXPECT_FLOAT_EQ(m.mu(), 10.0f);
  r = flat;
  m.apply(r, history({9}, {2}));
  EXPECT_FLOAT_EQ(m.mu(), 10.3f);
  r = flat;
  m.apply(r, history({9}, {2}));  // no new token: mu unchanged
  EXPECT_FLOAT_EQ(m.mu(), 10.3f);
  r = flat;
  m.apply(r, history({9}, {}));  // history rewound below the remembered count
  EXPECT_FLOAT_EQ(m.mu(), 10.0f);

  // Even when the best token's surprise exceeds mu, it stays.
  const MirostatProcessor tight(MirostatMode::V2, 0.1f, 0.1f);
  r = {0.0f, 0.0f, -1.0f};
  tight.apply(r, {});
  EXPECT_EQ(r, (std::vector<float>{0.0f, X, X}));
}

TEST(Mirostat, V1EstimatesTheZipfExponent) {
  // p ~ 1/(i+1)^2: exponent 2, k = sqrt(2^mu / (1 - 1/4)).
  const auto zipf = logs({1.0f, 0.25f, 1.0f / 9.0f, 0.0625f});
  struct Case {
    float tau;
    std::vector<float> row;
    std::vector<float> want;
  };
  const auto flat = logs({1.0f, 1.0f, 1.0f, 1.0f});
  const Case cases[] = {
      {1.0f, zipf, masked(zipf, {2, 3})},  // k = 2.31 -> 2
      {2.0f, zipf, zipf},                  // k = 4.62 -> clamped to 4
      {1.0f, flat, flat},                  // exponent 0: every surprise (2 bits) within mu
      {0.5f, flat, masked(flat, {1, 2, 3})},
  };
  for (const auto& c : cases) {
    const MirostatProcessor m(MirostatMode::V1, c.tau, 0.1f);
    std::vector<float> r = c.row;
    m.apply(r, {});
    EXPECT_EQ(r, c.want) << c.tau;
  }
}

TEST(Xtc, ExcludesTopChoicesButTheLeastProbableOfThem) {
  const auto row = logs({0.3f, 0.1f, 0.4f, 0.2f});
  std::vector<float> r = row;
  XtcProcessor(1.0f, 0.15f, SamplerRng::from_seed(1)).apply(r, {});
  EXPECT_EQ(r, masked(row, {0, 2})) << "keeps the 0.2 token; the 0.1 token is below the threshold";
  r = row;
  XtcProcessor(1.0f, 0.5f, SamplerRng::from_seed(1)).apply(r, {});
  EXPECT_EQ(r, row) << "at most one token above 0.5";
  r = row;
  XtcProcessor(0.0f, 0.15f, SamplerRng::from_seed(1)).apply(r, {});
  EXPECT_EQ(r, row) << "probability 0";
}

TEST(Xtc, SameSeedSameDecisions) {
  const auto row = logs({0.3f, 0.1f, 0.4f, 0.2f});
  const auto decisions = [&](uint64_t seed) {
    XtcProcessor xtc(0.5f, 0.15f, SamplerRng::from_seed(seed));
    std::vector<bool> acted;
    for (int i = 0; i < 64; ++i) {
      std::vector<float> r = row;
      xtc.apply(r, {});
      acted.push_back(r != row);
    }
    return acted;
  };
  const auto a = decisions(11);
  EXPECT_EQ(a, decisions(11));
  EXPECT_NE(std::count(a.begin(), a.end(), true), 0);
  EXPECT_NE(std::count(a.begin(), a.end(), false), 0);
  // Each decision is the stream's uniform value against the probability.
  SamplerRng twin = SamplerRng::from_seed(11);
  for (bool acted : a) EXPECT_EQ(acted, twin.next_uniform() < 0.5f);
}

}  // namespace
}  // namespace corvane::sampling

namespace corvane::sampling {
namespace {

// A 24-token row under each whole-distribution processor; the kept patterns
// ('x' kept, '.' excluded) come from an independent float32 model of the
// same rules.
TEST(WholeRowProcessors, KeptTokensOnAModelSizedRow) {
  const std::vector<float> row{0.002f,  0.597f,  -0.548f, -1.781f, -0.909f, -1.983f, 0.120f,  2.680f,
                               -0.984f, -1.241f, 0.980f,  0.714f,  0.211f,  -1.861f, -0.059f, 1.391f,
                               -2.688f, -0.915f, -3.802f, -2.579f, -3.683f, -0.470f, -2.535f, 0.543f};
  struct Case {
    std::unique_ptr<LogitsProcessor> processor;
    const char* kept;
  };
  Case cases[] = {
      {std::make_unique<TopPProcessor>(0.7f), ".x.....x..xx...x........"},
      {std::make_unique<TopPProcessor>(0.95f), "xxx.x.xx..xxx.xx.x...x.x"},
      {std::make_unique<TopKTopPProcessor>(10, 0.8f), ".x.....x..xx...x........"},
      {std::make_unique<MinPProcessor>(0.08f), ".x.....x..xxx..x.......x"},
      {std::make_unique<TopAProcessor>(0.3f), ".......x..xx...x........"},
      {std::make_unique<TypicalPProcessor>(0.5f), ".x....xx..xxx..x.......x"},
      {std::make_unique<TypicalPProcessor>(0.9f), "xx....xx..xxx.xx.......x"},
      {std::make_unique<MirostatProcessor>(MirostatMode::V2, 1.5f, 0.1f), ".......x................"},
      {std::make_unique<MirostatProcessor>(MirostatMode::V1, 1.5f, 0.1f), ".......x..x....x........"},
      {std::make_unique<MirostatProcessor>(MirostatMode::V1, 3.0f, 0.1f), "xx....xx..xxx.xx.....x.x"},
  };
  for (const auto& c : cases) {
    std::vector<float> r = row;
    c.processor->apply(r, {});
    std::string kept;
    for (size_t i = 0; i < r.size(); ++i) {
      kept += r[i] == X ? '.' : 'x';
      if (r[i] != X) {
        EXPECT_EQ(r[i], row[i]);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.processor->name();
  }
}

}  // namespace
}  // namespace corvane::sampling
