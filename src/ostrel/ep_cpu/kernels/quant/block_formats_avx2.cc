// AVX2 bodies of the block dequantisers, eight values per step: codes widen
// to 32-bit lanes and convert exactly, and every product is the scalar
// form's (block scale products in scalar first, then one multiply, then the
// subtraction of the min term), built without contraction, so each value has
// the scalar form's bits. Lattice groups come from the same grid tables.
#include <immintrin.h>

#include <cstring>

#include "support/transpose8_avx2.h"
#include "ostrel/ep_cpu/kernels/quant/block_dequant_isa.h"

namespace ostrel::cpu::blockq {
namespace {

#include "ostrel/ep_cpu/kernels/quant/block_fields.inc"
#include "ostrel/ep_cpu/kernels/quant/block_grids.inc"

// Uses an F16C instruction, which is why the dispatch tests for that feature besides AVX2.
float half_at(const uint8_t* p) { return _cvtsh_ss(u16_at(p)); }

// Loads exactly eight bytes, so the last step of a run does not read beyond the block.
__m256i widen_u8(const uint8_t* p) { return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }

// The lowest byte lands in lane 0, the same order in which put_group8 walks an entry.
__m256 u8x8(uint64_t bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes))));
}

__m256 i8x8(uint64_t bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes))));
}

// Flips the sign of lane j where bit j of `signs` is set.
__m256 apply_signs(__m256 v, uint32_t signs) {
  // Lane j tests bit j, so bits above 7 have no effect. With signs = 5, lanes 0 and 2 are flipped.
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(signs)), bits), bits);
  // The comparison leaves all ones in the selected lanes; the shift keeps only bit 31, the float's
  // sign bit, so the XOR negates without touching the magnitude.
  return _mm256_xor_ps(v, _mm256_castsi256_ps(_mm256_slli_epi32(set, 31)));
}

// A 16-entry float table looked up by the low four bits of each lane.
__m256 lookup16(__m256 lo8, __m256 hi8, __m256i idx) {
  // The permute uses only the low three bits of each index, so both halves are looked up at the
  // same position and bit 3 decides between them.
  const __m256 a = _mm256_permutevar8x32_ps(lo8, idx);
  const __m256 b = _mm256_permutevar8x32_ps(hi8, idx);
  // Moves bit 3 to bit 31, the only bit the blend looks at. Index 10 reads position 2 of both
  // halves and keeps the one from hi8.
  const __m256i high = _mm256_slli_epi32(_mm256_and_si256(idx, _mm256_set1_epi32(8)), 28);
  return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(high));
}

// Vector constants are made where they are used: a namespace-scope one
// would run AVX instructions during static initialisation on any CPU.
__m256i low4() { return _mm256_set1_epi32(0xF); }

void mxfp4(const uint8_t* b, float* y) {
  // The scale may be NaN (exponent byte 255); the zero mask below restores the zero codes.
  const __m256 scale = _mm256_set1_ps(e8m0_scale(b[0]));
  const __m256 mags = _mm256_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f);
  for (int j = 0; j < 16; j += 8) {
    const __m256i c = widen_u8(b + 1 + j);
    for (int half = 0; half < 2; ++half) {
      // Each lane holds a single widened byte, so the shift by 4 leaves just the high nibble and
      // needs no mask.
      const __m256i code = half == 0 ? _mm256_and_si256(c, low4()) : _mm256_srli_epi32(c, 4);
      const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(code, _mm256_set1_epi32(8)), 28);
      // The permute ignores bit 3, which serves as the sign instead: code 11 picks magnitude 1.5
      // from position 3 and becomes -1.5.
      __m256 v = _mm256_xor_ps(_mm256_permutevar8x32_ps(mags, code), _mm256_castsi256_ps(sign));
      v = _mm256_mul_ps(v, scale);
      // Codes 0 and 8 are +0 whatever the scale (a NaN scale included).
      const __m256i zero = _mm256_cmpeq_epi32(_mm256_and_si256(code, _mm256_set1_epi32(7)), _mm256_setzero_si256());
      // Clearing whole lanes also drops the sign bit, so code 8 gives +0 as in the scalar form.
      // This has to follow the multiplication, since 0 × NaN would be NaN again.
      _mm256_storeu_ps(y + j + 16 * half, _mm256_andnot_ps(_mm256_castsi256_ps(zero), v));
    }
  }
}

