// AVX-512 bodies of the 4-bit f32 product. The order of f32 operations is
// the scalar reference's, lane for lane: a block of 32 positions adds its
// eight 4-position groups into one 4-lane accumulator with fused
// multiply-adds and reduces it as (l0 + l1) + (l2 + l3); any other block
// adds its products one after another; then out += (d − z·S)·s from the
// column's bias (or 0). This file is built without contraction, so only the
// written fused multiply-adds are fused.
//
// One row: four columns per register, 128-bit lane c holding column c's
// accumulator. Several rows: sixteen rows per register (the activation
// transposed by the caller), so that each lane is one output.
#include <immintrin.h>

// GCC 12 reports the intrinsics' own undefined pass-through operands as
// uninitialised once they are inlined into the register tiles below. The
// small constant loops are unrolled so that the tiles stay in registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ostrel/ep_cpu/kernels/frame/transpose16_avx512.h"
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
    uint32_t bits = static_cast<uint32_t>(static_cast<const uint16_t*>(scales)[i]) << 16;
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) bits |= 0x00400000u;
    float f;
    __builtin_memcpy(&f, &bits, 4);
    return f;
  }
}

template <ScaleType S>
inline const void* scale_address(const void* scales, uint64_t i) {
  return static_cast<const char*>(scales) + i * (S == ScaleType::F32 ? 4 : 2);
}

// Up to 16 consecutive scales (`count`) as f32, as `load_scale` reads them.
template <ScaleType S>
inline __m512 load_scales16(const void* scales, uint64_t i, uint64_t count) {
  const __mmask16 m = static_cast<__mmask16>((1u << count) - 1);
  if constexpr (S == ScaleType::F32) {
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(scales) + i);
  } else if constexpr (S == ScaleType::F16) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(scales) + i));
  } else {
    __m512i bits = _mm512_slli_epi32(
        _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(scales) + i)), 16);
    const __m512i exp = _mm512_set1_epi32(0x7F800000), man = _mm512_set1_epi32(0x007FFFFF);
    const __mmask16 nan = _mm512_cmpeq_epi32_mask(_mm512_and_si512(bits, exp), exp) &
                          _mm512_test_epi32_mask(bits, man);
    bits = _mm512_mask_or_epi32(bits, nan, bits, _mm512_set1_epi32(0x00400000));
    return _mm512_castsi512_ps(bits);
  }
}

inline uint32_t zp_nibble(const uint8_t* zp, uint64_t zpb, uint64_t n, uint64_t b) {
  if (zp == nullptr) return 8;
  return (zp[n * zpb + b / 2] >> ((b % 2) * 4)) & 0xF;
}

inline uint64_t umin(uint64_t a, uint64_t b) { return a < b ? a : b; }

// ---- one row ----------------------------------------------------------

constexpr uint64_t kChunk = 64;  // blocks whose scales a quad keeps at hand

// Column n's running value after the short last block b, whose products
// are added one after another.
template <ScaleType S>
float short_block(const Q4F32Job& job, const float* x, const float* sums, uint64_t n, uint64_t b, float acc) {
  const Params& p = job.p;
  const uint64_t k0 = b * 32;
  const uint8_t* w = job.w.b.data() + n * p.column_bytes() + b * 16;
  float d = 0.0f;
  for (uint64_t k = k0; k < p.K; ++k) {
    const uint32_t byte = w[(k - k0) / 2];
    d = d + x[k] * static_cast<float>(((k - k0) % 2) ? byte >> 4 : byte & 0xF);
  }
  const float z = static_cast<float>(zp_nibble(job.w.zero_points.empty() ? nullptr : job.w.zero_points.data(),
                                                p.zp_column_bytes(), n, b));
  return acc + (d - z * sums[b]) * load_scale<S>(job.w.scales, n * p.k_blocks() + b);
}

// Byte j of each 128-bit lane to dword j of group g: positions 4g .. 4g+3 of
// the lane's 16 ordered positions.
inline void group_controls(__m512i* ctl) {
  for (int g = 0; g < 4; ++g) {
    const char b0 = static_cast<char>(4 * g), z = static_cast<char>(0x80);
    const __m128i c = _mm_setr_epi8(b0, z, z, z, static_cast<char>(b0 + 1), z, z, z, static_cast<char>(b0 + 2), z, z,
                                    z, static_cast<char>(b0 + 3), z, z, z);
    ctl[g] = _mm512_broadcast_i32x4(c);
  }
}

// One block (16 bytes) of four columns `stride` bytes apart, lane c column c.
inline __m512i load_quad(const uint8_t* w, uint64_t stride) {
  __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + stride)), 1);
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * stride)), 2);
  return _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 3 * stride)), 3);
}

// Columns n .. n+4Q of row m over the complete blocks of 32, then the last
// block one column at a time when it is short.
template <ScaleType S, int Q>
void row_quads(const Q4F32Job& job, uint64_t m, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes();
  const uint64_t full = p.K / 32;  // complete blocks
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  const float* x = job.a + m * p.K;
  const float* sums = job.block_sums + m * kb;
  __m512i ctl[4];
  group_controls(ctl);
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i lane0 = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  __m512 o[Q];
#pragma GCC unroll 4
  for (int q = 0; q < Q; ++q) {
    if (job.bias != nullptr) {
      o[q] = _mm512_permutexvar_ps(lane0, _mm512_castps128_ps512(_mm_loadu_ps(job.bias + n + 4 * q)));
    } else {
      o[q] = _mm512_setzero_ps();
    }
  }
  float sc[kChunk][4 * Q], zf[kChunk][4 * Q];
  for (uint64_t b0 = 0; b0 < full; b0 += kChunk) {
    const uint64_t b1 = umin(full, b0 + kChunk);
    for (uint64_t b = b0; b < b1; ++b) {
      for (int c = 0; c < 4 * Q; ++c) {
        sc[b - b0][c] = load_scale<S>(job.w.scales, (n + c) * kb + b);
        zf[b - b0][c] = static_cast<float>(zp_nibble(zp, zpb, n + c, b));
      }
    }
    for (uint64_t b = b0; b < b1; ++b) {
      __m512i lo[Q], hi[Q];
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) {
        const uint8_t* w = job.w.b.data() + (n + 4 * q) * cb + b * 16;
        const __m512i v = load_quad(w, cb);
        const __m512i l = _mm512_and_si512(v, nib), h = _mm512_and_si512(_mm512_srli_epi16(v, 4), nib);
        lo[q] = _mm512_unpacklo_epi8(l, h);  // positions 0 .. 15 in order
        hi[q] = _mm512_unpackhi_epi8(l, h);  // positions 16 .. 31
      }
      __m512 acc[Q];
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) acc[q] = _mm512_setzero_ps();
      const float* xb = x + b * 32;
#pragma GCC unroll 8
      for (int g = 0; g < 8; ++g) {
        const __m512 xv = _mm512_broadcast_f32x4(_mm_loadu_ps(xb + 4 * g));
#pragma GCC unroll 4
        for (int q = 0; q < Q; ++q) {
          const __m512 wq = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(g < 4 ? lo[q] : hi[q], ctl[g % 4]));
          acc[q] = _mm512_fmadd_ps(xv, wq, acc[q]);
        }
      }
      const __m512 sb = _mm512_set1_ps(sums[b]);
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) {
        const __m512 t1 = _mm512_add_ps(acc[q], _mm512_permute_ps(acc[q], _MM_SHUFFLE(2, 3, 0, 1)));
        const __m512 d = _mm512_add_ps(t1, _mm512_permute_ps(t1, _MM_SHUFFLE(1, 0, 3, 2)));
        const __m512 s = _mm512_permutexvar_ps(lane0, _mm512_castps128_ps512(_mm_loadu_ps(&sc[b - b0][4 * q])));
        const __m512 z = _mm512_permutexvar_ps(lane0, _mm512_castps128_ps512(_mm_loadu_ps(&zf[b - b0][4 * q])));
        o[q] = _mm512_add_ps(o[q], _mm512_mul_ps(_mm512_sub_ps(d, _mm512_mul_ps(z, sb)), s));
      }
    }
  }
  float res[4 * Q];
