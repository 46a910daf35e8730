#include "ostrel/ep_cpu/gemm/packed_sgemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/ep_cpu/gemm/gemm_test_util.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/memory/host_allocator.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/parallel/task_runtime/task_pool.h"

namespace ostrel::cpu {
namespace {

using testutil::fill_random;
using testutil::reference_gemm;

std::vector<SgemmPath> available_paths() {
  std::vector<SgemmPath> out;
  for (SgemmPath p : {SgemmPath::Scalar, SgemmPath::Avx2, SgemmPath::Avx512, SgemmPath::OpenBlas}) {
    if (sgemm_path_available(p)) out.push_back(p);
  }
  return out;
}

struct Shape {
  size_t m, n, k;
  bool ta, tb;
  float alpha, beta;
  size_t pad;  // extra elements per row of every leading dimension
};

std::string describe(SgemmPath p, const Shape& s) {
  return std::string(sgemm_path_name(p)) + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
         " k=" + std::to_string(s.k) + " ta=" + std::to_string(s.ta) + " tb=" + std::to_string(s.tb) +
         " alpha=" + std::to_string(s.alpha) + " beta=" + std::to_string(s.beta) + " pad=" + std::to_string(s.pad);
}

const std::vector<Shape>& shape_table() {
  static const std::vector<Shape> shapes = {
      {0, 5, 3, false, false, 1, 0, 0},     {4, 0, 3, false, false, 1, 0, 0},
      {3, 5, 0, false, false, 1, 0, 0},     {3, 5, 0, false, false, 1, 0.5f, 0},
      {1, 1, 1, false, false, 1, 0, 0},     {1, 37, 29, false, false, 1, 0, 0},
      {7, 13, 5, false, false, 1, 0, 0},    {12, 32, 16, false, false, 1, 0, 0},
      {13, 33, 17, false, false, 1, 0, 0}, {6, 16, 8, true, false, 1, 0, 0},
      {11, 31, 9, false, true, 1, 0, 0},    {25, 47, 19, true, true, 1, 0, 0},
      {64, 96, 1000, false, false, 1, 0, 0}, {5, 70, 777, false, true, 0.5f, 2.0f, 3},
      {130, 200, 300, false, false, -1.5f, 0.25f, 1}, {129, 650, 70, true, false, 1, 1, 5},
      {2, 3000, 40, false, false, 1, 0, 0}, {300, 5, 2, false, false, 1, 0, 0},
      {3000, 5, 1500, false, true, 1, 0.5f, 0},  // packed A exceeds one pass
  };
  return shapes;
}

void check_product(SgemmPath path, const Shape& s, const TaskPoolRecord* pool, bool prepacked) {
  const size_t a_rows = s.ta ? s.k : s.m, a_cols = s.ta ? s.m : s.k;
  const size_t b_rows = s.tb ? s.n : s.k, b_cols = s.tb ? s.k : s.n;
  const size_t lda = a_cols + s.pad, ldb = b_cols + s.pad, ldc = s.n + s.pad;
  std::vector<float> a(a_rows * lda + 1), b(b_rows * ldb + 1), c(s.m * ldc + 1);
  fill_random(a, 1);
  fill_random(b, 2);
  fill_random(c, 3);
  if (s.beta == 0.0f) std::fill(c.begin(), c.end(), std::nanf(""));  // beta = 0 must not read C
  std::vector<double> want = reference_gemm(s.ta, s.tb, s.m, s.n, s.k, s.alpha, a.data(), lda, b.data(), ldb,
                                            s.beta, c.data(), ldc);
  if (prepacked) {
    PackedB pb = pack_b(s.tb, s.k, s.n, b.data(), ldb, path);
    sgemm_packed(s.ta, s.m, s.alpha, a.data(), lda, pb, s.beta, c.data(), ldc, pool);
  } else {
    sgemm(s.ta, s.tb, s.m, s.n, s.k, s.alpha, a.data(), lda, b.data(), ldb, s.beta, c.data(), ldc, path, pool);
  }
  for (size_t i = 0; i < s.m; ++i) {
    for (size_t j = 0; j < ldc; ++j) {
      float got = c[i * ldc + j];
      if (j >= s.n) {
        // Padding between rows stays untouched.
        EXPECT_TRUE(s.beta == 0.0f ? std::isnan(got) : true) << describe(path, s);
        continue;
      }
      double w = want[i * s.n + j];
      double tol = 1e-5 * (std::sqrt(double(s.k)) + 1) * (std::abs(s.alpha) * std::sqrt(double(s.k)) + 1);
      ASSERT_NEAR(got, w, tol) << describe(path, s) << " at " << i << "," << j;
    }
  }
}

TEST(PackedSgemm, MatchesDoubleReferenceOnEveryPath) {
  TaskPoolRecord pool = build_task_pool(4);
  for (SgemmPath path : available_paths()) {
    for (const Shape& s : shape_table()) {
      check_product(path, s, nullptr, false);
      check_product(path, s, &pool, false);
    }
  }
}

TEST(PackedSgemm, PrePackedBMatchesReference) {
  TaskPoolRecord pool = build_task_pool(4);
  for (SgemmPath path : available_paths()) {
    if (path == SgemmPath::OpenBlas) continue;
    for (const Shape& s : shape_table()) check_product(path, s, &pool, true);
  }
}

// The grid of tiles changes with the thread count; no element may depend on
// it. Shapes large enough to be cut into many tiles, with M and N off the
// tile sizes, few row panels (N must be split), a tiny K and beta != 0 (a tile
// run twice would add C twice).
TEST(PackedSgemm, SplitsOverThreadsAgreeBitForBit) {
  struct Case {
    size_t m, n, k;
    float beta;
  };
  const Case cases[] = {
      {25, 2000, 200, 0.0f}, {250, 900, 96, 0.5f}, {2000, 2100, 2, 1.0f}, {131, 1001, 400, 0.0f}, {1, 3000, 1500, 0.5f},
  };
  std::vector<TaskPoolRecord> pools;
  for (uint64_t threads : {1, 2, 3, 8}) pools.push_back(build_task_pool(threads));
  for (SgemmPath path : available_paths()) {
    if (path == SgemmPath::Scalar || path == SgemmPath::OpenBlas) continue;  // too slow / not ours
    for (const Case& cs : cases) {
      std::vector<float> a(cs.m * cs.k), b(cs.k * cs.n), c0(cs.m * cs.n);
      fill_random(a, 6);
      fill_random(b, 7);
      fill_random(c0, 8);
      const PackedB pb = pack_b(false, cs.k, cs.n, b.data(), cs.n, path);
      std::vector<float> first;
      for (const TaskPoolRecord& pool : pools) {
        for (bool prepacked : {false, true}) {
          std::vector<float> c = c0;
          if (prepacked) {
            sgemm_packed(false, cs.m, 1.0f, a.data(), cs.k, pb, cs.beta, c.data(), cs.n, &pool);
          } else {
            sgemm(false, false, cs.m, cs.n, cs.k, 1.0f, a.data(), cs.k, b.data(), cs.n, cs.beta, c.data(), cs.n,
                  path, &pool);
          }
          const std::string what = std::string(sgemm_path_name(path)) + " m=" + std::to_string(cs.m) +
                                   " n=" + std::to_string(cs.n) + " k=" + std::to_string(cs.k) +
                                   " threads=" + std::to_string(pool.thread_count()) +
                                   (prepacked ? " prepacked" : "");
          if (first.empty()) {
            const auto want = reference_gemm(false, false, cs.m, cs.n, cs.k, 1.0, a.data(), cs.k, b.data(), cs.n,
                                             cs.beta, c0.data(), cs.n);
            const double tol = 1e-5 * (std::sqrt(double(cs.k)) + 1) * (std::sqrt(double(cs.k)) + 1);
            for (size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(c[i], want[i], tol) << what << " at " << i;
            first = c;
            continue;
          }
          for (size_t i = 0; i < c.size(); ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(first[i])) << what << " at " << i;
          }
        }
      }
    }
  }
}

// The bits of one element on the fused-multiply-add paths, written out: K
// in blocks of kc; per block a sum of fused products from zero in increasing
// depth, scaled by alpha and added to beta * C (C itself after the first
// block) in one fused step; the bias added last.
std::vector<float> blocked_fma_reference(bool ta, size_t m, size_t n, size_t k, size_t kc, float alpha,
                                         const float* a, size_t lda, const float* b, float beta, const float* c0,
                                         const float* bias) {
  std::vector<float> c(c0, c0 + m * n);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      float v = c[i * n + j];
      for (size_t p0 = 0; p0 < k; p0 += kc) {
        float acc = 0.0f;
        for (size_t p = p0; p < std::min(k, p0 + kc); ++p) {
          acc = std::fma(ta ? a[p * lda + i] : a[i * lda + p], b[p * n + j], acc);
        }
        const float scale = p0 == 0 ? beta : 1.0f;
        v = scale != 0.0f ? std::fma(scale, v, alpha * acc) : alpha * acc;
      }
      c[i * n + j] = bias != nullptr ? v + bias[j] : v;
    }
  }
  return c;
}

