/*
 * Turns one packed block of quantised weights into 32 or 256 floats, with a plain scalar routine
 * per format. Each routine reads its fields at fixed byte offsets, combines the block's scale with
 * any finer group scales, and writes values in output order. The scalar routines sit in a table
 * indexed by format id, and fast_dequantizer picks between that table and its AVX2 twin, so both
 * must keep the same order and the same float operations. The block routines do no size checks;
 * the FP4 cache decoder at the end validates sizes, scale and overflow and returns errors instead.
 */
#include "ostrel/ep_cpu/kernels/quant/block_formats.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/quant/block_dequant_isa.h"
#include "support/half.h"

namespace ostrel::cpu::blockq {
namespace {

#include "ostrel/ep_cpu/kernels/quant/block_fields.inc"
#include "ostrel/ep_cpu/kernels/quant/block_grids.inc"

float half_at(const uint8_t* p) { return support::f16_bits_to_f32(u16_at(p)); }

// Eight values of a grid group: magnitude byte j of `entry` times `db`,
// negated where bit j of `signs` is set.
void put_group8(float* y, float db, uint64_t entry, uint32_t signs) {
  // Byte 0 is the lowest byte of the entry and goes to y[0]. With db = 0.5, a low byte of 8 and
  // bit 0 of signs set, y[0] is -4.
  for (int j = 0; j < 8; ++j) {
    const float v = db * static_cast<float>(static_cast<uint8_t>(entry >> (8 * j)));
    y[j] = (signs >> j) & 1 ? -v : v;
  }
}

// Reads only the low four bits of `signs`, so callers pass a whole sign byte for the first group
// and the same byte shifted right by 4 for the second.
void put_group4(float* y, float db, uint32_t entry, uint32_t signs) {
  for (int j = 0; j < 4; ++j) {
    const float v = db * static_cast<float>(static_cast<uint8_t>(entry >> (8 * j)));
    y[j] = (signs >> j) & 1 ? -v : v;
  }
}

// Eight IQ1 values: dl × (signed byte j of the grid entry + delta).
void put_iq1_group(float* y, float dl, uint64_t entry, float delta) {
  // The int8_t cast must come before the float conversion: byte 0xFF means -1, so dl = 2 and delta
  // = 0.125 give -1.75, not 510.25.
  for (int j = 0; j < 8; ++j) y[j] = dl * (static_cast<float>(static_cast<int8_t>(entry >> (8 * j))) + delta);
}

}  // namespace

float e8m0_scale(uint8_t e) {
  if (e == 255) return std::numeric_limits<float>::quiet_NaN();
  // An exponent field of 0 would read back as +0 through the bit cast below, so the subnormal
  // 2^-127 is built with ldexp.
  if (e == 0) return std::ldexp(1.0f, -127);
  // Places e in the float's exponent field with a zero mantissa: e = 127 gives 1.0 and e = 128
  // gives 2.0.
  return std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

void dequantize_mxfp4_block(const uint8_t* b, float* y) {
  const float scale = e8m0_scale(b[0]);
  // Codes 0 and 8 skip the multiplication, so they give +0 even when the scale is NaN, and code 8
  // does not give the table's -0.
  auto value = [&](uint8_t code) { return (code & 7) == 0 ? 0.0f : kFp4E2M1[code] * scale; };
  // The low nibbles fill the first 16 values and the high nibbles the last 16, unlike
  // dequantize_fp4_e2m1_block, which interleaves them.
  for (int j = 0; j < 16; ++j) {
    y[j] = value(b[1 + j] & 0xF);
    y[j + 16] = value(b[1 + j] >> 4);
  }
}

void dequantize_iq4_nl_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    // Nibbles are indices into a non-uniform table: byte 0x8F gives 113 × d in the first half and
    // 1 × d in the second.
    y[j] = d * static_cast<float>(kValuesIq4Nl[qs[j] & 0xF]);
    y[j + 16] = d * static_cast<float>(kValuesIq4Nl[qs[j] >> 4]);
  }
}