#pragma GCC unroll 4
  for (int q = 0; q < Q; ++q) _mm512_mask_compressstoreu_ps(res + 4 * q, 0x1111, o[q]);
  if (full < kb) {
    for (int c = 0; c < 4 * Q; ++c) res[c] = short_block<S>(job, x, sums, n + c, full, res[c]);
  }
  for (int c = 0; c < 4 * Q; ++c) job.out[m * p.N + n + c] = res[c];
}

// The scales and zero points of blocks [b0, b1) of columns n .. n+16 as
// tables of 16 columns per block: read 16 blocks of a column at a time,
// then transposed in registers.
template <ScaleType S>
void chunk_tables(const void* scales, const uint8_t* zp, uint64_t zpb, uint64_t kb, uint64_t n, uint64_t b0,
                  uint64_t b1, float (*sc)[16], float (*zf)[16]) {
  const __m128i low = _mm_set1_epi8(0x0F);
  for (uint64_t b = b0; b < b1; b += 16) {
    const uint64_t count = umin(16, b1 - b);
    __m512 r[16];
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) r[c] = load_scales16<S>(scales, (n + c) * kb + b, count);
    transpose16(r);
    for (uint64_t i = 0; i < count; ++i) _mm512_store_ps(sc[b - b0 + i], r[i]);
    if (zp == nullptr) {
      for (uint64_t i = 0; i < count; ++i) _mm512_store_ps(zf[b - b0 + i], _mm512_set1_ps(8.0f));
      continue;
    }
    // b is even, so the run starts at a whole byte: low nibble first.
    const __mmask16 bytes = static_cast<__mmask16>((1u << ((count + 1) / 2)) - 1);
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      const __m128i v = _mm_maskz_loadu_epi8(bytes, zp + (n + c) * zpb + b / 2);
      const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi16(v, 4), low));
      r[c] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(nibbles));
    }
    transpose16(r);
    for (uint64_t i = 0; i < count; ++i) _mm512_store_ps(zf[b - b0 + i], r[i]);
  }
}

// How far ahead in each column the sixteen-column body asks for weight
// bytes (four lines, sixteen blocks): sixteen columns 2 KiB apart are more
// short streams than the hardware prefetchers pick up in time, and the
// one-row product otherwise waits on them. A prefetch never faults, so the
// last columns may ask past the weight's end (an address computed as an
// integer, not a pointer beyond the buffer).
constexpr uint64_t kAhead = 256;

