#include "ostrel/ep_cpu/gemm/matmul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "ostrel/ep_cpu/gemm/gemm_test_util.h"
#include "ostrel/ep_cpu/gemm/narrow_product.h"
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {
namespace {

using testutil::fill_random;
using testutil::reference_gemm;
using Shape = std::vector<uint64_t>;

uint64_t count(const Shape& s) {
  uint64_t c = 1;
  for (auto d : s) c *= d;
  return c;
}

void expect_close(std::span<const float> got, const std::vector<double>& want, size_t k, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double tol = 1e-5 * (std::sqrt(double(k)) + 1) * (std::sqrt(double(k)) + 1);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// numpy matmul in double precision for shapes of rank >= 2 (no promotion).
std::vector<double> reference_matmul(const Shape& as, const std::vector<float>& a, const Shape& bs,
                                     const std::vector<float>& b, const MatMulPlan& p) {
  std::vector<double> out;
  std::vector<uint64_t> idx(p.out_batch.size(), 0);
  for (uint64_t bi = 0; bi < p.batch; ++bi) {
    auto offset = [&](const Shape& dims) {
      const size_t skip = idx.size() - dims.size();
      uint64_t off = 0, stride = 1;
      for (size_t i = dims.size(); i-- > 0;) {
        off += (dims[i] == 1 ? 0 : idx[skip + i]) * stride;
        stride *= dims[i];
      }
      return off;
    };
    const uint64_t ao = offset(p.a_batch) * p.mk, bo = offset(p.b_batch) * p.kn;
    auto m = reference_gemm(false, false, p.m, p.n, p.k, 1, a.data() + ao, p.k, b.data() + bo, p.n, 0, nullptr, 0);
    out.insert(out.end(), m.begin(), m.end());
    for (size_t axis = idx.size(); axis-- > 0;) {
      if (++idx[axis] < p.out_batch[axis]) break;
      idx[axis] = 0;
    }
  }
  (void)as;
  (void)bs;
  return out;
}

TEST(MatMulPlan, PromotionAndBroadcasting) {
  auto dot = matmul_plan(Shape{5}, Shape{5}).value();
  EXPECT_EQ(dot.m, 1u);
  EXPECT_EQ(dot.n, 1u);
  EXPECT_EQ(dot.total, 1u);
  auto row = matmul_plan(Shape{4}, Shape{3, 4, 6}).value();
  EXPECT_EQ(row.out_batch, Shape{3});
  EXPECT_EQ(row.m, 1u);
  EXPECT_EQ(row.total, 18u);
  auto bc = matmul_plan(Shape{2, 1, 5, 4}, Shape{3, 4, 6}).value();
  EXPECT_EQ(bc.out_batch, (Shape{2, 3}));
  EXPECT_EQ(bc.b_rank, 3u);
  EXPECT_EQ(bc.total, 2u * 3 * 5 * 6);
  auto zero = matmul_plan(Shape{0, 2, 3}, Shape{3, 4}).value();
  EXPECT_EQ(zero.total, 0u);
}

TEST(MatMulPlan, Errors) {
  EXPECT_EQ(matmul_plan(Shape{}, Shape{3}).error().message(), "MatMul: operands must be at least 1-D");
  EXPECT_EQ(matmul_plan(Shape{2, 3}, Shape{4, 5}).error().message(), "MatMul: inner dims disagree (3 vs 4)");
  EXPECT_EQ(matmul_plan(Shape{2, 2, 3}, Shape{3, 3, 4}).error().message(), "broadcast incompatible: [2] vs [3]");
  const uint64_t big = uint64_t{1} << 40;
  EXPECT_EQ(matmul_plan(Shape{big, big}, Shape{big, 1}).error().message(), "MatMul: matrix element count overflows");
  EXPECT_EQ(matmul_plan(Shape{big, big, 1}, Shape{1, 2}).error().message(), "MatMul: output element count overflows");
}

TEST(MatMulF32, EveryRouteMatchesTheReference) {
  TaskPoolRecord pool = build_task_pool(4);
  struct Case {
    Shape a, b;
    bool constant_b;
  };
  const std::vector<Case> cases = {
      {{1, 300}, {300, 50}, false},          // single row, plain
      {{1, 1000}, {1000, 600}, true},        // single row over the transposed weight (parallel)
      {{1, 64}, {64, 10}, true},             // single row, serial
      {{3, 2048}, {2048, 2049}, true},       // small M over a large transposed weight
      {{3, 64}, {64, 70}, true},             // small M, small weight: packed GEMM
      {{40, 70}, {70, 33}, true},            // packed constant weight
      {{2, 5, 7, 9}, {9, 11}, true},         // batches folded into rows of one product
      {{2, 1, 7, 9}, {3, 9, 11}, false},     // broadcast batches
      {{4, 9}, {2, 9, 3}, false},            // A broadcast over B's batch
      {{1, 3, 13, 40}, {1, 3, 40, 50}, false},  // narrow batched product: row and column tails
      {{2, 17, 64}, {2, 64, 64}, false},     // narrow batched product, one full column block
      {{2, 6, 20}, {2, 20, 150}, false},     // narrow batched product, column blocks and a tail
      {{2, 6, 20}, {2, 20, 257}, false},     // one column too wide: the packed route
      {{2, 3, 100, 32}, {2, 3, 32, 70}, false},  // narrow batched product cut into row blocks
      {{5, 0}, {0, 4}, true},                // k = 0
  };
  for (const Case& c : cases) {
    MatMulPlan plan = matmul_plan(c.a, c.b).value();
    std::vector<float> a(count(c.a)), b(count(c.b));
    fill_random(a, 21);
    fill_random(b, 22);
    Shape a2 = c.a, b2 = c.b;
    auto want = reference_matmul(a2, a, b2, b, plan);
    for (bool own : {false, true}) {
      MatMulWeightState state;
      const bool flags[] = {false, c.constant_b};
      state.set_constant_inputs(flags);
      for (int run = 0; run < 2; ++run) {  // the second run uses the filled cells
        std::vector<float> out(plan.total, std::nanf(""));
        ASSERT_TRUE(matmul_f32(a, b, plan, own, &state, out, &pool).has_value());
        expect_close(out, want, plan.k, ::testing::PrintToString(c.a) + " x " + ::testing::PrintToString(c.b));
      }
    }
    auto vec = matmul_f32_to_vec(a, b, plan, false, nullptr, &pool);
    ASSERT_TRUE(vec.has_value());
    expect_close(*vec, want, plan.k, "to_vec");
  }
}

// A batch of narrow products cut into blocks of rows over the threads gives
// each product's bits as one narrow product over all its rows.
TEST(MatMulF32, NarrowBatchRowBlocksKeepTheProductBits) {
  if (!narrow_product_available()) GTEST_SKIP();
  const Shape as{12, 128, 32}, bs{12, 32, 128};
  const MatMulPlan plan = matmul_plan(as, bs).value();
  std::vector<float> a(count(as)), b(count(bs)), want(plan.total);
  fill_random(a, 31);
  fill_random(b, 32);
  for (size_t h = 0; h < 12; ++h) {
    narrow_product(a.data() + h * 128 * 32, b.data() + h * 32 * 128, want.data() + h * 128 * 128, 128, 32, 128);
  }
  for (uint64_t threads : {1, 3, 8}) {
    TaskPoolRecord pool = build_task_pool(threads);
    std::vector<float> out(plan.total, std::nanf(""));
    ASSERT_TRUE(matmul_f32(a, b, plan, false, nullptr, out, &pool).has_value());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want[i])) << threads << " threads at " << i;
    }
  }
}