void dequantize_iq4_xs_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  // The codes start after an 8-byte head: 8 groups of 16 bytes, two codes per byte, make the 256
  // values.
  const uint8_t* qs = b + 8;
  for (int ib = 0; ib < 8; ++ib) {
    const float dl = d * static_cast<float>(iq4_xs_scale(b, ib));
    for (int j = 0; j < 16; ++j) {
      y[32 * ib + j] = dl * static_cast<float>(kValuesIq4Nl[qs[16 * ib + j] & 0xF]);
      y[32 * ib + 16 + j] = dl * static_cast<float>(kValuesIq4Nl[qs[16 * ib + j] >> 4]);
    }
  }
}

void dequantize_iq3_s_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  // Field sizes are 2 + 64 + 8 + 32 + 4 = 110 bytes, matching kBlockBytes; a changed offset shifts
  // the fields behind it.
  const uint8_t* qs = b + 2;
  const uint8_t* qh = b + 66;
  const uint8_t* signs = b + 74;
  const uint8_t* scales = b + 106;
  for (int t = 0; t < 8; ++t) {
    // The stored scale maps to an odd multiplier, so a stored 0 still gives 1 × d and a stored 3
    // gives 7 × d.
    const float db = d * static_cast<float>(1 + 2 * iq3_s_scale(scales, t));
    for (int l = 0; l < 4; ++l) {
      // One sign byte covers eight values, which come from two grid entries of four values each.
      const uint32_t s = signs[4 * t + l];
      put_group4(y + 32 * t + 8 * l, db, kIq3SGrid[iq3_s_index(qs, qh, t, 2 * l)], s);
      put_group4(y + 32 * t + 8 * l + 4, db, kIq3SGrid[iq3_s_index(qs, qh, t, 2 * l + 1)], s >> 4);
    }
  }
}

void dequantize_iq3_xxs_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  for (int ib = 0; ib < 8; ++ib) {
    // One word serves 32 values: the top four bits are the scale, the low 28 bits four 7-bit sign
    // indices.
    const uint32_t w = u32_at(b + 66 + 4 * ib);
    // The half step keeps a stored scale of 0 from erasing the group: 0 gives 0.25 × d, 3 gives
    // 1.75 × d.
    const float db = d * (0.5f + static_cast<float>(w >> 28)) * 0.5f;
    for (int l = 0; l < 4; ++l) {
      const uint32_t s = kKsignsIq2Xs[(w >> (7 * l)) & 127];
      put_group4(y + 32 * ib + 8 * l, db, kIq3XxsGrid[qs[8 * ib + 2 * l]], s);
      put_group4(y + 32 * ib + 8 * l + 4, db, kIq3XxsGrid[qs[8 * ib + 2 * l + 1]], s >> 4);
    }
  }
}

void dequantize_iq2_s_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  const uint8_t* signs = b + 34;
  const uint8_t* qh = b + 66;
  const uint8_t* scales = b + 74;
  for (int ib = 0; ib < 8; ++ib) {
    const float db0 = d * (0.5f + static_cast<float>(scales[ib] & 0xF)) * 0.25f;
    const float db1 = d * (0.5f + static_cast<float>(scales[ib] >> 4)) * 0.25f;
    for (int l = 0; l < 4; ++l) {
      // Builds a 10-bit grid index, eight bits from qs and two from qh. With qs byte 5, qh byte 8
      // and l = 1, the high bits are 2 and the index is 517.
      const uint32_t index = qs[4 * ib + l] | (((qh[ib] >> (2 * l)) & 3u) << 8);
      // The low scale nibble covers the first 16 values of the group, the high nibble the other
      // 16.
      put_group8(y + 32 * ib + 8 * l, l < 2 ? db0 : db1, kIq2SGrid[index], signs[4 * ib + l]);
    }
  }
}

void dequantize_iq2_xs_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* scales = b + 66;
  for (int ib = 0; ib < 8; ++ib) {
    const float db0 = d * (0.5f + static_cast<float>(scales[ib] & 0xF)) * 0.25f;
    const float db1 = d * (0.5f + static_cast<float>(scales[ib] >> 4)) * 0.25f;
    for (int l = 0; l < 4; ++l) {
      // Each 16-bit code holds the grid index in its low nine bits and the sign index in its top
      // seven: 0x0605 splits into index 5 and sign index 3.
      const uint16_t q = u16_at(b + 2 + 2 * (4 * ib + l));
      put_group8(y + 32 * ib + 8 * l, l < 2 ? db0 : db1, kIq2XsGrid[q & 511], kKsignsIq2Xs[q >> 9]);
    }
  }
}

