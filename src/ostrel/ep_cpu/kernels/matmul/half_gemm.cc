#include "ostrel/ep_cpu/kernels/matmul/half_gemm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "ostrel/ep_cpu/kernels/matmul/half_gemm_kernels.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/half.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

using detail::HalfGemmTile;
using detail::kHalfKc;
using detail::kHalfRowGroup;
using detail::kHalfTileRows;

namespace {

constexpr uint64_t kNc = 64;
// Columns of one tile when the split does not ask for narrower ones: the
// tile's C rows stay in L2 while its K blocks pass.
constexpr uint64_t kTileCols = 1024;

// Exact widening; a NaN becomes quiet.
float widen(HalfMode mode, uint16_t bits) {
  if (mode == HalfMode::BF16) {
    if ((bits & 0x7F80) == 0x7F80 && (bits & 0x7F) != 0) bits |= 0x40;
    return support::bf16_bits_to_f32(bits);
  }
  if ((bits & 0x7C00) == 0x7C00 && (bits & 0x3FF) != 0) bits |= 0x200;
  return support::f16_bits_to_f32(bits);
}

// A tile of `rows` × 8 columns: per row eight lanes fed by fused
// multiply-adds over the K block, each lane then added once into C.
void micro_tile(const float* ap, uint64_t kc, const float* bp, uint64_t nc, float* c, uint64_t ldc, uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r) {
    float acc[8] = {};
    for (uint64_t k = 0; k < kc; ++k) {
      const float av = ap[r * kc + k];
      for (int j = 0; j < 8; ++j) acc[j] = std::fma(bp[k * nc + j], av, acc[j]);
    }
    for (int j = 0; j < 8; ++j) c[r * ldc + j] += acc[j];
  }
}

// The last 1 to 7 columns of the matrix: separate multiply and add.
void edge_tile(const float* ap, uint64_t kc, const float* bp, uint64_t nc, float* c, uint64_t ldc, uint64_t rows,
               uint64_t cols) {
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t j = 0; j < cols; ++j) {
      float sum = 0.0f;
      for (uint64_t k = 0; k < kc; ++k) {
        const float p = ap[r * kc + k] * bp[k * nc + j];
        sum += p;
      }
      c[r * ldc + j] += sum;
    }
  }
}

// The widest tile body this CPU has, or the portable one (forced for tests).
using WideTile = void (*)(const HalfGemmTile&);

std::atomic<HalfGemmTiles> g_forced{HalfGemmTiles::Best};

WideTile wide_tile() {
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("f16c");
  static const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  switch (g_forced.load(std::memory_order_relaxed)) {
    case HalfGemmTiles::Best:
      if (avx512) return &detail::half_gemm_tile_avx512;
      return avx2 ? &detail::half_gemm_tile_avx2 : nullptr;
    case HalfGemmTiles::Avx2: return avx2 ? &detail::half_gemm_tile_avx2 : nullptr;
    case HalfGemmTiles::Portable: return nullptr;
  }
  return nullptr;
}

// The portable tile: per K block the A rows and, per N block of 64 columns
// (blocks start at multiples of 64), the B block widened into panels, then
// 4 × 8 tiles over them.
void portable_tile(HalfMode mode, const HalfGemmTile& t) {
  for (uint64_t k0 = 0; k0 < t.k; k0 += kHalfKc) {
    const uint64_t kc = std::min(kHalfKc, t.k - k0);
    for (uint64_t r = 0; r < t.rows; ++r) {
      for (uint64_t k = 0; k < kc; ++k) t.a_panel[r * kc + k] = widen(mode, t.a[r * t.a_row + (k0 + k) * t.a_col]);
    }
    for (uint64_t nb = t.n0; nb < t.n1; nb += kNc) {
      const uint64_t nc = std::min(kNc, t.n1 - nb);
      for (uint64_t k = 0; k < kc; ++k) {
        for (uint64_t j = 0; j < nc; ++j) t.b_panel[k * nc + j] = widen(mode, t.b[(k0 + k) * t.b_row + (nb + j) * t.b_col]);
      }
      for (uint64_t r = 0; r < t.rows; r += 4) {
        const uint64_t tr = std::min<uint64_t>(4, t.rows - r);
        for (uint64_t j = 0; j < nc; j += 8) {
          float* ct = t.c + r * t.ldc + nb + j;
          if (nb + j + 8 <= t.fused_end) {
            micro_tile(t.a_panel + r * kc, kc, t.b_panel + j, nc, ct, t.ldc, tr);
          } else {
            edge_tile(t.a_panel + r * kc, kc, t.b_panel + j, nc, ct, t.ldc, tr, std::min<uint64_t>(8, nc - j));
          }
        }
      }
    }
  }
}

