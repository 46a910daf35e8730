// AVX-512 VNNI body of the 4-bit product against 8-bit activations. Two
// 32-position runs of a column (32 weight bytes) widen to 64 nibble bytes
// that meet the activation's paired arrangement in one unsigned × signed
// dot-product instruction; each 32-bit lane then holds four products of one
// run, and is scaled by that run's block scales in f32. The zero points
// enter once per column as Σ_b s·z × sa·asum.
#include <immintrin.h>

#include <vector>

#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"

// GCC 12 reports the intrinsics' own undefined pass-through operands as
// uninitialised once they are inlined into the register tiles below. The
// small constant loops are unrolled so that the tiles stay in registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ostrel::cpu::nbits {
namespace {

// Per row: for every pair of runs the 16 lane scales sa (four lanes per run,
// in the lane order of the dot product), and sa × asum per block.
struct RowTables {
  std::vector<float> pattern;  // rows × pairs × 16
  std::vector<float> sa_sum;   // rows × k_blocks
};

void build_tables(const I8Job& job, RowTables& t) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), runs = p.padded_k() / 32, pairs = runs / 2;
  t.pattern.resize(job.rows * pairs * 16);
  t.sa_sum.resize(job.rows * kb);
  for (uint64_t m = 0; m < job.rows; ++m) {
    const float* sa = job.sa + m * kb;
    for (uint64_t q = 0; q < pairs; ++q) {
      const float a = sa[(2 * q * 32) / p.block_size], b = sa[((2 * q + 1) * 32) / p.block_size];
      float* o = t.pattern.data() + (m * pairs + q) * 16;
      for (int i = 0; i < 16; ++i) o[i] = (i / 4) % 2 == 0 ? a : b;
    }
    for (uint64_t b = 0; b < kb; ++b) t.sa_sum[m * kb + b] = sa[b] * static_cast<float>(job.asum[m * kb + b]);
  }
}

// 32 weight bytes as 64 nibble bytes: the low nibbles in the low half, the
// high nibbles in the high half. One broadcast load and a per-half shift.
inline __m512i widen_nibbles(const uint8_t* src) {
  const __m512i x = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  const __m512i shifts = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1);
  return _mm512_and_si512(_mm512_srlv_epi16(x, shifts), _mm512_set1_epi8(0x0F));
}

inline float dot_f32(const float* a, const float* b, uint64_t n) {
  __m512 acc = _mm512_setzero_ps();
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

// Σ_b s·z × sa·asum for one column. The scales were just read by the
// column's product and sit in the first-level cache; the zero points are one
// byte per block, so no array of s·z is streamed from memory.
inline float zero_point_term(const Int8Prepack& w, uint64_t col, uint64_t kb, const float* sa_sum) {
  const float* s = w.scales.data() + col * kb;
  if (w.default_zero_points) return 8.0f * dot_f32(s, sa_sum, kb);
  const uint8_t* z = w.zero_points.data() + col * kb;
  __m512 acc = _mm512_setzero_ps();
  for (uint64_t i = 0; i < kb; i += 16) {
    const __mmask16 m = i + 16 <= kb ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (kb - i)) - 1);
    const __m512 zf = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, z + i)));
    acc = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, s + i), zf), _mm512_maskz_loadu_ps(m, sa_sum + i), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

template <int NC, int RT>
void tile(const I8Job& job, const RowTables& t, uint64_t m, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), cb = p.column_bytes(), runs = pk / 32, pairs = runs / 2;
  const float* scales = job.w->scales.data();
  const int shift = __builtin_ctzll(p.block_size);  // a power of two
  __m512 acc[NC][RT];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 8
    for (int r = 0; r < RT; ++r) acc[c][r] = _mm512_setzero_ps();
  }
  for (uint64_t q = 0; q < pairs; ++q) {
    const uint64_t ba = (q * 64) >> shift, bb = (q * 64 + 32) >> shift;
    __m512i w[NC];
    __m512 ws[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const uint64_t col = n + c;
      w[c] = widen_nibbles(job.w->b.data() + col * cb + q * 32);
      ws[c] = _mm512_mask_blend_ps(0xF0F0, _mm512_set1_ps(scales[col * kb + ba]), _mm512_set1_ps(scales[col * kb + bb]));
    }
#pragma GCC unroll 8
    for (int r = 0; r < RT; ++r) {
      const __m512i a = _mm512_loadu_si512(job.qap + (m + r) * pk + q * 64);
      const __m512 sa = _mm512_loadu_ps(t.pattern.data() + ((m + r) * pairs + q) * 16);
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w[c], a);
        acc[c][r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_mul_ps(sa, ws[c]), acc[c][r]);
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const uint64_t col = n + c;
#pragma GCC unroll 8
    for (int r = 0; r < RT; ++r) {
      const uint64_t row = m + r;
      float v = _mm512_reduce_add_ps(acc[c][r]);
      if (runs % 2 == 1) {
        // The last, unpaired run.
        const uint64_t g = runs - 1, b = (g * 32) / p.block_size;
        const uint8_t* src = job.w->b.data() + col * cb + g * 16;
        const int8_t* a = job.qap + row * pk + g * 32;
        int32_t dot = 0;
        for (int j = 0; j < 16; ++j) dot += (src[j] & 0xF) * a[j] + (src[j] >> 4) * a[16 + j];
        v += job.sa[row * kb + b] * scales[col * kb + b] * static_cast<float>(dot);
      }
      v -= zero_point_term(*job.w, col, kb, t.sa_sum.data() + row * kb);
      job.out[row * p.N + col] = v;
    }
  }
}

template <int NC, int RT>
void column_range(const I8Job& job, const RowTables& t, uint64_t m, uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + NC <= n1; n += NC) tile<NC, RT>(job, t, m, n);
  for (; n < n1; ++n) tile<1, RT>(job, t, m, n);
}

}  // namespace

void i8_columns_avx512vnni(const I8Job& job, uint64_t n0, uint64_t n1) {
  thread_local RowTables tables;
  build_tables(job, tables);
  constexpr uint64_t kGroup = 64;  // columns whose weights stay cached across row tiles
  for (uint64_t g0 = n0; g0 < n1; g0 += kGroup) {
    const uint64_t g1 = std::min(n1, g0 + kGroup);
    uint64_t m = 0;
    for (; m + 4 <= job.rows; m += 4) column_range<2, 4>(job, tables, m, g0, g1);
    for (; m < job.rows; ++m) column_range<8, 1>(job, tables, m, g0, g1);
  }
}

}  // namespace ostrel::cpu::nbits