// Every element keeps the arithmetic above whichever thread computes it and
// however the tiles are cut: encoder-sized products (M = 8 and 128 against
// the 12-row panels), row counts that leave every kind of partial panel, A
// read in place with padded rows and with rows 4 KiB apart, transposed
// (packed) A, a K tail block, beta != 0 and the bias.
TEST(PackedSgemm, EveryThreadCountKeepsTheBlockedFmaBits) {
  struct Case {
    size_t m, n, k;
    bool ta;
    size_t pad;
    float alpha, beta;
    bool bias;
  };
  const Case cases[] = {
      {128, 384, 384, false, 0, 1.0f, 0.0f, true}, {8, 3072, 768, false, 0, 1.0f, 0.0f, true},
      {128, 1152, 96, false, 0, 1.0f, 0.0f, false}, {127, 200, 1000, false, 5, 1.0f, 0.5f, false},
      {11, 100, 3072, false, 0, 1.0f, 0.0f, true},  {23, 70, 50, false, 0, -2.0f, 1.0f, true},
      {30, 70, 50, true, 3, 2.0f, 1.0f, false},     {1, 500, 300, false, 0, 1.0f, 0.0f, true},
      // A that stays in L2 across tiles: full-height tiles of one or two
      // column panels on the pool.
      {128, 768, 768, false, 0, 1.0f, 0.0f, true},  {128, 200, 3072, false, 0, 1.0f, 0.0f, true},
      // Tiles too tall for the column-panels-outside order, with a partial
      // row panel and several K blocks added into C.
      {301, 200, 800, false, 0, 1.0f, 0.5f, true},  {301, 200, 800, true, 0, 1.0f, 0.0f, false},
      // Slices tall enough that every K block of a row panel runs before the
      // next panel (the narrower kernels' blocks; the wide ones run these
      // depths as one block): several column blocks with a partial panel,
      // padded rows.
      {400, 600, 768, false, 0, 1.0f, 0.5f, true},  {300, 330, 700, false, 4, -1.0f, 0.0f, false},
      // The rows of two 16-token sequences and of a 197-patch image, read in
      // place as panels of even height.
      {32, 200, 768, false, 0, 1.0f, 0.0f, true},   {197, 100, 300, false, 3, 1.0f, 0.5f, true},
      // A prompt's few rows, one row panel, over several K blocks and column
      // blocks (a partial panel last).
      {6, 1100, 800, false, 0, 1.0f, 0.5f, true},   {3, 600, 1300, false, 2, 1.0f, 0.0f, true},
  };
  std::vector<TaskPoolRecord> pools;
  for (uint64_t threads : {1, 2, 3, 8}) pools.push_back(build_task_pool(threads));
  for (SgemmPath path : {SgemmPath::Avx2, SgemmPath::Avx512}) {
    if (!sgemm_path_available(path)) continue;
    const size_t table_kc =
        path == SgemmPath::Avx512 ? detail::avx512_sgemm_table().kc : detail::avx2_sgemm_table().kc;
    for (const Case& cs : cases) {
      const size_t lda = (cs.ta ? cs.m : cs.k) + cs.pad;
      std::vector<float> a((cs.ta ? cs.k : cs.m) * lda), b(cs.k * cs.n), c0(cs.m * cs.n), bias(cs.n);
      fill_random(a, 21);
      fill_random(b, 22);
      fill_random(c0, 23);
      fill_random(bias, 24);
      const size_t blocks = cs.k <= 2 * table_kc ? 1 : (cs.k + table_kc - 1) / table_kc;
      const size_t kc = (cs.k + blocks - 1) / blocks;
      const auto want = blocked_fma_reference(cs.ta, cs.m, cs.n, cs.k, kc, cs.alpha, a.data(), lda, b.data(),
                                              cs.beta, c0.data(), cs.bias ? bias.data() : nullptr);
      const PackedB pb = pack_b(false, cs.k, cs.n, b.data(), cs.n, path);
      for (const TaskPoolRecord& pool : pools) {
        for (bool prepacked : {false, true}) {
          if (cs.bias && !prepacked) continue;  // the bias rides only on the pre-packed product
          std::vector<float> c = c0;
          if (prepacked) {
            sgemm_packed(cs.ta, cs.m, cs.alpha, a.data(), lda, pb, cs.beta, c.data(), cs.n, &pool,
                         cs.bias ? bias.data() : nullptr);
          } else {
            sgemm(cs.ta, false, cs.m, cs.n, cs.k, cs.alpha, a.data(), lda, b.data(), cs.n, cs.beta, c.data(), cs.n,
                  path, &pool);
          }
          const std::string what = std::string(sgemm_path_name(path)) + " m=" + std::to_string(cs.m) +
                                   " n=" + std::to_string(cs.n) + " k=" + std::to_string(cs.k) +
                                   " threads=" + std::to_string(pool.thread_count()) +
                                   (prepacked ? " prepacked" : "");
          for (size_t i = 0; i < c.size(); ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(c[i]), std::bit_cast<uint32_t>(want[i])) << what << " at " << i;
          }
        }
      }
    }
  }
}