// Panels of one tile, 64-byte aligned: A (up to 144 rows of 128) and B
// (128 depth steps of the tile's columns; at least the portable path's
// 128 x 64). Kept per thread and reused: freeing blocks this large would
// hand them back to the kernel, and every pool thread would then pay the
// unmapping and the page faults again on the next product.
struct Panels {
  explicit Panels(uint64_t cols) : a_len(kHalfTileRows * kHalfKc), b_len(kHalfKc * std::max(cols, kNc)) {
    thread_local std::unique_ptr<float[]> storage;
    thread_local uint64_t capacity = 0;
    const uint64_t need = a_len + b_len + 16;
    if (capacity < need) {
      storage = std::make_unique_for_overwrite<float[]>(need);
      capacity = need;
    }
    const auto p = reinterpret_cast<uintptr_t>(storage.get());
    a_ = reinterpret_cast<float*>((p + 63) / 64 * 64);
  }
  float* a() const { return a_; }
  float* b() const { return a_ + a_len; }

  uint64_t a_len, b_len;
  float* a_ = nullptr;
};

void check_reach(const HalfOperand& x, uint64_t rows, uint64_t cols) {
  if (rows == 0 || cols == 0) return;
  const uint64_t last = (rows - 1) * x.row_stride + (cols - 1) * x.col_stride;
  if (last >= x.len) throw support::InternalError("half GEMM operand reaches past its slice");
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// How C is cut into tiles: rows in blocks of at most 144 (multiples of 12
// where there are several), columns in blocks that are multiples of 64. With a
// pool, the columns are cut further until there are about two tiles per
// thread, so that every thread works even for few rows.
struct TilePlan {
  uint64_t rows, cols, row_tiles, col_tiles;
};

TilePlan plan_tiles(uint64_t m, uint64_t n, uint64_t threads) {
  TilePlan p{};
  p.row_tiles = ceil_div(m, kHalfTileRows);
  p.rows = p.row_tiles == 1 ? m
                            : std::min(kHalfTileRows, ceil_div(ceil_div(m, p.row_tiles), kHalfRowGroup) * kHalfRowGroup);
  p.row_tiles = ceil_div(m, p.rows);
  uint64_t col_tiles = ceil_div(n, kTileCols);
  if (threads >= 2) col_tiles = std::max(col_tiles, ceil_div(2 * threads, p.row_tiles));
  col_tiles = std::min(col_tiles, ceil_div(n, kNc));
  p.cols = ceil_div(ceil_div(n, col_tiles), kNc) * kNc;
  p.col_tiles = ceil_div(n, p.cols);
  return p;
}

}  // namespace

void force_half_gemm_tiles(HalfGemmTiles tiles) { g_forced.store(tiles, std::memory_order_relaxed); }