// Attention heads run whole heads per task, as many heads to a task as make
// it worth a hand-off (a decode step's single query row: all of them inline);
// each head keeps the bits of its product computed alone, on any number of
// threads.
TEST(MatMulF32, HeadPerTaskKeepsEachProductsBits) {
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{1, 6, 257, 64}, {1, 6, 64, 257}},  // DINOv2: six heads of 257 x 64
      {{1, 12, 1, 64}, {1, 12, 64, 7}},    // decode: one query row against 7 keys
      {{1, 12, 1, 7}, {1, 12, 7, 64}},     // decode: weights times values
      {{1, 6, 1, 64}, {1, 6, 64, 1500}},   // decode over an encoder's 1500 keys
      {{1, 9, 1, 64}, {1, 9, 64, 300}},    // a few heads to a task
  };
  for (const auto& [as, bs] : cases) {
    const MatMulPlan plan = matmul_plan(as, bs).value();
    std::vector<float> a(count(as)), b(count(bs)), want(plan.total);
    fill_random(a, 41);
    fill_random(b, 42);
    for (size_t h = 0; h < plan.batch; ++h) {
      sgemm_dispatch(false, std::span<const float>(a).subspan(h * plan.mk, plan.mk),
                     std::span<const float>(b).subspan(h * plan.kn, plan.kn),
                     std::span<float>(want).subspan(h * plan.mn, plan.mn), plan.m, plan.k, plan.n);
    }
    for (uint64_t threads : {1, 3, 8}) {
      TaskPoolRecord pool = build_task_pool(threads);
      std::vector<float> out(plan.total, std::nanf(""));
      ASSERT_TRUE(matmul_f32(a, b, plan, false, nullptr, out, &pool).has_value());
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want[i]))
            << ::testing::PrintToString(as) << " on " << threads << " threads at " << i;
      }
    }
  }
}