void dequantize_iq2_xxs_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  for (int ib = 0; ib < 8; ++ib) {
    // Every 32 values take eight bytes: `a` packs four 8-bit grid indices, `w` the four 7-bit sign
    // indices below a 4-bit scale.
    const uint32_t a = u32_at(b + 2 + 8 * ib), w = u32_at(b + 6 + 8 * ib);
    const float db = d * (0.5f + static_cast<float>(w >> 28)) * 0.25f;
    for (int l = 0; l < 4; ++l)
      put_group8(y + 32 * ib + 8 * l, db, kIq2XxsGrid[(a >> (8 * l)) & 0xFF], kKsignsIq2Xs[(w >> (7 * l)) & 127]);
  }
}

void dequantize_iq1_s_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  const uint8_t* qs = b + 2;
  for (int ib = 0; ib < 8; ++ib) {
    // This one word feeds the multiplier, the delta and, together with qs, the grid index, so it
    // is read once per 32 values.
    const uint16_t h = u16_at(b + 34 + 2 * ib);
    const float dl = d * static_cast<float>(iq1_s_multiplier(h));
    const float delta = iq1_s_delta(h);
    for (int l = 0; l < 4; ++l) put_iq1_group(y + 32 * ib + 8 * l, dl, kIq1SGrid[iq1_s_index(qs, h, ib, l)], delta);
  }
}

void dequantize_iq1_m_block(const uint8_t* b, float* y) {
  // The scale bits come from the unpacked block, not from a half at the start as in the
  // neighbouring formats.
  const Iq1mBlock block = iq1_m_block(b);
  const float d = support::f16_bits_to_f32(block.d_bits);
  for (int ib = 0; ib < 8; ++ib) {
    // Each multiplier covers 16 values, while the sign of the 0.125 offset is chosen per group of
    // eight.
    const Iq1mGroups g = iq1_m_groups(b, block, ib);
    const float dl1 = d * static_cast<float>(g.multiplier[0]);
    const float dl2 = d * static_cast<float>(g.multiplier[1]);
    for (int l = 0; l < 4; ++l)
      put_iq1_group(y + 32 * ib + 8 * l, l < 2 ? dl1 : dl2, kIq1SGrid[g.index[l]], g.negative[l] ? -0.125f : 0.125f);
  }
}

void dequantize_q2_k_block(const uint8_t* b, float* y) {
  const uint8_t* scales = b;
  const uint8_t* qs = b + 16;
  const float d = half_at(b + 80), dmin = half_at(b + 82);
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < 32; ++l) {
        // The scale index equals the output index divided by 16: h = 1, k = 2, l = 20 writes
        // y[212] and reads scales[13]. The low nibble scales, the high nibble is the minimum.
        const uint8_t sc = scales[8 * h + 2 * k + l / 16];
        // One byte holds four 2-bit codes whose outputs lie 32 apart, so k selects both the bit
        // pair and the run of 32.
        const float q = static_cast<float>((qs[32 * h + l] >> (2 * k)) & 3);
        y[128 * h + 32 * k + l] = d * static_cast<float>(sc & 0xF) * q - dmin * static_cast<float>(sc >> 4);
      }
    }
  }
}

void dequantize_q3_k_block(const uint8_t* b, float* y) {
  const uint8_t* hmask = b;
  const uint8_t* qs = b + 32;
  const uint8_t* scales = b + 96;
  const float d = half_at(b + 108);
  int s[16];
  // Unpacks the 16 scales up front, so the inner loop does not decode one per value.
  for (int m = 0; m < 16; ++m) s[m] = q3_k_scale(scales, m);
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < 32; ++l) {
        // A clear mask bit subtracts 4, giving a range of -4 to 3: low bits 3 mean 3 with the bit
        // set and -1 with it clear. Bit 4h + k lets 32 mask bytes serve all 256 values.
        const int q = ((qs[32 * h + l] >> (2 * k)) & 3) - (((hmask[l] >> (4 * h + k)) & 1) ? 0 : 4);
        y[128 * h + 32 * k + l] = d * static_cast<float>(s[8 * h + 2 * k + l / 16]) * static_cast<float>(q);
      }
    }
  }
}

