// AVX2/FMA kernels: packed SGEMM micro-kernels of up to 6 rows by 16 columns,
// the row-axpy used by single-row products, and the dot-product kernels over
// transposed weights. The dot products keep a fixed accumulation scheme (see
// gemv_bt_avx2) so that the scalar table reproduces them bit for bit.
#include <immintrin.h>

#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"

namespace ostrel::cpu::detail {
namespace {

constexpr size_t kNr = 16;

__m256 tail_mask(size_t cols) {
  alignas(32) static const int kLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - cols)));
}

// Where the tile's A elements come from: a packed micro-panel (depth step
// p's MR values at ap + p * MR) or the rows in place (row i at a + i * lda,
// three rows per base pointer; the empty asm statements keep the bases in
// registers, see the AVX-512 kernels).
template <size_t MR>
struct PackedA {
  const float* ap;
  const float* at(size_t i) const { return ap + i; }
  void next() { ap += MR; }
};

template <size_t MR>
struct InPlaceA {
  static constexpr size_t kBases = (MR + 2) / 3;
  const char* base[kBases];
  size_t ldab;
  InPlaceA(const float* a, size_t lda) : ldab(lda * sizeof(float)) {
#pragma GCC unroll 4
    for (size_t g = 0; g < kBases; ++g) {
      base[g] = reinterpret_cast<const char*>(a + 3 * g * lda);
      asm("" : "+r"(base[g]));
    }
    asm("" : "+r"(ldab));
  }
  const float* at(size_t i) const { return reinterpret_cast<const float*>(base[i / 3] + (i % 3) * ldab); }
  void next() {
#pragma GCC unroll 4
    for (size_t g = 0; g < kBases; ++g) {
      base[g] += sizeof(float);
      asm("" : "+r"(base[g]));
    }
  }
};

// A tile of MR rows by V vectors of eight columns (two: the 16-column
// panels; one: the narrow ones of up to twelve rows, for products whose few
// columns would leave most of a 16-column panel empty). Each output is a
// chain of fused multiply-adds from zero over the depth steps, then scaled
// and stored as below, whatever V.
template <size_t MR, size_t V, class ASource>
__attribute__((always_inline)) inline void tile_avx2(size_t kc, ASource asrc, const float* bp, float* c, size_t ldc,
                                                    size_t rows, size_t cols, float alpha, float beta,
                                                    const float* bias, const char* prefetch, size_t prefetch_lines) {
  static_assert(V == 1 || V == 2);
  constexpr size_t kWidth = 8 * V;
  __m256 acc[V][MR];
#pragma GCC unroll 12
  for (size_t i = 0; i < MR; ++i) {
#pragma GCC unroll 2
    for (size_t v = 0; v < V; ++v) acc[v][i] = _mm256_setzero_ps();
  }
  auto step = [&]() __attribute__((always_inline)) {
    __m256 b[V];
#pragma GCC unroll 2
    for (size_t v = 0; v < V; ++v) b[v] = _mm256_load_ps(bp + 8 * v);
#pragma GCC unroll 12
    for (size_t i = 0; i < MR; ++i) {
      const __m256 a = _mm256_broadcast_ss(asrc.at(i));
#pragma GCC unroll 2
      for (size_t v = 0; v < V; ++v) acc[v][i] = _mm256_fmadd_ps(a, b[v], acc[v][i]);
    }
    asrc.next();
    bp += kWidth;
  };
  // The scales wait in memory until the store: six rows take 12
  // accumulators, two B vectors and the broadcast, and with alpha and beta
  // held in registers across the loop the compiler spilled an accumulator
  // there instead, a store and reload at every depth step (half the rate).
  float scales[2] = {alpha, beta};
  asm("" : "+m"(scales));
  const size_t with_prefetch = prefetch_lines < kc ? prefetch_lines : kc;
  for (size_t p = 0; p < with_prefetch; ++p) {
    _mm_prefetch(prefetch + p * 64, _MM_HINT_T1);
    step();
  }
  for (size_t p = with_prefetch; p < kc; ++p) step();

  alpha = scales[0];
  beta = scales[1];
  const __m256 va = _mm256_set1_ps(alpha);
  const __m256 vb = _mm256_set1_ps(beta);
  const bool full = cols == kWidth;
  __m256i mask[V];
  __m256 bias_v[V];
#pragma GCC unroll 2
  for (size_t v = 0; v < V; ++v) {
    mask[v] = _mm256_castps_si256(tail_mask(cols >= 8 * (v + 1) ? 8 : cols > 8 * v ? cols - 8 * v : 0));
    bias_v[v] = _mm256_setzero_ps();
    if (bias != nullptr) bias_v[v] = full ? _mm256_loadu_ps(bias + 8 * v) : _mm256_maskload_ps(bias + 8 * v, mask[v]);
  }
#pragma GCC unroll 12
  for (size_t i = 0; i < MR; ++i) {
    if (i >= rows) break;
    float* cr = c + i * ldc;
#pragma GCC unroll 2
    for (size_t v = 0; v < V; ++v) {
      __m256 r = _mm256_mul_ps(acc[v][i], va);
      if (full) {
        if (beta != 0.0f) r = _mm256_fmadd_ps(vb, _mm256_loadu_ps(cr + 8 * v), r);
        if (bias != nullptr) r = _mm256_add_ps(r, bias_v[v]);
        _mm256_storeu_ps(cr + 8 * v, r);
      } else {
        if (beta != 0.0f) r = _mm256_fmadd_ps(vb, _mm256_maskload_ps(cr + 8 * v, mask[v]), r);
        if (bias != nullptr) r = _mm256_add_ps(r, bias_v[v]);
        _mm256_maskstore_ps(cr + 8 * v, mask[v], r);
      }
    }
  }
}

