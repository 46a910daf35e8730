// Results of the matrix-product kernels through their kernel objects and
// provider views, against a double-precision numpy reference, for every
// float element type, with and without constant weights.
#include <cstdlib>
#include <thread>

#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/ep_cpu/kernels/matmul/half_gemv.h"
#include "ostrel/ep_cpu/kernels/matmul/matmul_kernels.h"
#include "ostrel/ep_cpu/kernels/matmul/test_tensor.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace ostrel::cpu {
namespace {

using namespace testing;  // NOLINT

constexpr DataType kFloatTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64};

std::string name_of(DataType t) { return fmt::format("{}", t); }

ep::EpResult<void> run(const ep::Kernel& kernel, const std::vector<const Tensor*>& inputs, Tensor& out) {
  std::vector<ep::TensorView> views;
  for (const Tensor* t : inputs) views.push_back(t->view());
  ep::TensorViewMut o = out.out();
  return kernel.execute(views, std::span<ep::TensorViewMut>(&o, 1));
}

// y = x + bias broadcast to x's shape (numpy rules), optionally rectified.
Reference add_bias(Reference r, const std::vector<uint64_t>& bias_shape, const std::vector<double>& bias,
                   bool relu) {
  const size_t rank = r.shape.size();
  std::vector<uint64_t> idx(rank, 0);
  for (size_t e = 0; e < r.values.size(); ++e) {
    uint64_t off = 0;
    for (size_t i = 0; i < bias_shape.size(); ++i) {
      // Bias axes beyond the output's rank have extent 1.
      const size_t extra = bias_shape.size() > rank ? bias_shape.size() - rank : 0;
      const uint64_t at = i < extra ? 0 : idx[i - extra + (rank + extra - bias_shape.size())];
      off = off * bias_shape[i] + (bias_shape[i] == 1 ? 0 : at);
    }
    r.values[e] += bias[off];
    r.magnitude[e] += std::fabs(bias[off]);
    if (relu && r.values[e] < 0) r.values[e] = 0;
    for (size_t a = rank; a-- > 0;) {
      if (++idx[a] < r.shape[a]) break;
      idx[a] = 0;
    }
  }
  return r;
}

struct Shapes {
  std::vector<uint64_t> a, b;
};

// numpy matmul shapes: 1-D promotion, batches shared, broadcast and empty.
const Shapes kMatMulShapes[] = {
    {{3}, {3}},             {{2, 3}, {3}},          {{3}, {3, 4}},          {{2, 3}, {3, 4}},
    {{1, 37}, {37, 9}},     {{2, 3, 4}, {4, 5}},    {{2, 3, 4}, {2, 4, 5}}, {{2, 1, 3, 4}, {3, 4, 5}},
    {{1, 3, 4}, {2, 4, 5}}, {{4}, {2, 4, 5}},       {{2, 3, 4}, {4}},       {{2, 0, 3}, {3, 4}},
    {{0, 3}, {3, 4}},       {{2, 0}, {0, 3}},       {{2, 3}, {3, 0}},       {{17, 65}, {65, 33}},
    {{1, 1, 70}, {70, 130}}, {{1, 0}, {0, 5}},
};

TEST(MatMulKernel, MatchesNumpyForEveryFloatType) {
  uint32_t seed = 1;
  for (DataType dtype : kFloatTypes) {
    for (DataType out_type : {dtype, DataType::Float32}) {
      for (const Shapes& s : kMatMulShapes) {
        for (bool constant_b : {false, true}) {
          const Tensor a = Tensor::random(dtype, s.a, seed++);
          const Tensor b = Tensor::random(dtype, s.b, seed++);
          const Reference ref = reference_matmul(s.a, a.values(), s.b, b.values());
          MatMulKernel kernel;
          const uint8_t flags[] = {0, constant_b};
          kernel.set_constant_inputs(flags);
          // The second run reads the cells the first one filled.
          for (int pass = 0; pass < 2; ++pass) {
            Tensor out = Tensor::zeros(out_type, ref.shape);
            const std::string what = fmt::format("{} -> {} {} x {} const={} pass {}", name_of(dtype),
                                                 name_of(out_type), fmt::join(s.a, ","), fmt::join(s.b, ","),
                                                 constant_b, pass);
            ASSERT_TRUE(run(kernel, {&a, &b}, out).has_value()) << what;
            expect_close(out, ref, what);
          }
        }
      }
    }
  }
}

// Exact products of small integers (A[i] = i % 5 - 2, B[i] = i % 3 - 1),
// as numpy.matmul gives them; every value is exact in each float type.
TEST(MatMulKernel, ExactNumpyProducts) {
  struct Case {
    std::vector<uint64_t> a, b, out;
    std::vector<double> want;
  };
  const Case cases[] = {
      {{3}, {3}, {}, {2}},
      {{2, 3}, {3}, {2}, {2, -3}},
      {{4}, {2, 4, 3}, {2, 3}, {2, 0, -2, 2, 0, -2}},
      {{2, 1, 2, 3}, {3, 3, 2}, {2, 3, 2, 2}, {1, 1, 1, -4, 1, 1, 1, -4, 1, 1, 1, -4,
                                                1, 1, -4, 1, 1, 1, -4, 1, 1, 1, -4, 1}},
      {{1, 2, 4}, {2, 4, 1}, {2, 2, 1}, {1, -3, -1, -1}},
      {{2, 0, 3}, {3, 2}, {2, 0, 2}, {}},
      {{2, 0}, {0, 3}, {2, 3}, {0, 0, 0, 0, 0, 0}},
  };
  auto pattern = [](uint64_t n, int mod, int shift) {
    std::vector<double> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>(static_cast<int>(i % mod) - shift);
    return v;
  };
  for (DataType dtype : kFloatTypes) {
    for (const Case& c : cases) {
      const Tensor a = Tensor::of(dtype, c.a, pattern(count_of(c.a), 5, 2));
      const Tensor b = Tensor::of(dtype, c.b, pattern(count_of(c.b), 3, 1));
      MatMulKernel kernel;
      Tensor out = Tensor::zeros(dtype, c.out);
      ASSERT_TRUE(run(kernel, {&a, &b}, out).has_value());
      EXPECT_EQ(out.values(), c.want) << name_of(dtype) << " case " << &c - cases;
    }
  }
}