TEST(MatMulF32, NonConstantWeightIsNeverCached) {
  MatMulWeightState state;  // no constant flags
  MatMulPlan plan = matmul_plan(Shape{1, 1000}, Shape{1000, 600}).value();
  std::vector<float> a(1000), b(600000), out(600);
  fill_random(a, 1);
  fill_random(b, 2);
  ASSERT_TRUE(matmul_f32(a, b, plan, false, &state, out, nullptr).has_value());
  fill_random(b, 3);
  auto want = reference_gemm(false, false, 1, 600, 1000, 1, a.data(), 1000, b.data(), 600, 0, nullptr, 0);
  ASSERT_TRUE(matmul_f32(a, b, plan, false, &state, out, nullptr).has_value());
  expect_close(out, want, 1000, "second weight");
  EXPECT_FALSE(kernel_transposed_weight_f32(state, b, 1000, 600).has_value());
}

TEST(PackedWeight, UnpacksToTheExactMatrixAndItsTranspose) {
  // Depths across K blocks, widths with panel tails, for every kernel set.
  const std::vector<std::pair<size_t, size_t>> shapes = {{1, 1}, {3, 17}, {300, 33}, {700, 130}, {600, 513}};
  for (SgemmPath path : {SgemmPath::Scalar, SgemmPath::Avx2, SgemmPath::Avx512}) {
    if (!sgemm_path_available(path)) continue;
    for (auto [k, n] : shapes) {
      std::vector<float> b(k * n);
      fill_random(b, static_cast<unsigned>(k * 31 + n));
      const PackedB packed = pack_b(false, k, n, b.data(), n, path);
      std::vector<float> plain(k * n, std::nanf("")), wt(k * n, std::nanf(""));
      unpack_b(packed, false, plain.data());
      unpack_b(packed, true, wt.data());
      const std::string what = std::string(sgemm_path_name(path)) + " " + std::to_string(k) + "x" + std::to_string(n);
      EXPECT_EQ(std::memcmp(plain.data(), b.data(), b.size() * sizeof(float)), 0) << what;
      const std::vector<float> want_t = transpose_row_major(b, k, n);
      EXPECT_EQ(std::memcmp(wt.data(), want_t.data(), b.size() * sizeof(float)), 0) << what;
    }
  }
}

