// The QMoE weight-offload road: taken only when every bank is a window of a
// mapped file, with results equal to the ordinary road, routed expert
// windows recorded once, mapped reads counted per dequantisation and the
// process budget totals following the cache; the bank storage choice, the
// cache key order and the budget accounting's rollback.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "ostrel/ep_cpu/kernels/frame/test_views.h"
#include "ostrel/ep_cpu/kernels/moe/moe_kernels.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_bank.h"
#include "ostrel/ep_cpu/kernels/moe/qmoe_host_cache.h"
#include "ostrel/ep_cpu/kernels/moe/weight_offload.h"
#include "testing/scoped_env.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;
using testing::OwnedTensor;

// Each expert has an fc1 of 32 rows by 64 inputs (2 blocks per row) and an fc2 of 64 rows by 32
// inputs (1 block). At 4 bits per weight the windows come to 1024 + 256 + 1024 + 256 = 2560 bytes.
constexpr uint64_t kE = 4, kH = 64, kI = 32, kBlock = 32, kRows = 3;
// Bytes of one expert's windows: fc1 and fc2 packed rows and scales.
constexpr uint64_t kExpertWindowBytes = kI * kH / 2 + kI * (kH / kBlock) * 4 + kH * kI / 2 + kH * (kI / kBlock) * 4;

// Random packed weights and scales for four experts, fixed by the seed. `z1` holds zero points for
// fc1 alone and is not among the layer_views tensors.
struct Layer {
  OwnedTensor w1, s1, w2, s2, z1;
  explicit Layer(uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(0.01f, 0.1f);
    auto bytes = [&](uint64_t n) {
      std::vector<uint8_t> v(n);
      for (auto& b : v) b = static_cast<uint8_t>(byte(gen));
      return v;
    };
    auto scales = [&](uint64_t n) {
      std::vector<float> v(n);
      for (auto& s : v) s = scale(gen);
      return v;
    };
    // Two 4-bit values share a byte, so 64 inputs take 32 bytes and the shape is [4, 32, 32].
    w1 = OwnedTensor::of(DataType::Uint8, {kE, kI, kH / 2}, bytes(kE * kI * kH / 2));
    s1 = OwnedTensor::of(DataType::Float32, {kE, kI, kH / kBlock}, scales(kE * kI * kH / kBlock));
    w2 = OwnedTensor::of(DataType::Uint8, {kE, kH, kI / 2}, bytes(kE * kH * kI / 2));
    s2 = OwnedTensor::of(DataType::Float32, {kE, kH, kI / kBlock}, scales(kE * kH * kI / kBlock));
    // Two blocks per row at 4 bits each fill one zero-point byte.
    z1 = OwnedTensor::of(DataType::Uint8, {kE, kI, 1}, bytes(kE * kI));
  }
};

// The layer's tensors as views; with a mapping id, as consecutive windows of
// one mapped file.
std::vector<ep::TensorView> layer_views(const Layer& l, std::optional<uint64_t> mapping) {
  // This order (fc1 weights and scales, then fc2's) is what the tests index by. The tensors take
  // 4096, 1024, 4096 and 1024 bytes, so the windows start at 0, 4096, 5120 and 9216. No file is
  // opened: the region only labels the view, whose data pointer stays as it was.
  std::vector<ep::TensorView> v = {l.w1.view(), l.s1.view(), l.w2.view(), l.s2.view()};
  uint64_t offset = 0;
  for (auto& view : v) {
    const uint64_t len = *view.byte_len();
    if (mapping) view.mapped = ep::MappedRegion{*mapping, offset, len};
    offset += len;
  }
  return v;
}

// Everything but the offload switch, the cache and the prefetch switch is fixed, so two kernels
// built here differ only in the road they take to the weights.
std::unique_ptr<ep::Kernel> qmoe(bool offload, std::shared_ptr<QmoeHostCache> cache, bool prefetch = false) {
  QmoeSettings s;
  s.moe.k = 2;
  s.moe.normalize_routing_weights = true;
  s.expert_weight_bits = 4;
  s.block_size = kBlock;
  s.node_id = 5;
  s.offload = offload;
  s.prefetch = prefetch;
  s.cache = std::move(cache);
  return make_qmoe_kernel(std::move(s));
}