TEST(MatMulKernel, MixedInputTypesAndStridedViews) {
  const Tensor a16 = Tensor::random(DataType::Float16, {3, 5}, 7);
  const Tensor b32 = Tensor::random(DataType::Float32, {5, 4}, 8);
  const Tensor bbf = Tensor::random(DataType::BFloat16, {5, 4}, 9);
  for (const Tensor* b : {&b32, &bbf}) {
    // B as a column-major [5, 4] view: strided input, read through its strides.
    for (const Tensor& bv : {*b, b->column_major()}) {
      for (bool constant_b : {false, true}) {
        MatMulKernel kernel;
        const uint8_t flags[] = {1, constant_b};
        kernel.set_constant_inputs(flags);
        const Reference ref = reference_matmul(a16.shape, a16.values(), bv.shape, bv.values());
        for (int pass = 0; pass < 2; ++pass) {
          Tensor out = Tensor::zeros(DataType::Float32, {3, 4});
          ASSERT_TRUE(run(kernel, {&a16, &bv}, out).has_value());
          expect_close(out, ref, "mixed types");
        }
      }
    }
  }
}

// Keys read through Transposes: B is a view that permutes the axes of a
// dense tensor. The product must give the bits of the same product over B
// copied into row-major order, the road such a B took before it was read in
// place (single rows) or copied with the Transpose tiles (many rows).
TEST(MatMulKernel, PermutedViewOperandKeepsTheBitsOfItsRowMajorCopy) {
  struct Case {
    const char* what;
    std::vector<uint64_t> a;      // A's shape
    std::vector<uint64_t> dense;  // the tensor B permutes
    std::vector<uint64_t> perm;   // B's axis i is dense axis perm[i]
  };
  const Case cases[] = {
      // Decode-step cross attention: heads of [64, 1500] keys, whole blocks
      // of columns and the last four.
      {"heads", {1, 6, 1, 64}, {1, 6, 1500, 64}, {0, 1, 3, 2}},
      {"broadcast heads", {2, 3, 1, 8}, {1, 3, 37, 8}, {0, 1, 3, 2}},
      {"one matrix", {1, 5}, {37, 5}, {1, 0}},
      {"one matrix, batched rows", {3, 1, 5}, {37, 5}, {1, 0}},
      // Large enough for the single-row product to split k over threads.
      {"split k", {2, 1, 700}, {2, 800, 700}, {0, 2, 1}},
      // Keys from a projection: [1, T, H, D] seen as [1, H, D, T]. A prompt
      // of several rows reads each head in place where the packed GEMM
      // takes it (past the narrow product's columns), else the copy.
      {"two transposes, one row", {1, 4, 1, 16}, {1, 67, 4, 16}, {0, 2, 3, 1}},
      {"two transposes, rows", {1, 4, 5, 16}, {1, 67, 4, 16}, {0, 2, 3, 1}},
      {"two transposes, rows, long keys", {1, 2, 4, 16}, {1, 400, 2, 16}, {0, 2, 3, 1}},
      // Values from a projection, [1, T, H, D] seen as [1, H, T, D]: rows
      // apart by H * D, for the narrow product (broadcast over a batch axis
      // too), the packed GEMM past its depth, and tall narrow products.
      {"values, broadcast heads", {2, 3, 4, 37}, {1, 37, 3, 8}, {0, 2, 1, 3}},
      {"values, deep", {1, 2, 4, 300}, {1, 300, 2, 24}, {0, 2, 1, 3}},
      {"values, tall", {1, 2, 70, 20}, {1, 20, 2, 9}, {0, 2, 1, 3}},
      // Heads large enough that all their products share one dispatch.
      {"values, large heads, broadcast", {2, 3, 500, 600}, {1, 600, 3, 64}, {0, 2, 1, 3}},
      {"keys, large heads", {1, 3, 600, 64}, {1, 500, 3, 64}, {0, 2, 3, 1}},
      {"empty k", {2, 1, 0}, {2, 9, 0}, {0, 2, 1}},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tensor a = Tensor::random(DataType::Float32, c.a, seed++);
    const Tensor dense = Tensor::random(DataType::Float32, c.dense, seed++);
    Tensor b = dense;
    for (size_t i = 0; i < c.perm.size(); ++i) {
      b.shape[i] = dense.shape[c.perm[i]];
      b.strides[i] = dense.strides[c.perm[i]];
    }
    const Tensor rows = Tensor::of(DataType::Float32, b.shape, b.values());
    auto plan = matmul_plan(a.shape, b.shape);
    ASSERT_TRUE(plan.has_value());
    std::vector<uint64_t> out_shape = plan->out_batch;
    out_shape.push_back(plan->m);
    out_shape.push_back(plan->n);
    Tensor want = Tensor::zeros(DataType::Float32, out_shape);
    ASSERT_TRUE(run(MatMulKernel(), {&a, &rows}, want).has_value());
    for (DataType out_type : {DataType::Float32, DataType::Float16}) {
      Tensor got = Tensor::zeros(out_type, out_shape);
      ASSERT_TRUE(run(MatMulKernel(), {&a, &b}, got).has_value());
      Tensor want_typed = Tensor::of(out_type, out_shape, want.values());
      EXPECT_EQ(std::memcmp(got.base(), want_typed.base(), count_of(out_shape) * got.width), 0);
    }
  }
}

