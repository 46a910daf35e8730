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

// Register blocking of the many-row product: 2 rows × 4 units (32 columns)
// keep eight 16-bit sums and the unpacked weights in the sixteen registers.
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
void i8_block(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, const uint64_t* units,
              uint64_t n0, uint64_t n1) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), pairs = p.block_size / 8, tile_bytes = (pk / 4) * 32;
  const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const uint8_t* wu[U];
  #pragma GCC unroll 8
  for (int u = 0; u < U; ++u) wu[u] = w.bytes.data() + (units[u] / 2) * tile_bytes + (units[u] % 2) * 32;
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
        // One line a pair for each tile. (The last tiles' addresses past the
        // weight are integers, not pointers beyond the buffer.)
        #pragma GCC unroll 8
        for (int u = 0; u < U; u += 2)
          _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(wu[u] + off) + kTilePrefetchBytes),
                       _MM_HINT_T0);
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
      const uint64_t unit = units[u];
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
    for (int u = 0; u < U; ++u) store_unit(out + (m0 + r) * p.N + units[u] * 8, o[r][u], units[u] * 8, n0, n1);
}

// Blocks of up to four pairs (32 positions) need no 32-bit sums across
// their chunks.
template <int RT, int U>
void i8_units(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, const uint64_t* units,
              uint64_t n0, uint64_t n1) {
  if (p.block_size <= 32) return i8_block<RT, U, true>(p, w, a, out, m0, units, n0, n1);
  i8_block<RT, U, false>(p, w, a, out, m0, units, n0, n1);
}

// U consecutive units from u0.
template <int RT, int U>
void i8_run(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t u0,
            uint64_t n0, uint64_t n1) {
  uint64_t units[U];
  for (int u = 0; u < U; ++u) units[u] = u0 + u;
  i8_units<RT, U>(p, w, a, out, m0, units, n0, n1);
}

template <int U>
void i8_units_rows(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                   uint64_t u0, uint64_t n0, uint64_t n1) {
  uint64_t m = m0;
  for (; m + kRows <= m1; m += kRows) i8_run<kRows, U>(p, w, a, out, m, u0, n0, n1);
  for (; m + 2 <= m1; m += 2) i8_run<2, U>(p, w, a, out, m, u0, n0, n1);
  if (m < m1) i8_run<1, U>(p, w, a, out, m, u0, n0, n1);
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


// ---- the one-row tile product ----------------------------------------

// Sixteen per-column values of tile entry e (scales, sums, adjustments)
// in the order of the 4-bit kernel's registers: columns 0-3 and 8-11, then
// 4-7 and 12-15.
inline void split_order(__m256 lo, __m256 hi, __m256& a, __m256& b) {
  a = _mm256_permute2f128_ps(lo, hi, 0x20);
  b = _mm256_permute2f128_ps(lo, hi, 0x31);
}
inline void split_order(__m256i lo, __m256i hi, __m256i& a, __m256i& b) {
  a = _mm256_permute2x128_si256(lo, hi, 0x20);
  b = _mm256_permute2x128_si256(lo, hi, 0x31);
}

inline __m256i load_i32x8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load_adj8(const int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The block's f32 step for 16 columns in register order r0 (columns 0-3,
// 8-11 or 0-7) and r1 (4-7, 12-15 or 8-15): bracket = dot − za·sumw +
// adj·(asum − za·acount), out += (s · d) · float(bracket), as the scalar
// reference, in 32-bit integers that wrap as its conversion does.
inline void tile_block_step(const TileLayout& w, const AsymRow& a, uint64_t e, uint64_t b, bool split,
                            __m256i dot0, __m256i dot1, __m256& o0, __m256& o1) {
  __m256 s0 = _mm256_loadu_ps(w.scales.data() + e), s1 = _mm256_loadu_ps(w.scales.data() + e + 8);
  __m256i w0 = load_i32x8(w.sums.data() + e), w1 = load_i32x8(w.sums.data() + e + 8);
  __m256i j0 = _mm256_setzero_si256(), j1 = _mm256_setzero_si256();
  if (!w.adj.empty()) {
    j0 = load_adj8(w.adj.data() + e);
    j1 = load_adj8(w.adj.data() + e + 8);
  }
  if (split) {
    split_order(s0, s1, s0, s1);
    split_order(w0, w1, w0, w1);
    split_order(j0, j1, j0, j1);
  }
  const __m256i za = _mm256_set1_epi32(a.za), c2 = _mm256_set1_epi32(a.asum[b] - a.za * a.acount[b]);
  const __m256 d = _mm256_set1_ps(a.d);
  const __m256i br0 = _mm256_add_epi32(_mm256_sub_epi32(dot0, _mm256_mullo_epi32(za, w0)), _mm256_mullo_epi32(j0, c2));
  const __m256i br1 = _mm256_add_epi32(_mm256_sub_epi32(dot1, _mm256_mullo_epi32(za, w1)), _mm256_mullo_epi32(j1, c2));
  o0 = _mm256_add_ps(o0, _mm256_mul_ps(_mm256_mul_ps(s0, d), _mm256_cvtepi32_ps(br0)));
  o1 = _mm256_add_ps(o1, _mm256_mul_ps(_mm256_mul_ps(s1, d), _mm256_cvtepi32_ps(br1)));
}

// Tile t of the 4-bit layout: per group 32 bytes, column c's bytes 2c and
// 2c + 1 holding (q0 | q1 << 4, q2 | q3 << 4). The nibbles interleaved give
// per column q0 q1 q2 q3 against the group's four activation bytes by
// maddubs (at most 2·15·128 = 3840 per 16-bit lane, eight groups at most
// 30720), widened by madd; Σ v·qa = Σ q·qa − 8·Σ qa over every stored
// position of the block (padding holds v = 0, q = 8).
void tile4(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t t, uint64_t n0, uint64_t n1) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), groups = p.block_size / 4;
  const uint8_t* wt = w.bytes.data() + t * (pk / 4) * 32;
  const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  __m256 o0 = _mm256_setzero_ps(), o1 = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size;
    __m256i d0 = _mm256_setzero_si256(), d1 = _mm256_setzero_si256();
    for (uint64_t g0 = 0; g0 < groups; g0 += 8) {
      __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
      const uint64_t g1 = umin(groups, g0 + 8);
      for (uint64_t g = g0; g < g1; ++g) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + (b * groups + g) * 32));
        const __m256i l = _mm256_and_si256(x, low), h = _mm256_and_si256(_mm256_srli_epi16(x, 4), low);
        const __m256i av = bcast4(a.q.data() + k0 + g * 4);
        s0 = _mm256_add_epi16(s0, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(l, h), av));
        s1 = _mm256_add_epi16(s1, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(l, h), av));
      }
      d0 = _mm256_add_epi32(d0, _mm256_madd_epi16(s0, ones));
      d1 = _mm256_add_epi32(d1, _mm256_madd_epi16(s1, ones));
    }
    const __m256i eight = _mm256_set1_epi32(8 * a.all_sum[b]);
    tile_block_step(w, a, (t * kb + b) * 16, b, true, _mm256_sub_epi32(d0, eight), _mm256_sub_epi32(d1, eight), o0,
                    o1);
  }
  // Back to column order.
  __m256 c0, c1;
  split_order(o0, o1, c0, c1);
  store_unit(out + t * 16, c0, t * 16, n0, n1);
  store_unit(out + t * 16 + 8, c1, t * 16 + 8, n0, n1);
}

