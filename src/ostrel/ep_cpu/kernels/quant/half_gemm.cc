/*
 * Multiplies matrices of 16-bit floats (F16 or BF16) into an f32 result by widening both operands
 * into small packed panels and running tiles of up to 4 rows by 8 columns over them. The batch
 * entry works out each matrix's offsets and calls the single-matrix entry, which checks the
 * operands, clears C and splits its rows into chunks. A chunk writes its own rows of C alone, so
 * chunks need no lock. Tiles add to C once per K block, so C must start at zero and the K blocks
 * must run in ascending order.
 */
#include "ostrel/ep_cpu/kernels/quant/half_gemm.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ostrel/ep_cpu/task_runtime/parallel_for.h"
#include "support/half.h"
#include "support/internal_error.h"

namespace ostrel::cpu {

// Shares micro_tile's signature so that one function pointer can hold either.
void half_gemm_micro_tile_avx2(const float* ap, uint64_t kc, const float* bp, uint64_t nc, float* c, uint64_t ldc,
                               uint64_t rows);

namespace {

// The block length affects rounding as well as speed, because each block is summed from zero
// before it is added to C. K = 129 gives sums over 128 and then 1.
constexpr uint64_t kKc = 128;
// A multiple of 8, so only the last N block can need an edge tile: N = 70 splits into 64 and 6.
constexpr uint64_t kNc = 64;

// Exact widening; a NaN becomes quiet.
float widen(HalfMode mode, uint16_t bits) {
  if (mode == HalfMode::BF16) {
    // An all-ones exponent with a nonzero fraction is a NaN; setting the top fraction bit turns
    // 0x7F81 into 0x7FC1. Infinity has a zero fraction and passes unchanged.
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

// The last 1 to 7 columns of an N block: separate multiply and add.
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

using MicroTile = void (*)(const float*, uint64_t, const float*, uint64_t, float*, uint64_t, uint64_t);

MicroTile pick_micro_tile() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &half_gemm_micro_tile_avx2;
  return &micro_tile;
}

struct Operands {
  HalfMode mode;
  HalfOperand a, b;
  uint64_t m, k, n, rows_per_chunk;
};

// `c` covers just this chunk's rows, so its length gives the row count and a shorter last chunk
// needs no special case. `r0` therefore offsets A but not C.
void chunk(const Operands& o, uint64_t index, std::span<float> c) {
  const uint64_t r0 = index * o.rows_per_chunk;
  const uint64_t rows = c.size() / o.n;
  static const MicroTile tile = pick_micro_tile();
  std::vector<float> apanel(rows * kKc), bpanel(kKc * kNc);
  for (uint64_t k0 = 0; k0 < o.k; k0 += kKc) {
    const uint64_t kc = std::min(kKc, o.k - k0);
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t k = 0; k < kc; ++k) {
        // Rows are packed `kc` apart, not kKc, which is the spacing the tiles assume when the last
        // K block is short.
        apanel[r * kc + k] = widen(o.mode, o.a.data[(r0 + r) * o.a.row_stride + (k0 + k) * o.a.col_stride]);
      }
    }
    for (uint64_t nb = 0; nb < o.n; nb += kNc) {
      const uint64_t nc = std::min(kNc, o.n - nb);
      for (uint64_t k = 0; k < kc; ++k) {
        for (uint64_t j = 0; j < nc; ++j) {
          bpanel[k * nc + j] = widen(o.mode, o.b.data[(k0 + k) * o.b.row_stride + (nb + j) * o.b.col_stride]);
        }
      }
      for (uint64_t r = 0; r < rows; r += 4) {
        const uint64_t tr = std::min<uint64_t>(4, rows - r);
        for (uint64_t j = 0; j < nc; j += 8) {
          float* ct = c.data() + r * o.n + nb + j;
          if (j + 8 <= nc) {
            tile(apanel.data() + r * kc, kc, bpanel.data() + j, nc, ct, o.n, tr);
          } else {
            edge_tile(apanel.data() + r * kc, kc, bpanel.data() + j, nc, ct, o.n, tr, nc - j);
          }
        }
      }
    }
  }
}

// Compares the largest index the strides can produce with the length. A 33 × 129 operand with
// strides 1 and 33 reaches 32 + 128 × 33 = 4256, which needs 4257 elements. Empty operands return
// first because `rows - 1` would wrap.
void check_reach(const HalfOperand& x, uint64_t rows, uint64_t cols) {
  if (rows == 0 || cols == 0) return;
  const uint64_t last = (rows - 1) * x.row_stride + (cols - 1) * x.col_stride;
  if (last >= x.len) throw support::InternalError("half GEMM operand reaches past its slice");
}

}  // namespace