// 32 values from 16 bytes of 4-bit indices: low nibbles first.
void iq4_run(const uint8_t* qs, float d, float* y) {
  // These two halves repeat kValuesIq4Nl from block_formats.h; a change to one must be made in the
  // other or the scalar and vector results part.
  const __m256 kIq4Lo = _mm256_setr_ps(-127, -104, -83, -65, -49, -35, -22, -10);
  const __m256 kIq4Hi = _mm256_setr_ps(1, 13, 25, 38, 53, 69, 89, 113);
  const __m256 dv = _mm256_set1_ps(d);
  for (int j = 0; j < 16; j += 8) {
    const __m256i c = widen_u8(qs + j);
    // The caller's d already includes any group scale, so each value takes one vector
    // multiplication.
    _mm256_storeu_ps(y + j, _mm256_mul_ps(dv, lookup16(kIq4Lo, kIq4Hi, _mm256_and_si256(c, low4()))));
    _mm256_storeu_ps(y + 16 + j, _mm256_mul_ps(dv, lookup16(kIq4Lo, kIq4Hi, _mm256_srli_epi32(c, 4))));
  }
}

void iq4_nl(const uint8_t* b, float* y) { iq4_run(b + 2, half_at(b), y); }

void iq4_xs(const uint8_t* b, float* y) {
  const float d = half_at(b);
  // The group scale is multiplied into d in scalar code first, as in dequantize_iq4_xs_block;
  // another order of products could round differently.
  for (int ib = 0; ib < 8; ++ib) iq4_run(b + 8 + 16 * ib, d * static_cast<float>(iq4_xs_scale(b, ib)), y + 32 * ib);
}

void iq3_s(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  const uint8_t* qh = b + 66;
  const uint8_t* signs = b + 74;
  const uint8_t* scales = b + 106;
  for (int t = 0; t < 8; ++t) {
    const __m256 db = _mm256_set1_ps(d * static_cast<float>(1 + 2 * iq3_s_scale(scales, t)));
    for (int l = 0; l < 4; ++l) {
      // Joins two four-value entries into one eight-byte group, the first in lanes 0 to 3. The
      // second must be widened before the shift, because shifting a 32-bit value by 32 is
      // undefined.
      const uint64_t pair = kIq3SGrid[iq3_s_index(qs, qh, t, 2 * l)] |
                            (static_cast<uint64_t>(kIq3SGrid[iq3_s_index(qs, qh, t, 2 * l + 1)]) << 32);
      // The whole sign byte is applied at once: its low four bits fall on the first entry and its
      // high four on the second, where the scalar form makes two calls.
      _mm256_storeu_ps(y + 32 * t + 8 * l, apply_signs(_mm256_mul_ps(db, u8x8(pair)), signs[4 * t + l]));
    }
  }
}

void iq3_xxs(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  for (int ib = 0; ib < 8; ++ib) {
    // Top four bits scale the 32 values; for l = 3 the sign index takes bits 21 to 27 and ends
    // just below them.
    const uint32_t w = u32_at(b + 66 + 4 * ib);
    // All scale factors are combined in scalar code and broadcast once, so the vector part
    // multiplies only by the final product.
    const __m256 db = _mm256_set1_ps(d * (0.5f + static_cast<float>(w >> 28)) * 0.5f);
    for (int l = 0; l < 4; ++l) {
      const uint64_t pair =
          kIq3XxsGrid[qs[8 * ib + 2 * l]] | (static_cast<uint64_t>(kIq3XxsGrid[qs[8 * ib + 2 * l + 1]]) << 32);
      _mm256_storeu_ps(y + 32 * ib + 8 * l,
                       apply_signs(_mm256_mul_ps(db, u8x8(pair)), kKsignsIq2Xs[(w >> (7 * l)) & 127]));
    }
  }
}