// A bias added by the micro-kernels gives the bits of the product followed
// by a separate pass, on every path: full and partial column panels, edge
// rows, several K blocks, beta 0 and 1, an empty inner dimension.
TEST(PackedSgemm, BiasInTheKernelsMatchesASeparatePass) {
  struct Case {
    size_t m, n, k;
    float beta;
  };
  const Case cases[] = {{13, 45, 300, 0.0f}, {5, 7, 3, 1.0f}, {40, 64, 1100, 0.0f}, {3, 33, 0, 0.0f}, {3, 9, 0, 1.0f}};
  TaskPoolRecord pool = build_task_pool(3);
  for (SgemmPath path : available_paths()) {
    if (path == SgemmPath::OpenBlas) continue;
    for (const Case& cs : cases) {
      std::vector<float> a(cs.m * cs.k), b(cs.k * cs.n), c0(cs.m * cs.n), bias(cs.n);
      fill_random(a, 11);
      fill_random(b, 12);
      fill_random(c0, 13);
      fill_random(bias, 14);
      const PackedB pb = pack_b(false, cs.k, cs.n, b.data(), cs.n, path);
      std::vector<float> want = c0, got = c0;
      sgemm_packed(false, cs.m, 1.0f, a.data(), cs.k, pb, cs.beta, want.data(), cs.n, &pool);
      for (size_t i = 0; i < want.size(); ++i) want[i] += bias[i % cs.n];
      sgemm_packed(false, cs.m, 1.0f, a.data(), cs.k, pb, cs.beta, got.data(), cs.n, &pool, bias.data());
      const std::string what = std::string(sgemm_path_name(path)) + " m=" + std::to_string(cs.m) +
                               " n=" + std::to_string(cs.n) + " k=" + std::to_string(cs.k);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << what << " at " << i;
    }
  }
}