void half_gemm_parallel(HalfMode mode, const HalfOperand& a, const HalfOperand& b, std::span<float> c, uint64_t m,
                        uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  if (c.size() < m * n) throw support::InternalError("half GEMM output shorter than m x n");
  check_reach(a, m, k);
  check_reach(b, k, n);
  // With k = 0 no tile runs, and these zeros are the result.
  std::fill(c.begin(), c.begin() + static_cast<ptrdiff_t>(m * n), 0.0f);
  const uint64_t t = in_task_body() ? 1 : process_task_pool().thread_count();
  const uint64_t q = (m + 2 * t - 1) / (2 * t);
  // Aims at about two chunks per thread, rounded up to whole 4-row tiles and capped at 64 rows.
  // For m = 100 and t = 4, q = 13 and r = 16, giving seven chunks with 4 rows in the last.
  uint64_t r = q >= 2 ? std::min<uint64_t>((std::min<uint64_t>(q, 64) + 3) / 4 * 4, 64) : 1;
  uint64_t work;
  // A product that overflows counts as large.
  const bool large = __builtin_mul_overflow(m * k, n, &work) || work >= (uint64_t{1} << 20);
  const bool parallel = t >= 2 && large && (m + r - 1) / r >= 2;
  // Serial runs are still cut into 64-row chunks, which bounds the A panel at 64 × 128 floats.
  if (!parallel) r = std::min<uint64_t>(m, 64);
  const Operands o{mode, a, b, m, k, n, r};
  const uint64_t chunks = (m + r - 1) / r;
  auto run = [&](uint64_t i) {
    const uint64_t first = i * r, end = std::min(m, first + r);
    chunk(o, i, c.subspan(first * n, (end - first) * n));
  };
  if (parallel) {
    dispatch_chunks(chunks, run);
  } else {
    for (uint64_t i = 0; i < chunks; ++i) run(i);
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
      // Batch axes align on the right: a one-axis batch against three output axes reads index 2.
      // Axes of extent 1 add no offset, so their matrix is reused.
      const size_t axis = index.size() - plan.a_batch.size() + i;
      if (plan.a_batch[i] != 1) ao += plan.a_batch_strides[i] * index[axis];
    }
    for (size_t i = 0; i < plan.b_batch.size(); ++i) {
      const size_t axis = index.size() - plan.b_batch.size() + i;
      if (plan.b_batch[i] != 1) bo += plan.b_batch_strides[i] * index[axis];
    }
    one(ao * m * k, bo * k * n, bi * m * n);
    // Advances the index like an odometer, last axis fastest: with extents [2, 3], [0, 2] becomes
    // [1, 0].
    for (size_t i = index.size(); i-- > 0;) {
      if (++index[i] < plan.out_batch[i]) break;
      index[i] = 0;
    }
  }
}

bool bnns_matmul_available() { return false; }
bool bnns_matmul_apply(std::span<const uint16_t>, std::span<const uint16_t>, std::span<float>, uint64_t, uint64_t,
                       uint64_t) {
  // False tells the caller that nothing was written to the output.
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