TEST(MatMulKernel, OutputSharingMemoryWithAnInputGetsTheProductOfTheOriginalInput) {
  Tensor a = Tensor::of(DataType::Float32, {2, 2}, {1, 2, 3, 4});
  const Tensor b = Tensor::of(DataType::Float32, {2, 2}, {5, 6, 7, 8});
  const Reference ref = reference_matmul(a.shape, a.values(), b.shape, b.values());
  MatMulKernel kernel;
  ep::TensorView views[] = {a.view(), b.view()};
  ep::TensorViewMut out = a.out();  // the same bytes as A
  ASSERT_TRUE(kernel.execute(views, std::span<ep::TensorViewMut>(&out, 1)).has_value());
  EXPECT_EQ(a.values(), ref.values);
}

TEST(MatMulKernel, ConstantWeightServesEveryRunAndIsNeverServedForOtherStorage) {
  // M = 1 (single-row product over the transposed weight) and M = 3 with a
  // weight above four million elements (small-M product), in f32 and f16.
  struct Case {
    DataType dtype;
    std::vector<uint64_t> a, b;
  };
  const Case cases[] = {{DataType::Float16, {1, 300}, {300, 70}},
                        {DataType::Float32, {1, 300}, {300, 70}},
                        {DataType::Float32, {3, 2001}, {2001, 2000}},
                        {DataType::Float16, {2, 3, 40}, {40, 24}}};
  for (const Case& c : cases) {
    MatMulKernel kernel;
    const uint8_t flags[] = {0, 1};
    kernel.set_constant_inputs(flags);
    const Tensor b = Tensor::random(c.dtype, c.b, 11);
    for (uint32_t pass = 0; pass < 3; ++pass) {
      const Tensor a = Tensor::random(c.dtype, c.a, 20 + pass);
      const Reference ref = reference_matmul(c.a, a.values(), c.b, b.values());
      Tensor out = Tensor::zeros(DataType::Float32, ref.shape);
      ASSERT_TRUE(run(kernel, {&a, &b}, out).has_value());
      expect_close(out, ref, fmt::format("{} pass {}", name_of(c.dtype), pass));
    }
    // Another buffer flagged constant (a kernel handed other storage): its
    // own values, not the first weight's copies.
    const Tensor other = Tensor::random(c.dtype, c.b, 12);
    const Tensor a = Tensor::random(c.dtype, c.a, 30);
    Tensor out = Tensor::zeros(DataType::Float32, reference_matmul(c.a, a.values(), c.b, other.values()).shape);
    ASSERT_TRUE(run(kernel, {&a, &other}, out).has_value());
    expect_close(out, reference_matmul(c.a, a.values(), c.b, other.values()), "other storage");
  }
}

// One row times a constant Float16 weight, stored row-major or column-major,
// small and large enough to be split over the pool, in MatMul and in
// FusedMatMulBias, on the wide and on the portable row kernels.
TEST(MatMulKernel, SingleRowHalfWeight) {
  struct Case {
    std::vector<uint64_t> a;
    uint64_t k, n;
    bool column_major;
    bool portable;
  };
  std::vector<Case> cases;
  for (bool portable : {false, true}) {
    for (Case c : std::initializer_list<Case>{{{1, 7}, 7, 5, false, false},
                                              {{7}, 7, 5, true, false},
                                              {{1, 1, 33}, 33, 1, true, false},
                                              {{1, 1000}, 1000, 701, false, false},
                                              {{1, 1000}, 1000, 701, true, false},
                                              {{1, 3}, 3, 0, false, false}}) {
      c.portable = portable;
      cases.push_back(c);
    }
  }
  uint32_t seed = 900;
  for (const Case& c : cases) {
    force_portable_half_gemv(c.portable);
    const Tensor row_major = Tensor::random(DataType::Float16, {c.k, c.n}, seed++);
    const Tensor b = c.column_major ? row_major.column_major() : row_major;
    const Tensor bias = Tensor::random(DataType::Float32, {c.n}, seed++);
    MatMulKernel matmul;
    FusedMatMulBiasKernel fused;
    const uint8_t flags[] = {0, 1, 1};
    matmul.set_constant_inputs(flags);
    fused.set_constant_inputs(flags);
    for (int pass = 0; pass < 2; ++pass) {
      const Tensor a = Tensor::random(DataType::Float16, c.a, seed++);
      const Reference ref = reference_matmul(c.a, a.values(), {c.k, c.n}, b.values());
      const std::string what = fmt::format("[{}] x [{}, {}] column-major={} portable={} pass {}",
                                           fmt::join(c.a, ","), c.k, c.n, c.column_major, c.portable, pass);
      Tensor out = Tensor::zeros(DataType::Float32, ref.shape);
      ASSERT_TRUE(run(matmul, {&a, &b}, out).has_value()) << what;
      expect_close(out, ref, what);
      if (c.a.size() >= 2) {
        Tensor fused_out = Tensor::zeros(DataType::Float16, ref.shape);
        ASSERT_TRUE(run(fused, {&a, &b, &bias}, fused_out).has_value()) << what;
        expect_close(fused_out, add_bias(ref, {c.n}, bias.values(), false), what);
      }
    }
  }
  force_portable_half_gemv(false);
}