void iq2_s(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  const uint8_t* signs = b + 34;
  const uint8_t* qh = b + 66;
  const uint8_t* scales = b + 74;
  for (int ib = 0; ib < 8; ++ib) {
    // Two scales per 32 values: db0 for the groups l = 0 and 1, db1 for l = 2 and 3. A stored 6
    // gives 1.625 × d.
    const __m256 db0 = _mm256_set1_ps(d * (0.5f + static_cast<float>(scales[ib] & 0xF)) * 0.25f);
    const __m256 db1 = _mm256_set1_ps(d * (0.5f + static_cast<float>(scales[ib] >> 4)) * 0.25f);
    for (int l = 0; l < 4; ++l) {
      // Two bits of qh extend the qs byte to ten bits, so the index runs from 0 to 1023.
      const uint32_t index = qs[4 * ib + l] | (((qh[ib] >> (2 * l)) & 3u) << 8);
      _mm256_storeu_ps(y + 32 * ib + 8 * l,
                       apply_signs(_mm256_mul_ps(l < 2 ? db0 : db1, u8x8(kIq2SGrid[index])), signs[4 * ib + l]));
    }
  }
}

void iq2_xs(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* scales = b + 66;
  for (int ib = 0; ib < 8; ++ib) {
    const __m256 db0 = _mm256_set1_ps(d * (0.5f + static_cast<float>(scales[ib] & 0xF)) * 0.25f);
    const __m256 db1 = _mm256_set1_ps(d * (0.5f + static_cast<float>(scales[ib] >> 4)) * 0.25f);
    for (int l = 0; l < 4; ++l) {
      // The low nine bits choose the grid entry and the top seven the sign pattern, so one 16-bit
      // code describes eight values.
      const uint16_t q = u16_at(b + 2 + 2 * (4 * ib + l));
      _mm256_storeu_ps(y + 32 * ib + 8 * l,
                       apply_signs(_mm256_mul_ps(l < 2 ? db0 : db1, u8x8(kIq2XsGrid[q & 511])), kKsignsIq2Xs[q >> 9]));
    }
  }
}

void iq2_xxs(const uint8_t* b, float* y) {
  const float d = half_at(b);
  for (int ib = 0; ib < 8; ++ib) {
    // The eight bytes of a group start at 2 + 8 × ib: first the grid indices, then the word with
    // sign indices and scale.
    const uint32_t a = u32_at(b + 2 + 8 * ib), w = u32_at(b + 6 + 8 * ib);
    const __m256 db = _mm256_set1_ps(d * (0.5f + static_cast<float>(w >> 28)) * 0.25f);
    for (int l = 0; l < 4; ++l)
      _mm256_storeu_ps(y + 32 * ib + 8 * l, apply_signs(_mm256_mul_ps(db, u8x8(kIq2XxsGrid[(a >> (8 * l)) & 0xFF])),
                                                        kKsignsIq2Xs[(w >> (7 * l)) & 127]));
  }
}

// Eight IQ1 values: dl × (grid value + delta).
void iq1_group(float* y, float dl, uint64_t entry, float delta) {
  // The delta is added before the multiplication. That sum is exact for these small values, so
  // only the product rounds; distributing dl over the sum would round more than once.
  _mm256_storeu_ps(y, _mm256_mul_ps(_mm256_set1_ps(dl), _mm256_add_ps(i8x8(entry), _mm256_set1_ps(delta))));
}

void iq1_s(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  for (int ib = 0; ib < 8; ++ib) {
    const uint16_t h = u16_at(b + 34 + 2 * ib);
    // Multiplier and delta hold for all 32 values of the group; only the grid index changes with
    // l.
    const float dl = d * static_cast<float>(iq1_s_multiplier(h));
    const float delta = iq1_s_delta(h);
    for (int l = 0; l < 4; ++l) iq1_group(y + 32 * ib + 8 * l, dl, kIq1SGrid[iq1_s_index(qs, h, ib, l)], delta);
  }
}

void iq1_m(const uint8_t* b, float* y) {
  const Iq1mBlock block = iq1_m_block(b);
  const float d = _cvtsh_ss(block.d_bits);
  for (int ib = 0; ib < 8; ++ib) {
    // Unpacks four grid indices, four offset signs and two multipliers at once; the inner loop
    // then only selects among them.
    const Iq1mGroups g = iq1_m_groups(b, block, ib);
    const float dl1 = d * static_cast<float>(g.multiplier[0]);
    const float dl2 = d * static_cast<float>(g.multiplier[1]);
    for (int l = 0; l < 4; ++l)
      iq1_group(y + 32 * ib + 8 * l, l < 2 ? dl1 : dl2, kIq1SGrid[g.index[l]], g.negative[l] ? -0.125f : 0.125f);
  }
}

void q2_k(const uint8_t* b, float* y) {
  const uint8_t* scales = b;
  const uint8_t* qs = b + 16;
  const float d = half_at(b + 80), dmin = half_at(b + 82);
  for (int h = 0; h < 2; ++h)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 32; l += 8) {
        // Steps of eight keep l / 16 constant within a vector (0, 0, 1, 1), so a step does not
        // straddle two scales.
        const uint8_t sc = scales[8 * h + 2 * k + l / 16];
        const __m256 dl = _mm256_set1_ps(d * static_cast<float>(sc & 0xF));
        const __m256 ml = _mm256_set1_ps(dmin * static_cast<float>(sc >> 4));
        // The shift brings bit pair k down and the mask drops the codes above it: byte 0xE4 yields
        // 0, 1, 2 and 3 for k = 0 to 3.
        const __m256i q = _mm256_and_si256(_mm256_srli_epi32(widen_u8(qs + 32 * h + l), 2 * k), _mm256_set1_epi32(3));
        // Multiply and subtract stay separate steps; a fused operation would round once where the
        // scalar form rounds twice.
        _mm256_storeu_ps(y + 128 * h + 32 * k + l, _mm256_sub_ps(_mm256_mul_ps(dl, _mm256_cvtepi32_ps(q)), ml));
      }
}

void q3_k(const uint8_t* b, float* y) {
  const uint8_t* hmask = b;
  const uint8_t* qs = b + 32;
  const uint8_t* scales = b + 96;
  const float d = half_at(b + 108);
  for (int h = 0; h < 2; ++h)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 32; l += 8) {
        const __m256 ds = _mm256_set1_ps(d * static_cast<float>(q3_k_scale(scales, 8 * h + 2 * k + l / 16)));
        const __m256i q = _mm256_and_si256(_mm256_srli_epi32(widen_u8(qs + 32 * h + l), 2 * k), _mm256_set1_epi32(3));
        // The mask address has no h term because both halves share the same 32 bytes; h = 1 reads
        // bits 4 to 7 instead of 0 to 3.
        const __m256i hbit =
            _mm256_and_si256(_mm256_srli_epi32(widen_u8(hmask + l), 4 * h + k), _mm256_set1_epi32(1));
        // Minus 4 where the high bit is clear.
        const __m256i minus = _mm256_slli_epi32(_mm256_xor_si256(hbit, _mm256_set1_epi32(1)), 2);
        // The subtraction is done on integers, so the code is exact, between -4 and 3, before the
        // single rounding multiplication.
        _mm256_storeu_ps(y + 128 * h + 32 * k + l, _mm256_mul_ps(ds, _mm256_cvtepi32_ps(_mm256_sub_epi32(q, minus))));
      }
}

void q5_k(const uint8_t* b, float* y) {
  const float d = half_at(b), dmin = half_at(b + 2);
  const uint8_t* scales = b + 4;
  const uint8_t* qh = b + 16;
  const uint8_t* qs = b + 48;
  for (int c = 0; c < 4; ++c) {
    int sc0, mn0, sc1, mn1;
    q5_k_scale_min(scales, 2 * c, sc0, mn0);
    q5_k_scale_min(scales, 2 * c + 1, sc1, mn1);
    // The minimum is scaled by dmin, apart from d, and subtracted after the codes are scaled.
    const __m256 d0 = _mm256_set1_ps(d * static_cast<float>(sc0)), m0 = _mm256_set1_ps(dmin * static_cast<float>(mn0));
    const __m256 d1 = _mm256_set1_ps(d * static_cast<float>(sc1)), m1 = _mm256_set1_ps(dmin * static_cast<float>(mn1));
    for (int l = 0; l < 32; l += 8) {
      const __m256i q = widen_u8(qs + 32 * c + l);
      const __m256i h = widen_u8(qh + l);
      // Bit 2c of the qh byte becomes the value 16 on top of the low nibble, which gives codes
      // from 0 to 31.
      const __m256i lo = _mm256_add_epi32(
          _mm256_and_si256(q, low4()),
          _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 2 * c), _mm256_set1_epi32(1)), 4));
      // The high nibbles take the next bit, 2c + 1, so the four passes over c use up all eight
      // bits of each qh byte.
      const __m256i hi = _mm256_add_epi32(
          _mm256_srli_epi32(q, 4),
          _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 2 * c + 1), _mm256_set1_epi32(1)), 4));
      _mm256_storeu_ps(y + 64 * c + l, _mm256_sub_ps(_mm256_mul_ps(d0, _mm256_cvtepi32_ps(lo)), m0));
      _mm256_storeu_ps(y + 64 * c + 32 + l, _mm256_sub_ps(_mm256_mul_ps(d1, _mm256_cvtepi32_ps(hi)), m1));
    }
  }
}

