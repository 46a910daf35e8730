// Scalar kernels: the reference for every vector path and the fallback on
// CPUs without AVX2. The dot products emulate the vector lanes with fmaf so
// that they give the same bits as the AVX2 kernels.
#include <cmath>

#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

// Width of a B panel and of a row of acc. The table below publishes it as nr, so the stride of bp
// and the packing must change together.
constexpr size_t kNr = 8;

// The full MR x 8 tile is accumulated whatever rows and cols say, so both panels must be readable
// at full width. The two limits only cut the write to C.
template <size_t MR>
void kernel_scalar(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows, size_t cols,
                   float alpha, float beta, const float* bias, const char*, size_t) {
  float acc[MR][kNr] = {};
  for (size_t p = 0; p < kc; ++p) {
    for (size_t i = 0; i < MR; ++i) {
      for (size_t j = 0; j < kNr; ++j) acc[i][j] += ap[i] * bp[j];
    }
    ap += MR;
    bp += kNr;
  }
  for (size_t i = 0; i < rows; ++i) {
    float* cr = c + i * ldc;
    for (size_t j = 0; j < cols; ++j) {
      float r = alpha * acc[i][j];
      // Skipping the product for beta == 0 matters because 0 * NaN is NaN, so stale contents of C
      // would otherwise reach the result.
      r = beta != 0.0f ? r + beta * cr[j] : r;
      cr[j] = bias != nullptr ? r + bias[j] : r;
    }
  }
}

void axpy_rows_scalar(size_t rows, const float* x, const float* b, size_t ldb, float* y, size_t n) {
  for (size_t r = 0; r < rows; ++r) {
    const float* br = b + r * ldb;
    for (size_t j = 0; j < n; ++j) y[j] += x[r] * br[j];
  }
}

// Float addition is not associative, so this pairing is part of the result.
float lanes_sum(const float* v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Eight fused lanes, folded as l with l + 4, then an unfused tail. For k = 19 the lanes take
// elements 0 to 15 and the tail 16 to 18.
float dot_group_scalar(const float* w, const float* x, size_t k) {
  float lanes[8] = {};
  size_t p = 0;
  for (; p + 8 <= k; p += 8) {
    for (int l = 0; l < 8; ++l) lanes[l] = std::fmaf(w[p + l], x[p + l], lanes[l]);
  }
  float v[4];
  for (int l = 0; l < 4; ++l) v[l] = lanes[l] + lanes[l + 4];
  float s = lanes_sum(v);
  for (; p < k; ++p) s = s + w[p] * x[p];
  return s;
}

// Sums in another order than dot_group_scalar, with two banks of eight lanes from k = 16 up, so
// the two may differ in the last bits for the same row.
float dot1_scalar(const float* w, const float* x, size_t k) {
  if (k < 16) {
    float s = 0.0f;
    for (size_t q = 0; q < k; ++q) s = s + w[q] * x[q];
    return s;
  }
  float a01[8] = {}, a23[8] = {};
  size_t p = 0;
  for (; p + 16 <= k; p += 16) {
    for (int l = 0; l < 8; ++l) {
      a01[l] = std::fmaf(w[p + l], x[p + l], a01[l]);
      a23[l] = std::fmaf(w[p + 8 + l], x[p + 8 + l], a23[l]);
    }
  }
  float v[4];
  for (int l = 0; l < 4; ++l) v[l] = (a01[l] + a01[l + 4]) + (a23[l] + a23[l + 4]);
  float s = lanes_sum(v);
  for (; p < k; ++p) s = s + w[p] * x[p];
  return s;
}

void gemv_bt_scalar(const float* wt, const float* x, float* y, size_t n, size_t k, RowStream /*stream*/) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    for (size_t o = 0; o < 4; ++o) y[j + o] = dot_group_scalar(wt + (j + o) * k, x, k);
  }
  for (; j < n; ++j) y[j] = dot1_scalar(wt + j * k, x, k);
}

// Groups of four are counted from j0, so where a range is split decides which dot function an
// output gets. With j0 = 2 and j1 = 9, outputs 2 to 5 form a group and 6, 7 and 8 go through
// dot1_scalar.
void gemm_bt_rows_scalar(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                         size_t j1) {
  size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    for (size_t i = 0; i < m; ++i) {
      for (size_t o = 0; o < 4; ++o) c[i * n + j + o] = dot_group_scalar(bt + (j + o) * k, a + i * k, k);
    }
  }
  for (; j < j1; ++j) {
    for (size_t i = 0; i < m; ++i) c[i * n + j] = dot1_scalar(bt + j * k, a + i * k, k);
  }
}

}  // namespace

// Entries of mr and kernel pair up by index, and only the first two are in use.
const SgemmKernelTable& scalar_sgemm_table() {
  static const SgemmKernelTable table = {
      "scalar",
      kNr,
      /*kc=*/256,
      /*nc=*/256,
      {1, 4, 0, 0, 0},
      {&kernel_scalar<1>, &kernel_scalar<4>, nullptr, nullptr, nullptr},
      2,
      &axpy_rows_scalar,
      &gemv_bt_scalar,
      &gemm_bt_rows_scalar,
      {},  // A is always packed
      nullptr,
  };
  return table;
}

}  // namespace ostrel::cpu::detail
