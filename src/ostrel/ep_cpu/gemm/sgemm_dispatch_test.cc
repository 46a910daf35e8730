/*
 * Tests the f32 product paths in two ways: against a double-precision reference within a
 * tolerance, and against each other bit for bit. The tolerance serves paths that may sum in
 * different orders; the bit comparison serves kernels and thread splits that promise one fixed
 * order of additions. Inputs come from fill_random with a fixed number per buffer, and outputs are
 * often filled with NaN first so that an element left unwritten fails. Tests that need AVX2 or
 * AVX-512 skip where the path is not available.
 */
#include "ostrel/ep_cpu/gemm/sgemm_dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ostrel/ep_cpu/gemm/gemm_test_util.h"
#include "ostrel/ep_cpu/gemm/own_gemm.h"
#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/row_products.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {
namespace {

using testutil::fill_random;
using testutil::reference_gemm;

// The tolerance grows roughly in line with k, as rounding errors add up over the sum: 1e-5 at k =
// 0 and about 1.2e-3 at k = 100. The ASSERT macros leave this helper at the first mismatch but do
// not stop the calling test.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, size_t k, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double tol = 1e-5 * (std::sqrt(double(k)) + 1) * (std::sqrt(double(k)) + 1);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// Compares bytes rather than values, so +0 and -0 count as different and NaNs with equal bits as
// the same.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(GemmBackendOverride, ReadsTheEnvironmentOnEveryCall) {
  struct Case {
    const char* value;
    bool own;
  };
  for (const Case& c : {Case{"simd", true}, Case{"GeNeRiC", true}, Case{"SIMD", true}, Case{"blas", false},
                        Case{" simd", false}, Case{"", false}}) {
    // The last argument makes setenv replace the value left by the previous case.
    setenv("VELK_CPU_GEMM_BACKEND", c.value, 1);
    EXPECT_EQ(gemm_backend_override(), c.own) << '"' << c.value << '"';
  }
  // The variable belongs to the whole process, so it is removed both to test the unset case and to
  // keep it from steering later tests.
  unsetenv("VELK_CPU_GEMM_BACKEND");
  EXPECT_FALSE(gemm_backend_override());
}

TEST(OwnRowsPerChunk, FollowsTheChunkRule) {
  EXPECT_EQ(own_rows_per_chunk(100, 4), 16u);   // q = 13 -> 16
  // One thread takes the early return, min(m, 64), with no rounding to four.
  EXPECT_EQ(own_rows_per_chunk(100, 1), 64u);
  EXPECT_EQ(own_rows_per_chunk(10, 8), 1u);     // q = 1
  EXPECT_EQ(own_rows_per_chunk(1000, 2), 64u);  // q = 250, capped
  EXPECT_EQ(own_rows_per_chunk(18, 4), 4u);     // q = 3 -> 4
}

TEST(SgemmDispatch, BothPathsMatchTheReference) {
  TaskPoolRecord one = build_task_pool(1), four = build_task_pool(4), eight = build_task_pool(8);
  struct Shape {
    size_t m, k, n;
  };
  // Column blocks (m < t), row chunks, single rows, split-K single rows.
  for (Shape s : {Shape{3, 40, 5}, Shape{100, 33, 7}, Shape{1, 1000, 500}, Shape{1, 1000, 499}, Shape{1, 7, 3},
                  Shape{17, 300, 65}, Shape{64, 600, 20}}) {
    // 1000 * 500 is exactly kSingleRowSplitElements, so that single row is split over k with 4 and
    // 8 threads on the platform path, while 1000 * 499 stays serial. The three-row shape uses
    // column blocks on the own path once the pool has four threads.
    std::vector<float> a(s.m * s.k), b(s.k * s.n);
    fill_random(a, 11);
    fill_random(b, 12);
    auto want = reference_gemm(false, false, s.m, s.n, s.k, 1, a.data(), s.k, b.data(), s.n, 0, nullptr, 0);
    for (const TaskPoolRecord* pool : {&one, &four, &eight}) {
      for (bool own : {false, true}) {
        // NaN survives any addition or scaling, so a path that skips an element or lets the old C
        // into the result fails the comparison.
        std::vector<float> c(s.m * s.n, std::nanf(""));
        sgemm_dispatch(own, a, b, c, s.m, s.k, s.n, pool);
        expect_close(c, want, s.k, own ? "own" : "platform");
      }
    }
  }
}