// Tile t of the 8-bit layout: per group 64 bytes, column c's four signed
// values at 4c. Signed × signed 16-bit products by madd (exact), two
// partial sums per column added at the block's end.
void tile8(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t t, uint64_t n0, uint64_t n1) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), groups = p.block_size / 4;
  const uint8_t* wt = w.bytes.data() + t * (pk / 4) * 64;
  // hadd of (columns 0-3, 4-7) leaves 0 1 4 5 | 2 3 6 7.
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  __m256 o0 = _mm256_setzero_ps(), o1 = _mm256_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size;
    __m256i acc[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) acc[i] = _mm256_setzero_si256();
    for (uint64_t g = 0; g < groups; ++g) {
      int32_t four;
      std::memcpy(&four, a.q.data() + k0 + g * 4, 4);
      const __m256i av = _mm256_broadcastq_epi64(_mm_cvtepi8_epi16(_mm_cvtsi32_si128(four)));
      const uint8_t* src = wt + (b * groups + g) * 64;
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const __m256i v = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i)));
        acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(v, av));
      }
    }
    const __m256i dot0 = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(acc[0], acc[1]), order);
    const __m256i dot1 = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(acc[2], acc[3]), order);
    tile_block_step(w, a, (t * kb + b) * 16, b, false, dot0, dot1, o0, o1);
  }
  store_unit(out + t * 16, o0, t * 16, n0, n1);
  store_unit(out + t * 16 + 8, o1, t * 16 + 8, n0, n1);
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
    // One row reads each weight byte once, from memory: the whole tiles of
    // the range are walked as two halves side by side, a tile of each a
    // call, so that two streams are fetched at once (one leaves most of a
    // core's bandwidth unused; four crowd each other). Four units
    // (32 columns) a call keep four chains in flight.
    const uint64_t ta = (n0 + 15) / 16, tb = n1 / 16;
    if (tb >= ta + 4) {
      for (; u < 2 * ta; ++u) i8_run<1, 1>(p, w, a, out, m0, u, n0, n1);
      const uint64_t half = (tb - ta) / 2;
      for (uint64_t t = ta; t < ta + half; ++t) {
        const uint64_t units[4] = {2 * t, 2 * t + 1, 2 * (t + half), 2 * (t + half) + 1};
        i8_units<1, 4>(p, w, a, out, m0, units, n0, n1);
      }
      u = 2 * (ta + 2 * half);
    }
    for (; u + 4 <= u1; u += 4) i8_run<1, 4>(p, w, a, out, m0, u, n0, n1);
    for (; u < u1; ++u) i8_run<1, 1>(p, w, a, out, m0, u, n0, n1);
    return;
  }
  for (; u + kUnits <= u1; u += kUnits) i8_units_rows<kUnits>(p, w, a, out, m0, m1, u, n0, n1);
  for (; u < u1; ++u) i8_units_rows<1>(p, w, a, out, m0, m1, u, n0, n1);
}

void tiles_columns_avx2(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0,
                        uint64_t n1) {
  n1 = umin(n1, p.N);
  for (uint64_t t = n0 / 16; t * 16 < n1; ++t) {
    if (w.bits == 8) {
      tile8(p, w, a, out, t, n0, n1);
    } else {
      tile4(p, w, a, out, t, n0, n1);
    }
  }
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