template <size_t MR>
void narrow_kernel_avx2(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows, size_t cols,
                        float alpha, float beta, const float* bias, const char* prefetch, size_t prefetch_lines) {
  tile_avx2<MR, 1>(kc, PackedA<MR>{ap}, bp, c, ldc, rows, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

template <size_t MR>
void narrow_kernel_rows_avx2(size_t kc, const float* a, size_t lda, const float* bp, float* c, size_t ldc,
                             size_t cols, float alpha, float beta, const float* bias, const char* prefetch,
                             size_t prefetch_lines) {
  tile_avx2<MR, 1>(kc, InPlaceA<MR>(a, lda), bp, c, ldc, MR, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

template <size_t MR>
void kernel_avx2(size_t kc, const float* ap, const float* bp, float* c, size_t ldc, size_t rows, size_t cols,
                 float alpha, float beta, const float* bias, const char* prefetch, size_t prefetch_lines) {
  tile_avx2<MR, 2>(kc, PackedA<MR>{ap}, bp, c, ldc, rows, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

template <size_t MR>
void kernel_rows_avx2(size_t kc, const float* a, size_t lda, const float* bp, float* c, size_t ldc, size_t cols,
                      float alpha, float beta, const float* bias, const char* prefetch, size_t prefetch_lines) {
  tile_avx2<MR, 2>(kc, InPlaceA<MR>(a, lda), bp, c, ldc, MR, cols, alpha, beta, bias, prefetch, prefetch_lines);
}

void axpy_rows_avx2(size_t rows, const float* x, const float* b, size_t ldb, float* y, size_t n) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* b0 = b + r * ldb;
    const float* b1 = b0 + ldb;
    const float* b2 = b1 + ldb;
    const float* b3 = b2 + ldb;
    const __m256 x0 = _mm256_set1_ps(x[r]), x1 = _mm256_set1_ps(x[r + 1]);
    const __m256 x2 = _mm256_set1_ps(x[r + 2]), x3 = _mm256_set1_ps(x[r + 3]);
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
      __m256 acc = _mm256_loadu_ps(y + j);
      acc = _mm256_fmadd_ps(x0, _mm256_loadu_ps(b0 + j), acc);
      acc = _mm256_fmadd_ps(x1, _mm256_loadu_ps(b1 + j), acc);
      acc = _mm256_fmadd_ps(x2, _mm256_loadu_ps(b2 + j), acc);
      acc = _mm256_fmadd_ps(x3, _mm256_loadu_ps(b3 + j), acc);
      _mm256_storeu_ps(y + j, acc);
    }
    for (; j < n; ++j) y[j] += x[r] * b0[j] + x[r + 1] * b1[j] + x[r + 2] * b2[j] + x[r + 3] * b3[j];
  }
  for (; r < rows; ++r) {
    const float* br = b + r * ldb;
    const __m256 xr = _mm256_set1_ps(x[r]);
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
      _mm256_storeu_ps(y + j, _mm256_fmadd_ps(xr, _mm256_loadu_ps(br + j), _mm256_loadu_ps(y + j)));
    }
    for (; j < n; ++j) y[j] += x[r] * br[j];
  }
}

// Sum of four lanes as (l0 + l1) + (l2 + l3).
float sum4(__m128 v) {
  alignas(16) float l[4];
  _mm_store_ps(l, v);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

// Dot products of x with four rows of Wt: per output two four-lane fused
// accumulators over eight k at a time (one ymm holds both), added lane-wise,
// the lanes summed, then the remaining k added one product at a time.
void dot4(const float* w0, const float* w1, const float* w2, const float* w3, const float* x, size_t k, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t p = 0;
  for (; p + 8 <= k; p += 8) {
    const __m256 xv = _mm256_loadu_ps(x + p);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + p), xv, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + p), xv, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + p), xv, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + p), xv, a3);
  }
  const __m256 acc[4] = {a0, a1, a2, a3};
  const float* w[4] = {w0, w1, w2, w3};
  for (int o = 0; o < 4; ++o) {
    float s = sum4(_mm_add_ps(_mm256_castps256_ps128(acc[o]), _mm256_extractf128_ps(acc[o], 1)));
    for (size_t q = p; q < k; ++q) s = s + w[o][q] * x[q];
    out[o] = s;
  }
}