void dequantize_q5_k_block(const uint8_t* b, float* y) {
  const float d = half_at(b), dmin = half_at(b + 2);
  const uint8_t* scales = b + 4;
  const uint8_t* qh = b + 16;
  const uint8_t* qs = b + 48;
  for (int c = 0; c < 4; ++c) {
    int sc0, mn0, sc1, mn1;
    q5_k_scale_min(scales, 2 * c, sc0, mn0);
    q5_k_scale_min(scales, 2 * c + 1, sc1, mn1);
    const float d0 = d * static_cast<float>(sc0), m0 = dmin * static_cast<float>(mn0);
    const float d1 = d * static_cast<float>(sc1), m1 = dmin * static_cast<float>(mn1);
    for (int l = 0; l < 32; ++l) {
      // The fifth bit comes from qh, bit 2c for the low nibbles and 2c + 1 for the high ones;
      // nibble 9 with its bit set is 25.
      const int lo = (qs[32 * c + l] & 0xF) + (((qh[l] >> (2 * c)) & 1) ? 16 : 0);
      const int hi = (qs[32 * c + l] >> 4) + (((qh[l] >> (2 * c + 1)) & 1) ? 16 : 0);
      y[64 * c + l] = d0 * static_cast<float>(lo) - m0;
      y[64 * c + 32 + l] = d1 * static_cast<float>(hi) - m1;
    }
  }
}

void dequantize_q6_k_block(const uint8_t* b, float* y) {
  const uint8_t* ql = b;
  const uint8_t* qh = b + 128;
  const int8_t* scales = reinterpret_cast<const int8_t*>(b + 192);
  const float d = half_at(b + 208);
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 32; ++l) {
      const int L0 = ql[64 * h + l], L1 = ql[64 * h + 32 + l], H = qh[32 * h + l];
      // Points at the scale of the first run; the runs 32, 64 and 96 values further on use the
      // entries 2, 4 and 6 past it.
      const int8_t* sc = scales + 8 * h + l / 16;
      // Joins four low bits with two high bits from H, then removes the bias of 32, for a range of
      // -32 to 31: nibble 5 with high bits 2 is 37, so 5.
      const int q1 = ((L0 & 0xF) | ((H & 3) << 4)) - 32;
      const int q2 = ((L1 & 0xF) | (((H >> 2) & 3) << 4)) - 32;
      const int q3 = ((L0 >> 4) | (((H >> 4) & 3) << 4)) - 32;
      const int q4 = ((L1 >> 4) | (((H >> 6) & 3) << 4)) - 32;
      y[128 * h + l] = d * static_cast<float>(sc[0]) * static_cast<float>(q1);
      y[128 * h + 32 + l] = d * static_cast<float>(sc[2]) * static_cast<float>(q2);
      y[128 * h + 64 + l] = d * static_cast<float>(sc[4]) * static_cast<float>(q3);
      y[128 * h + 96 + l] = d * static_cast<float>(sc[6]) * static_cast<float>(q4);
    }
  }
}

void dequantize_q8_0_block(const uint8_t* b, float* y) {
  const float d = half_at(b);
  for (int i = 0; i < 32; ++i) y[i] = d * static_cast<float>(static_cast<int8_t>(b[2 + i]));
}

// Order must follow the BlockFormat ids, since the lookup is by number with no check of the
// entry's format.
const std::array<BlockDequantizer, kBlockFormatCount> kBlockDequantizers = {
    &dequantize_mxfp4_block,  &dequantize_iq4_nl_block, &dequantize_iq4_xs_block, &dequantize_iq3_s_block,
    &dequantize_iq3_xxs_block, &dequantize_iq2_s_block, &dequantize_iq2_xs_block, &dequantize_iq2_xxs_block,
    &dequantize_iq1_s_block,  &dequantize_iq1_m_block,  &dequantize_q2_k_block,   &dequantize_q3_k_block,
    &dequantize_q5_k_block,   &dequantize_q6_k_block,   &dequantize_q8_0_block,
};

