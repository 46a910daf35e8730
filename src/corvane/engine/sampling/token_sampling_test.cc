/*
 * Checks token choice from single rows up to whole sampling steps, then routing and
 * end-of-sequence ids. Tables cover degenerate rows and each routing outcome, while a twin
 * generator measures how many random words a step uses. The last test compares the block-wise
 * scans of argmax, the softmax draw and top-k with plain loops on pseudo-random rows. Several
 * expected values depend on float rounding and summation order, so the reference loops copy the
 * order used by the code under test.
 */
#include "corvane/engine/sampling/token_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <set>
#include <vector>

#include "corvane/engine/sampling/processors.h"
#include "corvane/engine/sampling/truncation.h"

namespace corvane::sampling {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Plain const, because std::nanf is not constexpr.
const float kNaN = std::nanf("");

TEST(TokenChoice, ArgmaxAndDrawOnDegenerateRows) {
  struct Case {
    const char* what;
    std::vector<float> row;
    float u;
    uint32_t argmax;
    uint32_t draw;
  };
  // In the tie row the maximum is 5, so the weights are e^-4, 1 and 1 with sum 2.018. Token 0 has
  // a share of about 0.009, and u = 0 falls below it although argmax picks token 1. In the +inf
  // row both functions agree because the draw falls back to argmax.
  const Case cases[] = {
      {"empty", {}, 0.5f, 0, 0},
      {"all -inf", {-kInf, -kInf, -kInf}, 0.5f, 0, 0},
      {"all NaN", {kNaN, kNaN}, 0.5f, 0, 0},
      {"NaN around one finite", {kNaN, kNaN, -3.0f, kNaN}, 0.9f, 2, 2},
      {"ties go to the lowest id; u = 0 takes a tiny first share", {1.0f, 5.0f, 5.0f, -kInf}, 0.0f, 1, 0},
      {"+inf: lowest +inf wins the draw", {3.0f, kInf, 1.0f, kInf}, 0.1f, 1, 1},
      {"u = 0 picks the first candidate", {-kInf, 2.0f, kNaN, 2.0f}, 0.0f, 1, 1},
      {"two halves, u at the boundary", {0.0f, 0.0f}, 0.5f, 0, 1},
      {"two halves, u below the boundary", {0.0f, 0.0f}, 0.4999f, 0, 0},
      {"u above 1 clamps to 1: last index", {0.0f, 0.0f, -kInf}, 2.0f, 0, 2},
      {"negative u clamps to 0", {-kInf, 0.0f, 0.0f}, -1.0f, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(argmax(c.row), c.argmax);
    EXPECT_EQ(draw_from_logits(c.row, c.u), c.draw);
  }
  // Twelve equal candidates sum (1/12 each, in order) to 0.9999999, below the
  // largest uniform value: the draw falls through to the row's last index,
  // here an excluded entry.
  std::vector<float> row(12, 0.0f);
  // The excluded entry at index 12 tells the fall-through result apart from the last candidate,
  // 11.
  row.push_back(-kInf);
  EXPECT_EQ(draw_from_logits(row, 1.0f - 0x1p-24f), 12u);
  // Eleven shares reach about 0.917 and the twelfth about 1, so 0.99 lands on index 11 by the
  // normal walk.
  EXPECT_EQ(draw_from_logits(row, 0.99f), 11u);
}

TEST(TokenChoice, DrawFollowsCumulativeSoftmax) {
  // Probabilities of log(1), log(2), log(3), log(4) over 10ths: 0.1 0.2 0.3 0.4.
  const std::vector<float> row{std::log(1.0f), std::log(2.0f), std::log(3.0f), std::log(4.0f)};
  // The cumulative bounds are 0.1, 0.3, 0.6 and 1.0. Values sit close to either side of 0.3 and
  // 0.6, but not on them, where rounding would decide.
  const std::pair<float, uint32_t> draws[] = {{0.05f, 0}, {0.15f, 1}, {0.29f, 1}, {0.31f, 2}, {0.59f, 2}, {0.61f, 3}};
  for (auto [u, token] : draws) EXPECT_EQ(draw_from_logits(row, u), token) << u;
}

// Counts generator words by comparing against a twin generator.
size_t words_consumed(SamplerRng& used, uint64_t seed) {
  // Replays the stream from the same seed until it meets the next word of `used`; the number of
  // words skipped is the number consumed.
  SamplerRng twin = SamplerRng::from_seed(seed);
  // Peeking takes a word from `used`, so a second call on the same generator would count one more.
  const uint32_t next = used.next_u32();
  for (size_t n = 0; n < 16; ++n) {
    if (twin.next_u32() == next) return n;
  }
  // Lies outside the 0 to 15 the loop can return, so a generator that ran further or had another
  // seed fails the comparison.
  return 99;
}

TEST(TokenChoice, SampleTokenDrawsOnceBeforeProcessorsAndNeverWhenGreedy) {
  GenerateOptions options;
  options.temperature = 0.5f;
  // With one survivor the outcome does not depend on u, which would make skipping the draw
  // tempting; the word count below forbids that.
  options.top_k = 1;
  auto processors = build_logits_processors(options, nullptr, false);
  ASSERT_TRUE(processors);
  std::vector<float> row{1.0f, 4.0f, 2.0f};
  SamplerRng rng = SamplerRng::from_seed(3);
  // top_k 1 leaves one token, yet exactly one word is drawn per step.
  EXPECT_EQ(*sample_token(row, {}, options, *processors, rng), 1u);
  // The row is changed in place: 4 / 0.5 = 8 for the survivor, and the rest are excluded.
  EXPECT_EQ(row, (std::vector<float>{-kInf, 8.0f, -kInf}));
  EXPECT_EQ(words_consumed(rng, 3), 1u);

  // Temperature 0 with greedy false: no word, processors still run.
  GenerateOptions greedy;
  // Negative zero compares equal to zero, so it must count as greedy too.
  greedy.temperature = -0.0f;
  greedy.repetition_penalty = 2.0f;
  auto greedy_processors = build_logits_processors(greedy, nullptr, false);
  ASSERT_TRUE(greedy_processors);
  SamplingContext ctx;
  ctx.generated_tokens = {1};
  // Refilled because the previous call left its masked logits behind.
  row = {1.0f, 4.0f, 3.0f};
  SamplerRng rng2 = SamplerRng::from_seed(3);
  EXPECT_EQ(*sample_token(row, ctx, greedy, *greedy_processors, rng2), 2u);  // 4 / 2 = 2 < 3
  // A greedy step must leave the stream where it was.
  EXPECT_EQ(words_consumed(rng2, 3), 0u);
}

TEST(TokenChoice, SameSeedSameTokens) {
  GenerateOptions options;
  options.temperature = 0.8f;
  options.top_p = 0.95f;
  options.seed = 0;  // a valid seed
  auto processors = build_logits_processors(options, nullptr, false);
  ASSERT_TRUE(processors);
  // Each run starts a new generator from the seed, so equal output can only come from equal
  // streams and equal arithmetic. Seed 0 also checks that presence, not a nonzero value, selects
  // the seeded path.
  const auto run = [&]() {
    SamplerRng rng = SamplerRng::from_optional_seed(options.seed);
    std::vector<uint32_t> tokens;
    for (int step = 0; step < 32; ++step) {
      // Built anew for each step, since sample_token overwrites the row; the values depend only on
      // i and step.
      std::vector<float> row(50);
      for (size_t i = 0; i < row.size(); ++i) row[i] = std::sin(static_cast<float>(i * 7 + step)) * 3.0f;
      tokens.push_back(*sample_token(row, {}, options, *processors, rng));
    }
    return tokens;
  };
  const auto a = run();
  EXPECT_EQ(a, run());
  // Rules out a sampler that passes the equality check by returning nearly constant tokens.
  EXPECT_GT(std::set<uint32_t>(a.begin(), a.end()).size(), 3u);
}

TEST(TokenChoice, SamplingRoute) {
  GenerateOptions sampling;
  GenerateOptions greedy;
  greedy.greedy = true;
  ProcessorList none;
  ProcessorList stop_only;
  // Stop-only lists are the case where the two modes part: greedy may stay on the device, sampling
  // may not.
  stop_only.push_back(std::make_unique<StopSequenceProcessor>(std::vector{StopSequence::from_text("x")}));
  ProcessorList device;
  device.push_back(std::make_unique<TemperatureProcessor>(0.5f));
  device.push_back(std::make_unique<TopKTopPProcessor>(5, 0.9f));
  ProcessorList host;
  // A processor whose name is not among the device names, so it forces the host even with device
  // sampling available.
  host.push_back(std::make_unique<RepetitionPenaltyProcessor>(std::nullopt, 1.1f));
  GenerateOptions logprobs;
  logprobs.top_logprobs = 3;

  using R = SamplingRoute;
  struct Case {
    const char* what;
    const ProcessorList* list;
    const GenerateOptions* options;
    bool external, dev_argmax, dev_sample;
    R route;
  };
  // Availability flags are set to true in most rows that expect HostLogits, so that the request
  // itself, not a lacking device, causes the result. "device processors, greedy" shows that a
  // device argmax is not used once processors change the logits.
  const Case cases[] = {
      {"greedy, nothing to apply, device argmax", &none, &greedy, false, true, false, R::DeviceArgmax},
      {"greedy, stop-only list", &stop_only, &greedy, false, true, false, R::DeviceArgmax},
      {"greedy without device argmax", &none, &greedy, false, false, false, R::HostLogits},
      {"greedy with external sampler", &none, &greedy, true, true, true, R::HostLogits},
      {"top_logprobs", &none, &logprobs, false, true, true, R::HostLogits},
      {"sampling, empty list, device sampling", &none, &sampling, false, false, true, R::DeviceSample},
      {"sampling, stop-only list is not a device name", &stop_only, &sampling, false, false, true, R::HostLogits},
      {"sampling, empty list, no device sampling", &none, &sampling, false, true, false, R::HostLogits},
      {"device processors", &device, &sampling, false, false, true, R::DeviceSample},
      {"device processors, greedy", &device, &greedy, false, true, true, R::HostLogits},
      {"host processor", &host, &sampling, false, true, true, R::HostLogits},
      {"device processors, external sampler", &device, &sampling, true, true, true, R::HostLogits},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_sampling_route(*c.list, *c.options, c.external, c.dev_argmax, c.dev_sample), c.route) << c.what;
  }
}

TEST(EosIds, RecognitionAndCollection) {
  GenerateOptions o;
  o.eos_token_ids = {2, 7};
  o.eos_token_id = 9;
  EXPECT_TRUE(is_eos_token(o, 7));
  EXPECT_TRUE(is_eos_token(o, 9));
  EXPECT_FALSE(is_eos_token(o, 3));
  EXPECT_EQ(collect_eos_token_ids(o), (std::vector<uint32_t>{2, 7, 9}));
  // The single id now repeats a list entry and must not be added twice.
  o.eos_token_id = 7;
  EXPECT_EQ(collect_eos_token_ids(o), (std::vector<uint32_t>{2, 7}));
  // Turning stopping off affects recognition only; collection still returns the ids.
  o.stop_on_eos = false;
  EXPECT_FALSE(is_eos_token(o, 7));
  EXPECT_EQ(collect_eos_token_ids(o), (std::vector<uint32_t>{2, 7}));
}

TEST(EosIds, MergeRequestWithModel) {
  struct Case {
    std::vector<uint32_t> ids;
    std::optional<uint32_t> extra;
    std::vector<uint32_t> model;
    std::vector<uint32_t> want_ids;
    std::optional<uint32_t> want_extra;
  };
  // In order: a new single id is appended, a repeated one is not, model ids fill an empty request,
  // a request list blocks the model's ids and supplies the single id from its front, and nothing
  // anywhere stays nothing.
  const Case cases[] = {
      {{7}, 9, {2}, {7, 9}, 9},
      {{9}, 9, {2}, {9}, 9},
      {{}, std::nullopt, {2, 3}, {2, 3}, 2},
      {{5}, std::nullopt, {2}, {5}, 5},
      {{}, std::nullopt, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    GenerateOptions o;
    o.eos_token_ids = c.ids;
    o.eos_token_id = c.extra;
    merge_request_eos_ids(o, c.model);
    EXPECT_EQ(o.eos_token_ids, c.want_ids);
    EXPECT_EQ(o.eos_token_id, c.want_extra);
  }
}

}  // namespace
}  // namespace corvane::sampling