// Sixteen columns n .. n+16 of row m: the four quads' reductions gathered
// into one register of 16 columns for the block's f32 steps, with the
// scales and zero points of a chunk of blocks transposed to 16 per block.
template <ScaleType S>
void row_16(const Q4F32Job& job, uint64_t m, uint64_t n) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes();
  const uint64_t full = p.K / 32;
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  const float* x = job.a + m * p.K;
  const float* sums = job.block_sums + m * kb;
  const uint8_t* wb = job.w.b.data() + n * cb;
  __m512i ctl[4];
  group_controls(ctl);
  const __m512i nib = _mm512_set1_epi8(0x0F);
  // Lane 2j of pair_even holds lane l0 of column j of a quad pair, lane
  // 2j + 1 its l2; pair_odd the l1 and l3 beside them.
  const __m512i pair_even =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i pair_odd = _mm512_add_epi32(pair_even, _mm512_set1_epi32(1));
  const __m512i even = pair_even, odd = pair_odd;
  // Pair registers k and k + 1 (columns 4k' .. 4k'+3) to lane 4i + j:
  // column j's block i, first pair sum (quad_first) or second.
  alignas(64) int32_t qf_idx[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) qf_idx[4 * i + j] = (j >= 2 ? 16 : 0) + (j % 2) * 8 + 2 * i;
  const __m512i quad_first = _mm512_load_si512(qf_idx);
  const __m512i quad_second = _mm512_add_epi32(quad_first, _mm512_set1_epi32(1));
  // Positions 4g .. 4g+3 of blocks 4h .. 4h+3 at x4 + (h × 8 + g) × 16.
  const float* x4 = job.rows == 1 && m == 0 ? job.x4 : nullptr;
  __m512 o = job.bias != nullptr ? _mm512_loadu_ps(job.bias + n) : _mm512_setzero_ps();
  // f32 scales without zero points (the common form) are gathered block by
  // block; other forms go through tables of 16 columns per block, built a
  // chunk of blocks at a time.
  const bool direct = S == ScaleType::F32 && zp == nullptr;
  const __m512i strided = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm512_set1_epi32(static_cast<int32_t>(kb)));
  const float* scales_f32 = static_cast<const float*>(job.w.scales) + n * kb;
  alignas(64) float sc[kChunk][16], zf[kChunk][16];
  for (uint64_t b0 = 0; b0 < full; b0 += kChunk) {
    const uint64_t b1 = umin(full, b0 + kChunk);
    if (!direct) chunk_tables<S>(job.w.scales, zp, zpb, kb, n, b0, b1, sc, zf);
    // Four blocks at a time where the row's activation comes rearranged
    // for it: one 64-byte load per column holds its four blocks, 128-bit
    // lane i block b + i, so no lanes need inserting; the blocks' results
    // are then finished one block after another as below.
    uint64_t b = b0;
    for (; x4 != nullptr && b + 4 <= b1; b += 4) {
      // The next panel's bytes (sixteen columns' worth of a block: 256
      // contiguous bytes) and, for f32 scales, its scales, a block's share
      // at each block: within a panel the sixteen column streams are too
      // short for the hardware prefetchers (a column of K = 576 is four and
      // a half lines), so a decode step, whose weights come from memory,
      // would wait on nearly every line. A prefetch never faults, so the
      // last panel may ask past the weight's end.
      const uintptr_t next_w = reinterpret_cast<uintptr_t>(wb + 16 * cb) + b * 256;
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) _mm_prefetch(reinterpret_cast<const char*>(next_w + 64 * j), _MM_HINT_T0);
      if (direct) {
        const uintptr_t next_s = reinterpret_cast<uintptr_t>(scales_f32 + 16 * kb) + b * 64;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) _mm_prefetch(reinterpret_cast<const char*>(next_s + 64 * j), _MM_HINT_T0);
      }
      __m512 acc[16];
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) {
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(wb + c * cb + b * 16) + kAhead),
                     _MM_HINT_T0);
        const __m512i v = _mm512_loadu_si512(wb + c * cb + b * 16);
        const __m512i l = _mm512_and_si512(v, nib), h = _mm512_and_si512(_mm512_srli_epi16(v, 4), nib);
        const __m512i lo = _mm512_unpacklo_epi8(l, h), hi = _mm512_unpackhi_epi8(l, h);
        __m512 a = _mm512_setzero_ps();
        asm("" : "+v"(a));
        const float* xg = x4 + (b / 4) * 8 * 16;
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g)
          a = _mm512_fmadd_ps(_mm512_loadu_ps(xg + g * 16),
                              _mm512_cvtepi32_ps(_mm512_shuffle_epi8(g < 4 ? lo : hi, ctl[g % 4])), a);
        acc[c] = a;
      }
      // Pairs of columns: lane 8j' + 2i + s of p[k] holds column 2k + j',
      // block b + i, pair sum s (l0 + l1, then l2 + l3).
      __m512 pr[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k)
        pr[k] = _mm512_add_ps(_mm512_permutex2var_ps(acc[2 * k], pair_even, acc[2 * k + 1]),
                              _mm512_permutex2var_ps(acc[2 * k], pair_odd, acc[2 * k + 1]));
      // Quads of columns: lane 4i + j of q[k] holds column 4k + j, block b + i.
      __m512 qd[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k)
        qd[k] = _mm512_add_ps(_mm512_permutex2var_ps(pr[2 * k], quad_first, pr[2 * k + 1]),
                              _mm512_permutex2var_ps(pr[2 * k], quad_second, pr[2 * k + 1]));
      // 128-bit lane i of every quad: block b + i's sixteen columns.
      const __m512 t0 = _mm512_shuffle_f32x4(qd[0], qd[1], 0x44), t1 = _mm512_shuffle_f32x4(qd[0], qd[1], 0xEE);
      const __m512 t2 = _mm512_shuffle_f32x4(qd[2], qd[3], 0x44), t3 = _mm512_shuffle_f32x4(qd[2], qd[3], 0xEE);
      const __m512 dv[4] = {_mm512_shuffle_f32x4(t0, t2, 0x88), _mm512_shuffle_f32x4(t0, t2, 0xDD),
                            _mm512_shuffle_f32x4(t1, t3, 0x88), _mm512_shuffle_f32x4(t1, t3, 0xDD)};
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const uint64_t bi = b + i;
        const __m512 zv = direct ? _mm512_set1_ps(8.0f) : _mm512_load_ps(zf[bi - b0]);
        const __m512 sv = direct ? _mm512_i32gather_ps(strided, scales_f32 + bi, 4) : _mm512_load_ps(sc[bi - b0]);
        const __m512 t = _mm512_sub_ps(dv[i], _mm512_mul_ps(zv, _mm512_set1_ps(sums[bi])));
        o = _mm512_add_ps(o, _mm512_mul_ps(t, sv));
      }
    }
    for (; b < b1; ++b) {
      __m512i lo[4], hi[4];
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        const uint8_t* w = wb + 4 * q * cb + b * 16;
        const __m512i v = load_quad(w, cb);
        const __m512i l = _mm512_and_si512(v, nib), h = _mm512_and_si512(_mm512_srli_epi16(v, 4), nib);
        lo[q] = _mm512_unpacklo_epi8(l, h);
        hi[q] = _mm512_unpackhi_epi8(l, h);
      }
      __m512 acc[4];
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        acc[q] = _mm512_setzero_ps();
        asm("" : "+v"(acc[q]));
      }
      const float* xb = x + b * 32;
#pragma GCC unroll 8
      for (int g = 0; g < 8; ++g) {
        const __m512 xv = _mm512_broadcast_f32x4(_mm_loadu_ps(xb + 4 * g));
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q)
          acc[q] = _mm512_fmadd_ps(xv, _mm512_cvtepi32_ps(_mm512_shuffle_epi8(g < 4 ? lo[q] : hi[q], ctl[g % 4])),
                                   acc[q]);
      }
      // Two quads at a time: l0 + l1 and l2 + l3 of their eight columns
      // side by side, then the two pair sums of all sixteen in column order.
      const __m512 s01 = _mm512_add_ps(_mm512_permutex2var_ps(acc[0], pair_even, acc[1]),
                                       _mm512_permutex2var_ps(acc[0], pair_odd, acc[1]));
      const __m512 s23 = _mm512_add_ps(_mm512_permutex2var_ps(acc[2], pair_even, acc[3]),
                                       _mm512_permutex2var_ps(acc[2], pair_odd, acc[3]));
      const __m512 dv = _mm512_add_ps(_mm512_permutex2var_ps(s01, even, s23), _mm512_permutex2var_ps(s01, odd, s23));
      const __m512 zv = direct ? _mm512_set1_ps(8.0f) : _mm512_load_ps(zf[b - b0]);
      const __m512 sv = direct ? _mm512_i32gather_ps(strided, scales_f32 + b, 4) : _mm512_load_ps(sc[b - b0]);
      const __m512 t = _mm512_sub_ps(dv, _mm512_mul_ps(zv, _mm512_set1_ps(sums[b])));
      o = _mm512_add_ps(o, _mm512_mul_ps(t, sv));
    }
  }
  alignas(64) float res[16];
  _mm512_store_ps(res, o);
  if (full < kb) {
    for (int c = 0; c < 16; ++c) res[c] = short_block<S>(job, x, sums, n + c, full, res[c]);
  }
  for (int c = 0; c < 16; ++c) job.out[m * p.N + n + c] = res[c];
}

template <ScaleType S>
void one_row(const Q4F32Job& job, uint64_t m, uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + 16 <= n1; n += 16) row_16<S>(job, m, n);
  for (; n + 4 <= n1; n += 4) row_quads<S, 1>(job, m, n);
  if (n < n1) q4_f32_columns_scalar_rows(job, m, m + 1, n, n1);
}

// ---- sixteen rows per register -----------------------------------------

constexpr int kCols = 6;
constexpr uint64_t kTilesPerPass = 16;

