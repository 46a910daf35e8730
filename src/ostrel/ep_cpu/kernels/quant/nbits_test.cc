// MatMulNBits: creation and run refusals, the wide bodies against the
// scalar ones, group-index checks and the once-prepared constant weights.
// Values against an independent reference live in the Python tests.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "ostrel/parallel/decode_pool/spmd_pool.h"
#include "ostrel/ep_api/ep_error_test_util.h"
#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/quant/matmul_nbits.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using namespace testing;  // NOLINT
using ir::DataType;

// The text of a KernelFailed error.
using ep::failed_text;

std::string creation_error(std::vector<Attr> attrs) {
  auto k = build_matmul_nbits_kernel(node_with(std::move(attrs)));
  return k ? std::string("built") : failed_text(k.error());
}

TEST(MatMulNBits, CreationRefusals) {
  const Attr k = int_attr("K", 64), n = int_attr("N", 8), bs = int_attr("block_size", 32);
  const std::string why =
      "MatMulNBits: MatMulNBits CPU supports bits in {2, 4, 8}, got bits=3. Why: other packed widths do not have a "
      "validated dequantization path. How to fix: export bits=2, bits=4, or bits=8, or select another execution "
      "provider";
  const std::vector<std::pair<std::vector<Attr>, std::string>> cases = {
      {{n, bs}, "MatMulNBits: missing required integer attribute 'K'"},
      {{k, int_attr("N", 0), bs}, "MatMulNBits: attribute 'N' must be positive, got 0"},
      {{k, {"N", ir::AttributeValue::Float{2.0f}}, bs}, "MatMulNBits: attribute 'N' must be an integer"},
      {{k, n, bs, int_attr("bits", 3)}, why},
      {{k, n, bs, int_attr("weight_prepacked", 1)}, "MatMulNBits: weight_prepacked=1 requires the ostrel-ep-cpu 'mlas' feature"},
      {{k, n, bs, int_attr("weight_prepacked", -1)},
       "MatMulNBits: weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got -1"},
      {{k, n, int_attr("block_size", 24)}, "MatMulNBits: block_size must be a power of two and at least 16, got 24"},
      {{k, n, int_attr("block_size", 8)}, "MatMulNBits: block_size must be a power of two and at least 16, got 8"},
      {{k, n}, "MatMulNBits: missing required integer attribute 'block_size'"},
      {{k, n, int_attr("block_size", 16)}, "built"},
  };
  for (const auto& [attrs, text] : cases) EXPECT_EQ(creation_error(attrs), text);
  auto kernel = build_matmul_nbits_kernel(node_with({k, n, bs}));
  ASSERT_TRUE(kernel);
  const auto* nb = (*kernel)->as_any().get<MatMulNBitsKernel>();
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->params().bits, 4u);  // "bits" absent means 4
}

// A random problem of the given form, with the kernel and its tensors.
struct Problem {
  nbits::Params p;
  OwnedTensor a, b, scales, zp, g_idx, y, bias;
  bool with_zp = false, with_g = false, with_bias = false;

  Problem(uint64_t rows, uint64_t k, uint64_t n, uint64_t bits, uint64_t bs, bool zero_points, bool groups,
          uint32_t seed = 1)
      : with_zp(zero_points), with_g(groups) {
    p = {k, n, bits, bs};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uf(-1.0f, 1.0f);
    std::vector<float> av(rows * k);
    for (float& v : av) v = uf(rng);
    a = OwnedTensor::of(DataType::Float32, {rows, k}, av);
    std::vector<uint8_t> bv(n * p.column_bytes());
    for (auto& v : bv) v = static_cast<uint8_t>(rng());
    b = OwnedTensor::of(DataType::Uint8, {n, p.k_blocks(), p.block_bytes()}, bv);
    std::vector<float> sv(n * p.k_blocks());
    for (float& v : sv) v = 0.01f + 0.1f * (uf(rng) + 1.0f);
    scales = OwnedTensor::of(DataType::Float32, {n, p.k_blocks()}, sv);
    std::vector<uint8_t> zv(n * p.zp_column_bytes());
    for (auto& v : zv) v = static_cast<uint8_t>(rng());
    zp = OwnedTensor::of(DataType::Uint8, {n, p.zp_column_bytes()}, zv);
    std::vector<int32_t> gv(k);
    for (uint64_t i = 0; i < k; ++i) gv[i] = static_cast<int32_t>((i * 7) % p.k_blocks());
    g_idx = OwnedTensor::of(DataType::Int32, {k}, gv);
    y = OwnedTensor::zeros(DataType::Float32, {rows, n});
    std::vector<float> biasv(n);
    for (float& v : biasv) v = uf(rng);
    bias = OwnedTensor::of(DataType::Float32, {n}, biasv);
  }