namespace corvane::sampling {
namespace {

// The vector passes must pick what the plain loops pick on rows full of
// ties, signed zeros, infinities and NaN, at every length around the
// vector width.
TEST(TokenChoice, VectorPassesMatchScalarLoops) {
  // Repeated values raise the odds of ties and exclusions: of twelve entries, three are -inf, two
  // NaN and two 2.5.
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, kInf, -kInf, kNaN, 2.5f, -kInf, -kInf, kNaN};
  uint32_t state = 12345;
  // Unsigned arithmetic wraps modulo 2^32, and the fixed start makes a failing trial number
  // reproducible.
  const auto next = [&]() { return state = state * 1664525u + 1013904223u; };
  for (int trial = 0; trial < 3000; ++trial) {
    // Lengths run from 0 to 36, so the empty row is included.
    const size_t n = next() % 37;
    std::vector<float> row(n);
    // A +inf sends the draw to argmax. Removing it in each third trial leaves enough rows that
    // reach the softmax walk.
    const bool no_pos_inf = trial % 3 == 0;
    for (float& x : row) {
      x = specials[next() % 12];
      if (no_pos_inf && x == kInf) x = -kInf;
    }
    // Plain argmax: strict greater from -inf.
    float best = -kInf;
    uint32_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      if (row[i] > best) {
        best = row[i];
        want = static_cast<uint32_t>(i);
      }
    }
    ASSERT_EQ(argmax(row), want) << trial;
    // Plain draw over the same candidates.
    const float u = static_cast<float>(next() >> 8) * 0x1p-24f;
    std::vector<std::pair<uint32_t, float>> cands;
    float m = -kInf;
    for (size_t i = 0; i < n; ++i) {
      if (row[i] != -kInf && !std::isnan(row[i])) {
        cands.push_back({static_cast<uint32_t>(i), row[i]});
        m = std::max(m, row[i]);
      }
    }
    // Starts at the last index, the answer when rounding keeps the total from passing u.
    uint32_t want_draw = n == 0 ? 0 : static_cast<uint32_t>(n - 1);
    if (n == 0 || !std::isfinite(m)) {
      want_draw = want;
    } else {
      float sum = 0.0f;
      // Added in float and in index order like the code under test; another order could round
      // differently and move a boundary token.
      for (auto& c : cands) sum += std::exp(c.second - m);
      float total = 0.0f;
      for (auto& c : cands) {
        total += std::exp(c.second - m) / sum;
        if (u < total) {
          want_draw = c.first;
          break;
        }
      }
    }
    ASSERT_EQ(draw_from_logits(row, u), want_draw) << trial;
    // Top-k against a plain threshold loop.
    const uint64_t k = 1 + next() % 6;
    std::vector<float> plain = row;
    std::vector<float> sorted;
    for (float x : row) {
      if (!std::isnan(x)) sorted.push_back(x);
    }
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    // For k of at least n the row must stay untouched, NaN included; the same holds for a row of
    // nothing but NaN.
    if (k < n && !sorted.empty()) {
      // With fewer than k numbers the smallest one is the threshold: {2.5, NaN, 1} with k = 2
      // gives 1, and only the NaN is masked.
      const float t = sorted[std::min<size_t>(sorted.size(), k) - 1];
      for (float& x : plain) {
        if (!(x >= t)) x = -kInf;
      }
    }
    std::vector<float> got = row;
    TopKProcessor(k).apply(got, {});
    for (size_t i = 0; i < n; ++i) {
      // NaN never equals itself, so a pair of NaN entries needs its own test.
      ASSERT_TRUE(got[i] == plain[i] || (std::isnan(got[i]) && std::isnan(plain[i]))) << trial << " " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::sampling