// Columns n .. n+NC of row tiles [t0, t1) over every block, for blocks of
// other sizes than 32 (whose products are added one after another). `at`
// holds the tiles' activation, `st` their block sums; `acc_out` is scratch
// of kTilesPerPass × 2NC × 16 (per tile the running outputs, then the
// running block sums).
template <ScaleType S, int NC>
void rows_columns(const Q4F32Job& job, uint64_t n, uint64_t t0, uint64_t t1, float* acc_out) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes(), bs = p.block_size;
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  for (uint64_t t = t0; t < t1; ++t) {
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const __m512 init = job.bias != nullptr ? _mm512_set1_ps(job.bias[n + c]) : _mm512_setzero_ps();
      _mm512_storeu_ps(acc_out + ((t - t0) * 2 * NC + c) * 16, init);
    }
  }
  alignas(64) float qf[NC][128];
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * bs, len = umin(bs, p.K - k0);
    float s[NC], z[NC];
    // The block's weight values as floats, in position order (chunks of 128).
    for (uint64_t c0 = 0; c0 < len; c0 += 128) {
      const uint64_t clen = umin(128, len - c0);
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const uint8_t* w = job.w.b.data() + (n + c) * cb + b * (bs / 2) + c0 / 2;
        for (uint64_t j = 0; j < clen; j += 32) {
          // Never past the block: a block of 16 positions has 8 bytes.
          const uint64_t bytes = umin(16, (bs - c0 - j) / 2);
          const __m128i v = _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << bytes) - 1), w + j / 2);
          const __m128i m = _mm_set1_epi8(0x0F);
          const __m128i l = _mm_and_si128(v, m), h = _mm_and_si128(_mm_srli_epi16(v, 4), m);
          _mm512_store_ps(qf[c] + j, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(l, h))));
          _mm512_store_ps(qf[c] + j + 16, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpackhi_epi8(l, h))));
        }
      }
      if (c0 == 0) {
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) {
          s[c] = load_scale<S>(job.w.scales, (n + c) * kb + b);
          z[c] = static_cast<float>(zp_nibble(zp, zpb, n + c, b));
        }
      }
      for (uint64_t t = t0; t < t1; ++t) {
        const float* xt = job.at + t * job.at_stride + (k0 + c0) * 16;
        float* ot = acc_out + (t - t0) * 2 * NC * 16;
        // Products one after another, carried across the 128-position
        // chunks of the block in the scratch's d slots.
        __m512 d[NC];
#pragma GCC unroll 8
        for (int c = 0; c < NC; ++c) d[c] = c0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(ot + (NC + c) * 16);
        for (uint64_t k = 0; k < clen; ++k) {
          const __m512 xv = _mm512_loadu_ps(xt + k * 16);
#pragma GCC unroll 8
          for (int c = 0; c < NC; ++c) d[c] = _mm512_add_ps(d[c], _mm512_mul_ps(xv, _mm512_set1_ps(qf[c][k])));
        }
        if (c0 + clen < len) {
#pragma GCC unroll 8
          for (int c = 0; c < NC; ++c) _mm512_storeu_ps(ot + (NC + c) * 16, d[c]);
        } else {
          const __m512 sv = _mm512_loadu_ps(job.st + (t * kb + b) * 16);
#pragma GCC unroll 8
          for (int c = 0; c < NC; ++c) {
            const __m512 tt = _mm512_sub_ps(d[c], _mm512_mul_ps(_mm512_set1_ps(z[c]), sv));
            _mm512_storeu_ps(ot + c * 16,
                             _mm512_add_ps(_mm512_loadu_ps(ot + c * 16), _mm512_mul_ps(tt, _mm512_set1_ps(s[c]))));
          }
        }
      }
    }
  }
  for (uint64_t t = t0; t < t1; ++t) {
    for (int c = 0; c < NC; ++c) {
      alignas(64) float v[16];
      _mm512_store_ps(v, _mm512_loadu_ps(acc_out + ((t - t0) * 2 * NC + c) * 16));
      for (uint64_t r = 0; r < 16 && t * 16 + r < job.rows; ++r) job.out[(t * 16 + r) * p.N + n + c] = v[r];
    }
  }
}

// ---- blocks of 32, sixteen rows per register ----------------------------

// Blocks whose scales and zero points a pass copies at a time: the stride
// of `sc` and `zf` below.
constexpr uint64_t kCopyBlocks = 16;

// Lane r of every register is row r of a tile, so each lane runs the scalar
// reference's own steps for one output and no lanes are ever combined. The
// tile computes one complete block of 32 for RT row tiles × NC columns:
// four accumulators per output (positions 4g + l go to accumulator l), one
// activation load per tile and one weight broadcast per column for each
// position, then (l0 + l1) + (l2 + l3), minus z·S, times the scale, added
// to the running output. With RT = 2 and NC = 3 the 24 accumulators, two
// activations and three weights use 29 of the 32 registers.
//
// `x`: tile t's 32 positions at x + t × x_stride, position k at k × 16.
// `qf`: the NC columns' weight values as floats, column c's position k at
// c × 32 + (k % 2) × 16 + k / 2 (the low nibbles of the block's 16 bytes,
// then the high ones). `zs`: per tile 16 values at zs + t × zs_stride, the
// block sums S (ZP: times the column's zero point `zf[c]` here) or z·S with
// the default zero point. `sc`, `zf`: column c's scale and zero point at
// c × kCopyBlocks. `o`: the running outputs, tile t's column c at
// (t × 3 + c) × 16.
template <int RT, int NC, bool ZP>
__attribute__((always_inline)) inline void block32_tile(const float* x, uint64_t x_stride, const float* qf,
                                                        const float* zs, uint64_t zs_stride, const float* sc,
                                                        const float* zf, float* o) {
  __m512 acc[RT][NC][4];
#pragma GCC unroll 2
  for (int t = 0; t < RT; ++t)
#pragma GCC unroll 3
    for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) {
        // A register of its own for each accumulator: the multiply-adds
        // then update it in place, without copies.
        acc[t][c][l] = _mm512_setzero_ps();
        asm volatile("" : "+v"(acc[t][c][l]));
      }
#pragma GCC unroll 32
  for (int k = 0; k < 32; ++k) {
    // Each activation and weight loaded once into a register and used from
    // there (folded into the multiply-adds they would be loaded RT or NC
    // times; the weights are the same for every tile, and the volatile
    // marks keep them from being hoisted out of the tiles' loop).
    __m512 xv[RT];
#pragma GCC unroll 2
    for (int t = 0; t < RT; ++t) {
      xv[t] = _mm512_load_ps(x + t * x_stride + k * 16);
      asm("" : "+v"(xv[t]));
    }
#pragma GCC unroll 3
    for (int c = 0; c < NC; ++c) {
      __m512 qv = _mm512_set1_ps(qf[c * 32 + (k % 2) * 16 + k / 2]);
      asm volatile("" : "+v"(qv));
#pragma GCC unroll 2
      for (int t = 0; t < RT; ++t) acc[t][c][k % 4] = _mm512_fmadd_ps(xv[t], qv, acc[t][c][k % 4]);
    }
  }
#pragma GCC unroll 2
  for (int t = 0; t < RT; ++t) {
    const __m512 zt = _mm512_load_ps(zs + t * zs_stride);
#pragma GCC unroll 3
    for (int c = 0; c < NC; ++c) {
      const __m512 d = _mm512_add_ps(_mm512_add_ps(acc[t][c][0], acc[t][c][1]),
                                     _mm512_add_ps(acc[t][c][2], acc[t][c][3]));
      const __m512 z = ZP ? _mm512_mul_ps(_mm512_set1_ps(zf[c * kCopyBlocks]), zt) : zt;
      float* ot = o + (t * 3 + c) * 16;
      _mm512_store_ps(ot, _mm512_add_ps(_mm512_load_ps(ot),
                                        _mm512_mul_ps(_mm512_sub_ps(d, z), _mm512_set1_ps(sc[c * kCopyBlocks]))));
    }
  }
}

// One tile's running outputs of a column group.
constexpr uint64_t kGroupFloats = 3 * 16;

// `nt` tiles (x, zs and o advancing by their strides), two at a time.
template <int NC, bool ZP>
__attribute__((noinline)) void block32_tiles(const float* x, uint64_t x_stride, const float* qf, const float* zs,
                                             uint64_t zs_stride, const float* sc, const float* zf, float* o,
                                             uint64_t nt) {
  uint64_t t = 0;
  for (; t + 2 <= nt; t += 2)
    block32_tile<2, NC, ZP>(x + t * x_stride, x_stride, qf, zs + t * zs_stride, zs_stride, sc, zf,
                            o + t * kGroupFloats);
  if (t < nt)
    block32_tile<1, NC, ZP>(x + t * x_stride, x_stride, qf, zs + t * zs_stride, zs_stride, sc, zf,
                            o + t * kGroupFloats);
}

using Block32Tiles = void (*)(const float*, uint64_t, const float*, const float*, uint64_t, const float*,
                              const float*, float*, uint64_t);
// [ZP][NC − 1]
constexpr Block32Tiles kBlock32Tiles[2][3] = {
    {&block32_tiles<1, false>, &block32_tiles<2, false>, &block32_tiles<3, false>},
    {&block32_tiles<1, true>, &block32_tiles<2, true>, &block32_tiles<3, true>}};

// The short last block (len < 32 positions) of one tile and column: the
// products added one after another, then the same finish.
inline void short_block_tile(const float* x, uint64_t len, const float* qf, const float* zs, float sc, float zf,
                             bool zp, float* o) {
  __m512 d = _mm512_setzero_ps();
  for (uint64_t k = 0; k < len; ++k)
    d = _mm512_add_ps(d, _mm512_mul_ps(_mm512_load_ps(x + k * 16), _mm512_set1_ps(qf[(k % 2) * 16 + k / 2])));
  const __m512 zt = _mm512_load_ps(zs);
  const __m512 z = zp ? _mm512_mul_ps(_mm512_set1_ps(zf), zt) : zt;
  _mm512_store_ps(o, _mm512_add_ps(_mm512_load_ps(o), _mm512_mul_ps(_mm512_sub_ps(d, z), _mm512_set1_ps(sc))));
}

// A block's 16 bytes of weight values as floats: low nibbles, then high.
inline void nibbles_to_floats(const uint8_t* w, float* q) {
  const __m512 values = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  // The permutation reads only the low four bits of each index.
  _mm512_store_ps(q, _mm512_permutexvar_ps(bytes, values));
  _mm512_store_ps(q + 16, _mm512_permutexvar_ps(_mm512_srli_epi32(bytes, 4), values));
}

constexpr uint64_t kPassTiles = 8;
constexpr uint64_t kPassColumns = 96;
// Whole column groups, gathered 16 columns at a time.
static_assert(kPassColumns % 3 == 0 && kPassColumns % 16 == 0);