  // The scales stored as Float16 or BFloat16 (rounded from the f32 ones).
  void store_scales_as(DataType dtype) {
    std::vector<uint16_t> bits;
    for (float v : scales.get<float>())
      bits.push_back(dtype == DataType::Float16 ? support::f32_to_f16_bits(v) : support::f32_to_bf16_bits(v));
    scales = OwnedTensor::of(dtype, {p.N, p.k_blocks()}, bits);
  }

  std::unique_ptr<ep::Kernel> kernel(int64_t accuracy = 0, bool direct = false) const {
    NBitsSettings settings;
    settings.int4_direct = direct;
    auto k = build_matmul_nbits_kernel(
        node_with({int_attr("K", static_cast<int64_t>(p.K)), int_attr("N", static_cast<int64_t>(p.N)),
                   int_attr("bits", static_cast<int64_t>(p.bits)),
                   int_attr("block_size", static_cast<int64_t>(p.block_size)), int_attr("accuracy_level", accuracy)}),
        settings);
    return std::move(*k);
  }

  ep::EpResult<std::vector<float>> run(const ep::Kernel& k) {
    std::vector<ep::TensorView> in{a.view(), b.view(), scales.view(), with_zp ? zp.view() : absent_input(),
                                   with_g ? g_idx.view() : absent_input()};
    if (with_bias) in.push_back(bias.view());
    std::vector<ep::TensorViewMut> out{y.out()};
    auto r = k.execute(in, out);
    if (!r) return tl::unexpected(r.error());
    return y.get<float>();
  }
};

// Runs `pr` on the scalar bodies, then on the AVX2 and the best bodies, and
// fails where a wide body's output differs from the scalar one in any bit;
// the best bodies stay in force afterwards.
void expect_wide_bodies_match_scalar(Problem& pr, const ep::Kernel& kernel, const std::string& label) {
  using Bodies = MatMulNBitsKernel::Bodies;
  MatMulNBitsKernel::force_bodies(Bodies::Scalar);
  auto want = pr.run(kernel);
  ASSERT_TRUE(want) << label;
  for (Bodies b : {Bodies::Avx2, Bodies::Best}) {
    MatMulNBitsKernel::force_bodies(b);
    auto got = pr.run(kernel);
    ASSERT_TRUE(got) << label;
    ASSERT_EQ(got->size(), want->size()) << label;
    EXPECT_EQ(std::memcmp(got->data(), want->data(), want->size() * sizeof(float)), 0) << label;
  }
  MatMulNBitsKernel::force_bodies(Bodies::Best);
}

// The vector bodies follow the scalar references' order of operations, so
// they agree bit for bit: odd shapes, short last blocks, every row-tile
// size, both zero-point forms, f32 and 8-bit activations, the tile paths.
TEST(MatMulNBits, WideBodiesMatchTheScalarBits) {
  struct Case {
    uint64_t rows, k, n, bits, bs;
    bool zp;
    int64_t accuracy;
    bool direct;
  };
  const std::vector<Case> cases = {
      {1, 100, 37, 4, 32, false, 0, false},  {1, 4096, 33, 4, 64, true, 0, false},
      {15, 96, 19, 4, 32, true, 0, false},   {7, 200, 9, 4, 128, false, 0, false},
      {20, 160, 45, 4, 32, true, 0, false},  {37, 300, 23, 4, 16, true, 0, false},
      {3, 130, 21, 4, 32, true, 4, false},   {1, 64, 5, 4, 16, true, 4, false},
      {13, 512, 70, 4, 32, false, 4, false}, {1, 200, 37, 4, 32, true, 4, true},
      {1, 4096, 50, 8, 64, false, 4, true},  {1, 100, 33, 8, 32, true, 4, true},
      {1, 200, 37, 8, 16, true, 0, false},   {1, 200, 37, 8, 64, false, 2, false},
      {1, 4096, 9, 8, 32, true, 4, false},   {1, 300, 23, 2, 64, true, 0, false},
      {3, 1000, 17, 2, 128, false, 0, false},  {1, 130, 40, 8, 16, true, 2, false},
      {1, 70, 33, 2, 16, false, 0, false},   {150, 1000, 100, 4, 32, false, 0, false},
      {150, 1000, 100, 4, 32, true, 0, false},
      // Rows read in place, 4 x 2 columns a register: passes of quads, a
      // chunk of blocks left over, column groups that end in one column.
      {70, 288, 13, 4, 32, true, 0, false},    {5, 96, 8, 4, 32, false, 0, false},
      // One row of 8-bit activations over passes of four tiles, the tiles
      // left over and a short last block.
      {1, 1000, 100, 4, 32, true, 4, false},   {1, 1000, 100, 4, 32, false, 4, false},
      {1, 4096, 70, 4, 256, false, 4, false},
      // Two regions of whole tiles read side by side, and the tiles and the
      // part of one left over.
      {1, 576, 200, 4, 32, false, 4, false},   {1, 96, 520, 4, 64, true, 4, false}};
  for (const Case& c : cases) {
    Problem pr(c.rows, c.k, c.n, c.bits, c.bs, c.zp, false);
    auto kernel = pr.kernel(c.accuracy, c.direct);
    expect_wide_bodies_match_scalar(
        pr, *kernel, fmt::format("{}x{}x{} bits {} block {}", c.rows, c.k, c.n, c.bits, c.bs));
  }
}