// dot4 for two groups side by side. Ahead: the next group's eight rows (the
// 8 k floats after this group's) are requested into L2 in software, eight
// lines per sixteen k, so that the group after this one arrives as one
// sequential stream while this one is summed (the order of the products is
// unchanged). Eight rows streamed from memory outrun the hardware
// prefetchers of one core; requests a fixed distance ahead inside each row,
// into L1, cost more than they saved on some hosts.
template <bool Ahead>
void dot8(const float* w, const float* x, size_t k, float* out) {
  __m256 a[8];
  for (int o = 0; o < 8; ++o) a[o] = _mm256_setzero_ps();
  auto step = [&](size_t p) __attribute__((always_inline)) {
    const __m256 xv = _mm256_loadu_ps(x + p);
#pragma GCC unroll 8
    for (int o = 0; o < 8; ++o) a[o] = _mm256_fmadd_ps(_mm256_loadu_ps(w + o * k + p), xv, a[o]);
  };
  size_t p = 0;
  for (; p + 16 <= k; p += 16) {
    if constexpr (Ahead) {
#pragma GCC unroll 8
      for (int o = 0; o < 8; ++o) _mm_prefetch(reinterpret_cast<const char*>(w + 8 * k + 8 * p + 16 * o), _MM_HINT_T1);
    }
    step(p);
    step(p + 8);
  }
  for (; p + 8 <= k; p += 8) step(p);
  for (int o = 0; o < 8; ++o) {
    float s = sum4(_mm_add_ps(_mm256_castps256_ps128(a[o]), _mm256_extractf128_ps(a[o], 1)));
    for (size_t q = p; q < k; ++q) s = s + w[o * k + q] * x[q];
    out[o] = s;
  }
}