// Row tiles [t0, t1) × columns [n0, n1) for blocks of 32, in passes of at
// most 8 tiles × 96 columns (running outputs of 48 KiB); within a pass
// block by block, so that a block's activation (2 KiB per tile) stays in
// the first-level cache for every column group, and the whole activation
// is read again only once per 96 columns.
// The pass's weight bytes, scales and zero points are first copied 16
// blocks at a time into one contiguous run per block: read in place, the
// columns' values lie a whole column apart and compete for a few cache sets.
template <ScaleType S>
void rows32(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes();
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  const bool with_zp = zp != nullptr;
  const float* zs_base = with_zp ? job.st : job.zst;
  const uint64_t x_stride = job.at_stride, zs_stride = kb * 16;
  alignas(64) float o[kPassTiles * kPassColumns * 16];
  alignas(64) uint8_t wcopy[kCopyBlocks * kPassColumns * 16];
  // Per column 16 blocks' scales and zero points.
  alignas(64) float scopy[kPassColumns * kCopyBlocks], zcopy[kPassColumns * kCopyBlocks];
  alignas(64) float qf[3 * 32];
  for (uint64_t ta = t0; ta < t1; ta += kPassTiles) {
    const uint64_t nt = umin(kPassTiles, t1 - ta);
    for (uint64_t na = n0; na < n1; na += kPassColumns) {
      const uint64_t ncols = umin(kPassColumns, n1 - na);
      // Column group g (3 columns, the last maybe fewer) at o + g × nt × 48.
      const uint64_t group_floats = nt * kGroupFloats;
      for (uint64_t j = 0; j < ncols; ++j) {
        const __m512 init = job.bias != nullptr ? _mm512_set1_ps(job.bias[na + j]) : _mm512_setzero_ps();
        for (uint64_t t = 0; t < nt; ++t) _mm512_store_ps(o + (j / 3) * group_floats + (t * 3 + j % 3) * 16, init);
      }
      for (uint64_t b = 0; b < kb; ++b) {
        if (b % kCopyBlocks == 0) {
          const uint64_t nb = umin(kCopyBlocks, kb - b);
          for (uint64_t j = 0; j < ncols; ++j) {
            const uint8_t* src = job.w.b.data() + (na + j) * cb + b * 16;
            // The next copy's lines meanwhile come into the second-level
            // cache (across columns no hardware prefetcher follows).
            if (b + kCopyBlocks < kb) {
              for (uint64_t l = 0; l < kCopyBlocks * 16; l += 64)
                _mm_prefetch(reinterpret_cast<const char*>(src + kCopyBlocks * 16 + l), _MM_HINT_T1);
              const void* next_scales = scale_address<S>(job.w.scales, (na + j) * kb + b + kCopyBlocks);
              _mm_prefetch(static_cast<const char*>(next_scales), _MM_HINT_T1);
            }
            for (uint64_t i = 0; i < nb; ++i)
              _mm_store_si128(reinterpret_cast<__m128i*>(wcopy + (i * kPassColumns + j) * 16),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 16)));
            _mm512_store_ps(scopy + j * kCopyBlocks, load_scales16<S>(job.w.scales, (na + j) * kb + b, nb));
            if (with_zp)
              for (uint64_t i = 0; i < nb; ++i)
                zcopy[j * kCopyBlocks + i] = static_cast<float>(zp_nibble(zp, zpb, na + j, b + i));
          }
        }
        const uint64_t bi = b % kCopyBlocks;
        const uint8_t* wb = wcopy + bi * kPassColumns * 16;
        const uint64_t len = umin(32, p.K - b * 32);
        for (uint64_t g = 0; g * 3 < ncols; ++g) {
          const int nc = static_cast<int>(umin(3, ncols - 3 * g));
          for (int c = 0; c < nc; ++c) nibbles_to_floats(wb + (3 * g + c) * 16, qf + c * 32);
          const float* sc = scopy + 3 * g * kCopyBlocks + bi;
          const float* zf = zcopy + 3 * g * kCopyBlocks + bi;
          float* og = o + g * group_floats;
          const float* xb = job.at + ta * x_stride + b * 32 * 16;
          const float* zb = zs_base + (ta * kb + b) * 16;
          if (len < 32) {
            for (uint64_t t = 0; t < nt; ++t)
              for (int c = 0; c < nc; ++c)
                short_block_tile(xb + t * x_stride, len, qf + c * 32, zb + t * zs_stride, sc[c * kCopyBlocks],
                                 with_zp ? zf[c * kCopyBlocks] : 0.0f, with_zp, og + (t * 3 + c) * 16);
            continue;
          }
          kBlock32Tiles[with_zp][nc - 1](xb, x_stride, qf, zb, zs_stride, sc, zf, og, nt);
        }
      }
      // Row by row, 16 columns gathered at a time, so that each row's
      // columns are stored side by side.
      __m512i from[kPassColumns / 16];
      for (uint64_t j0 = 0; j0 < kPassColumns; j0 += 16) {
        alignas(64) int32_t idx[16];
        for (uint64_t j = 0; j < 16; ++j)
          idx[j] = static_cast<int32_t>(((j0 + j) / 3) * group_floats + ((j0 + j) % 3) * 16);
        from[j0 / 16] = _mm512_load_si512(idx);
      }
      for (uint64_t t = 0; t < nt; ++t) {
        for (uint64_t r = 0; r < 16 && (ta + t) * 16 + r < job.rows; ++r) {
          float* dst = job.out + ((ta + t) * 16 + r) * p.N + na;
          for (uint64_t j0 = 0; j0 < ncols; j0 += 16) {
            const __mmask16 m = static_cast<__mmask16>((1u << umin(16, ncols - j0)) - 1);
            const __m512 v =
                _mm512_mask_i32gather_ps(_mm512_setzero_ps(), m, from[j0 / 16], o + t * kGroupFloats + r, 4);
            _mm512_mask_storeu_ps(dst + j0, m, v);
          }
        }
      }
    }
  }
}

// ---- blocks of 32, four rows by four positions per register ------------

// RQ quads of rows (4 rows each) × 4CQ columns: accumulator (q, c) holds,
// per 128-bit lane r, row 4q + r's 4-lane accumulator of column c, so one
// fused multiply-add adds a group of four positions for four rows. `at4`
// holds the rows' activation as [quad][K/4][4 rows × 4 positions], `st4`
// the block sums as [quad][k_blocks][16] (row r's sum in lanes 4r .. 4r+3),
// `o` the running outputs, 16 per quad (row r, column c at lane 4r + c), the
// column quads `o_stride` apart.
template <int RQ, int CQ>
inline void quad_tile(const float* at4, const float* st4, const float* qf, const float* sc, const float* zf,
                      float* o, uint64_t o_stride, uint64_t groups_k, uint64_t kb, uint64_t b) {
  constexpr int NC = 4 * CQ;
  __m512 acc[RQ][NC];
#pragma GCC unroll 4
  for (int q = 0; q < RQ; ++q)
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      acc[q][c] = _mm512_setzero_ps();
      // Each accumulator its own register from the start, so that every
      // multiply-add updates it in place.
      asm("" : "+v"(acc[q][c]));
    }
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) {
    __m512 xv[RQ];
#pragma GCC unroll 4
    for (int q = 0; q < RQ; ++q) xv[q] = _mm512_loadu_ps(at4 + (q * groups_k + b * 8 + g) * 16);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const __m512 wv = _mm512_broadcast_f32x4(_mm_loadu_ps(qf + c * 32 + 4 * g));
#pragma GCC unroll 4
      for (int q = 0; q < RQ; ++q) acc[q][c] = _mm512_fmadd_ps(xv[q], wv, acc[q][c]);
    }
  }
#pragma GCC unroll 4
  for (int q = 0; q < RQ; ++q) {
    const __m512 sv = _mm512_loadu_ps(st4 + (q * kb + b) * 16);
#pragma GCC unroll 2
    for (int cq = 0; cq < CQ; ++cq) {
      // Four columns' (l0 + l1) + (l2 + l3) into lanes 4r + c: pair sums
      // first (a01 a23 b01 b23 per lane group), then the two pairs.
      const __m512 a = acc[q][4 * cq], bb = acc[q][4 * cq + 1], c = acc[q][4 * cq + 2], e = acc[q][4 * cq + 3];
      const __m512 ab = _mm512_add_ps(_mm512_shuffle_ps(a, bb, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm512_shuffle_ps(a, bb, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m512 ce = _mm512_add_ps(_mm512_shuffle_ps(c, e, _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm512_shuffle_ps(c, e, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m512 d = _mm512_add_ps(_mm512_shuffle_ps(ab, ce, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_ps(ab, ce, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m512 s = _mm512_broadcast_f32x4(_mm_loadu_ps(sc + 4 * cq));
      const __m512 z = _mm512_broadcast_f32x4(_mm_loadu_ps(zf + 4 * cq));
      float* op = o + cq * o_stride + q * 16;
      _mm512_storeu_ps(op, _mm512_add_ps(_mm512_loadu_ps(op), _mm512_mul_ps(_mm512_sub_ps(d, _mm512_mul_ps(z, sv)), s)));
    }
  }
}

// Columns [n0, n1) (a multiple of 4 wide) of every row quad over the
// complete blocks of 32. `o` is scratch of quads × (n1 − n0) × 4 floats.
template <ScaleType S>
void quads_columns(const Q4F32Job& job, uint64_t n0, uint64_t n1, float* o) {
  const Params& p = job.p;
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), zpb = p.zp_column_bytes(), groups_k = p.K / 4;
  const uint64_t quads = (job.rows + 3) / 4, o_stride = quads * 16;
  const uint8_t* zp = job.w.zero_points.empty() ? nullptr : job.w.zero_points.data();
  for (uint64_t j = 0; j < (n1 - n0) / 4; ++j)
    for (uint64_t q = 0; q < quads; ++q) {
      __m512 init = _mm512_setzero_ps();
      if (job.bias != nullptr) init = _mm512_broadcast_f32x4(_mm_loadu_ps(job.bias + n0 + 4 * j));
      _mm512_storeu_ps(o + j * o_stride + q * 16, init);
    }
  alignas(64) float qf[8 * 32];
  float sc[8], zf[8];
  // Block by block across every column: the block's activation (16 KiB for
  // 128 rows) stays in the first-level cache for all the columns.
  for (uint64_t b = 0; b < kb; ++b) {
    for (uint64_t n = n0; n < n1; n += 8) {
      const int nc = n + 8 <= n1 ? 8 : 4;
      float* on = o + ((n - n0) / 4) * o_stride;
      for (int c = 0; c < nc; ++c) {
        const uint8_t* wc = job.w.b.data() + (n + c) * cb + b * 16;
        if (b + 8 < kb) _mm_prefetch(reinterpret_cast<const char*>(wc + 128), _MM_HINT_T0);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wc));
        const __m128i m = _mm_set1_epi8(0x0F);
        const __m128i l = _mm_and_si128(v, m), h = _mm_and_si128(_mm_srli_epi16(v, 4), m);
        _mm512_store_ps(qf + c * 32, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(l, h))));
        _mm512_store_ps(qf + c * 32 + 16, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpackhi_epi8(l, h))));
        sc[c] = load_scale<S>(job.w.scales, (n + c) * kb + b);
        zf[c] = static_cast<float>(zp_nibble(zp, zpb, n + c, b));
      }
      uint64_t q = 0;
      if (nc == 8) {
        for (; q + 3 <= quads; q += 3)
          quad_tile<3, 2>(job.at4 + q * groups_k * 16, job.st4 + q * kb * 16, qf, sc, zf, on + q * 16, o_stride,
                          groups_k, kb, b);
        if (q + 2 <= quads) {
          quad_tile<2, 2>(job.at4 + q * groups_k * 16, job.st4 + q * kb * 16, qf, sc, zf, on + q * 16, o_stride,
                          groups_k, kb, b);
          q += 2;
        }
        for (; q < quads; ++q)
          quad_tile<1, 2>(job.at4 + q * groups_k * 16, job.st4 + q * kb * 16, qf, sc, zf, on + q * 16, o_stride,
                          groups_k, kb, b);
      } else {
        for (; q + 3 <= quads; q += 3)
          quad_tile<3, 1>(job.at4 + q * groups_k * 16, job.st4 + q * kb * 16, qf, sc, zf, on + q * 16, o_stride,
                          groups_k, kb, b);
        for (; q < quads; ++q)
          quad_tile<1, 1>(job.at4 + q * groups_k * 16, job.st4 + q * kb * 16, qf, sc, zf, on + q * 16, o_stride,
                          groups_k, kb, b);
      }
    }
  }
  for (uint64_t j = 0; j < (n1 - n0) / 4; ++j)
    for (uint64_t q = 0; q < quads; ++q) {
      const float* v = o + j * o_stride + q * 16;
      for (uint64_t r = 0; r < 4 && 4 * q + r < job.rows; ++r)
        _mm_storeu_ps(job.out + (4 * q + r) * p.N + n0 + 4 * j, _mm_loadu_ps(v + 4 * r));
    }
}

template <ScaleType S>
void many_rows(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1) {
  if (job.at4 != nullptr) {
    const uint64_t nv = n0 + (n1 - n0) / 4 * 4;
    if (nv > n0) quads_columns<S>(job, n0, nv, job.scratch);
    if (nv < n1) q4_f32_columns_scalar_rows(job, 0, job.rows, nv, n1);
    return;
  }
  if (job.p.block_size == 32) return rows32<S>(job, t0, t1, n0, n1);
  // Scratch: per row tile and column the running output and, for blocks
  // longer than 128 positions, the running block sum.
  alignas(64) float scratch[kTilesPerPass * 2 * kCols * 16];
  for (uint64_t ta = t0; ta < t1; ta += kTilesPerPass) {
    const uint64_t tb = umin(t1, ta + kTilesPerPass);
    uint64_t n = n0;
    for (; n + kCols <= n1; n += kCols) rows_columns<S, kCols>(job, n, ta, tb, scratch);
    for (; n < n1; ++n) rows_columns<S, 1>(job, n, ta, tb, scratch);
  }
}

}  // namespace

void q4_f32_row_avx512(const Q4F32Job& job, uint64_t n0, uint64_t n1) {
  if (job.p.block_size != 32) return q4_f32_row_any_block_avx2(job, n0, n1);
  for (uint64_t m = 0; m < job.rows; ++m) {
    switch (job.w.scale_type) {
      case ScaleType::F32:
        one_row<ScaleType::F32>(job, m, n0, n1);
        break;
      case ScaleType::F16:
        one_row<ScaleType::F16>(job, m, n0, n1);
        break;
      case ScaleType::BF16:
        one_row<ScaleType::BF16>(job, m, n0, n1);
        break;
    }
  }
}

void q4_f32_rows_avx512(const Q4F32Job& job, uint64_t t0, uint64_t t1, uint64_t n0, uint64_t n1) {
  switch (job.w.scale_type) {
    case ScaleType::F32:
      return many_rows<ScaleType::F32>(job, t0, t1, n0, n1);
    case ScaleType::F16:
      return many_rows<ScaleType::F16>(job, t0, t1, n0, n1);
    case ScaleType::BF16:
      return many_rows<ScaleType::BF16>(job, t0, t1, n0, n1);
  }
}

}  // namespace ostrel::cpu::nbits