void half_gemm_parallel(HalfMode mode, const HalfOperand& a, const HalfOperand& b, std::span<float> c, uint64_t m,
                        uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  uint64_t mn;
  if (__builtin_mul_overflow(m, n, &mn) || c.size() < mn) throw support::InternalError("half GEMM output shorter than m x n");
  check_reach(a, m, k);
  check_reach(b, k, n);
  const uint64_t t = in_task_body() ? 1 : process_task_pool().thread_count();
  if (t == 0) throw support::InternalError("half GEMM: the task pool reports no threads");
  uint64_t work;
  const bool large = __builtin_mul_overflow(m * k, n, &work) || work >= (uint64_t{1} << 20);
  const TilePlan plan = plan_tiles(m, n, large ? t : 1);
  const uint64_t tiles = plan.row_tiles * plan.col_tiles;
  const WideTile wide = wide_tile();
  const uint64_t fused_end = n - n % 8;
  // Each tile zeroes its part of C, then adds its K blocks' sums in order.
  auto run_tile = [&](uint64_t i, const Panels& panels) {
    const uint64_t r0 = (i / plan.col_tiles) * plan.rows, c0 = (i % plan.col_tiles) * plan.cols;
    const uint64_t rows = std::min(plan.rows, m - r0), c1 = std::min(n, c0 + plan.cols);
    for (uint64_t r = 0; r < rows; ++r) std::fill(c.data() + (r0 + r) * n + c0, c.data() + (r0 + r) * n + c1, 0.0f);
    if (k == 0) return;
    const HalfGemmTile tile{a.data + r0 * a.row_stride, a.row_stride, a.col_stride, b.data, b.row_stride,
                            b.col_stride, c.data() + r0 * n, n, rows, k, c0, c1, fused_end,
                            mode == HalfMode::BF16, panels.a(), panels.b()};
    if (wide != nullptr) {
      wide(tile);
    } else {
      portable_tile(mode, tile);
    }
  };
  if (t >= 2 && large && tiles >= 2) {
    dispatch_chunks(tiles, [&](uint64_t i) {
      const Panels panels(plan.cols);
      run_tile(i, panels);
    });
  } else {
    const Panels panels(plan.cols);
    for (uint64_t i = 0; i < tiles; ++i) run_tile(i, panels);
  }
}

void half_gemm_batches(HalfMode mode, std::span<const uint16_t> a, std::span<const uint16_t> b,
                       const MatMulPlan& plan, std::span<float> c) {
  const uint64_t m = plan.m, k = plan.k, n = plan.n;
  auto one = [&](uint64_t ao, uint64_t bo, uint64_t co) {
    half_gemm_parallel(mode, HalfOperand{a.data() + ao, m * k, k, 1}, HalfOperand{b.data() + bo, k * n, n, 1},
                       c.subspan(co, m * n), m, k, n);
  };
  if (plan.out_batch.empty()) return one(0, 0, 0);
  std::vector<uint64_t> index(plan.out_batch.size(), 0);
  for (uint64_t bi = 0; bi < plan.batch; ++bi) {
    uint64_t ao = 0, bo = 0;
    for (size_t i = 0; i < plan.a_batch.size(); ++i) {
      const size_t axis = index.size() - plan.a_batch.size() + i;
      if (plan.a_batch[i] != 1) ao += plan.a_batch_strides[i] * index[axis];
    }
    for (size_t i = 0; i < plan.b_batch.size(); ++i) {
      const size_t axis = index.size() - plan.b_batch.size() + i;
      if (plan.b_batch[i] != 1) bo += plan.b_batch_strides[i] * index[axis];
    }
    one(ao * m * k, bo * k * n, bi * m * n);
    for (size_t i = index.size(); i-- > 0;) {
      if (++index[i] < plan.out_batch[i]) break;
      index[i] = 0;
    }
  }
}

bool bnns_matmul_available() { return false; }
bool bnns_matmul_apply(std::span<const uint16_t>, std::span<const uint16_t>, std::span<float>, uint64_t, uint64_t,
                       uint64_t) {
  return false;
}
bool bnns_matmul_apply_bt(std::span<const uint16_t>, std::span<const uint16_t>, std::span<float>, uint64_t, uint64_t,
                          uint64_t) {
  return false;
}
void bnns_matmul_batches(std::span<const uint16_t> a, std::span<const uint16_t> b, const MatMulPlan& plan,
                         std::span<float> c) {
  half_gemm_batches(HalfMode::F16, a, b, plan, c);
}

}  // namespace ostrel::cpu
