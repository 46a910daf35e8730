/*
 * Runs StaticCacheDecoder against a generated model and compares greedy tokens with the reference,
 * along with exact error texts. Each fixture test opens its own decoder, prefills the prompt,
 * takes the best token from the logits and feeds it back at the position given by the decoder's
 * cursor. The cursor therefore ties the tests together: it must advance on success, move back on
 * rewind and stay put on a refused call. The last test checks the choice of the logits output from
 * names alone, without a model.
 */
#include "corvane/decode/static_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/decode/test_models.h"

namespace corvane::decode {
namespace {

using namespace testing;

// Key and value port names are pushed in layer order, so index l in all four lists refers to the
// same layer.
DecoderAbi static_abi() {
  DecoderAbi abi;
  StaticCacheIoSpec spec{"write_indices", "kv_sequence_length", {}, {}, {}, {}};
  for (int l = 0; l < kLayers; ++l) {
    spec.key_cache_inputs.push_back(fmt::format("key_cache.{}", l));
    spec.value_cache_inputs.push_back(fmt::format("value_cache.{}", l));
    spec.key_cache_outputs.push_back(fmt::format("key_cache_out.{}", l));
    spec.value_cache_outputs.push_back(fmt::format("value_cache_out.{}", l));
  }
  abi.static_cache = spec;
  return abi;
}

// Rows are laid end to end and each restarts at `start`: positions(0, 3, 2) gives 0 1 2 0 1 2.
std::vector<int64_t> positions(uint64_t start, size_t n, size_t rows = 1) {
  std::vector<int64_t> out;
  for (size_t r = 0; r < rows; ++r)
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int64_t>(start + i));
  return out;
}

// Row r's greedy token from logits [batch, seq, vocab].
std::vector<int64_t> last_tokens(const OrtTensor& logits) {
  auto v = *logits.to_vec_f32();
  const auto& d = logits.shape();
  std::vector<int64_t> out;
  for (int64_t r = 0; r < d[0]; ++r) {
    // Skips to the last sequence position of row r: with shape [2, 5, 100], row 1 starts at (1 * 5
    // + 4) * 100 = 900.
    const float* row = v.data() + ((r * d[1]) + d[1] - 1) * d[2];
    // Equal maxima resolve to the lowest token id, because max_element returns the first one.
    out.push_back(std::max_element(row, row + d[2]) - row);
  }
  return out;
}

// Feeds `first`, then each chosen token except the last, so the cursor grows by `count`. A failed
// step records a test failure and returns the shorter list.
std::vector<int64_t> decode_from(StaticCacheDecoder& d, int64_t first, int count) {
  std::vector<int64_t> out;
  int64_t token = first;
  for (int i = 0; i < count; ++i) {
    auto logits = d.step(std::vector<int64_t>{token}, positions(d.cursor(), 1));
    EXPECT_TRUE(logits) << logits.error().message();
    if (!logits) break;
    token = last_tokens(*logits)[0];
    out.push_back(token);
  }
  return out;
}

class StaticCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { VELK_REQUIRE_FIXTURES(models().run); }
  // Returns null after recording a failure, so callers must assert on the result before using it.
  std::unique_ptr<StaticCacheDecoder> open(uint64_t batch) {
    auto session = open_model("decoder_c");
    if (!session) return nullptr;
    DecoderAbi abi = static_abi();
    auto d = StaticCacheDecoder::create_shared(session, batch, &abi);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }
};

TEST_F(StaticCacheTest, GreedyRewindAndCapacity) {
  auto d = open(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->capacity(), 64u);
  EXPECT_EQ(d->logits_output(), "logits");
  const auto& prompt = models().prompt;
  const auto& ref = models().reference;
  auto logits = d->prefill(prompt, positions(0, prompt.size()));
  ASSERT_TRUE(logits) << logits.error().message();
  EXPECT_EQ(d->cursor(), prompt.size());
  std::vector<int64_t> got{last_tokens(*logits)[0]};
  auto rest = decode_from(*d, got[0], kGenerate - 1);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, ref);
  EXPECT_FALSE(d->handle_swap());

  // Slot prompt.size() + i holds ref[i], so this keeps ref[0] to ref[9]. The next token to feed is
  // ref[10], which must produce ref[11] and the 20 tokens after it.
  ASSERT_TRUE(d->rewind(prompt.size() + 10));
  EXPECT_EQ(d->rewind(60).error().message(),
            fmt::format("Invalid argument: cannot rewind static cache from {} to larger length 60", prompt.size() + 10));
  EXPECT_EQ(decode_from(*d, ref[10], kGenerate - 11), std::vector<int64_t>(ref.begin() + 11, ref.end()));

  // Fill to the capacity: the write at 63 succeeds, the next is refused.
  while (d->cursor() < 63) ASSERT_TRUE(d->step(std::vector<int64_t>{1}, positions(d->cursor(), 1)));
  ASSERT_TRUE(d->step(std::vector<int64_t>{1}, positions(63, 1)));
  EXPECT_EQ(d->cursor(), 64u);
  EXPECT_EQ(d->step(std::vector<int64_t>{1}, positions(64, 1)).error().message(),
            "Invalid argument: static-cache write 64..65 exceeds capacity 64");
  // The refused write must not move the cursor past the capacity.
  EXPECT_EQ(d->cursor(), 64u);
}