void q6_k(const uint8_t* b, float* y) {
  const uint8_t* ql = b;
  const uint8_t* qh = b + 128;
  const int8_t* scales = reinterpret_cast<const int8_t*>(b + 192);
  const float d = half_at(b + 208);
  const __m256i three = _mm256_set1_epi32(3), bias = _mm256_set1_epi32(32);
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 32; l += 8) {
      const int8_t* sc = scales + 8 * h + l / 16;
      const __m256i l0 = widen_u8(ql + 64 * h + l), l1 = widen_u8(ql + 64 * h + 32 + l), hh = widen_u8(qh + 32 * h + l);
      // The two fields do not overlap (bits 0 to 3 and bits 4 to 5), so an OR joins them to a code
      // from 0 to 63.
      const __m256i q1 = _mm256_or_si256(_mm256_and_si256(l0, low4()), _mm256_slli_epi32(_mm256_and_si256(hh, three), 4));
      const __m256i q2 = _mm256_or_si256(_mm256_and_si256(l1, low4()),
                                         _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(hh, 2), three), 4));
      // The third and fourth runs reuse l0 and l1 through their high nibbles, with the upper two
      // bit pairs of hh.
      const __m256i q3 = _mm256_or_si256(_mm256_srli_epi32(l0, 4),
                                         _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(hh, 4), three), 4));
      const __m256i q4 = _mm256_or_si256(_mm256_srli_epi32(l1, 4),
                                         _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(hh, 6), three), 4));
      const __m256i q[4] = {q1, q2, q3, q4};
      // Run i writes 32 × i further on and uses scale entry 2i, because each run of 32 spans two
      // scales of 16 values.
      for (int i = 0; i < 4; ++i) {
        const __m256 ds = _mm256_set1_ps(d * static_cast<float>(sc[2 * i]));
        _mm256_storeu_ps(y + 128 * h + 32 * i + l, _mm256_mul_ps(ds, _mm256_cvtepi32_ps(_mm256_sub_epi32(q[i], bias))));
      }
    }
}

void q8_0(const uint8_t* b, float* y) {
  // The codes start at byte 2, so the last load covers bytes 26 to 33 and ends with the 34-byte
  // block.
  const __m256 d = _mm256_set1_ps(half_at(b));
  for (int i = 0; i < 32; i += 8)
    _mm256_storeu_ps(y + i, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + i))))));
}

}  // namespace

void transpose8_avx2(const float* src, uint64_t src_stride, float* dst, uint64_t dst_stride, uint64_t cols) {
  // With a `cols` that is not a multiple of 8, the last pass would still load and store eight
  // columns, beyond the range asked for; store_transposed rounds down first. Zero columns do
  // nothing.
  for (uint64_t c = 0; c < cols; c += 8) {
    __m256 r[8];
    // Loads row i of the tile; after the transposition below, r[i] holds column c + i of the eight
    // rows.
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * src_stride + c);
    support::transpose8(r);
    // Each store fills eight neighbouring floats of one output row; the caller moves dst on by
    // eight for the next band of rows.
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + (c + i) * dst_stride, r[i]);
  }
}

// Entries follow the BlockFormat numbering, as in kBlockDequantizers, since one index serves both
// tables. The extern declaration in the included header gives this const array external linkage.
const BlockDequantizerFn kBlockDequantizersAvx2[kVectorDequantizerCount] = {
    &mxfp4, &iq4_nl, &iq4_xs, &iq3_s, &iq3_xxs, &iq2_s, &iq2_xs, &iq2_xxs,
    &iq1_s, &iq1_m,  &q2_k,   &q3_k,  &q5_k,    &q6_k,  &q8_0,
};

}  // namespace ostrel::cpu::blockq