// One execution; `router` picks the experts (top 2 of each row).
std::vector<float> run(const ep::Kernel& kernel, const std::vector<ep::TensorView>& layer,
                       const std::vector<float>& router, uint32_t seed) {
  // The seed settles the input rows, so two kernels run with the same seed and router see
  // identical inputs and their outputs can be compared exactly.
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0, 1);
  std::vector<float> x(kRows * kH);
  for (auto& v : x) v = nd(gen);
  const OwnedTensor xt = OwnedTensor::of(DataType::Float32, {kRows, kH}, x);
  const OwnedTensor rt = OwnedTensor::of(DataType::Float32, {kRows, kE}, router);
  OwnedTensor y = OwnedTensor::zeros(DataType::Float32, {kRows, kH});
  // The empty view keeps the place of the optional input between fc1's tensors and fc2's.
  std::vector<ep::TensorView> in = {xt.view(), rt.view(), layer[0], layer[1], ep::TensorView{}, layer[2], layer[3]};
  ep::TensorViewMut out[] = {y.out()};
  auto r = kernel.execute(in, out);
  // A refusal is recorded as a test failure without ending the run; the output is then returned as
  // it stands.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return y.get<float>();
}

// Rows routed to experts {0, 1} and {1, 2}; then {2, 3}.
const std::vector<float> kFirst = {3, 2, 0, 0, 0, 3, 2, 0, 3, 2, 0, 0};
// All three rows pick experts 2 and 3, the middle one with 3 ahead of 2.
const std::vector<float> kSecond = {0, 0, 3, 2, 0, 0, 2, 3, 0, 0, 3, 2};

TEST(QmoeOffload, MappedBanksTakeTheCacheRoadWithEqualResults) {
  const Layer layer(1);
  const auto mapped = layer_views(layer, 9001);
  auto cache = std::make_shared<QmoeHostCache>();
  // Dequantised size: 4 × (2048 + 2048) = 16384 bytes of floats, against 2560 packed. The budget
  // set below therefore holds exactly two experts.
  const uint64_t expert_bytes = 4 * (kI * kH + kH * kI);
  velk::testing::ScopedEnv budget("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", std::to_string(2 * expert_bytes));
  auto direct = qmoe(false, nullptr);
  auto offload = qmoe(true, cache);
  // These counters belong to the process, and other tests may have moved them, so the checks below
  // compare differences from here.
  const uint64_t windows0 = WeightOffload::mapped_bytes(), reads0 = WeightOffload::mapped_read_bytes();
  const uint64_t budget0 = HostCacheBudget::budget_total(), owned0 = HostCacheBudget::owned_total();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(*offload, mapped, kFirst, i), run(*direct, mapped, kFirst, i)) << i;
  // Experts 0, 1 and 2 were routed: each window is recorded once.
  EXPECT_EQ(WeightOffload::mapped_bytes() - windows0, 3 * kExpertWindowBytes);
  // Dequantised at the first miss and again when admitted at the second;
  // the third run hits experts 0 and 1 (2 stays out: the budget holds two).
  EXPECT_GE(cache->hits(), 2u);
  // Each miss dequantises its expert once and reads all of that expert's windows, while a hit
  // reads none. The bytes read must therefore be a whole number of experts, equal to the misses.
  const uint64_t reads = WeightOffload::mapped_read_bytes() - reads0;
  EXPECT_EQ(reads % kExpertWindowBytes, 0u);
  EXPECT_EQ(reads / kExpertWindowBytes, cache->misses());

  // Once the hits' protection has run out, expert 2 displaces a resident one.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run(*offload, mapped, kSecond, i), run(*direct, mapped, kSecond, i)) << i;
  // Only expert 3 is new, expert 2 having been recorded in the first runs. Four experts make 10240
  // bytes, the full length of the four tensors.
  EXPECT_EQ(WeightOffload::mapped_bytes() - windows0, 4 * kExpertWindowBytes);
  EXPECT_GE(cache->evictions(), 1u);
  EXPECT_LE(cache->owned_bytes(), 2 * expert_bytes);
  // The process totals match what the cache holds after its evictions.
  EXPECT_EQ(HostCacheBudget::owned_total() - owned0, cache->owned_bytes());
  EXPECT_EQ(HostCacheBudget::budget_total() - budget0, 2 * expert_bytes);
  // The kernel shares ownership of the cache, so its destructor, which withdraws the cache's share
  // of the totals, runs only when both pointers are gone.
  cache.reset();
  offload.reset();
  EXPECT_EQ(HostCacheBudget::owned_total(), owned0);
  EXPECT_EQ(HostCacheBudget::budget_total(), budget0);

  // With the prefetch worker and a budget of 0 (nothing resident).
  auto none = std::make_shared<QmoeHostCache>();
  velk::testing::ScopedEnv nothing("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", "0");
  auto worker = qmoe(true, none, true);
  EXPECT_EQ(run(*worker, mapped, kFirst, 7), run(*direct, mapped, kFirst, 7));
  EXPECT_EQ(none->owned_bytes(), 0u);
  // Expert 1 is picked by all three rows and still counts as one access: experts 0, 1 and 2 miss
  // once each.
  EXPECT_EQ(none->misses(), 3u);
}