TEST_F(StaticCacheTest, BatchRowsAndArgumentErrors) {
  auto d = open(2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->entries()[0].primary->shape(), (Shape{2, 64, 32}));
  // 0 covers the empty input and 7 a length that two rows cannot share evenly.
  for (size_t n : {0, 7}) {
    std::vector<int64_t> ids(n, 1);
    EXPECT_EQ(d->prefill(ids, ids).error().message(),
              fmt::format("Invalid argument: input_ids length {} is not a non-empty multiple of batch 2", n));
  }
  EXPECT_EQ(d->step(std::vector<int64_t>{1}, positions(0, 1)).error().message(),
            "Invalid argument: static-cache step expects 2 token ids, got 1");
  // Two rows of the same prompt decode the same tokens.
  std::vector<int64_t> ids = models().prompt;
  ids.insert(ids.end(), models().prompt.begin(), models().prompt.end());
  auto logits = d->prefill(ids, positions(0, models().prompt.size(), 2));
  ASSERT_TRUE(logits) << logits.error().message();
  EXPECT_EQ(last_tokens(*logits), (std::vector<int64_t>{models().reference[0], models().reference[0]}));
}

// A failing in-place attempt switches to handle-swap mode for good; both
// attempts failing report both errors, and later steps swap buffers.
TEST_F(StaticCacheTest, HandleSwapFallback) {
  auto d = open(1);
  ASSERT_TRUE(d);
  const auto& prompt = models().prompt;
  // One position too few makes the run fail in either mode, which is what puts both errors into
  // one message.
  auto bad = d->prefill(prompt, positions(0, prompt.size() - 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Invalid argument: static-cache in-place alias run failed (Invalid argument: position_ids length must match "
            "input_ids length); handle-swap fallback also failed (Invalid argument: position_ids length must match "
            "input_ids length)");
  EXPECT_TRUE(d->handle_swap());
  EXPECT_EQ(d->cursor(), 0u);

  // The cursor is still 0, so the same decoder can take the whole prompt again from position 0.
  auto logits = d->prefill(prompt, positions(0, prompt.size()));
  ASSERT_TRUE(logits) << logits.error().message();
  std::vector<int64_t> got{last_tokens(*logits)[0]};
  // Taken after the prefill, so only the kGenerate - 1 decode steps count as swaps. An odd
  // kGenerate would bring the first buffer back and break the last two checks.
  const OrtTensor* before = d->entries()[0].primary.get();
  auto rest = decode_from(*d, got[0], kGenerate - 1);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, models().reference);
  // 31 steps: an odd number of swaps leaves the other buffer as primary.
  EXPECT_NE(d->entries()[0].primary.get(), before);
  EXPECT_EQ(d->entries()[0].alternate.get(), before);
}

TEST(StaticCacheLogits, OneNonCacheOutput) {
  // The tensors are null because the selection is tested on output names only.
  std::vector<StaticCacheEntry> entries{{"k", "k_out", nullptr, nullptr}, {"v", "v_out", nullptr, nullptr}};
  EXPECT_EQ(*select_logits_output({"k_out", "logits", "v_out"}, entries), "logits");
  EXPECT_EQ(select_logits_output({"k_out", "v_out"}, entries).error().message(),
            "Invalid argument: static-cache model exposes no non-cache output to read logits from");
  EXPECT_EQ(select_logits_output({"logits", "k_out", "hidden"}, entries).error().message(),
            "Invalid argument: static-cache model exposes multiple non-cache outputs, so logits_output is ambiguous; "
            "give the port the logits role in pipeline.workflow.components.<component>.ports.roles");
}

}  // namespace
}  // namespace corvane::decode