// One output: for k >= 16 four four-lane fused accumulators over sixteen k,
// combined as (a0 + a1) + (a2 + a3) and summed pairwise across lanes; for
// shorter rows a plain sequential sum.
float dot1(const float* w, const float* x, size_t k) {
  if (k < 16) {
    float s = 0.0f;
    for (size_t q = 0; q < k; ++q) s = s + w[q] * x[q];
    return s;
  }
  __m256 a01 = _mm256_setzero_ps(), a23 = a01;
  size_t p = 0;
  for (; p + 16 <= k; p += 16) {
    a01 = _mm256_fmadd_ps(_mm256_loadu_ps(w + p), _mm256_loadu_ps(x + p), a01);
    a23 = _mm256_fmadd_ps(_mm256_loadu_ps(w + p + 8), _mm256_loadu_ps(x + p + 8), a23);
  }
  const __m128 s01 = _mm_add_ps(_mm256_castps256_ps128(a01), _mm256_extractf128_ps(a01, 1));
  const __m128 s23 = _mm_add_ps(_mm256_castps256_ps128(a23), _mm256_extractf128_ps(a23, 1));
  float s = sum4(_mm_add_ps(s01, s23));
  for (; p < k; ++p) s = s + w[p] * x[p];
  return s;
}

// G outputs at once, rows `stride` rows apart (output i at y[i * stride]),
// each summed exactly as dot4 sums it.
template <int G>
__attribute__((always_inline)) inline void dots_apart(const float* w, size_t stride, const float* x, size_t k,
                                                      float* y) {
  __m256 a[G];
#pragma GCC unroll 6
  for (int g = 0; g < G; ++g) a[g] = _mm256_setzero_ps();
  size_t p = 0;
  for (; p + 8 <= k; p += 8) {
    const __m256 xv = _mm256_loadu_ps(x + p);
#pragma GCC unroll 6
    for (int g = 0; g < G; ++g) a[g] = _mm256_fmadd_ps(_mm256_loadu_ps(w + g * stride * k + p), xv, a[g]);
  }
  for (int g = 0; g < G; ++g) {
    const float* row = w + g * stride * k;
    float s = sum4(_mm_add_ps(_mm256_castps256_ps128(a[g]), _mm256_extractf128_ps(a[g], 1)));
    for (size_t q = p; q < k; ++q) s = s + row[q] * x[q];
    y[g * stride] = s;
  }
}

void gemv_bt_avx2(const float* wt, const float* x, float* y, size_t n, size_t k, RowStream stream) {
  size_t j = 0;
  if (stream == RowStream::Streams) {
    // The outputs of whole groups of four, as six regions walked side by
    // side; the few past the last region's end one at a time.
    const size_t grouped = n / 4 * 4, region = grouped / 6;
    for (size_t i = 0; i < region; ++i) dots_apart<6>(wt + i * k, region, x, k, y + i);
    for (j = 6 * region; j < grouped; ++j) dots_apart<1>(wt + j * k, 0, x, k, y + j);
  }
  // Two groups of four at once keep eight weight rows streaming; each output
  // is computed exactly as in its own group.
  if (stream == RowStream::Ahead) {
    for (; j + 8 <= n; j += 8) dot8<true>(wt + j * k, x, k, y + j);
  }
  for (; j + 8 <= n; j += 8) dot8<false>(wt + j * k, x, k, y + j);
  for (; j + 4 <= n; j += 4) {
    const float* w0 = wt + j * k;
    dot4(w0, w0 + k, w0 + 2 * k, w0 + 3 * k, x, k, y + j);
  }
  for (; j < n; ++j) y[j] = dot1(wt + j * k, x, k);
}

