// AVX-512 VNNI kernels of the tile layout. One 512-bit register holds the
// four positions of a group for all sixteen columns of a tile, so one
// unsigned × signed byte dot-product instruction adds a group into sixteen
// per-column 32-bit sums. The block's integer bracket is exact; the f32
// steps after it follow the scalar references operation by operation (this
// file is built without contraction into fused multiply-adds).
#include <immintrin.h>

#include <cstring>

#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

// GCC 12 reports the intrinsics' own undefined pass-through operands as
// uninitialised once they are inlined into the register tiles below.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ostrel::cpu::nbits {
namespace {

// 32 bytes of a 4-bit group (per column q0 | q1 << 4, q2 | q3 << 4) as 64
// unsigned bytes q0 q1 q2 q3 per column.
inline __m512i widen_nibbles(const uint8_t* src) {
  const __m512i x = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  return _mm512_ternarylogic_epi32(x, _mm512_slli_epi16(x, 4), _mm512_set1_epi16(0x0F0F), 0xA8);
}

// 64 bytes of a pair of 4-bit groups as the two groups' unsigned bytes.
inline void split_pair(const uint8_t* src, __m512i& lo, __m512i& hi) {
  const __m512i x = _mm512_loadu_si512(src);
  const __m512i m = _mm512_set1_epi8(0x0F);
  lo = _mm512_and_si512(x, m);
  hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), m);
}

inline uint64_t umin(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline uint64_t umax(uint64_t a, uint64_t b) { return a < b ? b : a; }

inline __m512i bcast4(const void* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Lanes of tile t that lie in [n0, n1).
inline __mmask16 lane_mask(uint64_t t, uint64_t n0, uint64_t n1) {
  const uint64_t lo = umax(n0, t * 16), hi = umin(n1, t * 16 + 16);
  if (hi <= lo) return 0;
  return static_cast<__mmask16>(((1u << (hi - lo)) - 1) << (lo - t * 16));
}

inline __m512i load_adj(const int16_t* adj) {
  return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(adj)));
}

// RT rows of the "int8 prepack" product over CT tiles from tile t: each
// unpacked weight group serves every row, each activation broadcast every
// tile.
template <int RT, int CT>
void i8_rows(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t t,
             const __mmask16* mask) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), groups = p.block_size / 4, tile_bytes = (pk / 4) * 32;
  const uint8_t* wt = w.bytes.data() + t * tile_bytes;
  const int8_t* qa[RT];
  const float* sa[RT];
  const int32_t* asum[RT];
#pragma GCC unroll 8
  for (int r = 0; r < RT; ++r) {
    qa[r] = a.q.data() + (m0 + r) * pk;
    sa[r] = a.scales.data() + (m0 + r) * kb;
    asum[r] = a.sums.data() + (m0 + r) * kb;
  }
  __m512 o[RT][CT];
#pragma GCC unroll 8
  for (int r = 0; r < RT; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) o[r][c] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    __m512i acc[RT][CT];
#pragma GCC unroll 8
    for (int r = 0; r < RT; ++r)
#pragma GCC unroll 4
      for (int c = 0; c < CT; ++c) acc[r][c] = _mm512_setzero_si512();
    const uint8_t* wb = wt + b * groups * 32;
    const uint64_t k0 = b * p.block_size;
    for (uint64_t g = 0; g < groups; g += 2) {
      __m512i lo[CT], hi[CT];
#pragma GCC unroll 4
      for (int c = 0; c < CT; ++c) split_pair(wb + c * tile_bytes + g * 32, lo[c], hi[c]);
#pragma GCC unroll 8
      for (int r = 0; r < RT; ++r) {
        const __m512i a0 = bcast4(qa[r] + k0 + g * 4), a1 = bcast4(qa[r] + k0 + g * 4 + 4);
#pragma GCC unroll 4
        for (int c = 0; c < CT; ++c) {
          acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], lo[c], a0);
          acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], hi[c], a1);
        }
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) {
      const uint64_t e = ((t + c) * kb + b) * 16;
      const __m512 s = _mm512_loadu_ps(w.scales.data() + e);
      // E = Σ q·qa − z·A with z = 8 − adj.
      const __m512i zneg = w.adj.empty() ? _mm512_set1_epi32(-8)
                                         : _mm512_sub_epi32(load_adj(w.adj.data() + e), _mm512_set1_epi32(8));
#pragma GCC unroll 8
      for (int r = 0; r < RT; ++r) {
        const __m512i ev = _mm512_add_epi32(acc[r][c], _mm512_mullo_epi32(zneg, _mm512_set1_epi32(asum[r][b])));
        const __m512 f = _mm512_cvtepi32_ps(ev);
        o[r][c] = _mm512_add_ps(o[r][c], _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(sa[r][b]), s), f));
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < RT; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) _mm512_mask_storeu_ps(out + (m0 + r) * p.N + (t + c) * 16, mask[c], o[r][c]);
}

// One row of the "int8 prepack" product over CT tiles from tile t. The
// high nibbles stay in place (16·q) and gather in their own sums, taken back
// down by an exact shift per block: one operation less per 64 bytes than
// the split of the many-row kernel, and two dot-product chains per tile
// instead of one. A block's 16·q sums stay within 32 bits up to
// kWideBlockLimit positions. Each tile's stream asks for its bytes 1 KiB
// ahead: the four streams of a pass outrun the hardware prefetchers even
// when the weight sits in the second-level cache. (A prefetch never
// faults; the last tiles' addresses past the weight are integers, not
// pointers beyond the buffer.)
constexpr uint64_t kWideBlockLimit = 131072;

constexpr uint64_t kScalePrefetchBytes = 512;

template <int CT>
void i8_row(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m, uint64_t t,
            const __mmask16* mask) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), groups = p.block_size / 4, tile_bytes = (pk / 4) * 32;
  const uint8_t* wt = w.bytes.data() + t * tile_bytes;
  const int8_t* qa = a.q.data() + m * pk;
  const float* sa = a.scales.data() + m * kb;
  const int32_t* asum = a.sums.data() + m * kb;
  const __m512i low = _mm512_set1_epi8(0x0F), high = _mm512_set1_epi8(static_cast<char>(0xF0));
  __m512 o[CT];
#pragma GCC unroll 4
  for (int c = 0; c < CT; ++c) o[c] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    __m512i lo[CT], hi[CT];
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) lo[c] = hi[c] = _mm512_setzero_si512();
    const uint8_t* wb = wt + b * groups * 32;
    const int8_t* ab = qa + b * p.block_size;
    for (uint64_t g = 0; g < groups; g += 2) {
      const __m512i a0 = bcast4(ab + g * 4), a1 = bcast4(ab + g * 4 + 4);
#pragma GCC unroll 4
      for (int c = 0; c < CT; ++c) {
        const uint8_t* src = wb + c * tile_bytes + g * 32;
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src) + kTilePrefetchBytes), _MM_HINT_T0);
        const __m512i x = _mm512_loadu_si512(src);
        lo[c] = _mm512_dpbusd_epi32(lo[c], _mm512_and_si512(x, low), a0);
        hi[c] = _mm512_dpbusd_epi32(hi[c], _mm512_and_si512(x, high), a1);
      }
    }
    // The next pass's tiles, a block of each at each block: a pass over
    // tiles of a short K (4.5 KiB at K = 576) ends before the hardware
    // prefetchers have picked up its streams, and each pass would begin
    // with its tiles' first kilobyte missing. Each tile's scales (a line a
    // block) are a stream of their own beside its bytes, asked for eight
    // blocks ahead.
    const uintptr_t next_pass = reinterpret_cast<uintptr_t>(wt + CT * tile_bytes + b * groups * 32);
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c)
      for (uint64_t l = 0; l < groups * 32; l += 64)
        _mm_prefetch(reinterpret_cast<const char*>(next_pass + c * tile_bytes + l), _MM_HINT_T0);
    const __m512 sab = _mm512_set1_ps(sa[b]);
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c)
      _mm_prefetch(reinterpret_cast<const char*>(
                       reinterpret_cast<uintptr_t>(w.scales.data() + ((t + c) * kb + b) * 16) + kScalePrefetchBytes),
                   _MM_HINT_T0);
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) {
      const uint64_t e = ((t + c) * kb + b) * 16;
      const __m512i dot = _mm512_add_epi32(lo[c], _mm512_srai_epi32(hi[c], 4));
      // E = Σ q·qa − z·A with z = 8 − adj (wrapping like the 32-bit sums).
      const __m512i zneg = w.adj.empty() ? _mm512_set1_epi32(-8)
                                         : _mm512_sub_epi32(load_adj(w.adj.data() + e), _mm512_set1_epi32(8));
      const __m512i ev = _mm512_add_epi32(dot, _mm512_mullo_epi32(zneg, _mm512_set1_epi32(asum[b])));
      const __m512 s = _mm512_loadu_ps(w.scales.data() + e);
      o[c] = _mm512_add_ps(o[c], _mm512_mul_ps(_mm512_mul_ps(sab, s), _mm512_cvtepi32_ps(ev)));
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < CT; ++c) _mm512_mask_storeu_ps(out + m * p.N + (t + c) * 16, mask[c], o[c]);
}

template <int CT>
void i8_row_blocks(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                   uint64_t t, const __mmask16* mask) {
  uint64_t m = m0;
  for (; m + 6 <= m1; m += 6) i8_rows<6, CT>(p, w, a, out, m, t, mask);
  if (m + 4 <= m1) {
    i8_rows<4, CT>(p, w, a, out, m, t, mask);
    m += 4;
  }
  if (m + 2 <= m1) {
    i8_rows<2, CT>(p, w, a, out, m, t, mask);
    m += 2;
  }
  if (m < m1) i8_rows<1, CT>(p, w, a, out, m, t, mask);
}

// CT tiles of the one-row tile product from tile t.
template <int CT>
void tile_columns(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t t,
                  const __mmask16* mask) {
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), groups = p.block_size / 4;
  const uint64_t tile_bytes = (pk / 4) * w.group_bytes();
  const bool eight = w.bits == 8;
  // The 8-bit kernel multiplies unsigned activation bytes (qa + 128) into
  // the signed weights and takes 128 × sumw back out.
  const uint8_t* u = a.u.data();
  const __m512i za = _mm512_set1_epi32(a.za);
  const uint8_t* wt = w.bytes.data() + t * tile_bytes;
  __m512 o[CT];
#pragma GCC unroll 4
  for (int c = 0; c < CT; ++c) o[c] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size;
    __m512i acc[CT];
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) acc[c] = _mm512_setzero_si512();
    if (eight) {
      const uint8_t* wb = wt + b * groups * 64;
      for (uint64_t g = 0; g < groups; ++g) {
        const __m512i av = bcast4(u + k0 + g * 4);
#pragma GCC unroll 4
        for (int c = 0; c < CT; ++c)
          acc[c] = _mm512_dpbusd_epi32(acc[c], av, _mm512_loadu_si512(wb + c * tile_bytes + g * 64));
      }
    } else {
      const uint8_t* wb = wt + b * groups * 32;
      for (uint64_t g = 0; g < groups; ++g) {
        const __m512i av = bcast4(a.q.data() + k0 + g * 4);
#pragma GCC unroll 4
        for (int c = 0; c < CT; ++c)
          acc[c] = _mm512_dpbusd_epi32(acc[c], widen_nibbles(wb + c * tile_bytes + g * 32), av);
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < CT; ++c) {
      const uint64_t e = ((t + c) * kb + b) * 16;
      const __m512i sumw = _mm512_loadu_si512(w.sums.data() + e);
      // Σ v·qa: the 4-bit sums carry q = v + 8 over every stored position,
      // the 8-bit sums u = qa + 128 against v (0 beyond K).
      __m512i bracket = eight ? _mm512_sub_epi32(acc[c], _mm512_slli_epi32(sumw, 7))
                              : _mm512_sub_epi32(acc[c], _mm512_set1_epi32(8 * a.all_sum[b]));
      bracket = _mm512_sub_epi32(bracket, _mm512_mullo_epi32(za, sumw));
      if (!w.adj.empty()) {
        const int32_t c2 = a.asum[b] - a.za * a.acount[b];
        bracket = _mm512_add_epi32(bracket, _mm512_mullo_epi32(load_adj(w.adj.data() + e), _mm512_set1_epi32(c2)));
      }
      const __m512 s = _mm512_loadu_ps(w.scales.data() + e);
      o[c] = _mm512_add_ps(o[c], _mm512_mul_ps(_mm512_mul_ps(s, _mm512_set1_ps(a.d)), _mm512_cvtepi32_ps(bracket)));
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < CT; ++c) _mm512_mask_storeu_ps(out + (t + c) * 16, mask[c], o[c]);
}

}  // namespace

void i8_tile_vnni(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                  uint64_t n0, uint64_t n1) {
  if (!w.paired) return i8_tile_scalar(p, w, a, out, m0, m1, n0, n1);
  n1 = umin(n1, p.N);
  const uint64_t t1 = (n1 + 15) / 16;
  uint64_t t = n0 / 16;
  __mmask16 mask[4];
  if (m1 - m0 == 1 && p.block_size <= kWideBlockLimit) {
    // One row: four tiles at a time keep eight dot-product chains in flight.
    for (; t + 4 <= t1; t += 4) {
      for (uint64_t c = 0; c < 4; ++c) mask[c] = lane_mask(t + c, n0, n1);
      i8_row<4>(p, w, a, out, m0, t, mask);
    }
    for (; t < t1; ++t) {
      mask[0] = lane_mask(t, n0, n1);
      i8_row<1>(p, w, a, out, m0, t, mask);
    }
    return;
  }
  if (m1 - m0 == 1) {
    for (; t + 4 <= t1; t += 4) {
      for (uint64_t c = 0; c < 4; ++c) mask[c] = lane_mask(t + c, n0, n1);
      i8_rows<1, 4>(p, w, a, out, m0, t, mask);
    }
  }
  for (; t + 2 <= t1; t += 2) {
    for (uint64_t c = 0; c < 2; ++c) mask[c] = lane_mask(t + c, n0, n1);
    i8_row_blocks<2>(p, w, a, out, m0, m1, t, mask);
  }
  if (t < t1) {
    mask[0] = lane_mask(t, n0, n1);
    i8_row_blocks<1>(p, w, a, out, m0, m1, t, mask);
  }
}

void tiles_columns_vnni(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0,
                        uint64_t n1) {
  n1 = umin(n1, p.N);
  const uint64_t t1 = (n1 + 15) / 16;
  uint64_t t = n0 / 16;
  __mmask16 mask[4];
  for (; t + 4 <= t1; t += 4) {
    for (uint64_t c = 0; c < 4; ++c) mask[c] = lane_mask(t + c, n0, n1);
    tile_columns<4>(p, w, a, out, t, mask);
  }
  for (; t < t1; ++t) {
    mask[0] = lane_mask(t, n0, n1);
    tile_columns<1>(p, w, a, out, t, mask);
  }
}

}  // namespace ostrel::cpu::nbits