// Each micro-kernel of the vector tables, packed and with A in place, at
// every depth around its unrolled group (tail only, whole groups, groups and
// a tail): every element is the sum of fused products from zero in depth
// order, then alpha * sum + beta * C in one fused step, as written out here.
TEST(PackedSgemm, EveryTileKeepsTheFmaOrderAtEveryDepth) {
  struct Table {
    SgemmPath path;
    const detail::SgemmKernelTable* table;
  };
  std::vector<Table> tables;
  if (sgemm_path_available(SgemmPath::Avx2)) tables.push_back({SgemmPath::Avx2, &detail::avx2_sgemm_table()});
  if (sgemm_path_available(SgemmPath::Avx512)) tables.push_back({SgemmPath::Avx512, &detail::avx512_sgemm_table()});
  const size_t depths[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 40};
  for (const Table& tb : tables) {
    const detail::SgemmKernelTable& t = *tb.table;
    for (size_t v = 0; v < t.variants; ++v) {
      const size_t mr = t.mr[v], nr = t.nr, lda = 45, ldc = nr + 5;
      for (size_t kc : depths) {
        std::vector<float> a(mr * lda), b_values(kc * nr), c0(mr * ldc), panel(kc * mr);
        std::vector<char> ahead(64 * 64);
        fill_random(a, 31);
        fill_random(b_values, 32);
        fill_random(c0, 33);
        // A packed B panel is cache-line aligned, as pack_b leaves it.
        AlignedFloats b(b_values.size());
        std::copy(b_values.begin(), b_values.end(), b.data());
        for (size_t p = 0; p < kc; ++p) {
          for (size_t i = 0; i < mr; ++i) panel[p * mr + i] = a[i * lda + p];
        }
        for (bool in_place : {false, true}) {
          for (size_t cols : {nr, nr - 3}) {
            for (float beta : {0.0f, 0.5f}) {
              std::vector<float> c = c0;
              if (beta == 0.0f) std::fill(c.begin(), c.end(), std::nanf(""));  // beta = 0 must not read C
              const std::vector<float> before = c;
              const size_t ahead_lines = kc % 2 == 0 ? kc + 3 : 2;
              if (in_place) {
                if (t.kernel_rows[v] == nullptr) continue;
                t.kernel_rows[v](kc, a.data(), lda, b.data(), c.data(), ldc, cols, -1.5f, beta, nullptr, ahead.data(),
                                 ahead_lines);
              } else {
                t.kernel[v](kc, panel.data(), b.data(), c.data(), ldc, mr, cols, -1.5f, beta, nullptr, ahead.data(),
                            ahead_lines);
              }
              const std::string what = std::string(sgemm_path_name(tb.path)) + " mr=" + std::to_string(mr) +
                                       " kc=" + std::to_string(kc) + " cols=" + std::to_string(cols) +
                                       (in_place ? " in place" : " packed") + " beta=" + std::to_string(beta);
              for (size_t i = 0; i < mr; ++i) {
                for (size_t j = 0; j < ldc; ++j) {
                  const float got = c[i * ldc + j];
                  if (j >= cols) {
                    // Columns past the tile stay as they were.
                    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(before[i * ldc + j])) << what;
                    continue;
                  }
                  float acc = 0.0f;
                  for (size_t p = 0; p < kc; ++p) acc = std::fma(a[i * lda + p], b_values[p * nr + j], acc);
                  const float want = beta != 0.0f ? std::fma(beta, c0[i * ldc + j], -1.5f * acc) : -1.5f * acc;
                  ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                      << what << " at " << i << "," << j;
                }
              }
            }
          }
        }
      }
    }
  }
}