// An inaccessible mapping standing for a weight whose bytes were given up:
// any read of it ends the test process.
class NoAccessFloats {
 public:
  explicit NoAccessFloats(size_t count) : len_(count * sizeof(float)) {
    ptr_ = mmap(nullptr, len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~NoAccessFloats() {
    if (ptr_ != MAP_FAILED) munmap(ptr_, len_);
  }
  bool ok() const { return ptr_ != MAP_FAILED; }
  std::span<const float> span() const { return {static_cast<const float*>(ptr_), len_ / sizeof(float)}; }

 private:
  size_t len_;
  void* ptr_;
};

// A weight whose original bytes are given up for one prepared form (packed
// panels, made from the weight or from a resident transpose of it; its
// transposed copy; a resident transpose lent for it) gives every
// route the bits it gives with the bytes at hand in that form, the bias of a
// fused product included. Few rows over a large weight read panels made at
// build as they are, making no transposed copy.
TEST(MatMulF32, WeightKeptOnlyInOnePreparedFormGivesTheSameBitsOnEveryRoute) {
  TaskPoolRecord pool = build_task_pool(4);
  // One small weight and one large enough for the small-M route over its
  // transpose; row counts for the single-row, small-M and packed routes, a
  // batched A folded into rows, and the fixed-order kernels (which read the
  // matrix itself, rebuilt from the kept form).
  struct Case {
    uint64_t k, n;
    Shape a;
    bool own;
  };
  const std::vector<Case> cases = {
      {64, 48, {1, 64}, false},       {64, 48, {4, 64}, false},     {64, 48, {128, 64}, false},
      {64, 48, {2, 3, 64}, false},    {64, 48, {64}, false},        {64, 48, {5, 64}, true},
      {64, 48, {2, 3, 64}, true},     {64, 48, {1, 64}, true},      {2048, 2049, {1, 2048}, false},
      {2048, 2049, {4, 2048}, false}, {2048, 2049, {40, 2048}, false},
  };
  enum class Form { Packed, FromTranspose, Transposed, Lent };
  uint64_t next_owner = 900001;
  for (const Case& c : cases) {
    for (Form form : {Form::Packed, Form::FromTranspose, Form::Transposed, Form::Lent}) {
      const Shape b_shape = {c.k, c.n};
      const std::string what = ::testing::PrintToString(c.a) + " x " + ::testing::PrintToString(b_shape) +
                               (c.own ? " own" : "") + " form " + std::to_string(int(form));
      MatMulPlan plan = matmul_plan(c.a, b_shape).value();
      std::vector<float> a(count(c.a)), b(c.k * c.n), bias(c.n);
      fill_random(a, 41);
      fill_random(b, 42);
      fill_random(bias, 43);
      const bool flags[] = {false, true};
      const WeightIdentity kept{next_owner++, 1}, given_up{next_owner++, 1};

      const bool panels = form == Form::Packed || form == Form::FromTranspose;
      if (panels) {
        ASSERT_NE(cache_packed_weight(kept, b, c.k, c.n), nullptr);
      }
      MatMulWeightState with_bytes;
      with_bytes.set_constant_inputs(flags);
      with_bytes.set_weight_identity(1, kept);
      std::vector<float> want(plan.total), want_bias(plan.total);
      ASSERT_TRUE(matmul_f32(a, b, plan, c.own, &with_bytes, want, &pool).has_value()) << what;
      const bool fused = !c.own && c.a.size() > 1;
      if (fused) {
        MatMulWeightState fresh;
        fresh.set_constant_inputs(flags);
        fresh.set_weight_identity(1, kept);
        ASSERT_TRUE(fused_matmul_bias_direct(fresh, c.a, a, b_shape, b, want_bias, bias, &pool).has_value()) << what;
      }

      const std::vector<float> bt = transpose_row_major(b, c.k, c.n);
      switch (form) {
        case Form::Packed: ASSERT_NE(cache_packed_weight(given_up, b, c.k, c.n), nullptr); break;
        case Form::FromTranspose:
          ASSERT_NE(cache_packed_weight_from_transpose(given_up, bt, c.k, c.n), nullptr);
          break;
        case Form::Transposed: ASSERT_TRUE(cache_transposed_only_weight(given_up, b, c.k, c.n)); break;
        case Form::Lent: ASSERT_TRUE(cache_transposed_only_weight(given_up, b, c.k, c.n, bt)); break;
      }
      if (!panels) {
        EXPECT_EQ(find_packed_weight(given_up, c.k, c.n), nullptr) << what;
        EXPECT_EQ(find_transposed_only_weight(given_up, c.k, c.n)->data() == bt.data(), form == Form::Lent) << what;
      }
      NoAccessFloats gone(b.size());
      ASSERT_TRUE(gone.ok());
      MatMulWeightState without;
      without.set_constant_inputs(flags);
      without.set_weight_identity(1, given_up);
      const size_t transposes = transposed_weight_cache_size();
      for (int run = 0; run < 2; ++run) {
        std::vector<float> got(plan.total, std::nanf(""));
        ASSERT_TRUE(matmul_f32(a, gone.span(), plan, c.own, &without, got, &pool).has_value()) << what;
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << what << " run " << run;
      }
      const bool few_rows = !c.own && plan.batch <= 1 && plan.m >= 2 && plan.m <= 16 &&
                            c.k * c.n > kTransposedRowsElements;
      if (panels && few_rows) {
        EXPECT_EQ(transposed_weight_cache_size(), transposes) << what << ": a transposed copy was made";
      }
      if (fused) {
        MatMulWeightState fresh;
        fresh.set_constant_inputs(flags);
        fresh.set_weight_identity(1, given_up);
        std::vector<float> got(plan.total, std::nanf(""));
        ASSERT_TRUE(fused_matmul_bias_direct(fresh, c.a, a, b_shape, gone.span(), got, bias, &pool).has_value())
            << what;
        EXPECT_EQ(std::memcmp(got.data(), want_bias.data(), want_bias.size() * sizeof(float)), 0) << what << " bias";
      }
      for (const WeightIdentity& id : {kept, given_up}) {
        release_packed_weights(id.owner);
        release_weight_transposes(id.owner);
      }
      EXPECT_FALSE(find_transposed_only_weight(given_up, c.k, c.n)) << what;
    }
  }
}

TEST(MatMulF32, LengthErrors) {
  MatMulPlan plan = matmul_plan(Shape{2, 3}, Shape{3, 4}).value();
  std::vector<float> a(6), b(12), out(7);
  EXPECT_EQ(matmul_f32(a, b, plan, false, nullptr, out).error().message(),
            "MatMul: output buffer length 7 does not match result length 8");
  out.resize(8);
  EXPECT_EQ(matmul_f32(std::span<const float>(a).first(5), b, plan, false, nullptr, out).error().message(),
            "MatMul: input A holds 5 elements, expected 6");
  EXPECT_EQ(matmul_f32(a, std::span<const float>(b).first(11), plan, false, nullptr, out).error().message(),
            "MatMul: input B holds 11 elements, expected 12");
  MatMulPlan empty = matmul_plan(Shape{0, 3}, Shape{3, 4}).value();
  EXPECT_TRUE(matmul_f32({}, b, empty, false, nullptr, std::span<float>()).has_value());
}

TEST(FusedMatMulBias, WritesThePrefixOfALargerBuffer) {
  MatMulWeightState state;
  const Shape as{2, 3}, bs{3, 2};
  std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, 0, 1, 1, 1};
  std::vector<float> out(5, -1.0f);
  auto n = fused_matmul_bias_direct(state, as, a, bs, b, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 10, 11, -1}));
  std::vector<float> small(3);
  EXPECT_EQ(fused_matmul_bias_direct(state, as, a, bs, b, small).error().message(),
            "FusedMatMulBias direct: output buffer 3 < result length 4");
}

