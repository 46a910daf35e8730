// AVX2 kernels of the 8-bit-activation MatMulNBits products, for CPUs
// without the AVX-512 dot-product instructions. The integer part of every
// block is exact (sums of products that never leave the 16- and 32-bit
// lanes they are kept in, see below), so only the f32 steps after it carry
// an order, and those follow the scalar references operation by operation:
// each lane is one output column, and this file is built without
// contraction into fused multiply-adds.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

namespace ostrel::cpu::nbits {
namespace {

inline uint64_t umin(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Register blocking of the many-row product, chosen by measurement on a
// Zen 3 host: 2 rows × 4 units (32 columns) keep eight 16-bit sums and the
// unpacked weights in the sixteen registers.
constexpr int kRows = 2, kUnits = 4;

inline __m256i bcast4(const void* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

// Stores the lanes of an 8-column unit that lie in [n0, n1) (unit columns
// c0 .. c0+7).
inline void store_unit(float* dst, __m256 v, uint64_t c0, uint64_t n0, uint64_t n1) {
  if (c0 >= n0 && c0 + 8 <= n1) {
    _mm256_storeu_ps(dst, v);
    return;
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  for (uint64_t l = 0; l < 8; ++l) {
    if (c0 + l >= n0 && c0 + l < n1) dst[l] = lanes[l];
  }
}

// The "int8 prepack" product for RT rows from m0 and U consecutive units of
// 8 columns from unit u0 (unit u is half u % 2 of tile u / 2: bytes
// [32·(u % 2), 32·(u % 2) + 32) of each 64-byte group pair, the low nibbles
// positions 8s .. 8s+3 of the pair s, the high nibbles 8s+4 .. 8s+7).
//
// Integer part: unsigned nibble q (0..15) times signed activation byte qa
// (−127..127) in pairs by maddubs (at most 2·15·127 = 3810 per 16-bit lane,
// no saturation), the two halves of a pair added, four pairs gathered in
// 16 bits (at most 30480 < 32767), then widened into the block's 32-bit
// sums by madd against ones. With z = 8 − adj, E = Σ q·qa − z·Σ qa equals
// the reference's Σ (qa + 128)·(q − z) − 128·Σ (q − z) over the block's
// positions below K (positions beyond K hold qa = 0), wrapped to 32 bits
// as the reference's conversion does.
template <int RT, int U, bool kOneChunk>
void i8_block(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t u0,
              uint64_t n0, uint64_t n1) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), pairs = p.block_size / 8, tile_bytes = (pk / 4) * 32;
  const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const uint8_t* wu[U];
  #pragma GCC unroll 8
  for (int u = 0; u < U; ++u) wu[u] = w.bytes.data() + ((u0 + u) / 2) * tile_bytes + ((u0 + u) % 2) * 32;
  const int8_t* qa[RT];
  #pragma GCC unroll 8
  for (int r = 0; r < RT; ++r) qa[r] = a.q.data() + (m0 + r) * pk;
  __m256 o[RT][U];
  #pragma GCC unroll 8
  for (int r = 0; r < RT; ++r)
    #pragma GCC unroll 8
    for (int u = 0; u < U; ++u) o[r][u] = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    __m256i acc[RT][U];
    #pragma GCC unroll 8
    for (int r = 0; r < RT; ++r)
      #pragma GCC unroll 8
      for (int u = 0; u < U; ++u) acc[r][u] = _mm256_setzero_si256();
    const uint64_t k0 = b * p.block_size;
    for (uint64_t s0 = 0; s0 < pairs; s0 += 4) {
      __m256i a16[RT][U];
      #pragma GCC unroll 8
      for (int r = 0; r < RT; ++r)
        #pragma GCC unroll 8
        for (int u = 0; u < U; ++u) a16[r][u] = _mm256_setzero_si256();
      const uint64_t s1 = umin(pairs, s0 + 4);
      for (uint64_t s = s0; s < s1; ++s) {
        const uint64_t off = (b * pairs + s) * 64;
        #pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
          const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wu[u] + off));
          const __m256i lo = _mm256_and_si256(x, low);
          const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
          #pragma GCC unroll 8
          for (int r = 0; r < RT; ++r) {
            const __m256i a0 = bcast4(qa[r] + k0 + s * 8), a1 = bcast4(qa[r] + k0 + s * 8 + 4);
            a16[r][u] = _mm256_add_epi16(
                a16[r][u], _mm256_add_epi16(_mm256_maddubs_epi16(lo, a0), _mm256_maddubs_epi16(hi, a1)));
          }
        }
      }
      #pragma GCC unroll 8
      for (int r = 0; r < RT; ++r)
        #pragma GCC unroll 8
        for (int u = 0; u < U; ++u)
          acc[r][u] = kOneChunk ? _mm256_madd_epi16(a16[r][u], ones)
                                : _mm256_add_epi32(acc[r][u], _mm256_madd_epi16(a16[r][u], ones));
      if (kOneChunk) break;
    }
    #pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      const uint64_t unit = u0 + u;
      const uint64_t e = ((unit / 2) * kb + b) * 16 + (unit % 2) * 8;
      const __m256 s = _mm256_loadu_ps(w.scales.data() + e);
      const __m256i zneg =
          w.adj.empty() ? _mm256_set1_epi32(-8)
                        : _mm256_sub_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(
                                               reinterpret_cast<const __m128i*>(w.adj.data() + e))),
                                           _mm256_set1_epi32(8));
      #pragma GCC unroll 8
      for (int r = 0; r < RT; ++r) {
        const uint64_t m = m0 + r;
        const __m256i ev =
            _mm256_add_epi32(acc[r][u], _mm256_mullo_epi32(zneg, _mm256_set1_epi32(a.sums[m * kb + b])));
        const __m256 sa = _mm256_set1_ps(a.scales[m * kb + b]);
        o[r][u] = _mm256_add_ps(o[r][u], _mm256_mul_ps(_mm256_mul_ps(sa, s), _mm256_cvtepi32_ps(ev)));
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < RT; ++r)
    #pragma GCC unroll 8
    for (int u = 0; u < U; ++u) store_unit(out + (m0 + r) * p.N + (u0 + u) * 8, o[r][u], (u0 + u) * 8, n0, n1);
}

// Blocks of up to four pairs (32 positions) need no 32-bit sums across
// their chunks.
template <int RT, int U>
void i8_units(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t u0,
              uint64_t n0, uint64_t n1) {
  if (p.block_size <= 32) return i8_block<RT, U, true>(p, w, a, out, m0, u0, n0, n1);
  i8_block<RT, U, false>(p, w, a, out, m0, u0, n0, n1);
}

template <int U>
void i8_units_rows(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                   uint64_t u0, uint64_t n0, uint64_t n1) {
  uint64_t m = m0;
  for (; m + kRows <= m1; m += kRows) i8_units<kRows, U>(p, w, a, out, m, u0, n0, n1);
  for (; m + 2 <= m1; m += 2) i8_units<2, U>(p, w, a, out, m, u0, n0, n1);
  if (m < m1) i8_units<1, U>(p, w, a, out, m, u0, n0, n1);
}

// Round half away from zero (as std::round) of each lane, clamped to ±127,
// NaN lanes 0, as 32-bit integers. x − trunc(x) is exact for every float.
inline __m256i round_clamp127(__m256 x) {
  const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 d = _mm256_sub_ps(x, t);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 r = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(0.5f), _CMP_GE_OQ), one));
  r = _mm256_sub_ps(r, _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(-0.5f), _CMP_LE_OQ), one));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  r = _mm256_and_ps(r, _mm256_cmp_ps(x, x, _CMP_ORD_Q));
  return _mm256_cvttps_epi32(r);
}

// The first `count` lanes (0..8) set.
inline __m256i first_lanes(uint64_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

inline int32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

inline float hmax_ps(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// Eight 32-bit lanes (each −127..127) as eight bytes at q.
inline void store8(int8_t* q, __m256i v) {
  const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(q), _mm_packs_epi16(w16, w16));
}

}  // namespace

void i8_tile_avx2(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                  uint64_t n0, uint64_t n1) {
  if (!w.paired || w.bits != 4) return i8_tile_scalar(p, w, a, out, m0, m1, n0, n1);
  n1 = umin(n1, p.N);
  if (n0 >= n1 || m0 >= m1) return;
  const uint64_t u1 = (n1 + 7) / 8;
  uint64_t u = n0 / 8;
  if (m1 - m0 == 1) {
    // One row: four units (32 columns) at a time keep four chains in flight.
    for (; u + 4 <= u1; u += 4) i8_units<1, 4>(p, w, a, out, m0, u, n0, n1);
    for (; u < u1; ++u) i8_units<1, 1>(p, w, a, out, m0, u, n0, n1);
    return;
  }
  for (; u + kUnits <= u1; u += kUnits) i8_units_rows<kUnits>(p, w, a, out, m0, m1, u, n0, n1);
  for (; u < u1; ++u) i8_units_rows<1>(p, w, a, out, m0, m1, u, n0, n1);
}

void quantize_row_i8_avx2(const Params& p, const float* row, int8_t* q, float* scales, int32_t* sums) {
  const uint64_t kb = p.k_blocks(), bs = p.block_size;
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * bs, k1 = k0 + bs < p.K ? k0 + bs : p.K;
    __m256 m = _mm256_setzero_ps();
    for (uint64_t k = k0; k < k1; k += 8) {
      const __m256 x = k + 8 <= k1 ? _mm256_loadu_ps(row + k) : _mm256_maskload_ps(row + k, first_lanes(k1 - k));
      // max(|x|, m) keeps m for a NaN lane.
      m = _mm256_max_ps(_mm256_and_ps(x, abs_mask), m);
    }
    const float amax = hmax_ps(m);
    const float r = amax == 0.0f ? 0.0f : 127.0f / amax;
    const __m256 rv = _mm256_set1_ps(r);
    __m256i sum = _mm256_setzero_si256();
    for (uint64_t k = k0; k < k0 + bs; k += 8) {
      __m256i v = _mm256_setzero_si256();
      if (amax != 0.0f && k < k1) {
        const __m256i lanes = first_lanes(k1 - k < 8 ? k1 - k : 8);
        v = _mm256_and_si256(lanes, round_clamp127(_mm256_mul_ps(_mm256_maskload_ps(row + k, lanes), rv)));
      }
      sum = _mm256_add_epi32(sum, v);
      store8(q + k, v);
    }
    scales[b] = amax / 127.0f;
    sums[b] = hsum_epi32(sum);
  }
}

}  // namespace ostrel::cpu::nbits
