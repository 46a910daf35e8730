/*
 * Checks the CPU attention code by running it beside a slower or separately built computation of
 * the same result, over seeded random inputs. Helper-level tests call the softmax, bfloat16, cache
 * attention, exponential and projection routines directly; kernel-level tests build a kernel from
 * its settings, run `execute` on tensor views and read the output storage back. Two strengths of
 * comparison are in use: a small tolerance where the summing order or precision may differ, and
 * equal bit patterns where two routes promise the same rounding. Expected values are computed or
 * copied before a routine overwrites its input in place.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/ep_cpu/kernels/attention/attention.h"
#include "ostrel/ep_cpu/kernels/attention/projection.h"
#include "ostrel/ep_cpu/kernels/attention/gqa_attention.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/attention/gqa_cache.h"
#include "ostrel/ep_cpu/kernels/attention/row_exp.h"
#include "ostrel/ep_cpu/kernels/attention/sdpa.h"
#include "ostrel/ep_cpu/gemm/matmul.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "support/half.h"

namespace ostrel::cpu::attn {
namespace {

// Generator and distribution are rebuilt on each call, so the same n and seed give the same
// numbers within a run. Callers pass a different seed per tensor, since equal seeds would make one
// tensor a prefix of another and could hide swapped operands. The GqaKernel tests borrow this
// helper too.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Plain double-precision attention with the same score order.
std::vector<float> reference(const SdpaParams& p, const SdpaOptions& o, const AttentionBiasFn& bias,
                             const AttentionMaskFn& mask) {
  // Row-major as [batch, heads, q_len, v_head_dim], the order the flat comparison in
  // `MatchReference` expects.
  std::vector<float> out(p.batch * p.num_heads * p.q_len * p.v_head_dim);
  // Number of query heads that share one key/value head; num_heads must be a multiple of
  // kv_num_heads. With 4 heads over 2, g is 2, so heads 0 and 1 read key/value head 0 and heads 2
  // and 3 read head 1.
  const uint64_t g = p.num_heads / p.kv_num_heads;
  for (uint64_t b = 0; b < p.batch; ++b)
    for (uint64_t h = 0; h < p.num_heads; ++h)
      for (uint64_t s = 0; s < p.q_len; ++s) {
        const uint64_t r = (b * p.num_heads + h) * p.q_len + s;
        const uint64_t kvh = b * p.kv_num_heads + h / g;
        std::vector<double> x(p.kv_len);
        // Remains -INFINITY when no key is visible or kv_len is 0, which the normalisation below
        // uses as its sign for a zero row.
        double m = -INFINITY;
        for (uint64_t k = 0; k < p.kv_len; ++k) {
          double d = 0;
          for (uint64_t j = 0; j < p.head_dim; ++j)
            d += double(p.query[r * p.head_dim + j]) * p.key[(kvh * p.kv_len + k) * p.head_dim + j];
          // The order is scale, softcap, bias and mask, then causal. Capping after the mask would
          // turn -INFINITY into -softcap and make a hidden key visible again.
          d *= o.scale;
          if (o.softcap_enabled) d = o.softcap * std::tanh(d / o.softcap);
          // Both functions are called for each key even in cases that set no mask, so the
          // default-built ones have to behave as adding zero.
          d += bias(b, h, s, k) + mask(b, s, k);
          // Replaces the score rather than adding to it. With q_len 6, kv_len 9 and offset 3, row
          // 0 sees keys 0 to 3 and row 5 sees all nine.
          if (o.causal && int64_t(k) > int64_t(s) + o.causal_offset) d = o.masked_value;
          x[k] = d;
          m = std::max(m, d);
        }
        double sum = 0;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. The test
        // on m is needed because -INFINITY minus -INFINITY is NaN; a row with no visible key gets
        // zero weights instead, and the check on sum below then avoids 0 / 0.
        for (double& v : x) sum += (v = m == -INFINITY ? 0 : std::exp(v - m));
        for (uint64_t i = 0; i < p.v_head_dim; ++i) {
          double acc = 0;
          for (uint64_t k = 0; k < p.kv_len; ++k)
            acc += (sum > 0 ? x[k] / sum : 0) * p.value[(kvh * p.kv_len + k) * p.v_head_dim + i];
          out[r * p.v_head_dim + i] = float(acc);
        }
      }
  return out;
}

// One shape and switch combination. The name becomes the test's suffix, so it must be unique and
// made of letters, digits and underscores; kv_heads must divide heads.
struct SdpaCase {
  const char* name;
  uint64_t batch, heads, kv_heads, q_len, kv_len, head_dim, v_head_dim;
  bool causal, softcap, masked, capture;
};

class SdpaPaths : public ::testing::TestWithParam<SdpaCase> {};

// Runs the production attention and `reference` on the same parameters and compares them element
// by element. The 2e-5 tolerance covers f32 against double arithmetic.
TEST_P(SdpaPaths, MatchReference) {
  const SdpaCase c = GetParam();
  auto q = random_values(c.batch * c.heads * c.q_len * c.head_dim, 1);
  auto k = random_values(c.batch * c.kv_heads * c.kv_len * c.head_dim, 2);
  auto v = random_values(c.batch * c.kv_heads * c.kv_len * c.v_head_dim, 3);
  SdpaParams p{q, k, v, c.batch, c.heads, c.kv_heads, c.q_len, c.kv_len, c.head_dim, c.v_head_dim};
  SdpaOptions o;
  o.scale = 1.0f / std::sqrt(float(c.head_dim));
  o.causal = c.causal;
  // Aligns the last query row with the last key, as when earlier keys come from a cache. For q_len
  // 3 and kv_len 5 the offset is 2, so row 0 sees keys 0 to 2. With q_len 1 the causal rule hides
  // nothing.
  o.causal_offset = int64_t(c.kv_len) - int64_t(c.q_len);
  o.softcap_enabled = c.softcap;
  o.softcap = 2.0f;
  // The bias varies by head and key and the mask by row and key, so mixed-up indices change the
  // result. The mask hides one key in four: row 0 loses keys 1 and 5, row 1 loses 0 and 4. Each
  // row of the masked cases still has a visible key, which the sum-to-one check on captured rows
  // relies on.
  auto bias_fn = [](uint64_t, uint64_t h, uint64_t, uint64_t k) { return 0.01f * float(h) - 0.02f * float(k % 3); };
  auto mask_fn = [](uint64_t, uint64_t s, uint64_t k) { return (k + s) % 4 == 1 ? -INFINITY : 0.0f; };
  AttentionBiasFn bias = c.masked ? AttentionBiasFn::of(bias_fn) : AttentionBiasFn{};
  AttentionMaskFn mask = c.masked ? AttentionMaskFn::of(mask_fn) : AttentionMaskFn{};
  // Starting from NaN makes an element the call left unwritten fail the comparison, as NaN is near
  // nothing.
  std::vector<float> out(c.batch * c.heads * c.q_len * c.v_head_dim, NAN);
  std::vector<float> cap(c.batch * c.heads * c.q_len * c.kv_len);
  std::optional<ScoreCapture> capture;
  if (c.capture) capture = ScoreCapture{cap, ScoreCaptureStage::Probabilities};
  scaled_dot_product_attention(p, o, bias, mask, out, capture);
  auto want = reference(p, o, bias, mask);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 2e-5) << i;
  if (c.capture)
    for (uint64_t r = 0; r < c.batch * c.heads * c.q_len; ++r) {
      double sum = 0;
      for (uint64_t j = 0; j < c.kv_len; ++j) sum += cap[r * c.kv_len + j];
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

// The cases mix many-row queries with single-row ones (q_len 1), grouped heads with ungrouped
// ones, and short key lengths with 300. Just the first has a v_head_dim (8) unlike its head_dim
// (16), so keep such a case to catch one being used for the other.
INSTANTIATE_TEST_SUITE_P(
    Attention, SdpaPaths,
    ::testing::Values(SdpaCase{"gemm", 2, 4, 2, 5, 7, 16, 8, false, false, false, false},
                      SdpaCase{"gemm_causal_masked", 1, 4, 1, 6, 9, 20, 20, true, true, true, false},
                      SdpaCase{"rows", 2, 8, 2, 1, 33, 16, 16, false, false, false, false},
                      SdpaCase{"rows_parallel", 4, 16, 4, 1, 300, 64, 64, true, true, true, false},
                      SdpaCase{"capture", 1, 2, 2, 3, 5, 4, 4, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ways for a row to have nothing to attend to. The values are all 3, so falling back to
// uniform weights would give 3 rather than 0.
TEST(Sdpa, FullyMaskedRowIsZeroAndEmptyKeysGiveZeros) {
  std::vector<float> q(4, 1.0f), k(8, 1.0f), v(8, 3.0f), out(4, NAN);
  SdpaParams p{q, k, v, 1, 1, 1, 1, 2, 4, 4};
  auto mask_fn = [](uint64_t, uint64_t, uint64_t) { return -INFINITY; };
  scaled_dot_product_attention(p, SdpaOptions{}, {}, AttentionMaskFn::of(mask_fn), out);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  p.kv_len = 0;
  // The first call left zeros here, which would satisfy the second check even if nothing were
  // written; the NaN fill removes that.
  std::fill(out.begin(), out.end(), NAN);
  scaled_dot_product_attention(p, SdpaOptions{}, {}, {}, out);
  for (float x : out) EXPECT_EQ(x, 0.0f);
}

// The score rows of a (batch, head) block go through the Softmax row bodies
// together: every row must keep the bits of the one-row formula (maxNum,
// expf(x - max), the sum in order, one multiply), and a row with no visible
// key (all -inf or NaN) must still be zeros.
TEST(Sdpa, SoftmaxRowBlocksKeepTheRowFormulaBits) {
  // The scalar recipe whose rounding the row bodies must reproduce. `fmax` passes over NaN, so an
  // all-NaN row keeps m at -INFINITY and becomes zeros, while one NaN among finite scores spreads
  // through the sum to the whole row. The last step multiplies by 1 / sum; dividing by sum could
  // round differently.
  auto formula = [](float* row, uint64_t n) {
    float m = -INFINITY;
    for (uint64_t k = 0; k < n; ++k) m = std::fmax(m, row[k]);
    if (m == -INFINITY) return std::fill(row, row + n, 0.0f);
    float sum = 0.0f;
    for (uint64_t k = 0; k < n; ++k) sum += row[k] = std::exp(row[k] - m);
    for (uint64_t k = 0; k < n; ++k) row[k] *= 1.0f / sum;
  };
  std::mt19937 g(7);
  std::normal_distribution<float> d(0.0f, 8.0f);
  for (uint64_t n : {1, 17, 128, 1000}) {
    // The six kinds of row below alternate, so ordinary rows share blocks with special ones and
    // must not be affected by them. 21 rows are three full rounds and three more, which also
    // leaves an uneven count for blocked code.
    const uint64_t count = 21;
    std::vector<float> got(n * count);
    for (float& v : got) v = d(g);
    for (uint64_t r = 0; r < count; ++r) {
      float* row = got.data() + r * n;
      // Remainder 0 stays random. For n = 1 the kinds collapse: the single NaN (2) and the
      // every-other-key fill (5) each leave a row with no visible key, so zeros are expected. An
      // infinite score (3) gives infinity minus infinity, hence a NaN row.
      switch (r % 6) {
        case 1: std::fill(row, row + n, -INFINITY); break;
        case 2: row[n / 2] = NAN; break;
        case 3: row[0] = INFINITY; break;
        case 4: std::fill(row, row + n, NAN); break;
        case 5: for (uint64_t k = 0; k < n; k += 2) row[k] = -INFINITY; break;
      }
    }
    // Copied before either computation, since both overwrite their rows in place.
    std::vector<float> want = got;
    for (uint64_t r = 0; r < count; ++r) formula(want.data() + r * n, n);
    sdpa_softmax_rows(got.data(), count, n);
    // Bits are compared because NaN is unequal to itself as a float, and because 0.0f == -0.0f
    // would hide a sign difference.
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "n " << n << " at " << i;
  }
}

// A bfloat16 is the upper half of an f32, so the lower 16 bits are what gets rounded away and
// 0x8000 there is the exact tie. For 0x7F7FFFFF the carry runs from 0x7F7F into 0x7F80, the
// pattern of infinity.
TEST(GqaCache, BFloat16NarrowingRoundsTiesToEvenAndKeepsNaNQuiet) {
  struct Case {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3F808000u, 0x3F80},  // tie, even upper half stays
      {0x3F818000u, 0x3F82},  // tie, odd upper half rounds up
      {0x3F808001u, 0x3F81},  // above the tie
      {0x3F807FFFu, 0x3F80},  // below the tie
      {0x7F800001u, 0x7FC0},  // signalling NaN comes out quiet
      {0x7F7FFFFFu, 0x7F80},  // largest finite rounds to infinity
  };
  for (const Case& c : cases) EXPECT_EQ(narrow_bf16(std::bit_cast<float>(c.in)), c.out) << std::hex << c.in;
  EXPECT_TRUE(std::isnan(widen_bf16(0x7F81)));
  // Widening moves the bits up to 0x7F810000 and sets the quiet bit 0x00400000, giving 0x7FC10000
  // with the rest of the NaN payload kept.
  EXPECT_EQ(std::bit_cast<uint32_t>(widen_bf16(0x7F81)), 0x7FC10000u);
}

// Every path of GroupQueryAttention's attention gives the same rows.
TEST(GqaAttention, PathsAgree) {
  // Two batches of 8 query heads over 2 key/value heads, so four query heads share each cache of
  // 1600 rows.
  const uint64_t B = 2, N = 8, Nk = 2, D = 32, P = 1600;
  auto q = random_values(B * N * D, 4);
  auto k = random_values(B * Nk * P * D, 5);
  auto v = random_values(B * Nk * P * D, 6);
  // One entry per batch. The first is the cache's last row index and the second lies well inside
  // it, so a path that used one batch's offset for both would disagree with the others.
  std::vector<uint64_t> qoff{1599, 1000};
  std::vector<float> sink{0.5f, -1.0f, 3.0f, 0.0f, 1.0f, 2.0f, -2.0f, 0.25f};
  for (bool with_sink : {false, true})
    for (int64_t window : {-1, 700}) {
      // Rebuilt for each of the four sink and window combinations; its spans and pointers refer to
      // the vectors above, which outlive it. The window of 700 is shorter than both offsets.
      GqaProblem p;
      p.query = q;
      p.key = k.data();
      p.value = v.data();
      p.qoff = qoff;
      if (with_sink) p.sink = sink;
      p.batch = B, p.heads = N, p.kv_heads = Nk, p.q_len = 1, p.present_len = P, p.head_dim = D, p.v_head_dim = D;
      p.total_len = 1600;
      p.q_rows = RowStrides::head_major(N, 1, D);
      p.out_rows = RowStrides::seq_major(N, 1, D);
      p.scale = 0.2f;
      p.softcap = 5.0f;
      p.window = window;
      std::vector<float> rows(B * N * D), fused(B * N * D), split(B * N * D), single(B * N * D);
      gqa_attention_via(p, GqaPath::SerialRows, 0, rows);
      // The serial path walks each key/value group's cache once; with more
      // threads than groups the parallel path runs single rows. Same bits.
      gqa_attention_via(p, GqaPath::ParallelRows, 0, single);
      ASSERT_EQ(rows, single);
      // These two paths are held to 1e-5 and not to equal bits, which leaves them free to group
      // their additions differently from the row-by-row paths.
      gqa_attention_via(p, GqaPath::GroupFusedParallel, 0, fused);
      // The 3 is the split count, the same number `PathChoice` gets back for 1536 rows; the other
      // paths are passed 0.
      gqa_attention_via(p, GqaPath::SplitKv, 3, split);
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_NEAR(rows[i], fused[i], 1e-5) << i;
        ASSERT_NEAR(rows[i], split[i], 1e-5) << i;
      }
      // A marked decode thread runs the same items on the persistent pool.
      std::vector<float> pooled_split(B * N * D), pooled_rows(B * N * D);
      {
        // The mark lasts as long as this object, so the inner block must close before the next
        // loop pass, whose first runs are meant to use the task pool.
        decode::DecodeThreadScope scope;
        gqa_attention_via(p, GqaPath::SplitKv, 3, pooled_split);
        gqa_attention_via(p, GqaPath::ParallelRows, 0, pooled_rows);
      }
      // Which pool ran the items must not show in the result: they write disjoint outputs, and the
      // split count is the same 3, so equal bits are required even for the split path.
      ASSERT_EQ(pooled_split, split);
      ASSERT_EQ(pooled_rows, rows);
    }
}

// Pins the decision points of the path selection, so a retuned threshold has to be changed here as
// well. The split begins at exactly 1536 rows: 1535 is refused, and 1536 is accepted with k set to
// 3.
TEST(GqaAttention, PathChoice) {
  GqaProblem p;
  p.batch = 1, p.heads = 2, p.kv_heads = 1, p.q_len = 1, p.head_dim = 64, p.v_head_dim = 64;
  GqaSwitches sw;
  uint64_t k = 0;
  p.total_len = 1535;
  EXPECT_NE(choose_gqa_path(p, sw, 8, &k), GqaPath::SplitKv);
  p.total_len = 1536;
  EXPECT_EQ(choose_gqa_path(p, sw, 8, &k), GqaPath::SplitKv);
  EXPECT_EQ(k, 3u);
  // The length still qualifies for splitting, so this shows the switch alone forbids it and the 8
  // threads go to single rows.
  sw.split_kv = false;
  EXPECT_EQ(choose_gqa_path(p, sw, 8, &k), GqaPath::ParallelRows);
  sw.group_fused = true;
  // An override of 0 lets any cache size qualify. It differs from an empty optional, which the
  // reset below restores to bring back the default limit.
  sw.group_fused_min_kv_bytes = 0;
  EXPECT_EQ(choose_gqa_path(p, sw, 1, &k), GqaPath::GroupFusedSerial);
  sw.group_fused_min_kv_bytes.reset();
  // The default limit must lie above 1536 rows and no higher than 16384 for these dimensions.
  EXPECT_FALSE(gqa_group_fused_threshold_met(1536, 64, 64, 1, sw));
  EXPECT_TRUE(gqa_group_fused_threshold_met(16384, 64, 64, 1, sw));
}

}  // namespace
}  // namespace ostrel::cpu::attn

namespace ostrel::cpu::attn {
namespace {

// Compares the vector exponentials with the library on every stride-th f32
// in [-88, 0] (stride 1 covers all of them), with m = 0 so that x - m = x.
uint64_t exp_mismatches(uint32_t stride) {
  // For negative floats the bit pattern grows with the magnitude, so counting up from 0x80000000
  // (-0.0) to the pattern of -88 (0xC2B00000) visits the range in order. That is about 1.1 billion
  // values at stride 1 and about 112,000 at stride 9973.
  const uint32_t last = std::bit_cast<uint32_t>(-88.0f);
  std::vector<float> a, b;
  uint64_t bad = 0;
  // Both routines work in place, so a and b hold separate copies of the same inputs. The AVX2 body
  // is called directly, without a CPU check; callers of `exp_mismatches` have to test for it
  // first.
  auto flush = [&] {
    exp_shifted_sum_scalar(a.data(), a.size(), 0.0f);
    detail::exp_shifted_sum_avx2(b.data(), b.size(), 0.0f);
    for (size_t i = 0; i < a.size(); ++i) bad += std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i]);
    a.clear();
    b.clear();
  };
  // A 64-bit counter cannot wrap round past the end of the 32-bit range, whatever the stride.
  for (uint64_t bits = 0x80000000u; bits <= last; bits += stride) {
    const float v = std::bit_cast<float>(static_cast<uint32_t>(bits));
    a.push_back(v);
    b.push_back(v);
    // Working in batches of 4096 keeps memory small; the flush after the loop compares the last
    // partial batch.
    if (a.size() == 4096) flush();
  }
  flush();
  return bad;
}

TEST(RowExp, VectorBodyMatchesLibrarySampled) {
  if (!detail::exp_avx2_available()) GTEST_SKIP() << "no AVX2";
  EXPECT_EQ(exp_mismatches(9973), 0u);
  // Edge inputs and the running sum in index order.
  std::vector<float> x{0.0f, -0.0f, -87.0f, -87.5f, -104.0f, -1e30f, -INFINITY, NAN, 1.0f, -3.5f, -0.25f, -60.0f};
  // With m = 0.5 the input -87.5 becomes -88, the end of the swept range, while 1.0 becomes a
  // positive argument and -104 falls below what f32 can represent. Twelve inputs fill one 8-lane
  // vector and leave a tail of four.
  std::vector<float> y = x;
  const float ws = exp_shifted_sum_scalar(x.data(), x.size(), 0.5f);
  const float wv = exp_shifted_sum(y.data(), y.size(), 0.5f);
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(x[i]), std::bit_cast<uint32_t>(y[i])) << i;
  // The NaN among the inputs makes both sums NaN, so they are tested with isnan and not for
  // equality.
  EXPECT_TRUE(std::isnan(ws) && std::isnan(wv));
}

// Every f32 input of the exponential's range (about ten seconds).
TEST(RowExp, VectorBodyMatchesLibraryEverywhere) {
  if (!detail::exp_avx2_available()) GTEST_SKIP() << "no AVX2";
  EXPECT_EQ(exp_mismatches(1), 0u);
}

}  // namespace
}  // namespace ostrel::cpu::attn

namespace ostrel::cpu {
namespace {

using testing::OwnedTensor;

// One decode step of GroupQueryAttention whose present caches are the very
// buffers of its past caches: only the new row is written, in place.
TEST(GqaKernel, InPlaceAppendKeepsEveryOtherRow) {
  // The cache has room for 6 rows of 4 floats. Three rows are past and the total is 4, so the step
  // writes row 3, which is elements 12 to 15.
  GqaKernelSettings s;
  s.num_heads = 2;
  s.kv_num_heads = 1;
  auto kernel = make_group_query_attention_kernel(s);
  const uint64_t cap = 6, D = 4;
  using attn::random_values;
  auto q = OwnedTensor::of(ir::DataType::Float32, {1, 1, 2 * D}, random_values(2 * D, 7));
  auto k = OwnedTensor::of(ir::DataType::Float32, {1, 1, D}, random_values(D, 8));
  auto v = OwnedTensor::of(ir::DataType::Float32, {1, 1, D}, random_values(D, 9));
  std::vector<float> past_k = random_values(cap * D, 10), past_v = random_values(cap * D, 11);
  // Rows from 4 on lie beyond this step's total length.
  for (uint64_t i = 4 * D; i < cap * D; ++i) past_k[i] = past_v[i] = 99.0f;
  // Holds the total length minus one: 3 here for a total of 4.
  auto seqlens = OwnedTensor::of(ir::DataType::Int32, {1}, std::vector<int32_t>{3});
  auto total = OwnedTensor::of(ir::DataType::Int32, {}, std::vector<int32_t>{4});

  // Runs the step with the present outputs either on the past buffers or on fresh zeroed ones. The
  // past tensors are rebuilt for each run because the aliased run writes into them.
  auto run = [&](bool alias, std::vector<float>& out, std::vector<float>& pk_after) {
    auto pk = OwnedTensor::of(ir::DataType::Float32, {1, 1, cap, D}, past_k);
    auto pv = OwnedTensor::of(ir::DataType::Float32, {1, 1, cap, D}, past_v);
    auto y = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, 2 * D});
    auto ok = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, cap, D});
    auto ov = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, cap, D});
    std::vector<ep::TensorView> in{q.view(), k.view(), v.view(), pk.view(), pv.view(), seqlens.view(), total.view()};
    std::vector<ep::TensorViewMut> outs{y.out(), alias ? pk.out() : ok.out(), alias ? pv.out() : ov.out()};
    auto r = kernel->execute(in, outs);
    ASSERT_TRUE(r) << r.error().message();
    out.assign(reinterpret_cast<const float*>(y.storage.data()), reinterpret_cast<const float*>(y.storage.data()) + 2 * D);
    const OwnedTensor& present = alias ? pk : ok;
    const float* p = reinterpret_cast<const float*>(present.storage.data());
    pk_after.assign(p, p + cap * D);
  };
  std::vector<float> y_alias, y_fresh, pk_alias, pk_fresh;
  run(true, y_alias, pk_alias);
  run(false, y_fresh, pk_fresh);
  EXPECT_EQ(y_alias, y_fresh);
  const float* new_row = reinterpret_cast<const float*>(k.storage.data());
  // Rows 0 to 2 must equal the past and row 3 the new key. Rows 4 and 5 show the difference
  // between the runs: in place they keep the 99 marker, while in the fresh output they are zero.
  for (uint64_t i = 0; i < cap * D; ++i) {
    const uint64_t row = i / D;
    const float want = row == 3 ? new_row[i % D] : past_k[i];
    EXPECT_EQ(pk_alias[i], want) << i;
    EXPECT_EQ(pk_fresh[i], row >= 4 ? 0.0f : want) << i;
  }
}

// The same with Float16 caches: the new row is rounded into the shared
// buffer, the old rows keep their bits, and the attention matches f32 caches
// holding the same values.
TEST(GqaKernel, InPlaceHalfAppend) {
  GqaKernelSettings s;
  s.num_heads = 2;
  s.kv_num_heads = 1;
  auto kernel = make_group_query_attention_kernel(s);
  // Five rows of 8 values, two of them past, so the new row is row 2 and covers elements 16 to 23.
  const uint64_t cap = 5, D = 8;
  using attn::random_values;
  auto q = OwnedTensor::of(ir::DataType::Float32, {1, 1, 2 * D}, random_values(2 * D, 1));
  auto k = OwnedTensor::of(ir::DataType::Float32, {1, 1, D}, random_values(D, 2));
  auto v = OwnedTensor::of(ir::DataType::Float32, {1, 1, D}, random_values(D, 3));
  std::vector<uint16_t> hk(cap * D), hv(cap * D);
  const auto fk = random_values(cap * D, 4), fv = random_values(cap * D, 5);
  // hk keeps the original bits, which the check after the run uses to show that the other rows
  // were not converted to f32 and back or otherwise touched.
  ep::convert_f32_to_f16(fk.data(), hk.data(), hk.size());
  ep::convert_f32_to_f16(fv.data(), hv.data(), hv.size());
  auto pk = OwnedTensor::of(ir::DataType::Float16, {1, 1, cap, D}, hk);
  auto pv = OwnedTensor::of(ir::DataType::Float16, {1, 1, cap, D}, hv);
  auto seqlens = OwnedTensor::of(ir::DataType::Int32, {1}, std::vector<int32_t>{2});
  auto total = OwnedTensor::of(ir::DataType::Int32, {}, std::vector<int32_t>{3});
  auto y = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, 2 * D});
  std::vector<ep::TensorView> in{q.view(), k.view(), v.view(), pk.view(), pv.view(), seqlens.view(), total.view()};
  std::vector<ep::TensorViewMut> outs{y.out(), pk.out(), pv.out()};
  ASSERT_TRUE(kernel->execute(in, outs));
  const uint16_t* after = reinterpret_cast<const uint16_t*>(pk.storage.data());
  std::vector<uint16_t> new_row(D);
  ep::convert_f32_to_f16(reinterpret_cast<const float*>(k.storage.data()), new_row.data(), D);
  for (uint64_t i = 0; i < cap * D; ++i) EXPECT_EQ(after[i], i / D == 2 ? new_row[i % D] : hk[i]) << i;

  // Reference: the widened caches as Float32 inputs, fresh outputs.
  std::vector<float> wk(cap * D), wv(cap * D);
  // Each Float16 value has an exact f32 form, so widening adds no rounding. The caches are read
  // after the first run and thus already contain the rounded new row.
  ep::convert_f16_to_f32(after, wk.data(), wk.size());
  ep::convert_f16_to_f32(reinterpret_cast<const uint16_t*>(pv.storage.data()), wv.data(), wv.size());
  auto rk = OwnedTensor::of(ir::DataType::Float32, {1, 1, cap, D}, wk);
  auto rv = OwnedTensor::of(ir::DataType::Float32, {1, 1, cap, D}, wv);
  // Feed the rounded new rows too, so both runs see the same values.
  std::vector<float> k_round(wk.begin() + 2 * D, wk.begin() + 3 * D), v_round(wv.begin() + 2 * D, wv.begin() + 3 * D);
  auto k2 = OwnedTensor::of(ir::DataType::Float32, {1, 1, D}, k_round);
  auto v2 = OwnedTensor::of(ir::DataType::Float32, {1, 1, D}, v_round);
  auto y2 = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, 2 * D});
  auto ok = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, cap, D});
  auto ov = OwnedTensor::zeros(ir::DataType::Float32, {1, 1, cap, D});
  std::vector<ep::TensorView> in2{q.view(), k2.view(), v2.view(), rk.view(), rv.view(), seqlens.view(), total.view()};
  std::vector<ep::TensorViewMut> outs2{y2.out(), ok.out(), ov.out()};
  ASSERT_TRUE(kernel->execute(in2, outs2));
  const float* a = reinterpret_cast<const float*>(y.storage.data());
  const float* b = reinterpret_cast<const float*>(y2.storage.data());
  // Exact equality holds the half cache to the same arithmetic as the f32 one; with the unrounded
  // k and v in the second run the inputs themselves would differ.
  for (uint64_t i = 0; i < 2 * D; ++i) EXPECT_EQ(a[i], b[i]) << i;
}


// Strided float view over `buf` (element 0 at its start).
ep::TensorView strided_view(const std::vector<float>& buf, std::vector<uint64_t> shape, std::vector<int64_t> strides) {
  // The view borrows buf, which must outlive it. Strides count elements, as `gather4` shows by
  // indexing a float pointer with them, whereas data_len counts bytes.
  ep::TensorView v;
  v.shape = std::move(shape);
  v.strides = std::move(strides);
  v.data = buf.data();
  v.data_len = buf.size() * sizeof(float);
  v.dtype = ir::DataType::Float32;
  return v;
}

// Row-major copy of a strided rank-4 view.
std::vector<float> gather4(const ep::TensorView& v) {
  const float* p = v.base_as<float>();
  std::vector<float> out;
  for (uint64_t a = 0; a < v.shape[0]; ++a)
    for (uint64_t b = 0; b < v.shape[1]; ++b)
      for (uint64_t c = 0; c < v.shape[2]; ++c)
        for (uint64_t d = 0; d < v.shape[3]; ++d)
          out.push_back(p[a * v.strides[0] + b * v.strides[1] + c * v.strides[2] + d * v.strides[3]]);
  return out;
}

// FusedAttention over the head views an exporter's Reshape/Transpose produce
// ([batch, seq, heads, dim] storage read as [batch, heads, seq, dim]), K
// given as rows or as Kᵀ, K/V heads broadcast or not: the output is the
// same bits as the products and softmax run one after the other on
// row-major copies. The same heads in Float16 give those bits rounded once
// (the values are Float16's, so both read the same numbers).
TEST(FusedAttentionKernel, HeadViewsMatchTheBatchedProducts) {
  // The table includes key/value heads broadcast from 1 to 3, a head dimension of 1, single query
  // rows and a single key. kt_rows matters just when k_transposed is set.
  struct Case {
    uint64_t batch, heads, kv_heads, m, t, d;
    bool k_transposed, kt_rows;
  } cases[] = {
      {2, 3, 3, 5, 5, 8, false, false},   {1, 4, 4, 37, 37, 20, true, false},  {2, 2, 2, 3, 37, 16, true, true},
      {1, 3, 1, 6, 9, 1, false, false},   {2, 3, 3, 1, 130, 32, true, false},  {1, 2, 2, 17, 1, 7, false, false},
      {1, 2, 2, 75, 40, 16, true, false}, {2, 1, 1, 130, 130, 32, false, false},
      {2, 3, 3, 1, 40, 32, true, false},  // a decode row over a short cache
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.heads << "/" << c.kv_heads << " m=" << c.m << " t=" << c.t
                                      << " d=" << c.d << (c.k_transposed ? " kt" : "") << (c.kt_rows ? " rows" : ""));
    // Passing each number through Float16 first means the half copies made later hold the same
    // values; otherwise the two kernel runs would start from different inputs.
    auto fill = [&](uint64_t n) {
      std::vector<float> x(n);
      for (float& e : x) e = support::f16_bits_to_f32(support::f32_to_f16_bits(dist(rng)));
      return x;
    };
    const int64_t hd = static_cast<int64_t>(c.heads * c.d), kvd = static_cast<int64_t>(c.kv_heads * c.d);
    const int64_t d = static_cast<int64_t>(c.d);
    std::vector<float> qs = fill(c.batch * c.m * c.heads * c.d), ks = fill(c.batch * c.t * c.kv_heads * c.d),
                       vs = fill(c.batch * c.t * c.kv_heads * c.d);
    const int64_t m = static_cast<int64_t>(c.m), t = static_cast<int64_t>(c.t);
    // Storage is [batch, seq, heads, dim], so a head step is d elements and a sequence step is a
    // whole row of heads. For the first case (m = 5, 3 heads, d = 8) the strides are {120, 8, 24,
    // 1}.
    ep::TensorView q = strided_view(qs, {c.batch, c.heads, c.m, c.d}, {m * hd, d, hd, 1});
    ep::TensorView v = strided_view(vs, {c.batch, c.kv_heads, c.t, c.d}, {t * kvd, d, kvd, 1});
    ep::TensorView k = strided_view(ks, {c.batch, c.kv_heads, c.t, c.d}, {t * kvd, d, kvd, 1});
    std::vector<float> kt_rows;
    if (c.k_transposed) {
      if (c.kt_rows) {
        // Swapping the last two extents and strides reads the same storage as Kᵀ; `gather4` then
        // lays it out as contiguous rows. The other branch passes the swapped view itself, so the
        // kernel sees both layouts.
        kt_rows = gather4(strided_view(ks, {c.batch, c.kv_heads, c.d, c.t}, {t * kvd, d, 1, kvd}));
        k = strided_view(kt_rows, {c.batch, c.kv_heads, c.d, c.t}, {d * t * static_cast<int64_t>(c.kv_heads), d * t, t, 1});
      } else {
        k = strided_view(ks, {c.batch, c.kv_heads, c.d, c.t}, {t * kvd, d, 1, kvd});
      }
    }
    std::vector<float> mask(c.batch * c.t, 0.0f);
    // Hides each batch's last key with a large finite number, not -INFINITY. In the case with t =
    // 1 the sole key is masked, yet it still gets weight 1, since the maximum is subtracted first.
    for (uint64_t b = 0; b < c.batch; ++b) mask[b * c.t + c.t - 1] = -10000.0f;
    ep::TensorView mv = ep::TensorView::contiguous(mask.data(), mask.size() * sizeof(float), ir::DataType::Float32,
                                                   {c.batch, 1, 1, c.t});

    // The reference: row-major operands through the batched products.
    const std::vector<float> qc = gather4(q), vc = gather4(v);
    std::vector<float> ktc;
    if (c.k_transposed) {
      ktc = gather4(k);
    } else {
      ktc = gather4(strided_view(ks, {c.batch, c.kv_heads, c.d, c.t}, {t * kvd, d, 1, kvd}));
    }
    const std::vector<uint64_t> qshape{c.batch, c.heads, c.m, c.d}, ktshape{c.batch, c.kv_heads, c.d, c.t};
    auto plan1 = matmul_plan(qshape, ktshape);
    ASSERT_TRUE(plan1);
    std::vector<float> scores(plan1->total);
    ASSERT_TRUE(matmul_f32(qc, ktc, *plan1, false, nullptr, scores));
    AdditiveMask am;
    am.values = mask;
    // Zero strides repeat one row of t mask values over all heads and query rows; a batch step
    // moves on by t. This spells out the broadcast of the [batch, 1, 1, t] view given to the
    // kernel.
    am.strides = {static_cast<int64_t>(c.t), 0, 0, 1};
    am.extents = {c.batch, c.heads, c.m, c.t};
    // Scales by 0.125, adds the mask and normalises the scores in place. The scale must match the
    // one given to `make_fused_attention_kernel` below.
    softmax_parallel_for(scores, c.batch * c.heads * c.m, c.t, &am, 0.125f);
    const std::vector<uint64_t> pshape{c.batch, c.heads, c.m, c.t}, vshape{c.batch, c.kv_heads, c.t, c.d};
    auto plan2 = matmul_plan(pshape, vshape);
    ASSERT_TRUE(plan2);
    std::vector<float> want(plan2->total);
    ASSERT_TRUE(matmul_f32(scores, vc, *plan2, false, nullptr, want));

    OwnedTensor y = OwnedTensor::zeros(ir::DataType::Float32, {c.batch, c.heads, c.m, c.d});
    auto kernel = make_fused_attention_kernel(0.125f, c.k_transposed);
    const ep::TensorView ins[] = {q, k, v, mv};
    ep::TensorViewMut outs[] = {y.out()};
    ASSERT_TRUE(kernel->execute(ins, outs));
    std::vector<float> got(want.size());
    std::memcpy(got.data(), y.storage.data(), got.size() * sizeof(float));
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i << ": " << got[i] << " vs " << want[i];

    // The Float16 views: the same storage layouts over Float16 copies.
    std::vector<std::vector<uint16_t>> halves;
    // storage must be the buffer the view was built on, because the copied shape and strides are
    // applied to the new bits unchanged. halves owns those bits and has to live until the kernel
    // has run.
    auto half_of = [&](const ep::TensorView& view, const std::vector<float>& storage) {
      std::vector<uint16_t>& bits = halves.emplace_back(storage.size());
      for (size_t i = 0; i < storage.size(); ++i) bits[i] = support::f32_to_f16_bits(storage[i]);
      ep::TensorView h = view;
      h.data = bits.data();
      h.data_len = bits.size() * 2;
      h.dtype = ir::DataType::Float16;
      return h;
    };
    halves.reserve(3);
    // K comes from kt_rows when that layout is in use and from ks otherwise. The mask stays
    // Float32 beside Float16 operands.
    const ep::TensorView hins[] = {half_of(q, qs), half_of(k, c.k_transposed && c.kt_rows ? kt_rows : ks),
                                   half_of(v, vs), mv};
    OwnedTensor yh = OwnedTensor::zeros(ir::DataType::Float16, {c.batch, c.heads, c.m, c.d});
    ep::TensorViewMut houts[] = {yh.out()};
    ASSERT_TRUE(kernel->execute(hins, houts));
    const auto got_half = yh.get<support::Float16>();
    // The expected half is the f32 result rounded once at the end; rounding the scores or weights
    // to Float16 on the way could miss it.
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got_half[i].bits, support::f32_to_f16_bits(want[i])) << "Float16, " << i;
  }
}

// The packed projection keeps each element's one chain (the bias, then
// every product added in depth order, product and sum each rounded): the
// entry over the pool and each vector body this CPU runs give the bits of
// the plain loop, over shapes that leave partial row blocks, partial
// vectors and several depth blocks.
TEST(MsftAttentionProjection, EveryBodyGivesThePlainLoopsBits) {
  // The last case has depth 0, where no product is added and each output element is just its bias.
  struct Case {
    uint64_t rows, d, m;
  } cases[] = {{1, 1, 1}, {3, 7, 33}, {9, 130, 70}, {17, 300, 96}, {32, 257, 2304}, {70, 257, 104}, {5, 0, 40}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.d << " x " << c.m);
    std::vector<float> x(c.rows * c.d), w(c.d * c.m), bias(c.m);
    for (float& e : x) e = dist(rng);
    for (float& e : w) e = dist(rng);
    for (float& e : bias) e = dist(rng);
    std::vector<float> want(c.rows * c.m);
    for (uint64_t r = 0; r < c.rows; ++r)
      for (uint64_t j = 0; j < c.m; ++j) {
        // volatile makes the compiler store the product and the sum separately, so each is rounded
        // to f32. Without it the two could be contracted into one fused multiply-add with a single
        // rounding, and the expected bits would change.
        volatile float acc = bias[j];
        for (uint64_t l = 0; l < c.d; ++l) {
          volatile float p = x[r * c.d + l] * w[l * c.m + j];
          acc = acc + p;
        }
        want[r * c.m + j] = acc;
      }
    auto same = [&](const std::vector<float>& got, const char* what) {
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << what << " element " << i;
    };
    // A nonzero fill exposes a routine that adds to y instead of overwriting it, or that skips
    // elements.
    std::vector<float> y(want.size(), 7.0f);
    attn::project_rows(x.data(), w.data(), bias.data(), y.data(), c.rows, c.d, c.m);
    same(y, "project_rows");
    const std::pair<bool, attn::detail::ProjectStrip> bodies[] = {
        {sgemm_path_available(SgemmPath::Avx2), &attn::detail::project_strip_avx2},
        {sgemm_path_available(SgemmPath::Avx512), &attn::detail::project_strip_avx512}};
    for (const auto& [runs, body] : bodies) {
      // Bodies the CPU cannot run are passed over, and so is depth 0, which is checked through
      // `project_rows` alone.
      if (!runs || c.d == 0) continue;
      std::fill(y.begin(), y.end(), 7.0f);
      // Returns the column where the body stopped. Columns from there on are copied from want, so
      // `same` judges just what the body wrote: a return of 32 for m = 33 would leave column 32 to
      // the copy.
      const uint64_t done = body(x.data(), w.data(), bias.data(), y.data(), c.rows, c.d, c.m, 0, c.m);
      for (uint64_t r = 0; r < c.rows; ++r)
        for (uint64_t j = done; j < c.m; ++j) y[r * c.m + j] = want[r * c.m + j];
      same(y, body == bodies[0].second ? "AVX2 body" : "AVX-512 body");
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