namespace {
bool vector_bodies() {
  // Both features are needed because the vector file also uses the F16C half conversion. The
  // answer is computed on the first call and kept.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return avx2;
}
}  // namespace

BlockDequantizer fast_dequantizer(BlockFormat f) {
  const auto i = static_cast<size_t>(f);
  return vector_bodies() ? kBlockDequantizersAvx2[i] : kBlockDequantizers[i];
}

void store_transposed(const float* src, uint64_t src_stride, uint64_t rows, uint64_t cols, float* dst,
                      uint64_t dst_stride) {
  uint64_t r = 0;
  if (vector_bodies()) {
    // Whole tiles only. For 19 rows and 13 columns this covers rows 0 to 15 and columns 0 to 7;
    // the next loop adds columns 8 to 12 of those rows, and the last one rows 16 to 18.
    for (; r + 8 <= rows; r += 8) transpose8_avx2(src + r * src_stride, src_stride, dst + r, dst_stride, cols / 8 * 8);
    for (uint64_t c = cols / 8 * 8; c < cols; ++c)
      for (uint64_t j = 0; j < r; ++j) dst[c * dst_stride + j] = src[j * src_stride + c];
  }
  // Without vector bodies r is still 0, so this loop does the whole job.
  for (uint64_t c = 0; c < cols; ++c)
    for (uint64_t j = r; j < rows; ++j) dst[c * dst_stride + j] = src[j * src_stride + c];
}

ep::EpResult<void> check_block_sizes(std::string_view format, uint64_t packed_len, uint64_t expected_packed_len,
                                     uint64_t out_len, uint64_t expected_values) {
  if (packed_len != expected_packed_len) {
    return ep::kernel_failed(fmt::format("block dequantization: {} block must contain {} packed bytes, got {}", format,
                                         expected_packed_len, packed_len));
  }
  if (out_len != expected_values) {
    return ep::kernel_failed(
        fmt::format("block dequantization: {} block must produce {} values, got {}", format, expected_values, out_len));
  }
  return {};
}

ep::EpResult<float> check_e8m0_scale(std::string_view format, uint8_t e) {
  if (e == 255) {
    return ep::kernel_failed(
        fmt::format("block dequantization: {} block uses reserved E8M0 scale exponent 0xff", format));
  }
  return e8m0_scale(e);
}

ep::EpResult<float> check_block_value_overflow(std::string_view format, float code_value, float scale) {
  const float v = code_value * scale;
  // Large scales can overflow: at exponent byte 254 the scale is 2^127, so code value 1.5 still
  // fits but 2.0 does not. A NaN product is refused too.
  if (!std::isfinite(v)) {
    return ep::kernel_failed(fmt::format("block dequantization: {} value {} overflows with block scale {}", format,
                                         code_value, scale));
  }
  return v;
}

ep::EpResult<void> dequantize_fp4_e2m1_block(uint8_t scale_byte, std::span<const uint8_t> packed, std::span<float> out) {
  constexpr std::string_view kName = "FP4 E2M1";
  // Must run before the loop, which indexes both spans without bounds checks.
  if (auto ok = check_block_sizes(kName, packed.size(), 16, out.size(), 32); !ok) return ok;
  auto scale = check_e8m0_scale(kName, scale_byte);
  if (!scale) return tl::unexpected(std::move(scale.error()));
  for (size_t i = 0; i < 16; ++i) {
    auto lo = check_block_value_overflow(kName, kFp4E2M1[packed[i] & 0xF], *scale);
    if (!lo) return tl::unexpected(std::move(lo.error()));
    // Values are stored as they pass, so after an overflow error `out` holds the values decoded
    // before it. Code 8 stays -0 here.
    out[2 * i] = *lo;
    auto hi = check_block_value_overflow(kName, kFp4E2M1[packed[i] >> 4], *scale);
    if (!hi) return tl::unexpected(std::move(hi.error()));
    out[2 * i + 1] = *hi;
  }
  return {};
}

}  // namespace ostrel::cpu::blockq