// One row of 8-bit activations against 4-bit weights at the extremes of
// the 32-bit block sums: every nibble 15 and every activation the largest
// code, in blocks as long as the one-row body takes and in longer ones
// (which fall back to the many-row kernel). Bit for bit against the scalar
// reference.
TEST(MatMulNBits, OneRowInt8ProductHoldsItsSumsAtTheBlockLimit) {
  using Bodies = MatMulNBitsKernel::Bodies;
  for (uint64_t bs : {uint64_t{131072}, uint64_t{262144}}) {
    for (bool zp : {false, true}) {
      Problem pr(1, bs, 64, 4, bs, zp, false);
      pr.a = OwnedTensor::of(DataType::Float32, {1, bs}, std::vector<float>(bs, 1.0f));
      pr.b = OwnedTensor::of(DataType::Uint8, {64, 1, bs / 2}, std::vector<uint8_t>(64 * bs / 2, 0xFF));
      auto kernel = pr.kernel(4);
      MatMulNBitsKernel::force_bodies(Bodies::Scalar);
      auto want = pr.run(*kernel);
      MatMulNBitsKernel::force_bodies(Bodies::Best);
      auto got = pr.run(*kernel);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want) << "block " << bs << " zero points " << zp;
    }
  }
}

// The many-row 4-bit body (rows along the lanes) against the scalar
// reference, bit for bit, over every length of the short last block
// (K mod 32 = 0 .. 31), with and without zero points and bias, every scale
// type, one to three row tiles (full, partial, odd counts) and column
// counts that end a pass early or leave one or two columns over.
TEST(MatMulNBits, ManyRowBodyMatchesTheScalarBitsForEveryBlockShape) {
  using Bodies = MatMulNBitsKernel::Bodies;
  const uint64_t rows_cases[] = {4, 20, 33, 48};
  const uint64_t n_cases[] = {50, 97, 100, 145};
  int i = 0;
  for (uint64_t r = 0; r < 32; ++r) {
    for (DataType scale_type : {DataType::Float32, DataType::Float16, DataType::BFloat16}) {
      for (bool zp : {false, true}) {
        const uint64_t rows = rows_cases[i % 4], n = n_cases[(i / 4) % 4];
        ++i;
        Problem pr(rows, 64 + r, n, 4, 32, zp, false, static_cast<uint32_t>(i));
        if (scale_type != DataType::Float32) pr.store_scales_as(scale_type);
        pr.with_bias = i % 2 == 0;
        auto kernel = pr.kernel(0);
        MatMulNBitsKernel::force_bodies(Bodies::Scalar);
        auto want = pr.run(*kernel);
        MatMulNBitsKernel::force_bodies(Bodies::Best);
        auto got = pr.run(*kernel);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(*got, *want) << rows << "x" << 64 + r << "x" << n << " zero points " << zp << " scales "
                               << ir::data_type_name(scale_type);
      }
    }
  }
}