TEST(QmoeOffload, WeightsInMemoryTakeTheOrdinaryRoad) {
  const Layer layer(2);
  const auto plain = layer_views(layer, std::nullopt);
  auto cache = std::make_shared<QmoeHostCache>();
  // 1 GiB leaves ample room, so the cache staying untouched comes from the unmapped tensors and
  // not from the budget.
  velk::testing::ScopedEnv budget("CORVANE_WEIGHT_OFFLOAD_HOST_BYTES", "1073741824");
  auto offload = qmoe(true, cache);
  auto direct = qmoe(false, nullptr);
  const uint64_t windows0 = WeightOffload::mapped_bytes(), reads0 = WeightOffload::mapped_read_bytes();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(*offload, plain, kFirst, i), run(*direct, plain, kFirst, i));
  EXPECT_EQ(WeightOffload::mapped_bytes(), windows0);
  EXPECT_EQ(WeightOffload::mapped_read_bytes(), reads0);
  // Neither a hit nor a miss: the cache was not asked at all.
  EXPECT_EQ(cache->misses() + cache->hits(), 0u);
}

TEST(QmoeOffload, BankStorageChoice) {
  const Layer layer(3);
  const auto mapped = layer_views(layer, 9002);
  auto bank = build_projection_bank("fc1", mapped[0], mapped[1], nullptr, kE, kI, kH, 4, kBlock, true);
  ASSERT_TRUE(bank);
  EXPECT_TRUE(bank->pageable);
  // The same address shows that the mapped bytes are borrowed and not copied.
  EXPECT_EQ(bank->weights.data(), reinterpret_cast<const uint8_t*>(mapped[0].data));
  ASSERT_EQ(bank->source_regions.size(), 2u);
  // Region 1 is the scales. They begin where the weights end, so their offset, 4096, equals the
  // length of the weights, and their own length is 1024.
  EXPECT_EQ(bank->source_regions[1], std::make_tuple(uint64_t{9002}, *mapped[0].byte_len(), *mapped[1].byte_len()));
  ASSERT_EQ(bank->catalogs[0].status.ranges.size(), kE);
  // Expert 2 follows two experts of 1024 bytes each, so its range starts at 2048.
  EXPECT_EQ(bank->catalogs[0].status.ranges[2].offset, 2 * kI * kH / 2);
  // The same tensors with offload off, or with zero points in memory.
  auto off = build_projection_bank("fc1", mapped[0], mapped[1], nullptr, kE, kI, kH, 4, kBlock, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->pageable);
  EXPECT_TRUE(off->source_regions.empty());
  // This view carries no mapped region, and one such tensor is enough to make the whole bank
  // unpageable, although weights and scales are mapped.
  const ep::TensorView zp = layer.z1.view();
  auto mixed = build_projection_bank("fc1", mapped[0], mapped[1], &zp, kE, kI, kH, 4, kBlock, true);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->pageable);
  // Asking for 33 rows changes only the middle dimension; the last one stays at 64 / 2 = 32 bytes.
  auto bad = build_projection_bank("fc1", mapped[0], mapped[1], nullptr, kE, kI + 1, kH, 4, kBlock, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ep::EpError::kernel_failed("QMoE: fc1_experts_weights must have shape [4, 33, 32], got "
                                                    "[4, 32, 32]"));
  // 48 leaves 16 over after one block of 32. The weights would not match 48 inputs either, so the
  // message shows that divisibility is checked before the shape.
  auto odd = build_projection_bank("fc2", mapped[0], mapped[1], nullptr, kE, kI, 48, 4, kBlock, true);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), ep::EpError::kernel_failed("QMoE: fc2 input features 48 must be divisible by block_size 32"));

  ep::TensorView f32 = layer.s1.view();
  EXPECT_EQ(direct_u8_slice(f32).error(), ep::EpError::invalid_view("u8 kernel input requires Uint8, got Float32"));
  ep::TensorView strided = layer.w1.view();
  // Takes every second byte of each row: 16 values with a stride of 2 in rows 32 bytes apart. The
  // last one lies at 3072 + 992 + 30 = 4094, still inside the tensor's 4096 bytes.
  strided.shape = {kE, kI, kH / 4};
  strided.strides = {kI * kH / 2, kH / 2, 2};
  EXPECT_EQ(direct_u8_slice(strided).error(),
            ep::EpError::invalid_view("direct u8 slice requires a contiguous host-accessible tensor"));
}

TEST(QmoeDequantize, VectorRowsReturnTheScalarBits) {
  std::mt19937 gen(4);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.1f, 0.1f);
  // Four blocks of 16 per row: in the AVX2 body a block is one step at 4 bits and two steps at 8
  // bits, while 1 and 2 bits take its scalar branch.
  const uint64_t e = 2, rows = 3, cols = 64, block = 16;
  for (uint64_t bits : {1, 2, 4, 8}) {
    for (bool with_zp : {false, true}) {
      // The zero-point row is rounded up to whole bytes: four blocks need 1 byte at 1 or 2 bits, 2
      // bytes at 4 bits and 4 bytes at 8 bits.
      const uint64_t pack = 8 / bits, blocks = cols / block, zp_row = (blocks + pack - 1) / pack;
      std::vector<uint8_t> w(e * rows * cols / pack), z(e * rows * zp_row);
      std::vector<float> s(e * rows * blocks);
      for (auto& v : w) v = static_cast<uint8_t>(byte(gen));
      for (auto& v : z) v = static_cast<uint8_t>(byte(gen));
      for (auto& v : s) v = scale(gen);
      const OwnedTensor wt = OwnedTensor::of(DataType::Uint8, {e, rows, cols / pack}, w);
      const OwnedTensor st = OwnedTensor::of(DataType::Float32, {e, rows, blocks}, s);
      const OwnedTensor zt = OwnedTensor::of(DataType::Uint8, {e, rows, zp_row}, z);
      const ep::TensorView zv = zt.view();
      auto bank = build_projection_bank("fc1", wt.view(), st.view(), with_zp ? &zv : nullptr, e, rows, cols, bits,
                                        block, false);
      ASSERT_TRUE(bank);
      std::vector<float> scalar(rows * cols), vector(rows * cols);
      // Expert 1 is used so that the offsets past expert 0 are exercised as well.
      dequantize_expert_rows(*bank, 1, scalar, 0, rows, false);
      dequantize_expert_rows(*bank, 1, vector, 0, rows, true);
      // Compares bit patterns because == takes 0.0 and -0.0 as equal, and a negative scale times a
      // zero difference gives -0.0.
      for (size_t i = 0; i < scalar.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(vector[i]), std::bit_cast<uint32_t>(scalar[i])) << bits << " " << i;
      // Spot check of the formula: value 0 of row 0 of expert 1.
      const uint32_t q0 = w[rows * cols / pack] & ((1u << bits) - 1);
      // Without zero points the midpoint of the code range applies, for example 8 at 4 bits.
      const float z0 = with_zp ? static_cast<float>(z[rows * zp_row] & ((1u << bits) - 1))
                               : static_cast<float>(1u << (bits - 1));
      EXPECT_EQ(scalar[0], s[rows * blocks] * (static_cast<float>(q0) - z0));
    }
  }
}

TEST(QmoeHostCacheKey, OrdersFieldByFieldAndListsByPrefix) {
  QmoeHostCacheKey a, b;
  a.regions = {{1, 0, 8}, {2, 0, 8}};
  b.regions = {{1, 0, 8}, {2, 8, 8}};
  // The first regions are equal; the second pair differs in its offset, 0 against 8.
  EXPECT_LT(a, b);
  a.shapes = {{4, 8}};
  b.shapes = {{4, 8}, {8, 4}};
  EXPECT_LT(a, b);
  // The expert number is compared before the lists, so 1 against 0 outweighs both differences that
  // put `a` first.
  a.expert = 1;
  EXPECT_GT(a, b);
}

TEST(HostCacheBudget, AdjustAppliesDeltasAndRollsBack) {
  uint64_t owned = 0, budget = 0;
  const uint64_t b0 = HostCacheBudget::budget_total(), o0 = HostCacheBudget::owned_total();
  ASSERT_TRUE(HostCacheBudget::adjust(300, 1000, owned, budget));
  EXPECT_EQ(HostCacheBudget::budget_total() - b0, 1000u);
  EXPECT_EQ(HostCacheBudget::owned_total() - o0, 300u);
  // Reporting the same values again gives zero deltas, so the totals stay put.
  ASSERT_TRUE(HostCacheBudget::adjust(300, 1000, owned, budget));
  EXPECT_EQ(HostCacheBudget::budget_total() - b0, 1000u);
  // An owned delta that would take the total below 0 leaves both totals
  // and the accounted values as they were.
  uint64_t bogus_owned = o0 + 301, bogus_budget = 1000;
  // The owned total stands at o0 + 300 and this report would take o0 + 301 from it. The budget
  // total has already risen by 1000 by then and has to come back down.
  auto r = HostCacheBudget::adjust(0, 2000, bogus_owned, bogus_budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ep::EpError::kernel_failed("QMoE: owned host-cache byte total underflow"));
  EXPECT_EQ(HostCacheBudget::budget_total() - b0, 1000u);
  EXPECT_EQ(bogus_budget, 1000u);
  // Withdraws the first report so that the totals end where this test found them.
  ASSERT_TRUE(HostCacheBudget::adjust(0, 0, owned, budget));
  EXPECT_EQ(HostCacheBudget::budget_total(), b0);
  EXPECT_EQ(HostCacheBudget::owned_total(), o0);
}

}  // namespace
}  // namespace ostrel::cpu