// The narrow product sums each element over k in order with one multiply-add
// per step, whatever the row blocking: the bits of the scalar sum, for row
// counts around the block sizes and narrow and wide column blocks, on every
// body this CPU can run (so the AVX2 and AVX-512 bodies agree), with rows
// read in place from wider ones.
TEST(NarrowProduct, EveryRowBlockingGivesTheInOrderSum) {
  if (!narrow_product_available()) GTEST_SKIP();
  using Body = void (*)(const float*, size_t, const float*, size_t, float*, size_t, size_t, size_t, size_t);
  std::vector<std::pair<const char*, Body>> bodies;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    bodies.emplace_back("avx2", &detail::narrow_product_avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl"))
    bodies.emplace_back("avx512", &detail::narrow_product_avx512);
  const size_t shapes[][3] = {{13, 40, 32}, {21, 7, 16}, {8, 128, 32}, {3, 5, 20},  {17, 9, 70},
                              {15, 33, 1},  {6, 3, 24},  {5, 4, 25},   {9, 64, 197}, {197, 11, 64}};
  for (const auto& [name, body] : bodies) {
    for (const auto& [m, k, n] : shapes) {
      for (const size_t pad : {size_t{0}, size_t{3}}) {
        const size_t lda = k + pad, ldb = n + pad, ldc = n + pad;
        std::vector<float> a(m * lda), b(k * ldb), c(m * ldc, -1.0f);
        fill_random(a, 31);
        fill_random(b, 32);
        body(a.data(), lda, b.data(), ldb, c.data(), ldc, m, k, n);
        for (size_t i = 0; i < m; ++i) {
          for (size_t j = 0; j < ldc; ++j) {
            float want = -1.0f;  // the padding is left as it was
            if (j < n) {
              want = 0.0f;
              for (size_t p = 0; p < k; ++p) want = std::fmaf(a[i * lda + p], b[p * ldb + j], want);
            }
            ASSERT_EQ(std::bit_cast<uint32_t>(c[i * ldc + j]), std::bit_cast<uint32_t>(want))
                << name << " " << m << "x" << k << "x" << n << " pad " << pad << " at " << i << "," << j;
          }
        }
      }
    }
  }
}

// The bias added inside the product gives the same bits as the product
// followed by a separate pass, whichever route the product takes (packed
// weight over several K blocks, odd edges, threads, a few rows, one row,
// batched activations).
TEST(FusedMatMulBias, BiasInsideTheProductMatchesASeparatePass) {
  TaskPoolRecord pool = build_task_pool(3);
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{37, 700}, {700, 45}}, {{2, 65, 33}, {33, 129}}, {{5, 300}, {300, 17}},
      {{1, 64}, {64, 31}},    {{3, 7, 9}, {3, 9, 20}},  {{4, 0}, {0, 6}}};
  for (const auto& [as, bs] : cases) {
    for (const TaskPoolRecord* p : {static_cast<const TaskPoolRecord*>(nullptr), static_cast<const TaskPoolRecord*>(&pool)}) {
      const std::string what = ::testing::PrintToString(as) + " x " + ::testing::PrintToString(bs);
      std::vector<float> a(count(as)), b(count(bs)), bias(bs.back());
      fill_random(a, 1);
      fill_random(b, 2);
      fill_random(bias, 3);
      MatMulPlan plan = matmul_plan(as, bs).value();
      MatMulWeightState plain_state, fused_state;
      const bool constant_b[] = {false, true};
      plain_state.set_constant_inputs(constant_b);
      fused_state.set_constant_inputs(constant_b);
      std::vector<float> want(plan.total), got(plan.total);
      for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(matmul_f32(a, b, plan, false, &plain_state, want, p).has_value()) << what;
        for (size_t i = 0; i < want.size(); ++i) want[i] += bias[i % bias.size()];
        auto n = fused_matmul_bias_direct(fused_state, as, a, bs, b, got, bias, p);
        ASSERT_TRUE(n.has_value()) << what;
        ASSERT_EQ(*n, plan.total) << what;
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << what << " at " << i;
      }
    }
  }
}