// The one-row 4-bit body (four columns per register, sixteen columns'
// block results gathered for the finishing steps) against the scalar
// reference, bit for bit: long rows and a short last block, column counts
// that leave quads and single columns over, every scale type, with and
// without zero points and bias.
TEST(MatMulNBits, OneRowBodyMatchesTheScalarBits) {
  using Bodies = MatMulNBitsKernel::Bodies;
  struct Case {
    uint64_t k, n;
  };
  const Case cases[] = {{4096, 64}, {4096 + 17, 53}, {2080, 39}, {33, 16}, {64 * 65, 18}};
  uint32_t seed = 7;
  for (const Case& c : cases) {
    for (DataType scale_type : {DataType::Float32, DataType::Float16, DataType::BFloat16}) {
      for (bool zp : {false, true}) {
        Problem pr(1, c.k, c.n, 4, 32, zp, false, ++seed);
        if (scale_type != DataType::Float32) pr.store_scales_as(scale_type);
        pr.with_bias = seed % 2 == 0;
        auto kernel = pr.kernel(0);
        MatMulNBitsKernel::force_bodies(Bodies::Scalar);
        auto want = pr.run(*kernel);
        MatMulNBitsKernel::force_bodies(Bodies::Best);
        auto got = pr.run(*kernel);
        ASSERT_TRUE(want && got);
        ASSERT_EQ(got->size(), want->size());
        EXPECT_EQ(std::memcmp(got->data(), want->data(), want->size() * sizeof(float)), 0)
            << "1x" << c.k << "x" << c.n << " zero points " << zp << " scales " << ir::data_type_name(scale_type);
      }
    }
  }
}

// A BFloat16 scale holding a signalling NaN is read as a quiet NaN, by the
// one-row body's scale tables as by the scalar reference: the same bits,
// and only the two columns with such a scale are NaN.
TEST(MatMulNBits, OneRowBodyQuietsASignallingBFloat16Scale) {
  using Bodies = MatMulNBitsKernel::Bodies;
  Problem pr(1, 4096, 48, 4, 32, true, false, 5);
  std::vector<uint16_t> bits;
  for (float v : pr.scales.get<float>()) bits.push_back(support::f32_to_bf16_bits(v));
  const uint64_t kb = pr.p.k_blocks();
  bits[3 * kb + 5] = 0x7F81;
  bits[20 * kb + 70] = 0xFF81;
  pr.scales = OwnedTensor::of(DataType::BFloat16, {pr.p.N, kb}, bits);
  auto kernel = pr.kernel(0);
  MatMulNBitsKernel::force_bodies(Bodies::Scalar);
  auto want = pr.run(*kernel);
  MatMulNBitsKernel::force_bodies(Bodies::Best);
  auto got = pr.run(*kernel);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(std::memcmp(got->data(), want->data(), want->size() * sizeof(float)), 0);
  for (uint64_t n = 0; n < pr.p.N; ++n) {
    uint32_t u;
    std::memcpy(&u, &(*got)[n], 4);
    const bool nan = std::isnan((*got)[n]);
    EXPECT_EQ(nan, n == 3 || n == 20) << n;
    if (nan) {
      EXPECT_NE(u & 0x00400000u, 0u) << n;
    }
  }
}

// A single row on a thread marked for decode runs its columns on the
// persistent decode pool; without the mark, on the task pool. Every column
// is one output, so the bits agree. Cases big enough to split on either.
TEST(MatMulNBits, DecodePoolAndTaskPoolGiveTheSameBits) {
  struct Case {
    uint64_t k, n, bits, bs;
    bool zp;
    int64_t accuracy;
    bool direct = false;  // the tile layouts (CORVANE_CPU_ARM64_INT4_DIRECT)
  };
  const std::vector<Case> cases = {{512, 1037, 4, 32, true, 0},        {512, 1037, 4, 32, false, 4},
                                   {512, 1037, 8, 32, true, 0},        {512, 1037, 8, 32, true, 2},
                                   {512, 1037, 2, 64, true, 0},        {300, 1037, 4, 16, true, 0},
                                   {512, 1037, 4, 32, true, 4, true},  {512, 1037, 4, 64, false, 4, true},
                                   {512, 1037, 8, 32, false, 4, true}, {512, 1037, 8, 64, true, 4, true}};
  for (const Case& c : cases) {
    Problem pr(1, c.k, c.n, c.bits, c.bs, c.zp, false);
    auto kernel = pr.kernel(c.accuracy, c.direct);
    auto task_pool = pr.run(*kernel);
    ASSERT_TRUE(task_pool);
    decode::DecodeThreadScope scope;
    const decode::SpmdPool* pool = decode::usable_spmd_pool();
    const uint64_t before = pool ? pool->shared().dispatches.v.load() : 0;
    auto pooled = pr.run(*kernel);
    ASSERT_TRUE(pooled);
    EXPECT_EQ(*pooled, *task_pool) << c.bits << " bits, accuracy " << c.accuracy << ", tiles " << c.direct;
    if (pool != nullptr && pool->workers() >= 2) {
      EXPECT_GT(pool->shared().dispatches.v.load(), before);
    }
  }
}

// The direct 4-bit path reads B and the scales in place; a strided view of
// either is served by the dense path instead, with the dense path's bits.
TEST(MatMulNBits, StridedWeightInputsTakeTheDensePath) {
  Problem pr(1, 256, 48, 4, 32, true, false, 5);
  auto dense = pr.run(*pr.kernel(1));
  ASSERT_TRUE(dense) << dense.error().message();
  // The scales stored as [k_blocks, N] and read through a transposed view.
  const std::vector<float> sv = pr.scales.get<float>();
  std::vector<float> tv(sv.size());
  const uint64_t kb = pr.p.k_blocks();
  for (uint64_t n = 0; n < pr.p.N; ++n)
    for (uint64_t j = 0; j < kb; ++j) tv[j * pr.p.N + n] = sv[n * kb + j];
  pr.scales = OwnedTensor::of(DataType::Float32, {kb, pr.p.N}, tv).transposed();
  auto strided = pr.run(*pr.kernel(0));
  ASSERT_TRUE(strided) << strided.error().message();
  EXPECT_EQ(*strided, *dense);
}

TEST(MatMulNBits, GroupIndexOutOfRange) {
  Problem pr(1, 64, 4, 4, 32, false, true);
  for (int32_t bad : {2, -1}) {
    auto g = pr.g_idx.get<int32_t>();
    g[5] = bad;
    pr.g_idx = OwnedTensor::of(DataType::Int32, {64}, g);
    // Constant weights: the failed preparation is not kept, so every run
    // refuses the same way.
    auto kernel = pr.kernel();
    kernel->set_constant_inputs(std::vector<uint8_t>{0, 1, 1, 1, 1});
    for (int run = 0; run < 2; ++run) {
      auto r = pr.run(*kernel);
      ASSERT_FALSE(r);
      EXPECT_EQ(failed_text(r.error()), fmt::format("MatMulNBits: g_idx[5]={} is outside 0..2", bad));
    }
  }
}

TEST(MatMulNBits, RunRefusalsNameTheInput) {
  Problem pr(2, 100, 3, 4, 32, true, false);
  auto kernel = pr.kernel();
  const auto refuse = [&](const std::string& text) {
    auto r = pr.run(*kernel);
    ASSERT_FALSE(r);
    EXPECT_EQ(failed_text(r.error()), text);
    pr = Problem(2, 100, 3, 4, 32, true, false);
  };
  pr.b = OwnedTensor::zeros(DataType::Uint8, {3, 4, 15});
  refuse("MatMulNBits: B must have shape [3, 4, 16], got [3, 4, 15]");
  pr.scales = OwnedTensor::zeros(DataType::Float32, {11});
  refuse("MatMulNBits: scales must have shape [12] or [3, 4], got [11]");
  pr.zp = OwnedTensor::zeros(DataType::Uint8, {3, 1});
  refuse("MatMulNBits: zero_points must have shape [6] or [3, 2], got [3, 1]");
  pr.a = OwnedTensor::zeros(DataType::Float32, {2, 99});
  refuse("MatMulNBits: A must have rank >= 1 and last dimension K=100, got [2, 99]");
  pr.a = OwnedTensor::zeros(DataType::Int32, {2, 100});
  refuse("MatMulNBits: A must have dtype Float32, Float16, or BFloat16, got Int32");
  pr.y = OwnedTensor::zeros(DataType::Float32, {2, 4});
  refuse("MatMulNBits: Y must have shape [2, 3], got [2, 4]");
  pr.with_g = true;
  pr.g_idx = OwnedTensor::zeros(DataType::Int32, {101});
  refuse("MatMulNBits: g_idx must have shape [100] or [128], got [101]");
}

TEST(MatMulNBits, ConstantWeightsArePreparedOnce) {
  // 8-bit weights, one row: the prepared form is kept only when B, scales and
  // zero points are all flagged constant.
  Problem pr(1, 64, 6, 8, 16, true, false);
  auto kernel = pr.kernel();
  auto* nb = const_cast<MatMulNBitsKernel*>(kernel->as_any().get<MatMulNBitsKernel>());
  nb->set_constant_inputs(std::vector<uint8_t>{0, 1, 1, 0});
  auto first = pr.run(*kernel);
  ASSERT_TRUE(first);
  EXPECT_FALSE(nb->has_u8());
  nb->set_constant_inputs(std::vector<uint8_t>{0, 1, 1, 1});
  auto second = pr.run(*kernel);
  ASSERT_TRUE(second);
  EXPECT_TRUE(nb->has_u8());
  EXPECT_EQ(*first, *second);
}