// A weight packed as the session is built asks for huge pages (its
// mapping's VmFlags carry "hg"), which a product streaming it from memory
// reads with a TLB entry and an unbroken prefetch per 2 MiB; one packed
// while a run waits, and the buffers refilled at every run, stay on small
// pages.
TEST(PackedSgemm, OnlyWeightsPackedAtBuildAskForHugePages) {
  // Bytes of this process's mappings advised for huge pages.
  auto advised_bytes = [] {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    uint64_t total = 0, size = 0;
    while (std::getline(smaps, line)) {
      unsigned long lo = 0, hi = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-')) {
        size = hi - lo;
      } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) {
        total += size;
      }
    }
    return total;
  };
  (void)process_task_pool();  // built first: it sets the advice by its thread count
  memory::set_huge_page_advice(true);
  const size_t k = 1024, n = 1024;  // 4 MiB
  std::vector<float> w(k * n);
  fill_random(w, 5);
  for (PackTime when : {PackTime::Build, PackTime::Run}) {
    const uint64_t before = advised_bytes();
    const PackedB packed = pack_b(false, k, n, w.data(), n, SgemmPath::Auto, when);
    const uint64_t grown = advised_bytes() - std::min(before, advised_bytes());
    if (when == PackTime::Build) {
      EXPECT_GE(grown, uint64_t{4} << 20);
    } else {
      EXPECT_EQ(grown, 0u);
    }
  }
  PackedB refilled;
  const uint64_t before = advised_bytes();
  pack_b_into(refilled, false, k, n, w.data(), n);
  EXPECT_EQ(advised_bytes() - std::min(before, advised_bytes()), 0u);
}