// 8-bit weights ("u8 prepack"), one activation row, sixteen columns at a
// time: each column's per-block partial sums sit in one register, and a
// transpose through a small table turns the 16 registers into one register
// per partial, so the per-column reductions run across the columns.
namespace ostrel::cpu::nbits {
namespace {

// Lane c of the result: the 16 lanes of v[c] added in order from 0.
inline __m512 lanes_in_order(const __m512* v) {
  alignas(64) float t[16 * 16];
#pragma GCC unroll 16
  for (int c = 0; c < 16; ++c) _mm512_store_ps(t + 16 * c, v[c]);
  const __m512i col = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
  __m512 r = _mm512_setzero_ps();
#pragma GCC unroll 16
  for (int l = 0; l < 16; ++l) r = _mm512_add_ps(r, _mm512_i32gather_ps(col, t + l, 4));
  return r;
}

// Lane c of the result: the sum of v[c]'s lanes (integers, any order).
inline __m512i lanes_sum_epi32(const __m512i* v) {
  __m512i t[8], u[4], x[2];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    t[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)
    u[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(t[2 * i], t[2 * i + 1]), _mm512_unpackhi_epi64(t[2 * i], t[2 * i + 1]));
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)
    x[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(u[2 * i], u[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i32x4(u[2 * i], u[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(x[0], x[1], _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_shuffle_i32x4(x[0], x[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Per-block values of 16 columns from a table of N × k_blocks entries.
inline __m512 column_values(const float* table, uint64_t n, uint64_t kb, uint64_t b) {
  const __m512i idx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                         _mm512_set1_epi32(static_cast<int32_t>(kb)));
  return _mm512_i32gather_ps(idx, table + n * kb + b, 4);
}

void u8_group(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out, uint64_t n) {
  const uint64_t kb = p.k_blocks();
  __m512 o = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size, k1 = umin(p.K, k0 + p.block_size);
    __m512 acc[16];
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) acc[c] = _mm512_setzero_ps();
    uint64_t k = k0;
    for (; k + 16 <= k1; k += 16) {
      const __m512 av = _mm512_loadu_ps(a + k);
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.q.data() + (n + c) * p.K + k));
        acc[c] = _mm512_add_ps(acc[c], _mm512_mul_ps(av, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q))));
      }
    }
    // The positions after the last full step, one after another.
    alignas(64) float rest[16];
    for (int c = 0; c < 16; ++c) {
      const uint8_t* q = w.q.data() + (n + c) * p.K;
      float r = 0.0f;
      for (uint64_t j = k; j < k1; ++j) r = r + a[j] * static_cast<float>(q[j]);
      rest[c] = r;
    }
    const __m512 d = _mm512_add_ps(lanes_in_order(acc), _mm512_load_ps(rest));
    const __m512 s = column_values(w.scales.data(), n, kb, b);
    const __m512 zs = column_values(w.scaled_zero_points.data(), n, kb, b);
    o = _mm512_add_ps(o, _mm512_sub_ps(_mm512_mul_ps(d, s), _mm512_mul_ps(zs, _mm512_set1_ps(sums[b]))));
  }
  _mm512_storeu_ps(out + n, o);
}

void u8_i16_group(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out, uint64_t n) {
  const uint64_t kb = p.k_blocks(), g = a.group;
  __m512 o = _mm512_setzero_ps();
  for (uint64_t b = 0; b < kb; ++b) {
    const uint64_t k0 = b * p.block_size, k1 = umin(p.K, k0 + p.block_size);
    __m512 t = _mm512_setzero_ps();
    for (uint64_t r0 = k0; r0 < k1; r0 += g) {
      const uint64_t r1 = umin(k1, r0 + g);
      __m512i v[16];
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) v[c] = _mm512_setzero_si512();
      for (uint64_t k = r0; k < r1; k += 32) {
        const __mmask32 m = k + 32 <= r1 ? __mmask32(0xFFFFFFFFu) : static_cast<__mmask32>((1ull << (r1 - k)) - 1);
        const __m512i av = _mm512_maskz_loadu_epi16(m, a.a.data() + k);
#pragma GCC unroll 16
        for (int c = 0; c < 16; ++c) {
          const __m256i q = _mm256_maskz_loadu_epi8(m, w.q.data() + (n + c) * p.K + k);
          v[c] = _mm512_add_epi32(v[c], _mm512_madd_epi16(_mm512_cvtepu8_epi16(q), av));
        }
      }
      const __m512 vf = _mm512_cvtepi32_ps(lanes_sum_epi32(v));
      t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_set1_ps(a.scales[r0 / g]), vf));
    }
    const __m512 s = column_values(w.scales.data(), n, kb, b);
    const __m512 zs = column_values(w.scaled_zero_points.data(), n, kb, b);
    o = _mm512_add_ps(o, _mm512_sub_ps(_mm512_mul_ps(t, s), _mm512_mul_ps(zs, _mm512_set1_ps(sums[b]))));
  }
  _mm512_storeu_ps(out + n, o);
}

}  // namespace

void u8_columns_avx512(const Params& p, const U8Prepack& w, const float* a, const float* sums, float* out,
                       uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + 16 <= n1; n += 16) u8_group(p, w, a, sums, out, n);
  if (n < n1) u8_columns(p, w, a, sums, out, n, n1);
}

void u8_i16_columns_avx512(const Params& p, const U8Prepack& w, const I16Row& a, const float* sums, float* out,
                           uint64_t n0, uint64_t n1) {
  uint64_t n = n0;
  for (; n + 16 <= n1; n += 16) u8_i16_group(p, w, a, sums, out, n);
  if (n < n1) u8_i16_columns(p, w, a, sums, out, n, n1);
}

}  // namespace ostrel::cpu::nbits

// Any bit width over a "packed weight", one activation row, sixteen
// columns at a time: one gathered 32-bit word per column holds the next
// 32 / bits positions, and every position is one dequantise, multiply and
// add per column, in position order.
namespace ostrel::cpu::nbits {

void packed_columns_avx512(const Params& p, const PackedWeight& w, const float* a, float* out, uint64_t n0,
                           uint64_t n1) {
  const uint64_t kb = p.k_blocks(), cb = p.column_bytes(), bb = p.block_bytes(), bits = p.bits;
  const uint64_t per_word = 32 / bits;
  const uint32_t mask = (1u << bits) - 1;
  uint64_t n = n0;
  for (; n + 16 <= n1 && bb % 4 == 0; n += 16) {
    const __m512i cols = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int32_t>(cb)));
    __m512 o = _mm512_setzero_ps();
    for (uint64_t b = 0; b < kb; ++b) {
      alignas(64) float sv[16], zv[16];
      for (int c = 0; c < 16; ++c) {
        sv[c] = w.scales[(n + c) * kb + b];
        zv[c] = static_cast<float>(zero_point(p, w.zero_points, n + c, b));
      }
      const __m512 s = _mm512_load_ps(sv), z = _mm512_load_ps(zv);
      const uint64_t k0 = b * p.block_size;
      for (uint64_t j = 0; j < bb && k0 + j * 8 / bits < p.K; j += 4) {
        const __m512i words = _mm512_i32gather_epi32(cols, w.b.data() + n * cb + b * bb + j, 1);
        const uint64_t kw = k0 + j * 8 / bits;
        for (uint64_t t = 0; t < per_word && kw + t < p.K; ++t) {
          const __m512i q = _mm512_and_si512(_mm512_srli_epi32(words, static_cast<unsigned>(t * bits)),
                                             _mm512_set1_epi32(static_cast<int32_t>(mask)));
          const __m512 wq = _mm512_mul_ps(s, _mm512_sub_ps(_mm512_cvtepi32_ps(q), z));
          o = _mm512_add_ps(o, _mm512_mul_ps(wq, _mm512_set1_ps(a[kw + t])));
        }
      }
    }
    _mm512_storeu_ps(out + n, o);
  }
  if (n < n1) packed_columns(p, w, a, out, n, n1);
}

}  // namespace ostrel::cpu::nbits