TEST(MatMulNBits, TileLayoutsHoldEveryWeight) {
  // Both 4-bit tile layouts and the 8-bit one, read back by their layout's
  // definition: every element's value less the default zero point (0 past
  // K), and the per-block sums of the unpaired form; whole blocks, a block
  // cut by K, blocks of 8 to 64.
  struct Case {
    uint64_t k, n, bits, bs;
  };
  for (Case c : {Case{64, 19, 4, 32}, Case{300, 17, 4, 16}, Case{96, 5, 4, 8}, Case{128, 33, 4, 64},
                 Case{100, 18, 8, 32}}) {
    Problem pr(1, c.k, c.n, c.bits, c.bs, false, false, 3);
    const nbits::Params& p = pr.p;
    const std::vector<uint8_t> bv = pr.b.get<uint8_t>();
    const std::vector<float> sv = pr.scales.get<float>();
    const nbits::Weights w{bv, sv.data(), nbits::ScaleType::F32, {}};
    const uint64_t pk = p.padded_k(), kb = p.k_blocks(), half = p.default_zero_point();
    auto want = [&](uint64_t n, uint64_t k) {
      return k < p.K ? static_cast<int32_t>(nbits::element(p, bv, n, k)) - static_cast<int32_t>(half) : 0;
    };
    for (bool paired : {false, true}) {
      if (paired && (c.bits != 4 || c.bs % 8 != 0)) continue;
      const nbits::TileLayout t = paired ? nbits::pack_int8(p, w) : nbits::pack_tiles(p, w);
      for (uint64_t n = 0; n < p.N; ++n) {
        const uint64_t tile = n / 16, col = n % 16;
        for (uint64_t b = 0; b < kb; ++b) {
          int32_t sum = 0;
          for (uint64_t k = b * p.block_size; k < (b + 1) * p.block_size; ++k) {
            int32_t got;
            if (paired) {
              const uint8_t byte = t.bytes[(tile * (pk / 4) + k / 8 * 2) * 32 + col * 4 + k % 4];
              got = static_cast<int32_t>((k / 4) % 2 ? byte >> 4 : byte & 0xF) - 8;
            } else if (c.bits == 8) {
              got = static_cast<int8_t>(t.bytes[(tile * (pk / 4) + k / 4) * 64 + col * 4 + k % 4]);
            } else {
              const uint8_t byte = t.bytes[(tile * (pk / 4) + k / 4) * 32 + col * 2 + (k % 4) / 2];
              got = static_cast<int32_t>(k % 2 ? byte >> 4 : byte & 0xF) - 8;
            }
            ASSERT_EQ(got, want(n, k)) << "k=" << c.k << " bits=" << c.bits << " bs=" << c.bs << " paired=" << paired
                                       << " at n=" << n << " k=" << k;
            sum += got;
          }
          const uint64_t e = (tile * kb + b) * 16 + col;
          EXPECT_EQ(t.scales[e], sv[n * kb + b]);
          if (!paired) {
            EXPECT_EQ(t.sums[e], sum) << "n=" << n << " block " << b;
          }
        }
      }
    }
  }
}

TEST(MatMulNBits, KernelsOfOneNodeShareTheirPreparation) {
  // A kernel per input shape: the second finds the first one's prepared
  // weight under the weights' identities and gives the same rows; releasing
  // the owner drops the shared form.
  Problem pr(1, 256, 40, 4, 32, true, false);
  const uint64_t owner = ep::next_weight_owner_id();
  auto identities = [&](ep::Kernel& kernel) {
    kernel.set_constant_inputs(std::vector<uint8_t>{0, 1, 1, 1});
    std::vector<std::optional<ep::ConstantInput>> constants(4);
    for (uint64_t i = 1; i <= 3; ++i) constants[i] = ep::ConstantInput{{}, {}, DataType::Uint8, owner, i};
    ASSERT_TRUE(kernel.prepare(constants, nullptr));
  };
  const size_t before = shared_nbits_form_count();
  auto one_row = pr.kernel(4);
  identities(*one_row);
  auto want = pr.run(*one_row);
  ASSERT_TRUE(want);
  EXPECT_EQ(shared_nbits_form_count(), before + 1);
  Problem three = pr;
  three.a = OwnedTensor::of(DataType::Float32, {3, 256}, [&] {
    std::vector<float> v = pr.a.get<float>();
    for (int r = 0; r < 2; ++r) v.insert(v.end(), v.begin(), v.begin() + 256);
    return v;
  }());
  three.y = OwnedTensor::zeros(DataType::Float32, {3, 40});
  auto rows = pr.kernel(4);
  identities(*rows);
  auto got = three.run(*rows);
  ASSERT_TRUE(got);
  EXPECT_EQ(shared_nbits_form_count(), before + 1) << "the second kernel prepared nothing of its own";
  for (uint64_t r = 0; r < 3; ++r)
    EXPECT_EQ(std::vector<float>(got->begin() + r * 40, got->begin() + (r + 1) * 40), *want) << "row " << r;
  release_nbits_weights(owner);
  EXPECT_EQ(shared_nbits_form_count(), before);
}

