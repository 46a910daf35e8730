// AVX-512 bodies of the 4-bit f32 product: each run of 16 weight bytes
// widens to 16 lanes whose low and high nibbles meet the even and odd
// positions of the activation's 32-position arrangement. The weight is
// scaled and shifted by its zero point once per block and shared by a tile
// of up to 8 rows and 2 columns (4 columns for one row).
#include <immintrin.h>

#include <algorithm>
#include <vector>

// GCC 12 reports the intrinsics' own undefined pass-through operands as
// uninitialised once they are inlined into the register tiles below. The
// small constant loops are unrolled so that the tiles stay in registers.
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

// Row z holds q − z for q = 0 .. 15: a block's table is that row times its
// scale, one multiplication per block.
struct alignas(64) ShiftedCodes {
  float v[16][16];
  constexpr ShiftedCodes() : v{} {
    for (int z = 0; z < 16; ++z) {
      for (int q = 0; q < 16; ++q) v[z][q] = static_cast<float>(q - z);
    }
  }
};
constexpr ShiftedCodes kShiftedCodes;

inline uint32_t zp_nibble(const uint8_t* zp, uint64_t zpb, uint64_t n, uint64_t b) {
  if (zp == nullptr) return 8;
  return (zp[n * zpb + b / 2] >> ((b % 2) * 4)) & 0xF;
}

// Columns n .. n+NC of rows m .. m+RT over blocks [b0, b1). Without
// `partial` the sums go to the output; with it they carry on the vector
// partial sums kept there ([NC][RT] runs of 16 floats).
template <ScaleType S, int NC, int RT>
inline void tile(const Q4F32Job& job, uint64_t m, uint64_t n, uint64_t b0, uint64_t b1, float* partial) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), cb = p.column_bytes(), bb = p.block_bytes();
  const uint64_t zpb = p.zp_column_bytes();
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  constexpr bool kSplit = RT == 1;  // two accumulators per column keep one row's chains short
  __m512 acc[NC][RT];
  __m512 acc2[NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    acc2[c] = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < RT; ++r) acc[c][r] = partial ? _mm512_loadu_ps(partial + (c * RT + r) * 16) : _mm512_setzero_ps();
  }
  const uint8_t* col[NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) col[c] = job.w.b.data() + (n + c) * cb;
  for (uint64_t b = b0; b < b1; ++b) {
    // Sixteen-entry table of the block's dequantised values s × (q − z),
    // looked up by each lane's nibble.
    __m512 lut[NC];
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      lut[c] = _mm512_mul_ps(_mm512_load_ps(kShiftedCodes.v[zp_nibble(zp, zpb, n + c, b)]),
                             _mm512_set1_ps(load_scale<S>(job.w.scales, (n + c) * kb + b)));
    }
    if constexpr (RT == 1) {
      // One row streams each column once: fetch a few lines ahead.
      if ((b * bb) % 64 == 0) {
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) _mm_prefetch(reinterpret_cast<const char*>(col[c] + b * bb + 512), _MM_HINT_T0);
      }
    }
    for (uint64_t g = 0; g < bb; g += 16) {
      const uint64_t kpos = b * p.block_size + g * 2;
      __m512 wl[NC], wh[NC];
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const __m512i w = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col[c] + b * bb + g)));
        wl[c] = _mm512_permutexvar_ps(w, lut[c]);  // the index uses the low four bits only
        wh[c] = _mm512_permutexvar_ps(_mm512_srli_epi32(w, 4), lut[c]);
      }
#pragma GCC unroll 8
      for (int r = 0; r < RT; ++r) {
        const float* ar = job.ap + (m + r) * pk + kpos;
        const __m512 ae = _mm512_loadu_ps(ar);
        const __m512 ao = _mm512_loadu_ps(ar + 16);
#pragma GCC unroll 8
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
  if (partial) {
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 8
      for (int r = 0; r < RT; ++r) _mm512_storeu_ps(partial + (c * RT + r) * 16, acc[c][r]);
    }
    return;
  }
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const float bias = job.bias ? job.bias[n + c] : 0.0f;
#pragma GCC unroll 8
    for (int r = 0; r < RT; ++r) {
      __m512 v = acc[c][r];
      if constexpr (kSplit) v = _mm512_add_ps(v, acc2[c]);
      job.out[(m + r) * p.N + n + c] = _mm512_reduce_add_ps(v) + bias;
    }
  }
}

// One row: four columns at a time over the whole of K.
template <ScaleType S>
void single_row(const Q4F32Job& job, uint64_t m, uint64_t n0, uint64_t n1) {
  const uint64_t kb = job.p.k_blocks();
  uint64_t n = n0;
  for (; n + 4 <= n1; n += 4) tile<S, 4, 1>(job, m, n, 0, kb, nullptr);
  for (; n < n1; ++n) tile<S, 1, 1>(job, m, n, 0, kb, nullptr);
}