// A weight kept only as its transpose gives every element the bits of its
// packed panels: row counts around every panel height, depths of one and two
// table blocks and beyond (the K blocks and their tails), column counts off
// the panel width, the bias, beta != 0, padded leading dimensions, products
// cut into bands of weight rows, on one thread and several.
TEST(PackedSgemm, TransposedWeightKeepsThePackedBits) {
  struct Extra {
    float alpha, beta;
    size_t pad;
  };
  std::vector<TaskPoolRecord> pools;
  for (uint64_t threads : {1, 4}) pools.push_back(build_task_pool(threads));
  const size_t ms[] = {2, 3, 5, 6, 7, 8, 9, 12, 13, 16, 17, 64, 197}, ks[] = {1, 7, 64, 576, 1536, 3072},
               ns[] = {1, 7, 8, 9, 576, 1536};
  auto check = [&](SgemmPath path, size_t m, size_t n, size_t k, const Extra& x) {
    const size_t lda = k + x.pad, ldc = n + x.pad;
    std::vector<float> a(m * lda), b(k * n), bias(n), c0(m * ldc);
    fill_random(a, 11);
    fill_random(b, 12);
    fill_random(bias, 13);
    fill_random(c0, 14);
    std::vector<float> bt(n * k);
    for (size_t p = 0; p < k; ++p)
      for (size_t j = 0; j < n; ++j) bt[j * k + p] = b[p * n + j];
    const PackedB pb = pack_b(false, k, n, b.data(), n, path);
    for (const TaskPoolRecord& pool : pools) {
      for (bool with_bias : {false, true}) {
        const float* bp = with_bias ? bias.data() : nullptr;
        std::vector<float> want = c0, got = c0;
        sgemm_packed(false, m, x.alpha, a.data(), lda, pb, x.beta, want.data(), ldc, &pool, bp);
        sgemm_transposed_b(m, n, k, x.alpha, a.data(), lda, bt.data(), x.beta, got.data(), ldc, &pool, bp, path);
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
              << sgemm_path_name(path) << " m=" << m << " n=" << n << " k=" << k << " beta=" << x.beta
              << " pad=" << x.pad << " bias=" << with_bias << " threads=" << pool.thread_count() << " at " << i;
        }
      }
    }
  };
  for (SgemmPath path : available_paths()) {
    if (path == SgemmPath::OpenBlas) continue;
    for (size_t m : ms)
      for (size_t k : ks)
        for (size_t n : ns) {
          // The scalar kernels are slow: their shapes stay small.
          if (path == SgemmPath::Scalar && m * k * n > (size_t{1} << 20)) continue;
          check(path, m, n, k, Extra{1.0f, 0.0f, 0});
        }
    // Many rows over Cᵀ, the last ones in bands of weight rows (the scratch
    // of Cᵀ is bounded).
    for (const auto& [m, n, k] :
         {std::tuple{7, 37, 600}, {197, 576, 576}, {17, 9, 1537}, {700, 1600, 7}, {700, 1600, 700}}) {
      if (path == SgemmPath::Scalar && size_t(m) * n * k > (size_t{1} << 26)) continue;
      check(path, m, n, k, Extra{-0.75f, 0.5f, 3});
    }
    check(path, 5, 9, 0, Extra{1.0f, 2.0f, 1});
  }
}