TEST(MatMulNBits, ConcurrentRunsShareOnePreparation) {
  // Several threads run one kernel whose constant 4-bit weight is prepared
  // for 8-bit activations on first use; every run sees the same values.
  Problem pr(1, 256, 40, 4, 32, true, false);
  auto kernel = pr.kernel(4);
  kernel->set_constant_inputs(std::vector<uint8_t>{0, 1, 1, 1});
  auto want = pr.run(*kernel);
  ASSERT_TRUE(want);
  auto fresh = pr.kernel(4);
  fresh->set_constant_inputs(std::vector<uint8_t>{0, 1, 1, 1});
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      Problem mine = pr;  // own output buffer
      for (int i = 0; i < 5; ++i) {
        auto r = mine.run(*fresh);
        if (r) got[t] = *r;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, *want);
  EXPECT_TRUE(fresh->as_any().get<MatMulNBitsKernel>()->has_int8());
}

}  // namespace
}  // namespace ostrel::cpu

namespace ostrel::cpu {
namespace {

// The vector row quantisers store what the scalar one does: halves round
// away from zero, NaN and infinity handled, short and empty blocks, in
// rows short of sixteen blocks and in rows long enough for the sixteen-block
// form (with a zero block and NaN and infinity inside it), in blocks of 16
// to 128 (the AVX2 form takes any multiple of 8, the AVX-512 one of 16).
TEST(MatMulNBits, RowQuantisersAgree) {
  using Quantiser = void (*)(const nbits::Params&, const float*, int8_t*, float*, int32_t*);
  std::vector<std::pair<const char*, Quantiser>> forms;
  if (__builtin_cpu_supports("avx2")) forms.emplace_back("avx2", &nbits::quantize_row_i8_avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    forms.emplace_back("avx512", &nbits::quantize_row_i8_avx512);
  if (forms.empty()) GTEST_SKIP();
  for (uint64_t bs : {uint64_t{16}, uint64_t{32}, uint64_t{128}}) {
    for (uint64_t k : {uint64_t{100}, uint64_t{1124}, uint64_t{1131}}) {
      nbits::Params p{k, 1, 4, bs};
      const uint64_t kb = p.k_blocks();
      std::vector<float> row(k);
      std::mt19937 rng(static_cast<uint32_t>(3 + k + bs));
      std::uniform_real_distribution<float> u(-3.0f, 3.0f);
      for (float& v : row) v = u(rng);
      row[3] = 0.5f * 3.0f / 127.0f;  // exactly half a step of the block's amax 3
      row[1] = 3.0f;
      row[2] = -3.0f;
      row[40] = std::numeric_limits<float>::quiet_NaN();
      row[70] = std::numeric_limits<float>::infinity();
      for (uint64_t i = k - 4; i < k; ++i) row[i] = 0.0f;  // an all-zero short block
      if (k > 1000) {
        for (uint64_t i = 128; i < 256; ++i) row[i] = 0.0f;  // an all-zero whole block
        row[600] = std::numeric_limits<float>::quiet_NaN();
        row[601] = -std::numeric_limits<float>::infinity();
        // A block whose amax is 127: r = 1, so these products are exact
        // halves and must round away from zero.
        for (uint64_t i = 768; i < 768 + bs && i < k; ++i) row[i] = static_cast<float>(static_cast<int>(i % 250) - 125) + 0.5f;
        row[768] = 127.0f;
      }
      std::vector<int8_t> qs(kb * bs);
      std::vector<float> ss(kb);
      std::vector<int32_t> sums_s(kb);
      nbits::quantize_row_i8_scalar(p, row, qs.data(), ss.data(), sums_s.data());
      for (const auto& [name, form] : forms) {
        if (bs % 16 != 0 && std::string_view(name) == "avx512") continue;
        std::vector<int8_t> qv(kb * bs, 99);
        std::vector<float> sv(kb);
        std::vector<int32_t> sums_v(kb);
        form(p, row.data(), qv.data(), sv.data(), sums_v.data());
        EXPECT_EQ(qs, qv) << name << " K " << k << " block " << bs;
        EXPECT_EQ(std::memcmp(ss.data(), sv.data(), kb * sizeof(float)), 0) << name << " K " << k << " block " << bs;
        EXPECT_EQ(sums_s, sums_v) << name << " K " << k << " block " << bs;
      }
      if (bs == 32 && k % 32 == 4) {
        EXPECT_EQ(qs[1], 127);
        EXPECT_EQ(qs[2], -127);
        EXPECT_EQ(qs[40], 0);
        EXPECT_EQ(ss[kb - 1], 0.0f);
      }
    }
  }
}

// The integer sums of the AVX2 bodies at the extremes of their 16-bit
// partial sums: every weight at its largest or smallest code and every
// activation at the largest code of either sign (all equal, so each
// quantises to ±127 or the asymmetric row's ends), in blocks of 32 and 256,
// for the 8-bit-activation products of 4-bit weights (both layouts), the
// 8-bit tile layout and the 16-bit-activation product of 8-bit weights.
TEST(MatMulNBits, Avx2IntegerSumsHoldAtTheExtremes) {
  using Bodies = MatMulNBitsKernel::Bodies;
  struct Path {
    uint64_t bits;
    int64_t accuracy;
    bool direct;
  };
  const Path paths[] = {{4, 4, false}, {4, 4, true}, {8, 4, true}, {8, 2, false}};
  for (const Path& path : paths) {
    for (uint64_t bs : {uint64_t{32}, uint64_t{256}}) {
      for (uint8_t byte : {uint8_t{0xFF}, uint8_t{0x00}}) {
        for (float act : {1.0f, -1.0f}) {
          Problem pr(1, 2 * bs, 40, path.bits, bs, byte == 0, false);
          pr.a = OwnedTensor::of(DataType::Float32, {1, 2 * bs}, std::vector<float>(2 * bs, act));
          pr.b = OwnedTensor::of(DataType::Uint8, {40, pr.p.k_blocks(), pr.p.block_bytes()},
                                 std::vector<uint8_t>(40 * pr.p.column_bytes(), byte));
          auto kernel = pr.kernel(path.accuracy, path.direct);
          MatMulNBitsKernel::force_bodies(Bodies::Scalar);
          auto want = pr.run(*kernel);
          MatMulNBitsKernel::force_bodies(Bodies::Avx2);
          auto got = pr.run(*kernel);
          MatMulNBitsKernel::force_bodies(Bodies::Best);
          ASSERT_TRUE(want && got);
          EXPECT_EQ(std::memcmp(got->data(), want->data(), want->size() * sizeof(float)), 0)
              << "bits " << path.bits << " tiles " << path.direct << " block " << bs << " byte " << int{byte}
              << " activation " << act;
        }
      }
    }
  }
}

// Random problems over every product the kernel has: 2-, 4- and 8-bit
// weights, blocks of 16 to 256, with and without zero points and bias,
// one row and several, accuracy levels 0, 2 and 4, both tile layouts, every
// scale type,
// K and N off every tile and block boundary. The AVX2 bodies and the
// widest ones return the scalar references' bits.
TEST(MatMulNBits, RandomShapesMatchTheScalarBits) {
  std::mt19937 rng(2024);
  const uint64_t blocks[] = {16, 32, 64, 128, 256};
  const uint64_t widths[] = {2, 4, 8};
  const int64_t levels[] = {0, 2, 4};
  for (int i = 0; i < 160; ++i) {
    const uint64_t bits = widths[rng() % 3], bs = blocks[rng() % 5];
    const uint64_t rows = rng() % 3 == 0 ? 1 + rng() % 40 : 1;
    const uint64_t k = 1 + rng() % 700, n = 1 + rng() % 90;
    const bool zp = rng() % 2 == 0, direct = rng() % 4 == 0 && rows == 1 && bs % 32 == 0 && bits != 2;
    const int64_t accuracy = direct ? 4 : levels[rng() % 3];
    Problem pr(rows, k, n, bits, bs, zp, false, static_cast<uint32_t>(i + 100));
    pr.with_bias = rng() % 2 == 0;
    const DataType scale_types[] = {DataType::Float32, DataType::Float16, DataType::BFloat16};
    const DataType scale_type = scale_types[rng() % 3];
    if (scale_type != DataType::Float32) pr.store_scales_as(scale_type);
    auto kernel = pr.kernel(accuracy, direct);
    expect_wide_bodies_match_scalar(
        pr, *kernel,
        fmt::format("{}x{}x{} bits {} block {} zero points {} accuracy {} tiles {} scales {}", rows, k, n, bits, bs,
                    zp, accuracy, direct, ir::data_type_name(scale_type)));
  }
}

}  // namespace
}  // namespace ostrel::cpu