// A thread marked for decode runs the Float16 single-row product on the
// persistent decode pool; tiles on whole groups of four outputs keep every
// output's bits those of the task-pool split. 1003 rows: a ragged last group.
TEST(MatMulKernel, DecodePoolHalfRowProductMatchesTheTaskPool) {
  const size_t n = 1003, k = 512;
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> uf(-1.0f, 1.0f);
  std::vector<float> xv(k);
  for (float& v : xv) v = uf(rng);
  // Finite half-precision values of both signs, magnitudes 2^-3 to 2^0.
  std::vector<uint16_t> half(n * k);
  for (auto& h : half) h = static_cast<uint16_t>(((rng() & 1u) << 15) | (0x3000u + rng() % 0x0C00u));
  for (bool portable : {false, true}) {
    force_portable_half_gemv(portable);
    std::vector<float> h_task(n), h_pool(n);
    half_gemv_decode(xv, half, h_task, k, n);
    {
      decode::DecodeThreadScope scope;
      half_gemv_decode(xv, half, h_pool, k, n);
    }
    EXPECT_EQ(h_pool, h_task) << "portable=" << portable;
  }
  force_portable_half_gemv(false);
}

// Runs racing to fill the same cells all compute with one copy.
TEST(MatMulKernel, ConcurrentRunsOfOneKernel) {
  for (const Shapes& s : {Shapes{{1, 64}, {64, 48}}, Shapes{{5, 64}, {64, 48}}}) {
    const Tensor a = Tensor::random(DataType::BFloat16, s.a, 41);
    const Tensor b = Tensor::random(DataType::Float16, s.b, 42);
    const Reference ref = reference_matmul(s.a, a.values(), s.b, b.values());
    MatMulKernel kernel;
    const uint8_t flags[] = {1, 1};
    kernel.set_constant_inputs(flags);
    std::vector<Tensor> outs(8, Tensor::zeros(DataType::Float32, ref.shape));
    std::vector<uint8_t> ok(outs.size(), 0);  // one byte per thread: no shared bits
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&, i] { ok[i] = run(kernel, {&a, &b}, outs[i]).has_value(); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < outs.size(); ++i) {
      ASSERT_TRUE(ok[i]);
      expect_close(outs[i], ref, "concurrent");
    }
  }
}

TEST(MatMulKernel, OwnKernelsSwitchGivesTheSameProducts) {
  struct Switch {
    Switch() { setenv("VELK_CPU_GEMM_BACKEND", "SIMD", 1); }
    ~Switch() { unsetenv("VELK_CPU_GEMM_BACKEND"); }
  } own_kernels;
  for (const Shapes& s : {Shapes{{1, 64}, {64, 20}}, Shapes{{2, 3, 4}, {4, 5}}, Shapes{{9, 33}, {33, 17}}}) {
    for (bool constant_b : {false, true}) {
      MatMulKernel kernel;
      const uint8_t flags[] = {0, constant_b};
      kernel.set_constant_inputs(flags);
      const Tensor a = Tensor::random(DataType::Float16, s.a, 3);
      const Tensor b = Tensor::random(DataType::Float16, s.b, 4);
      const Reference ref = reference_matmul(s.a, a.values(), s.b, b.values());
      Tensor out = Tensor::zeros(DataType::Float32, ref.shape);
      ASSERT_TRUE(run(kernel, {&a, &b}, out).has_value());
      expect_close(out, ref, "own kernels");
    }
  }
}

struct BiasCase {
  Shapes s;
  std::vector<uint64_t> bias;
};

TEST(FusedMatMulBiasKernel, AddsTheBroadcastBias) {
  const BiasCase cases[] = {
      {{{2, 3}, {3, 4}}, {4}},          {{{2, 3}, {3, 4}}, {2, 1}},       {{{2, 3}, {3, 4}}, {2, 4}},
      {{{2, 5, 3}, {3, 4}}, {4}},       {{{2, 5, 3}, {3, 4}}, {5, 1}},    {{{1, 16}, {16, 9}}, {9}},
      {{{2, 3}, {3, 4}}, {}},           {{{0, 3}, {3, 4}}, {4}},          {{{2, 0}, {0, 4}}, {4}},
      {{{1, 16}, {16, 9}}, {1, 9}},     {{{1, 1, 16}, {16, 9}}, {1}},     {{{0, 1, 16}, {16, 9}}, {9}},
      {{{1, 1, 16}, {16, 9}}, {1, 1, 9}}, {{{2, 3, 16}, {16, 9}}, {1, 9}},
  };
  uint32_t seed = 100;
  for (DataType dtype : kFloatTypes) {
    for (DataType out_type : {dtype, DataType::Float32}) {
      for (const BiasCase& c : cases) {
        for (bool constant_b : {false, true}) {
          const Tensor a = Tensor::random(dtype, c.s.a, seed++);
          const Tensor b = Tensor::random(dtype, c.s.b, seed++);
          const Tensor bias = Tensor::random(dtype, c.bias, seed++);
          const Reference ref =
              add_bias(reference_matmul(c.s.a, a.values(), c.s.b, b.values()), c.bias, bias.values(), false);
          FusedMatMulBiasKernel kernel;
          const uint8_t flags[] = {0, constant_b, constant_b};
          kernel.set_constant_inputs(flags);
          for (int pass = 0; pass < 2; ++pass) {
            Tensor out = Tensor::zeros(out_type, ref.shape);
            const std::string what = fmt::format("{} -> {} bias [{}] case {}", name_of(dtype), name_of(out_type),
                                                 fmt::join(c.bias, ","), &c - cases);
            ASSERT_TRUE(run(kernel, {&a, &b, &bias}, out).has_value()) << what;
            expect_close(out, ref, what);
          }
        }
      }
    }
  }
}

// Runs a fused kernel over random A and B of the case's shapes and a third
// input of `extra_dims` (the output's shape when empty), and expects the
// bits of MatMul's product of A and B (with the same constant flags), each
// element then finished by `finish(product element, flat index, extra)`.
template <class Kernel, class Finish>
void expect_product_bits(const Shapes& c, bool constant_b, uint32_t& seed, std::vector<uint64_t> extra_dims,
                         Finish finish) {
  const Tensor a = Tensor::random(DataType::Float32, c.a, seed++);
  const Tensor b = Tensor::random(DataType::Float32, c.b, seed++);
  std::vector<uint64_t> out_shape = c.a;
  out_shape.back() = c.b.back();
  const Tensor extra = Tensor::random(DataType::Float32, extra_dims.empty() ? out_shape : extra_dims, seed++);
  const std::string what = fmt::format("[{}] constant {}", fmt::join(c.a, ","), constant_b);
  const uint8_t flags[] = {0, constant_b, constant_b};
  MatMulKernel matmul;
  matmul.set_constant_inputs(std::span(flags).first(2));
  Tensor product = Tensor::zeros(DataType::Float32, out_shape);
  ASSERT_TRUE(run(matmul, {&a, &b}, product).has_value()) << what;
  const auto* p = reinterpret_cast<const float*>(product.base());
  const auto* e = reinterpret_cast<const float*>(extra.base());
  std::vector<float> want(count_of(out_shape));
  for (size_t i = 0; i < want.size(); ++i) want[i] = finish(p[i], i, e);
  Kernel fused;
  fused.set_constant_inputs(flags);
  Tensor got = Tensor::zeros(DataType::Float32, out_shape);
  ASSERT_TRUE(run(fused, {&a, &b, &extra}, got).has_value()) << what;
  EXPECT_EQ(std::memcmp(got.base(), want.data(), want.size() * 4), 0) << what;
}

// A bias of the output's own shape (a residual) is the product's Add: the
// bits of MatMul's product plus the bias, element by element, for a few
// rows (packed GEMM), one row (bias inside the product) and a constant
// weight.
TEST(FusedMatMulBiasKernel, ResidualOfTheOutputShapeAddsToTheProductsBits) {
  const Shapes cases[] = {{{1, 6, 96}, {96, 80}}, {{1, 1, 64}, {64, 80}}, {{3, 5, 7}, {7, 9}}};
  uint32_t seed = 300;
  for (const Shapes& c : cases) {
    for (bool constant_b : {false, true}) {
      expect_product_bits<FusedMatMulBiasKernel>(c, constant_b, seed, {},
                                                 [](float v, size_t i, const float* r) { return v + r[i]; });
    }
  }
}

TEST(FusedGemmKernel, RectifiesTheBiasedProduct) {
  const BiasCase cases[] = {
      {{{4, 3}, {3, 5}}, {5}}, {{{4, 3}, {3, 5}}, {4, 1}}, {{{2, 4, 3}, {3, 5}}, {4, 5}},
      {{{3}, {3}}, {}},        {{{3}, {3}}, {1}},          {{{0, 3}, {3, 5}}, {5}},
  };
  uint32_t seed = 300;
  for (DataType dtype : kFloatTypes) {
    for (const BiasCase& c : cases) {
      const Tensor a = Tensor::random(dtype, c.s.a, seed++);
      const Tensor b = Tensor::random(dtype, c.s.b, seed++);
      const Tensor bias = Tensor::random(dtype, c.bias, seed++);
      const Reference ref =
          add_bias(reference_matmul(c.s.a, a.values(), c.s.b, b.values()), c.bias, bias.values(), true);
      FusedGemmKernel kernel;
      Tensor out = Tensor::zeros(dtype, ref.shape);
      ASSERT_TRUE(run(kernel, {&a, &b, &bias}, out).has_value());
      expect_close(out, ref, fmt::format("{} case {}", name_of(dtype), &c - cases));
    }
  }
  // -2.5 becomes +0.0; NaN stays.
  const Tensor a = Tensor::of(DataType::Float32, {1, 1}, {1});
  const Tensor b = Tensor::of(DataType::Float32, {1, 3}, {-2.0, NAN, 1.0});
  const Tensor c = Tensor::of(DataType::Float32, {3}, {-0.5, 0, 1.0});
  FusedGemmKernel kernel;
  Tensor out = Tensor::zeros(DataType::Float32, {1, 3});
  ASSERT_TRUE(run(kernel, {&a, &b, &c}, out).has_value());
  const std::vector<double> v = out.values();
  EXPECT_EQ(v[0], 0.0);
  EXPECT_FALSE(std::signbit(v[0]));
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 2.0);
}

// A bias of one row: MatMul's product bits plus the bias, then rectified,
// for a product the pool splits (written in place) and smaller ones, with a
// constant weight too.
TEST(FusedGemmKernel, RowBiasKeepsTheBitsOfTheProductPlusBias) {
  const Shapes cases[] = {{{1, 300, 96}, {96, 1100}}, {{6, 96}, {96, 80}}, {{1, 64}, {64, 80}}, {{3, 5, 7}, {7, 9}}};
  uint32_t seed = 700;
  for (const Shapes& c : cases) {
    const uint64_t n = c.b.back();
    for (bool constant_b : {false, true}) {
      expect_product_bits<FusedGemmKernel>(c, constant_b, seed, {n}, [n](float v, size_t i, const float* bias) {
        const float biased = v + bias[i % n];
        return biased < 0.0f ? 0.0f : biased;
      });
    }
  }
}

struct GemmCase {
  uint64_t m, k, n;
  bool trans_a, trans_b;
  float alpha, beta;
  std::optional<std::vector<uint64_t>> c;
};

Reference reference_gemm(const GemmCase& g, const Tensor& a, const Tensor& b, const Tensor* c) {
  // op(A) and op(B) as row-major values, then numpy.
  auto op = [](const Tensor& t, bool trans) {
    std::vector<double> v = t.values();
    if (!trans) return v;
    std::vector<double> r(v.size());
    for (uint64_t i = 0; i < t.shape[0]; ++i)
      for (uint64_t j = 0; j < t.shape[1]; ++j) r[j * t.shape[0] + i] = v[i * t.shape[1] + j];
    return r;
  };
  Reference r = reference_matmul({g.m, g.k}, op(a, g.trans_a), {g.k, g.n}, op(b, g.trans_b));
  for (size_t i = 0; i < r.values.size(); ++i) {
    r.values[i] *= g.alpha;
    r.magnitude[i] *= std::fabs(g.alpha);
  }
  if (c == nullptr || g.beta == 0) return r;
  std::vector<double> scaled = c->values();
  for (double& x : scaled) x *= g.beta;
  return add_bias(r, c->shape, scaled, false);
}

TEST(GemmKernel, MatchesNumpyForEveryFloatType) {
  const GemmCase cases[] = {
      {2, 3, 4, false, false, 1, 1, std::nullopt},
      {2, 3, 4, true, false, 1, 1, std::vector<uint64_t>{4}},
      {2, 3, 4, false, true, 0.5f, 2, std::vector<uint64_t>{4}},
      {5, 7, 6, true, true, 1.5f, -1, std::vector<uint64_t>{5, 6}},
      {5, 7, 6, false, false, 1, 1, std::vector<uint64_t>{5, 1}},
      {5, 7, 6, false, true, 1, 1, std::vector<uint64_t>{1, 6}},
      {3, 4, 2, false, false, 1, 3, std::vector<uint64_t>{}},
      {3, 4, 2, false, false, 2, 0, std::vector<uint64_t>{7}},  // beta 0: C not read
      {3, 0, 2, false, false, 1, 2, std::vector<uint64_t>{2}},  // k = 0: beta·C
      {3, 0, 2, true, true, 1, 1, std::nullopt},
      {0, 3, 2, false, false, 1, 1, std::vector<uint64_t>{2}},
      {1, 50, 40, false, true, 1, 1, std::vector<uint64_t>{40}},
      {33, 70, 19, true, false, 1, 1, std::nullopt},
  };
  uint32_t seed = 500;
  for (DataType dtype : kFloatTypes) {
    for (const GemmCase& g : cases) {
      for (bool constant : {false, true}) {
        const Tensor a = Tensor::random(dtype, g.trans_a ? std::vector<uint64_t>{g.k, g.m} : std::vector{g.m, g.k},
                                        seed++);
        const Tensor b = Tensor::random(dtype, g.trans_b ? std::vector<uint64_t>{g.n, g.k} : std::vector{g.k, g.n},
                                        seed++);
        const std::optional<Tensor> c = g.c ? std::optional(Tensor::random(dtype, *g.c, seed++)) : std::nullopt;
        const Reference ref = reference_gemm(g, a, b, c ? &*c : nullptr);
        GemmKernel kernel(g.alpha, g.beta, g.trans_a, g.trans_b);
        const uint8_t flags[] = {constant, constant, constant};
        kernel.set_constant_inputs(flags);
        std::vector<const Tensor*> inputs = {&a, &b};
        if (c) inputs.push_back(&*c);
        for (int pass = 0; pass < 2; ++pass) {
          Tensor out = Tensor::zeros(dtype, {g.m, g.n});
          const std::string what = fmt::format("{} case {} const={} pass {}", name_of(dtype), &g - cases, constant,
                                               pass);
          ASSERT_TRUE(run(kernel, inputs, out).has_value()) << what;
          expect_close(out, ref, what);
        }
      }
    }
  }
}

// A row of C under unit scales rides in the packed product (a GPT-2
// projection's bias): the bits of the product without C plus C, element by
// element, with A as it is and transposed, a few rows and one.
TEST(GemmKernel, BiasRowInsideTheProductKeepsTheBitsOfTheSeparateAdd) {
  const GemmCase cases[] = {
      {6, 96, 80, false, false, 1, 1, std::vector<uint64_t>{80}},
      {6, 96, 80, true, true, 1, 1, std::vector<uint64_t>{1, 80}},
      {1, 64, 40, false, false, 1, 1, std::vector<uint64_t>{40}},
  };
  uint32_t seed = 700;
  for (const GemmCase& g : cases) {
    const std::vector<uint64_t> a_shape = g.trans_a ? std::vector{g.k, g.m} : std::vector{g.m, g.k};
    const std::vector<uint64_t> b_shape = g.trans_b ? std::vector{g.n, g.k} : std::vector{g.k, g.n};
    const Tensor a = Tensor::random(DataType::Float32, a_shape, seed++);
    const Tensor b = Tensor::random(DataType::Float32, b_shape, seed++);
    const Tensor c = Tensor::random(DataType::Float32, *g.c, seed++);
    const uint8_t flags[] = {0, 1, 1};
    GemmKernel plain(1, 1, g.trans_a, g.trans_b), biased(1, 1, g.trans_a, g.trans_b);
    plain.set_constant_inputs(std::span(flags).first(2));
    biased.set_constant_inputs(flags);
    Tensor product = Tensor::zeros(DataType::Float32, {g.m, g.n}), got = product;
    ASSERT_TRUE(run(plain, {&a, &b}, product).has_value());
    ASSERT_TRUE(run(biased, {&a, &b, &c}, got).has_value());
    const auto* p = reinterpret_cast<const float*>(product.base());
    const auto* r = reinterpret_cast<const float*>(c.base());
    std::vector<float> want(g.m * g.n);
    for (size_t i = 0; i < want.size(); ++i) want[i] = p[i] + r[i % g.n];
    EXPECT_EQ(std::memcmp(got.base(), want.data(), want.size() * 4), 0) << &g - cases;
  }
}

TEST(GemmKernel, MixedTypesAndAbsentOptionalC) {
  const GemmCase g{4, 3, 5, false, true, 1, 1, std::nullopt};
  const Tensor a = Tensor::random(DataType::Float16, {4, 3}, 1);
  const Tensor b = Tensor::random(DataType::Float32, {5, 3}, 2);
  const Reference ref = reference_gemm(g, a, b, nullptr);
  GemmKernel kernel(1, 1, false, true);
  Tensor out = Tensor::zeros(DataType::BFloat16, {4, 5});
  // A left-out C arrives as a placeholder view without data.
  ep::TensorView views[] = {a.view(), b.view(), ep::TensorView{}};
  ep::TensorViewMut o = out.out();
  ASSERT_TRUE(kernel.execute(views, std::span<ep::TensorViewMut>(&o, 1)).has_value());
  expect_close(out, ref, "mixed");
}

// Products whose bits show the half GEMM's block order: row i of A is
// [1, 0 x 127, h, h], every column of B is [1, 0 x 127, h, h] with
// h = 2^-12, so K = 130 holds two K blocks. The half road adds the second
// block's sum (2^-23) to the first block's 1.0: 1 + 2^-23. One running sum
// over all of K loses each 2^-24 product to round-to-even: 1.0.
TEST(HalfRoad, TwoHalfOperandsTakeTheHalfGemm) {
  const uint64_t m = 3, k = 130, n = 9;
  std::vector<double> av(m * k, 0.0), bv(k * n, 0.0);
  const double h = std::ldexp(1.0, -12);
  for (uint64_t i = 0; i < m; ++i) {
    av[i * k] = 1.0;
    av[i * k + 128] = av[i * k + 129] = h;
  }
  for (uint64_t j = 0; j < n; ++j) {
    bv[j] = 1.0;
    bv[128 * n + j] = bv[129 * n + j] = h;
  }
  const float half_road = 1.0f + std::ldexp(1.0f, -23);
  const uint8_t saved = g_dispatch_ledger_switch.exchange(2);
  struct Case {
    DataType a, b;
    bool half;
  };
  const Case cases[] = {{DataType::Float16, DataType::Float16, true},
                        {DataType::BFloat16, DataType::BFloat16, true},
                        {DataType::Float16, DataType::BFloat16, false}};
  for (const Case& c : cases) {
    const Tensor a = Tensor::of(c.a, {m, k}, av), b = Tensor::of(c.b, {k, n}, bv);
    const Tensor bt = Tensor::of(c.b, {n, k}, [&] {
      std::vector<double> t(k * n);
      for (uint64_t q = 0; q < k; ++q)
        for (uint64_t j = 0; j < n; ++j) t[j * k + q] = bv[q * n + j];
      return t;
    }());
    const std::string what = fmt::format("{} x {}", name_of(c.a), name_of(c.b));
    const size_t before = dispatch_ledger().records().size();
    // MatMul, FusedMatMulBias (zero bias), FusedGemm (zero C, so nothing to
    // rectify) and Gemm with B transposed, each into a Float32 output. The
    // bias is [1, n]: a bias of rank 1 would let FusedMatMulBias write an
    // f32 product straight into a Float32 output.
    const Tensor zeros = Tensor::zeros(DataType::Float32, {1, n});
    MatMulKernel matmul;
    FusedMatMulBiasKernel bias;
    FusedGemmKernel fused;
    GemmKernel gemm(1.0f, 1.0f, false, true);
    const std::vector<std::pair<const ep::Kernel*, std::vector<const Tensor*>>> runs = {
        {&matmul, {&a, &b}}, {&bias, {&a, &b, &zeros}}, {&fused, {&a, &b, &zeros}}, {&gemm, {&a, &bt, &zeros}}};
    for (const auto& [kernel, inputs] : runs) {
      Tensor out = Tensor::zeros(DataType::Float32, {m, n});
      ASSERT_TRUE(run(*kernel, inputs, out).has_value()) << what;
      for (double v : out.values()) EXPECT_EQ(v, c.half ? half_road : 1.0f) << what;
    }
    // The single-precision GEMM notes every product it computes; the half
    // road notes none.
    size_t f32_products = 0;
    const auto records = dispatch_ledger().records();
    for (size_t i = before; i < records.size(); ++i) {
      if (records[i].label == "f32" && records[i].codes[0] == static_cast<uint8_t>(DispatchKind::MatMul))
        ++f32_products;
    }
    EXPECT_EQ(f32_products == 0, c.half) << what << ": " << f32_products << " f32 products";
  }
  // A constant Float16 weight seen through a strided (column-major) view:
  // MatMul multiplies over its contiguous copy, made on the first run.
  const Tensor a = Tensor::of(DataType::Float16, {m, k}, av);
  const Tensor b = Tensor::of(DataType::Float16, {k, n}, bv).column_major();
  MatMulKernel matmul;
  const uint8_t flags[] = {0, 1};
  matmul.set_constant_inputs(flags);
  const size_t before = dispatch_ledger().records().size();
  for (int pass = 0; pass < 2; ++pass) {
    Tensor out = Tensor::zeros(DataType::Float32, {m, n});
    ASSERT_TRUE(run(matmul, {&a, &b}, out).has_value());
    for (double v : out.values()) EXPECT_EQ(v, half_road) << "strided weight, pass " << pass;
  }
  EXPECT_EQ(dispatch_ledger().records().size(), before);
  // The copy is made from one storage: a constant of the same shape in other
  // storage is multiplied as it is (on the f32 road), never through the
  // first one's copy.
  const Tensor other = Tensor::random(DataType::Float16, {k, n}, 4).column_major();
  Tensor out = Tensor::zeros(DataType::Float32, {m, n});
  ASSERT_TRUE(run(matmul, {&a, &other}, out).has_value());
  expect_close(out, reference_matmul(a.shape, a.values(), other.shape, other.values()), "other storage");
  g_dispatch_ledger_switch.store(saved);
}