TEST(PackedSgemm, ProductsInsidePoolTasksRunInline) {
  TaskPoolRecord pool = build_task_pool(4);
  const size_t m = 64, n = 96, k = 300;
  std::vector<float> a(m * k), b(k * n);
  fill_random(a, 4);
  fill_random(b, 5);
  auto want = reference_gemm(false, false, m, n, k, 1, a.data(), k, b.data(), n, 0, nullptr, 0);
  std::vector<std::vector<float>> outs(8, std::vector<float>(m * n));
  parallel_for(
      8, 1, 1,
      [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) {
          sgemm(false, false, m, n, k, 1, a.data(), k, b.data(), n, 0, outs[i].data(), n, SgemmPath::Auto, &pool);
        }
      },
      &pool);
  for (const auto& c : outs) {
    for (size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(c[i], want[i], 1e-3);
  }
}

// The batched products share one dispatch but must give every product the
// bits of its own call, B read through a row stride or transposed, with
// products that cover one tile or many and a depth of several K blocks.
TEST(PackedSgemm, BatchedProductsMatchSingleCallsBitForBit) {
  struct Case {
    size_t batch, m, n, k;
    bool tb;
    size_t ldb_pad;
  };
  const Case cases[] = {{6, 150, 150, 64, false, 0}, {6, 150, 64, 700, false, 320}, {3, 37, 70, 29, true, 3},
                        {2, 5, 9, 0, false, 0},      {1, 40, 40, 40, false, 0}};
  std::vector<TaskPoolRecord> pools;
  for (uint64_t threads : {1, 3, 8}) pools.push_back(build_task_pool(threads));
  for (const Case& cs : cases) {
    const size_t ldb = (cs.tb ? cs.k : cs.n) + cs.ldb_pad, b_rows = cs.tb ? cs.n : cs.k;
    std::vector<float> a(cs.batch * cs.m * cs.k), b(cs.batch * b_rows * ldb), want(cs.batch * cs.m * cs.n);
    fill_random(a, 11);
    fill_random(b, 12);
    std::vector<const float*> ap, bp;
    for (size_t i = 0; i < cs.batch; ++i) {
      ap.push_back(a.data() + i * cs.m * cs.k);
      bp.push_back(b.data() + i * b_rows * ldb);
      sgemm(false, cs.tb, cs.m, cs.n, cs.k, 1, ap[i], cs.k, bp[i], ldb, 0, want.data() + i * cs.m * cs.n, cs.n,
            SgemmPath::Auto, &pools[0]);
    }
    for (const TaskPoolRecord& pool : pools) {
      std::vector<float> got(want.size(), std::nanf(""));
      std::vector<float*> cp;
      for (size_t i = 0; i < cs.batch; ++i) cp.push_back(got.data() + i * cs.m * cs.n);
      sgemm_batch(cs.tb, cs.m, cs.n, cs.k, ap, cs.k, bp, ldb, cp, cs.n, &pool);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
            << "batch=" << cs.batch << " m=" << cs.m << " n=" << cs.n << " k=" << cs.k
            << " threads=" << pool.thread_count() << " at " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu
