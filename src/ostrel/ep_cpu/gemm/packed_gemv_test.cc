#include "ostrel/ep_cpu/gemm/packed_gemv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/gemm/gemm_test_util.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {
namespace {

// The single-row product over a packed weight gives the packed GEMM's bits
// for one row, at one thread and over a pool: depths inside one K block, at
// and across block edges (k = 2048 is six blocks of 342 and one of 338),
// column counts that end inside a panel, and operands with signed zeros,
// infinities, NaN and values whose sums cancel.
void expect_packed_gemm_bits(SgemmPath path) {
  struct Case {
    size_t k, n;
    bool tb;
  };
  const Case cases[] = {{1, 1, false},   {7, 31, true},     {384, 33, false},  {385, 64, true},
                        {2048, 1000, true}, {769, 95, false}, {1500, 700, true}, {0, 5, false}};
  TaskPoolRecord pool = build_task_pool(4);
  for (const Case& c : cases) {
    const std::string what =
        std::string(sgemm_path_name(path)) + " k=" + std::to_string(c.k) + " n=" + std::to_string(c.n);
    std::vector<float> x(c.k), b(c.k * c.n);
    testutil::fill_random(x, 11);
    testutil::fill_random(b, 12);
    // Large terms that cancel, so that the order of the sums shows.
    for (size_t i = 0; i < b.size(); i += 7) b[i] *= 1e7f;
    if (c.k > 3 && c.n > 3) {
      x[1] = -0.0f;
      b[2] = std::numeric_limits<float>::infinity();
      b[3 * (c.tb ? c.k : 1)] = std::numeric_limits<float>::quiet_NaN();
    }
    const PackedB packed = pack_b(c.tb, c.k, c.n, b.data(), c.tb ? c.k : c.n, path);
    ASSERT_TRUE(packed_gemv_available(packed)) << what;
    std::vector<float> want(c.n, 1.0f);
    sgemm_packed(false, 1, 1.0f, x.data(), c.k, packed, 0.0f, want.data(), c.n, &pool);
    const TaskPoolRecord* pools[] = {nullptr, &pool};
    for (const TaskPoolRecord* p : pools) {
      std::vector<float> got(c.n, 7.0f);
      sgemv_packed(x.data(), packed, got.data(), p);
      ASSERT_EQ(0, std::memcmp(got.data(), want.data(), c.n * sizeof(float))) << what;
    }
  }
}

TEST(PackedGemv, GivesThePackedGemmBitsForOneRow) {
  for (const SgemmPath path : {SgemmPath::Avx512, SgemmPath::Avx2}) {
    if (sgemm_path_available(path)) expect_packed_gemm_bits(path);
  }
}

TEST(PackedGemv, ServesOnlyTheVectorPanels) {
  const std::vector<float> b(12, 1.0f);
  EXPECT_FALSE(packed_gemv_available(PackedB{}));
  EXPECT_FALSE(packed_gemv_available(pack_b(false, 3, 4, b.data(), 4, SgemmPath::Scalar)));
}

}  // namespace
}  // namespace ostrel::cpu