struct GemmCase {
  Shape a, b;
  bool ta, tb;
  float alpha, beta;
  Shape c;  // empty: no C
};

std::vector<double> reference(const GemmCase& g, const std::vector<float>& a, const std::vector<float>& b,
                              const std::vector<float>& c) {
  const uint64_t m = g.ta ? g.a[1] : g.a[0], k = g.ta ? g.a[0] : g.a[1], n = g.tb ? g.b[0] : g.b[1];
  auto r = reference_gemm(g.ta, g.tb, m, n, k, g.alpha, a.data(), g.a[1], b.data(), g.b[1], 0, nullptr, 0);
  if (!g.c.empty() && g.beta != 0) {
    const uint64_t cr = g.c.size() == 2 ? g.c[0] : 1, cc = g.c.back();
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < n; ++j) r[i * n + j] += double(g.beta) * c[(cr == 1 ? 0 : i) * cc + (cc == 1 ? 0 : j)];
  }
  return r;
}

TEST(GemmF32, TransposesScalesAndBias) {
  TaskPoolRecord pool = build_task_pool(4);
  const std::vector<GemmCase> cases = {
      {{3, 2}, {3, 4}, true, false, 1, 1, {}},
      {{2, 3}, {4, 3}, false, true, 1, 1, {}},
      {{5, 3}, {3, 4}, false, false, 0.5f, 2, {4}},
      {{5, 3}, {3, 4}, false, false, 1, 1, {5, 1}},
      {{5, 3}, {3, 4}, false, false, 1, 1, {5, 4}},
      {{30, 70}, {50, 30}, true, true, -1, 0.5f, {1, 50}},
      {{5, 0}, {0, 4}, false, false, 1, 3, {4}},
      {{1, 300}, {300, 40}, false, false, 2, 0, {}},
  };
  for (const GemmCase& g : cases) {
    std::vector<float> a(count(g.a)), b(count(g.b)), c(count(g.c));
    fill_random(a, 31);
    fill_random(b, 32);
    fill_random(c, 33);
    auto want = reference(g, a, b, c);
    for (bool own : {false, true}) {
      MatMulWeightState state;
      const bool flags[] = {false, true};
      state.set_constant_inputs(flags);
      GemmInputs in{a, g.a, b, g.b, !g.c.empty(), c, g.c, g.ta, g.tb, g.alpha, g.beta};
      for (int run = 0; run < 2; ++run) {
        auto r = gemm_f32(in, &state, own, &pool);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        expect_close(*r, want, g.a[0], ::testing::PrintToString(g.a) + (own ? " own" : " platform"));
      }
    }
  }
}