// Several rows: K is walked in chunks whose activation rows stay in the
// first-level cache, the vector partial sums of every column waiting in
// `partial` between chunks.
template <ScaleType S, int RT>
void rows_tile(const Q4F32Job& job, uint64_t m, uint64_t n0, uint64_t n1, std::vector<float>& partial) {
  if constexpr (RT == 1) {
    single_row<S>(job, m, n0, n1);
  } else {
    const Params& p = job.p;
    const uint64_t kb = p.k_blocks();
    const uint64_t chunk = std::max<uint64_t>(1, 512 / p.block_size);
    constexpr uint64_t kRun = RT * 16;
    partial.assign((n1 - n0) * kRun, 0.0f);
    for (uint64_t b0 = 0; b0 < kb; b0 += chunk) {
      const uint64_t b1 = std::min(kb, b0 + chunk);
      uint64_t n = n0;
      for (; n + 2 <= n1; n += 2) tile<S, 2, RT>(job, m, n, b0, b1, partial.data() + (n - n0) * kRun);
      for (; n < n1; ++n) tile<S, 1, RT>(job, m, n, b0, b1, partial.data() + (n - n0) * kRun);
    }
    for (uint64_t n = n0; n < n1; ++n) {
      const float bias = job.bias ? job.bias[n] : 0.0f;
      for (int r = 0; r < RT; ++r) {
        const __m512 v = _mm512_loadu_ps(partial.data() + (n - n0) * kRun + r * 16);
        job.out[(m + r) * p.N + n] = _mm512_reduce_add_ps(v) + bias;
      }
    }
  }
}

// Columns go in groups whose weights stay in the second-level cache while
// every row tile passes over them.
template <ScaleType S>
void columns(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  thread_local std::vector<float> partial;
  constexpr uint64_t kGroup = 64;
  for (uint64_t g0 = n0; g0 < n1; g0 += kGroup) {
    const uint64_t g1 = std::min(n1, g0 + kGroup);
    uint64_t m = 0;
    for (; m + 8 <= job.rows; m += 8) rows_tile<S, 8>(job, m, g0, g1, partial);
    if (m + 4 <= job.rows) {
      rows_tile<S, 4>(job, m, g0, g1, partial);
      m += 4;
    }
    if (m + 2 <= job.rows) {
      rows_tile<S, 2>(job, m, g0, g1, partial);
      m += 2;
    }
    if (m < job.rows) rows_tile<S, 1>(job, m, g0, g1, partial);
  }
}

template <ScaleType S>
void panel(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), bb = p.block_bytes(), zpb = p.zp_column_bytes();
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  for (uint64_t n = n0; n < n1; ++n) {
    const uint8_t* col = job.w.b.data() + n * cb;
    float* row = out + (n - n0) * stride;
    for (uint64_t b = 0; b < kb; ++b) {
      const __m512 lut = _mm512_mul_ps(_mm512_load_ps(kShiftedCodes.v[zp_nibble(zp, zpb, n, b)]),
                                       _mm512_set1_ps(load_scale<S>(job.w.scales, n * kb + b)));
      for (uint64_t g = 0; g < bb; g += 16) {
        const __m512i w = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col + b * bb + g)));
        float* dst = row + b * p.block_size + g * 2;
        _mm512_storeu_ps(dst, _mm512_permutexvar_ps(w, lut));
        _mm512_storeu_ps(dst + 16, _mm512_permutexvar_ps(_mm512_srli_epi32(w, 4), lut));
      }
    }
  }
}

}  // namespace

void q4_panel_avx512(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* out, uint64_t stride) {
  switch (job.w.scale_type) {
    case ScaleType::F32:
      return panel<ScaleType::F32>(job, n0, n1, out, stride);
    case ScaleType::F16:
      return panel<ScaleType::F16>(job, n0, n1, out, stride);
    case ScaleType::BF16:
      return panel<ScaleType::BF16>(job, n0, n1, out, stride);
  }
}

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

// 8-bit weights ("u8 prepack"), one activation row: f32 activations, or
// 16-bit activation groups multiplied in 32-bit integers.
namespace ostrel::cpu::nbits {
namespace {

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

template <int NC>
void u8_tile(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n) {
  const uint64_t kb = p.k_blocks();
  __m512 acc[NC];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) acc[c] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
    __m512 t[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) t[c] = _mm512_setzero_ps();
    for (uint64_t k = k0; k < k1; k += 16) {
      const __mmask16 m = k + 16 <= k1 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (k1 - k)) - 1);
      const __m512 av = _mm512_maskz_loadu_ps(m, a + k);
#pragma GCC unroll 4
      for (int c = 0; c < NC; ++c) {
        const __m128i q = _mm_maskz_loadu_epi8(m, w.q.data() + (n + c) * p.K + k);
        t[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q)), av, t[c]);
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) acc[c] = _mm512_fmadd_ps(t[c], _mm512_set1_ps(w.scales[(n + c) * kb + b]), acc[c]);
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) {
    out[n + c] = _mm512_reduce_add_ps(acc[c]) - dot_f32(w.scaled_zero_points.data() + (n + c) * kb, sums, kb);
  }
}

template <int NC>
void u8_i16_tile(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out, uint64_t n) {
  const uint64_t kb = p.k_blocks();
  __m512 acc[NC];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) acc[c] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
    __m512 t[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) t[c] = _mm512_setzero_ps();
    for (uint64_t r0 = k0; r0 < k1; r0 += a.group) {
      const uint64_t r1 = std::min(k1, r0 + a.group);
      __m512i v[NC];
#pragma GCC unroll 4
      for (int c = 0; c < NC; ++c) v[c] = _mm512_setzero_si512();
      for (uint64_t k = r0; k < r1; k += 32) {
        const __mmask32 m = k + 32 <= r1 ? __mmask32(0xFFFFFFFFu) : static_cast<__mmask32>((1ull << (r1 - k)) - 1);
        const __m512i av = _mm512_maskz_loadu_epi16(m, a.a.data() + k);
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) {
          const __m256i q = _mm256_maskz_loadu_epi8(m, w.q.data() + (n + c) * p.K + k);
          v[c] = _mm512_add_epi32(v[c], _mm512_madd_epi16(_mm512_cvtepu8_epi16(q), av));
        }
      }
      const __m512 g = _mm512_set1_ps(a.scales[r0 / a.group]);
#pragma GCC unroll 4
      for (int c = 0; c < NC; ++c) t[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(v[c]), g, t[c]);
    }
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) acc[c] = _mm512_fmadd_ps(t[c], _mm512_set1_ps(w.scales[(n + c) * kb + b]), acc[c]);
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c) {
    out[n + c] = _mm512_reduce_add_ps(acc[c]) - dot_f32(w.scaled_zero_points.data() + (n + c) * kb, sums, kb);
  }
}

}  // namespace

void u8_columns_avx512(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out,
                       uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + 4 <= n1; n += 4) u8_tile<4>(p, w, a, sums, out, n);
  for (; n < n1; ++n) u8_tile<1>(p, w, a, sums, out, n);
}

void u8_i16_columns_avx512(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                           uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + 4 <= n1; n += 4) u8_i16_tile<4>(p, w, a, sums, out, n);
  for (; n < n1; ++n) u8_i16_tile<1>(p, w, a, sums, out, n);
}

}  // namespace ostrel::cpu::nbits

// 2-bit weights ("packed weight"), one activation row, blocks of 64 values
// or more: 16 weight bytes widen to 16 lanes, and shifting by 0, 2, 4 and 6
// bits brings position 4j + t of the run into lane j. The lookup index is
// the low four bits, so the table repeats each code's value over the two
// bits above it.
namespace ostrel::cpu::nbits {

void packed2_columns_avx512(const Params& p, const PackedWeight& w, const float* ap, float* out, uint64_t n0,
                            uint64_t n1) {
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), bb = p.block_bytes(), zpb = p.zp_column_bytes();
  const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
  for (uint64_t n = n0; n < n1; ++n) {
    const uint8_t* col = w.b.data() + n * cb;
    __m512 acc = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps();
    for (uint64_t b = 0; b < kb; ++b) {
      const uint32_t z = w.zero_points.empty() ? 2 : (w.zero_points[n * zpb + b / 4] >> (2 * (b % 4))) & 3;
      const float s = w.scales[n * kb + b];
      const __m512 lut = _mm512_mul_ps(_mm512_sub_ps(codes, _mm512_set1_ps(static_cast<float>(z))), _mm512_set1_ps(s));
      for (uint64_t g = 0; g < bb; g += 16) {
        const __m512i q = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col + b * bb + g)));
        const float* a = ap + b * p.block_size + g * 4;
        acc = _mm512_fmadd_ps(_mm512_permutexvar_ps(q, lut), _mm512_loadu_ps(a), acc);
        acc2 = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(q, 2), lut), _mm512_loadu_ps(a + 16), acc2);
        acc = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(q, 4), lut), _mm512_loadu_ps(a + 32), acc);
        acc2 = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(q, 6), lut), _mm512_loadu_ps(a + 48), acc2);
      }
    }
    out[n] = _mm512_reduce_add_ps(_mm512_add_ps(acc, acc2));
  }
}

}  // namespace ostrel::cpu::nbits
