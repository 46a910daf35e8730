// AVX-512 bodies of the 4-bit f32 product: each run of 16 weight bytes
// widens to 16 lanes whose low and high nibbles meet the even and odd
// positions of the activation's 32-position arrangement. The weight is
// scaled and shifted by its zero point once per block and shared by a tile
// of up to 8 rows and 2 columns (4 columns for one row).
#include <immintrin.h>

// GCC 12 reports the intrinsics' own undefined pass-through operands as
// uninitialised once they are inlined into the register tiles below.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ostrel/ep_cpu/kernels/quant/nbits_products.h"

namespace ostrel::cpu::nbits {
namespace {

template <ScaleType S>
inline float load_scale(const void* scales, uint64_t i) {
  if constexpr (S == ScaleType::F32) {
    return static_cast<const float*>(scales)[i];
  } else if constexpr (S == ScaleType::F16) {
    return _cvtsh_ss(static_cast<const uint16_t*>(scales)[i]);
  } else {
    const uint32_t bits = static_cast<uint32_t>(static_cast<const uint16_t*>(scales)[i]) << 16;
    float f;
    __builtin_memcpy(&f, &bits, 4);
    return f;
  }
}

inline uint32_t zp_nibble(const uint8_t* zp, uint64_t zpb, uint64_t n, uint64_t b) {
  if (zp == nullptr) return 8;
  return (zp[n * zpb + b / 2] >> ((b % 2) * 4)) & 0xF;
}

// Columns n .. n+NC of rows m .. m+RT.
template <ScaleType S, int NC, int RT>
inline void tile(const Q4F32Job& job, uint64_t m, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), cb = p.column_bytes(), bb = p.block_bytes();
  const uint64_t zpb = p.zp_column_bytes();
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  constexpr bool kSplit = RT == 1;  // two accumulators per column keep one row's chains short
  __m512 acc[NC][RT];
  __m512 acc2[NC];
  for (int c = 0; c < NC; ++c) {
    acc2[c] = _mm512_setzero_ps();
    for (int r = 0; r < RT; ++r) acc[c][r] = _mm512_setzero_ps();
  }
  const __m512i low = _mm512_set1_epi32(0xF);
  const uint8_t* col[NC];
  for (int c = 0; c < NC; ++c) col[c] = job.w.b.data() + (n + c) * cb;
  for (uint64_t b = 0; b < kb; ++b) {
    __m512 sv[NC], szv[NC];
    for (int c = 0; c < NC; ++c) {
      const float s = load_scale<S>(job.w.scales, (n + c) * kb + b);
      sv[c] = _mm512_set1_ps(s);
      szv[c] = _mm512_set1_ps(s * static_cast<float>(zp_nibble(zp, zpb, n + c, b)));
    }
    for (uint64_t g = 0; g < bb; g += 16) {
      const uint64_t kpos = b * p.block_size + g * 2;
      __m512 wl[NC], wh[NC];
      for (int c = 0; c < NC; ++c) {
        const __m512i w = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col[c] + b * bb + g)));
        wl[c] = _mm512_fmsub_ps(_mm512_cvtepi32_ps(_mm512_and_si512(w, low)), sv[c], szv[c]);
        wh[c] = _mm512_fmsub_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(w, 4)), sv[c], szv[c]);
      }
      for (int r = 0; r < RT; ++r) {
        const float* ar = job.ap + (m + r) * pk + kpos;
        const __m512 ae = _mm512_loadu_ps(ar);
        const __m512 ao = _mm512_loadu_ps(ar + 16);
        for (int c = 0; c < NC; ++c) {
          acc[c][r] = _mm512_fmadd_ps(wl[c], ae, acc[c][r]);
          if constexpr (kSplit) {
            acc2[c] = _mm512_fmadd_ps(wh[c], ao, acc2[c]);
          } else {
            acc[c][r] = _mm512_fmadd_ps(wh[c], ao, acc[c][r]);
          }
        }
      }
    }
  }
  for (int c = 0; c < NC; ++c) {
    const float bias = job.bias ? job.bias[n + c] : 0.0f;
    for (int r = 0; r < RT; ++r) {
      __m512 v = acc[c][r];
      if constexpr (kSplit) v = _mm512_add_ps(v, acc2[c]);
      job.out[(m + r) * p.N + n + c] = _mm512_reduce_add_ps(v) + bias;
    }
  }
}

template <ScaleType S, int RT>
void rows_tile(const Q4F32Job& job, uint64_t m, uint64_t n0, uint64_t n1) {
  constexpr int NC = RT == 1 ? 4 : 2;
  uint64_t n = n0;
  for (; n + NC <= n1; n += NC) tile<S, NC, RT>(job, m, n);
  for (; n < n1; ++n) tile<S, 1, RT>(job, m, n);
}

template <ScaleType S>
void columns(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  uint64_t m = 0;
  for (; m + 8 <= job.rows; m += 8) rows_tile<S, 8>(job, m, n0, n1);
  if (m + 4 <= job.rows) {
    rows_tile<S, 4>(job, m, n0, n1);
    m += 4;
  }
  if (m + 2 <= job.rows) {
    rows_tile<S, 2>(job, m, n0, n1);
    m += 2;
  }
  if (m < job.rows) rows_tile<S, 1>(job, m, n0, n1);
}

}  // namespace

void q4_f32_columns_avx512(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  switch (job.w.scale_type) {
    case ScaleType::F32:
      return columns<ScaleType::F32>(job, n0, n1);
    case ScaleType::F16:
      return columns<ScaleType::F16>(job, n0, n1);
    case ScaleType::BF16:
      return columns<ScaleType::BF16>(job, n0, n1);
  }
}

}  // namespace ostrel::cpu::nbits