TEST(GemmF32, BetaZeroIgnoresCAndErrors) {
  std::vector<float> a(6, 1.0f), b(12, 1.0f), c(3, 1.0f);
  Shape as{2, 3}, bs{3, 4}, bad_c{3};
  GemmInputs in{a, as, b, bs, true, c, bad_c, false, false, 1, 0};
  auto r = gemm_f32(in, nullptr, false);
  ASSERT_TRUE(r.has_value()) << "beta = 0 never reads C";
  EXPECT_EQ(*r, std::vector<float>(8, 3.0f));
  in.beta = 1;
  EXPECT_EQ(gemm_f32(in, nullptr, false).error().message(), "broadcast incompatible: [3] vs [2, 4]");

  Shape a3{2, 3, 4}, b2{4, 5};
  std::vector<float> a24(24), b20(20);
  GemmInputs rank;
  rank.a = a24;
  rank.a_shape = a3;
  rank.b = b20;
  rank.b_shape = b2;
  EXPECT_EQ(gemm_f32(rank, nullptr, false).error().message(), "Gemm: A and B must be 2-D, got [2, 3, 4] and [4, 5]");
  Shape b45{4, 5};
  GemmInputs inner;
  inner.a = a;
  inner.a_shape = as;
  inner.b = b20;
  inner.b_shape = b45;
  EXPECT_EQ(gemm_f32(inner, nullptr, false).error().message(), "Gemm: inner dims disagree (3 vs 4)");
}

}  // namespace
}  // namespace ostrel::cpu