// dot4 for R rows of A against the same four rows of Bt at once: each weight
// load serves R rows, and the next group's four rows are requested ahead
// (two lines per eight k cover them), since four rows streamed side by side
// from memory outrun the hardware prefetchers. Each output is summed exactly
// as dot4 sums it.
template <int R>
__attribute__((always_inline)) inline void dot4_rows(const float* w0, const float* a, size_t k, float* c, size_t ldc) {
  __m256 acc[R][4];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) acc[r][o] = _mm256_setzero_ps();
  }
  const float* ahead = w0 + 4 * k;
  size_t p = 0;
  for (; p + 8 <= k; p += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * p + 16), _MM_HINT_T0);
    __m256 xv[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(a + r * k + p);
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) {
      const __m256 wv = _mm256_loadu_ps(w0 + o * k + p);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][o] = _mm256_fmadd_ps(wv, xv[r], acc[r][o]);
    }
  }
  for (int r = 0; r < R; ++r) {
    const float* x = a + r * k;
    for (int o = 0; o < 4; ++o) {
      const float* w = w0 + o * k;
      float s = sum4(_mm_add_ps(_mm256_castps256_ps128(acc[r][o]), _mm256_extractf128_ps(acc[r][o], 1)));
      for (size_t q = p; q < k; ++q) s = s + w[q] * x[q];
      c[r * ldc + o] = s;
    }
  }
}

void gemm_bt_rows_avx2(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                       size_t j1) {
  size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const float* w0 = bt + j * k;
    size_t i = 0;
    for (; i + 3 <= m; i += 3) dot4_rows<3>(w0, a + i * k, k, c + i * n + j, n);
    for (; i + 2 <= m; i += 2) dot4_rows<2>(w0, a + i * k, k, c + i * n + j, n);
    for (; i < m; ++i) dot4_rows<1>(w0, a + i * k, k, c + i * n + j, n);
  }
  for (; j < j1; ++j) {
    for (size_t i = 0; i < m; ++i) c[i * n + j] = dot1(bt + j * k, a + i * k, k);
  }
}

// dots_apart for R rows of A at once: G outputs whose weight rows lie
// `stride` rows apart, for rows a + r * k of A (outputs c[r * ldc + g *
// stride]); each weight load serves R rows, each output summed exactly as
// dot4 sums it. Ahead: the row after each of the G (the same region's next
// output) is requested into L1 on the way, a line per sixteen k.
template <int R, int G, bool Ahead = false>
__attribute__((always_inline)) inline void dots_apart_rows(const float* w, size_t stride, const float* a, size_t k,
                                                           float* c, size_t ldc) {
  __m256 acc[R][G];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 6
    for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
  }
  size_t p = 0;
  for (; p + 8 <= k; p += 8) {
    if constexpr (Ahead) {
      if ((p & 15) == 0) {
#pragma GCC unroll 6
        for (int g = 0; g < G; ++g) _mm_prefetch(reinterpret_cast<const char*>(w + g * stride * k + k + p), _MM_HINT_T0);
      }
    }
    __m256 xv[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) xv[r] = _mm256_loadu_ps(a + r * k + p);
#pragma GCC unroll 6
    for (int g = 0; g < G; ++g) {
      const __m256 wv = _mm256_loadu_ps(w + g * stride * k + p);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][g] = _mm256_fmadd_ps(wv, xv[r], acc[r][g]);
    }
  }
  for (int r = 0; r < R; ++r) {
    const float* x = a + r * k;
    for (int g = 0; g < G; ++g) {
      const float* row = w + g * stride * k;
      float s = sum4(_mm_add_ps(_mm256_castps256_ps128(acc[r][g]), _mm256_extractf128_ps(acc[r][g], 1)));
      for (size_t q = p; q < k; ++q) s = s + row[q] * x[q];
      c[r * ldc + g * stride] = s;
    }
  }
}