TEST(SgemmDispatch, OwnPathIsIndependentOfTheSplit) {
  // Every element is summed in the same order whatever the thread count.
  TaskPoolRecord one = build_task_pool(1), eight = build_task_pool(8);
  // With eight threads q is ceil(37 / 16) = 3, so chunks have 4 rows and the tenth has just one. A
  // depth of 700 also leaves a partial block after two of 256.
  const size_t m = 37, k = 700, n = 29;
  std::vector<float> a(m * k), b(k * n);
  fill_random(a, 3);
  fill_random(b, 4);
  std::vector<float> c1(m * n), c8(m * n), serial(m * n);
  sgemm_dispatch(true, a, b, c1, m, k, n, &one);
  sgemm_dispatch(true, a, b, c8, m, k, n, &eight);
  // The direct call on the whole product is the baseline, so both dispatch results are tested
  // against the kernel itself and not just against each other.
  gemm_f32_tiled(a, b, serial, m, k, n);
  EXPECT_TRUE(same_bits(c1, serial));
  EXPECT_TRUE(same_bits(c8, serial));
}

TEST(SgemmDispatch, EmptyDimensions) {
  std::vector<float> a(6, 1.0f), b(6, 1.0f), c(4, 7.0f);
  // The empty span is exactly as long as m * n = 0 requires, so the length check passes and the
  // early return is what gets tested.
  sgemm_dispatch(true, a, b, std::span<float>(c).first(0), 0, 3, 2);
  sgemm_dispatch(true, a, b, std::span<float>(c).first(0), 2, 3, 0);
  EXPECT_EQ(c, std::vector<float>(4, 7.0f)) << "nothing written for m = 0 or n = 0";
  for (bool own : {false, true}) {
    std::vector<float> z(4, 7.0f);
    // An empty A and B are long enough for k = 0, but C has four elements, and the old 7.0 must be
    // overwritten.
    sgemm_dispatch(own, std::span<const float>(), std::span<const float>(), z, 2, 0, 2);
    EXPECT_EQ(z, std::vector<float>(4, 0.0f)) << "k = 0 gives zeros";
  }
}

TEST(OwnKernels, FixedOrderOfOperations) {
  // gemm_f32_bt is the plain sequential dot product, bit for bit; the tiled
  // kernel adds 256-deep block sums, each summed sequentially.
  const size_t m = 5, k = 600, n = 6;
  // bt is B with its rows and columns exchanged, so both kernels compute the same product from
  // different layouts.
  std::vector<float> a(m * k), b(k * n), bt(n * k);
  fill_random(a, 5);
  fill_random(b, 6);
  for (size_t p = 0; p < k; ++p)
    for (size_t j = 0; j < n; ++j) bt[j * k + p] = b[p * n + j];
  std::vector<float> want_bt(m * n), want_tiled(m * n);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      float s = 0, total = 0;
      for (size_t p = 0; p < k; ++p) {
        // Storing the product in a volatile float rounds it before the addition and keeps the
        // compiler from fusing the two into one multiply-add, which would round once and could
        // change the last bits.
        volatile float prod = a[i * k + p] * b[p * n + j];
        s = s + prod;
      }
      want_bt[i * n + j] = s;
      // k = 600 gives blocks of 256, 256 and 88. Each block starts from zero and is added to the
      // total as a whole, so the rounding differs from that of one running sum.
      for (size_t p0 = 0; p0 < k; p0 += 256) {
        float blk = 0;
        for (size_t p = p0; p < std::min(k, p0 + 256); ++p) {
          volatile float prod = a[i * k + p] * b[p * n + j];
          blk = blk + prod;
        }
        total = total + blk;
      }
      want_tiled[i * n + j] = total;
    }
  }
  std::vector<float> got_bt(m * n), got_tiled(m * n);
  gemm_f32_bt(a, bt, got_bt, m, k, n);
  gemm_f32_tiled(a, b, got_tiled, m, k, n);
  EXPECT_TRUE(same_bits(got_bt, want_bt));
  EXPECT_TRUE(same_bits(got_tiled, want_tiled));

  // Five rows on four threads take the row split with one row per chunk, and the split must not
  // alter the bits.
  TaskPoolRecord four = build_task_pool(4);
  std::vector<float> par(m * n);
  matmul_rows_parallel(a, bt, par, m, k, n, &four);
  EXPECT_TRUE(same_bits(par, want_bt));
}

TEST(RowProducts, VectorAndScalarKernelsAgreeBitForBit) {
  // The depths lie on and next to multiples of eight, with 0 for the empty sum and short ones that
  // do not fill a vector of eight.
  for (size_t k : {0, 1, 7, 8, 15, 16, 17, 40, 333}) {
    for (size_t n : {1, 3, 4, 5, 7, 8, 9}) {
      std::vector<float> wt(n * k), x(k);
      fill_random(wt, 7);
      fill_random(x, 8);
      std::vector<float> vec(n), sca(n);
      gemv_f32_bt(wt, x, vec, n, k);
      force_scalar_dot_kernels(true);
      gemv_f32_bt(wt, x, sca, n, k);
      // The switch outlives the call, so it is reset before the assertion; a failing ASSERT
      // returns at once and would otherwise leave later tests on the scalar kernels.
      force_scalar_dot_kernels(false);
      ASSERT_TRUE(same_bits(vec, sca)) << "k=" << k << " n=" << n;
      auto want = reference_gemm(false, true, 1, n, k, 1, x.data(), k, wt.data(), k, 0, nullptr, 0);
      expect_close(vec, want, k, "gemv");
      // expect_close would accept up to 1e-5 here, but an empty sum must be exactly zero.
      if (k == 0) {
        EXPECT_EQ(vec, std::vector<float>(n, 0.0f));
      }
    }
  }
}

TEST(RowProducts, EveryWayOfReadingTheRowsGivesTheScalarBits) {
  // Six regions side by side (with the outputs past the last region and the
  // last n mod 4 ones), eight rows with requests ahead, eight cached rows.
  if (!sgemm_path_available(SgemmPath::Avx2)) GTEST_SKIP() << "no AVX2";
  for (size_t k : {7, 8, 17, 576}) {
    for (size_t n : {3, 23, 24, 25, 27, 100, 1029}) {
      std::vector<float> wt(n * k), x(k);
      fill_random(wt, 31);
      fill_random(x, 32);
      std::vector<float> want(n);
      // The scalar kernel is the baseline for the three ways of reading, so one expected vector
      // serves the whole inner loop.
      detail::scalar_sgemm_table().gemv_bt(wt.data(), x.data(), want.data(), n, k, detail::RowStream::Cached);
      for (auto stream : {detail::RowStream::Streams, detail::RowStream::Ahead, detail::RowStream::Cached}) {
        std::vector<float> got(n, std::nanf(""));
        detail::avx2_sgemm_table().gemv_bt(wt.data(), x.data(), got.data(), n, k, stream);
        ASSERT_TRUE(same_bits(got, want)) << "k=" << k << " n=" << n << " way " << static_cast<int>(stream);
      }
    }
  }
}

TEST(RowProducts, SmallMRowsMatchSingleRowProductsBitForBit) {
  // Rows of A are blocked together in the vector kernel; every output must
  // still be summed as the single-row product sums it, on both tables.
  for (size_t m : {2, 3, 4, 5, 6, 7, 8, 13, 16}) {
    for (size_t k : {1, 7, 8, 17, 40, 771}) {
      for (size_t n : {4, 5, 9, 13, 19, 35}) {
        std::vector<float> a(m * k), bt(n * k);
        fill_random(a, 11);
        fill_random(bt, 12);
        std::vector<float> rows(m * n);
        // The baseline is built one row at a time, before the scalar switch is touched, and then
        // serves both kernel settings.
        for (size_t i = 0; i < m; ++i) {
          gemv_f32_bt(bt, std::span<const float>(a).subspan(i * k, k), std::span<float>(rows).subspan(i * n, n), n, k);
        }
        for (bool scalar : {false, true}) {
          force_scalar_dot_kernels(scalar);
          std::vector<float> c(m * n, std::nanf(""));
          gemm_f32_bt_small_m(a, bt, c, m, k, n, nullptr);
          // Reset before the assertion, because a failure returns from the test at once.
          force_scalar_dot_kernels(false);
          ASSERT_TRUE(same_bits(c, rows)) << "m=" << m << " k=" << k << " n=" << n << " scalar=" << scalar;
        }
      }
    }
  }
}

TEST(RowProducts, StreamedWeightWalkKeepsTheBitsOfTheRowBlocks) {
  // The walk for weights streamed from memory visits the outputs in another
  // order (regions side by side); each output, the tail columns of a range
  // included, must keep its bits.
  const auto& t = detail::avx2_sgemm_table();
  // The streaming entry may be null in a table, so it is tested before the call.
  if (!sgemm_path_available(SgemmPath::Avx2) || t.gemm_bt_rows_streams == nullptr) GTEST_SKIP();
  struct Range {
    size_t n, j0, j1;
  };
  for (size_t m : {2, 3, 5, 6, 16}) {
    for (size_t k : {3, 8, 17, 576}) {
      // n is the full number of outputs and [j0, j1) the part to compute. The range 8 to 70 covers
      // 62 columns, two past a multiple of four, and 12 to 40 stops well before the end of the
      // row.
      for (Range r : {Range{4, 0, 4}, Range{23, 0, 23}, Range{64, 0, 64}, Range{70, 8, 70}, Range{70, 12, 40}}) {
        std::vector<float> a(m * k), bt(r.n * k);
        fill_random(a, 21);
        fill_random(bt, 22);
        // Both buffers start at zero and are compared whole, so a nonzero value written outside
        // [j0, j1) by just one of the kernels shows up as well.
        std::vector<float> want(m * r.n, 0.0f), got(m * r.n, 0.0f);
        t.gemm_bt_rows(a.data(), bt.data(), want.data(), m, k, r.n, r.j0, r.j1);
        t.gemm_bt_rows_streams(a.data(), bt.data(), got.data(), m, k, r.n, r.j0, r.j1);
        ASSERT_TRUE(same_bits(got, want)) << "m=" << m << " k=" << k << " n=" << r.n << " [" << r.j0 << ", " << r.j1
                                          << ")";
      }
    }
  }
}

TEST(RowProducts, AvxFiveTwelveRowsKeepTheBitsOfTheAvx2Kernel) {
  // Two outputs' chains share a register and eight outputs are reduced
  // together; each output, the groups of four and single ones past the last
  // group of eight included, must keep the AVX2 kernel's bits.
  if (!sgemm_path_available(SgemmPath::Avx512) || !sgemm_path_available(SgemmPath::Avx2)) GTEST_SKIP();
  const auto& wide = detail::avx512_sgemm_table();
  const auto& base = detail::avx2_sgemm_table();
  struct Range {
    size_t n, j0, j1;
  };
  for (size_t m : {1, 2, 3, 4, 5, 9, 16}) {
    for (size_t k : {0, 3, 8, 17, 64, 579}) {
      // The ranges vary what is left after the groups of eight: 0 to 23 is two eights, a four and
      // three singles, and 12 to 41 is 29 outputs, or three eights, a four and one single.
      for (Range r : {Range{8, 0, 8}, Range{23, 0, 23}, Range{64, 0, 64}, Range{70, 4, 70}, Range{70, 12, 41}}) {
        std::vector<float> a(m * k), bt(r.n * k);
        fill_random(a, 31);
        fill_random(bt, 32);
        // Large and small magnitudes side by side, so that another order of
        // the additions would show.
        for (size_t i = 0; i < bt.size(); i += 5) bt[i] *= 4096.0f;
        std::vector<float> want(m * r.n, 0.0f), got(m * r.n, 0.0f);
        base.gemm_bt_rows(a.data(), bt.data(), want.data(), m, k, r.n, r.j0, r.j1);
        wide.gemm_bt_rows(a.data(), bt.data(), got.data(), m, k, r.n, r.j0, r.j1);
        ASSERT_TRUE(same_bits(got, want)) << "m=" << m << " k=" << k << " n=" << r.n << " [" << r.j0 << ", " << r.j1
                                          << ")";
      }
    }
  }
}

TEST(RowProducts, ParallelSplitsMatchTheReference) {
  TaskPoolRecord one = build_task_pool(1), eight = build_task_pool(8);
  struct Shape {
    size_t m, k, n;
  };
  // Decode projections on both sides of the split threshold, too.
  for (Shape s : {Shape{1, 1000, 1000}, Shape{1, 100, 4000}, Shape{1, 100000, 7}, Shape{3, 1000, 513},
                  Shape{16, 64, 30}, Shape{1, 255, 256}, Shape{1, 256, 256}, Shape{1, 384, 384}, Shape{1, 576, 192},
                  Shape{1, 64, 1029}}) {
    std::vector<float> a(s.m * s.k), bt(s.n * s.k);
    fill_random(a, 9);
    fill_random(bt, 10);
    auto want = reference_gemm(false, true, s.m, s.n, s.k, 1, a.data(), s.k, bt.data(), s.k, 0, nullptr, 0);
    // Filled by the first pool, which has one thread; the run with eight threads must then match
    // it bit for bit.
    std::vector<float> serial;
    for (const TaskPoolRecord* pool : {&one, &eight}) {
      std::vector<float> c(s.m * s.n, std::nanf(""));
      // One row goes through the vector-matrix entry, which takes the weights first; several rows
      // go through the small-m entry, which takes A first.
      if (s.m == 1) {
        gemv_f32_bt_rows(bt, a, c, s.n, s.k, pool);
      } else {
        gemm_f32_bt_small_m(a, bt, c, s.m, s.k, s.n, pool);
      }
      expect_close(c, want, s.k, "row products");
      if (serial.empty()) {
        serial = c;
      } else {
        EXPECT_TRUE(same_bits(c, serial)) << "the thread count does not change the result";
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