// ---- factories ----

TEST(MatMulFactory, WorkEstimate) {
  using S = std::vector<std::vector<uint64_t>>;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::pair<S, std::optional<uint64_t>> cases[] = {
      {S{{2, 3, 4}, {4, 5}}, 240},
      {S{{4}, {4}}, 8},
      {S{{3, 4}, {5, 6}}, std::nullopt},
      {S{{2, 3, 4}, {3, 4, 5}}, std::nullopt},
      {S{{0, 3, 4}, {4, 5}}, 120},
      {S{{1, 3, 4}, {6, 4, 5}}, 2 * 6 * 3 * 5 * 4},
      {S{{2, 3}}, std::nullopt},
      {S{{}, {3, 4}}, std::nullopt},
      {S{{1u << 20, 1u << 20, 1u << 20}, {1u << 20, 1u << 20}}, kMax},
  };
  auto factory = matmul_kernel_factory();
  const ir::Node node;
  for (const auto& [shapes, want] : cases) {
    auto kernel = factory->build(node, shapes);
    ASSERT_TRUE(kernel.has_value());
    const MatMulKernel* k = (*kernel)->as_any().get<MatMulKernel>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->work_estimate(), want);
    EXPECT_EQ((*kernel)->size_hint(), want);
  }
}

TEST(GemmFactory, ReadsAttributesOfTheExpectedKindOnly) {
  ir::Node node;
  node.op_type = "Gemm";
  node.attributes.emplace("alpha", ir::AttributeValue(ir::AttributeValue::Int{3}));  // an Int: counts as absent
  node.attributes.emplace("beta", ir::AttributeValue(ir::AttributeValue::Float{0.25f}));
  node.attributes.emplace("transA", ir::AttributeValue(ir::AttributeValue::Int{2}));
  node.attributes.emplace("transB", ir::AttributeValue(ir::AttributeValue::Float{1.0f}));
  auto kernel = gemm_kernel_factory()->build(node, {});
  ASSERT_TRUE(kernel.has_value());
  const GemmKernel* g = (*kernel)->as_any().get<GemmKernel>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->alpha(), 1.0f);
  EXPECT_EQ(g->beta(), 0.25f);
  EXPECT_TRUE(g->trans_a());
  EXPECT_FALSE(g->trans_b());

  for (auto& factory : {fused_gemm_kernel_factory(), fused_matmul_bias_kernel_factory()}) {
    auto k = factory->build(node, {});
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ((*k)->size_hint(), std::nullopt);
  }
}

TEST(MatMulState, ConstantFlags) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool a, b;
  };
  const Case cases[] = {{{}, false, false}, {{1}, true, false}, {{0, 1}, false, true},
                        {{2, 3, 1}, true, true}, {{1, 2}, true, false}};
  for (const Case& c : cases) {
    MatMulState state;
    const uint8_t all[] = {1, 1};
    state.set_constant_inputs(all);
    state.set_constant_inputs(c.bytes);
    EXPECT_EQ(state.is_constant(0), c.a);
    EXPECT_EQ(state.is_constant(1), c.b);
  }
}

}  // namespace
}  // namespace ostrel::cpu