// Every row of A against weight rows `stride` apart from w (G of them), the
// rows of A three, two or one at a time. The first pass, the one that waits
// on memory, asks for the next weight rows: without that, the passes after
// it overlap nothing of the wait.
template <int G>
void rows_apart(const float* w, size_t stride, const float* a, size_t m, size_t k, float* c, size_t n) {
  size_t i = 0;
  if (m >= 3) {
    dots_apart_rows<3, G, true>(w, stride, a, k, c, n);
    i = 3;
  } else if (m == 2) {
    dots_apart_rows<2, G, true>(w, stride, a, k, c, n);
    i = 2;
  }
  for (; i + 3 <= m; i += 3) dots_apart_rows<3, G>(w, stride, a + i * k, k, c + i * n, n);
  for (; i + 2 <= m; i += 2) dots_apart_rows<2, G>(w, stride, a + i * k, k, c + i * n, n);
  for (; i < m; ++i) dots_apart_rows<1, G>(w, stride, a + i * k, k, c + i * n, n);
}

// gemm_bt_rows with the weight streamed from memory: the columns of whole
// groups of four as four regions walked side by side, so that four
// sequential streams are in flight for the hardware prefetchers (as the
// single-row products walk six; two rows of A and six regions measured no
// better), and the last j1 - j0 mod 4 as gemm_bt_rows computes them. Every
// output has the bits of gemm_bt_rows.
void gemm_bt_rows_streams_avx2(const float* a, const float* bt, float* c, size_t m, size_t k, size_t n, size_t j0,
                               size_t j1) {
  constexpr size_t kRegions = 4;
  const size_t grouped = (j1 - j0) / 4 * 4, region = grouped / kRegions;
  for (size_t i = 0; i < region; ++i) rows_apart<kRegions>(bt + (j0 + i) * k, region, a, m, k, c + j0 + i, n);
  gemm_bt_rows_avx2(a, bt, c, m, k, n, j0 + grouped, j1);
}

constexpr size_t kKc = 256;

}  // namespace

const SgemmKernelTable& avx2_sgemm_table() {
  static const SgemmKernelTable table = {
      "avx2",
      kNr,
      kKc,
      /*nc=*/512,
      {1, 2, 3, 4, 5, 6},
      {&kernel_avx2<1>, &kernel_avx2<2>, &kernel_avx2<3>, &kernel_avx2<4>, &kernel_avx2<5>, &kernel_avx2<6>},
      6,
      &axpy_rows_avx2,
      &gemv_bt_avx2,
      &gemm_bt_rows_avx2,
      {&kernel_rows_avx2<1>, &kernel_rows_avx2<2>, &kernel_rows_avx2<3>, &kernel_rows_avx2<4>, &kernel_rows_avx2<5>,
       &kernel_rows_avx2<6>},
      &gemm_bt_rows_streams_avx2,
  };
  return table;
}

const SgemmKernelTable& avx2_narrow_sgemm_table() {
  static const SgemmKernelTable table = {
      "avx2-narrow",
      8,
      kKc,
      /*nc=*/512,
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {&narrow_kernel_avx2<1>, &narrow_kernel_avx2<2>, &narrow_kernel_avx2<3>, &narrow_kernel_avx2<4>,
       &narrow_kernel_avx2<5>, &narrow_kernel_avx2<6>, &narrow_kernel_avx2<7>, &narrow_kernel_avx2<8>,
       &narrow_kernel_avx2<9>, &narrow_kernel_avx2<10>, &narrow_kernel_avx2<11>, &narrow_kernel_avx2<12>},
      12,
      &axpy_rows_avx2,
      &gemv_bt_avx2,
      &gemm_bt_rows_avx2,
      {&narrow_kernel_rows_avx2<1>, &narrow_kernel_rows_avx2<2>, &narrow_kernel_rows_avx2<3>,
       &narrow_kernel_rows_avx2<4>, &narrow_kernel_rows_avx2<5>, &narrow_kernel_rows_avx2<6>,
       &narrow_kernel_rows_avx2<7>, &narrow_kernel_rows_avx2<8>, &narrow_kernel_rows_avx2<9>,
       &narrow_kernel_rows_avx2<10>, &narrow_kernel_rows_avx2<11>, &narrow_kernel_rows_avx2<12>},
      &gemm_bt_rows_streams_avx2,
  };
  return table;
}

}  // namespace ostrel::cpu::detail
