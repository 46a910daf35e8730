/*
 * Turns float vectors into compact byte records of FP8, FP4 and BF16 values for sparse attention,
 * and turns such records back into floats. Finalizing a record rounds to BF16, normalizes, rotates
 * the tail, then passes the leading part through FP8 and, for the hybrid format, also packs the
 * bytes. The FP4 row quantizer and the finalizer both leave decoded values in the floats, so later
 * math sees what a reader of the bytes would see. The finalizer and the readers take their width
 * from the same function, so a layout change must touch all of them. The only state kept between
 * calls is a constant FP8 decode table.
 */
#include "ostrel/ep_cpu/kernels/sparse_attention/compressed_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/quant/block_formats.h"

namespace ostrel::cpu::csa {
namespace {

using ep::EpResult;

constexpr std::string_view kFp8 = "FP8 E4M3FN";
// Indexed by the 4-bit code: bit 3 is the sign, the low three bits pick the magnitude. Even codes
// have a zero mantissa bit, which encode_fp4_e2m1 relies on to break ties.
constexpr float kFp4Values[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};

tl::unexpected<ep::EpError> op_fail(std::string_view m) { return tl::unexpected(op_error(m)); }
tl::unexpected<ep::EpError> block_fail(std::string_view m) {
  return ep::kernel_failed(fmt::format("block dequantization: {}", m));
}

float pow2(int e) { return std::ldexp(1.0f, e); }

// Exponent field 0 means subnormal, stepping by 2^-9 with no implied leading one. For example 0x3B
// has E = 7 and M = 3, giving 1.375. The reserved codes 0x7F and 0xFF come out as plus and minus
// 480 here, so callers must reject them separately.
float fp8_code_value(uint8_t code) {
  const int E = (code >> 3) & 0x0F, M = code & 0x07;
  const float mag = E != 0 ? (1.0f + static_cast<float>(M) / 8.0f) * pow2(E - 7) : static_cast<float>(M) * pow2(-9);
  return (code & 0x80) ? -mag : mag;
}

uint8_t encode_fp8_value(float q) {
  const uint8_t sign = std::signbit(q) ? 0x80 : 0x00;
  const float a = std::fabs(q);
  if (a == 0.0f) return sign;
  // 0x7E is the largest finite code, 1.75 * 2^8 = 448, so larger magnitudes saturate instead of
  // reaching the NaN code 0x7F.
  if (a >= 448.0f) return sign | 0x7E;
  // Below 2^-6 the codes are evenly spaced by 2^-9, hence the factor 512. A result of 8 has
  // rounded up out of the subnormals and becomes 0x08, the smallest normal.
  if (a < pow2(-6)) {
    const float m = std::min(std::nearbyint(a * 512.0f), 255.0f);
    if (m == 0.0f) return sign;
    if (m <= 7.0f) return sign | static_cast<uint8_t>(m);
    return sign | 0x08;
  }
  int k = static_cast<int>(std::floor(std::log2(a)));
  // Scales the value so its eight mantissa steps land on 8 to 16. Rounding may reach 16, which
  // carries into the exponent: 1.97 gives 15.76, rounds to 16, and becomes k = 1 with mantissa 0,
  // code 0x40, which is 2.0.
  const float m = std::nearbyint(a / pow2(k - 3));
  int mant = 0;
  if (m == 16.0f) ++k;
  else mant = static_cast<int>(m) - 8;
  return sign | static_cast<uint8_t>(std::min((((k + 7) << 3) | mant), 0x7E));
}

}  // namespace

const char* format_name(CompressedRecordFormat format) {
  switch (format) {
    case CompressedRecordFormat::F32: return "F32";
    case CompressedRecordFormat::Fp8E4m3Block64: return "Fp8E4m3Block64";
    case CompressedRecordFormat::Fp4E2m1Block32: return "Fp4E2m1Block32";
  }
  return "?";
}

ep::EpError op_error(std::string_view message) {
  return ep::EpError::kernel_failed(fmt::format("CompressedSparseAttention: {}", message));
}
ep::EpError unsupported_error(std::string_view message) {
  return ep::EpError::kernel_failed(fmt::format("CompressedSparseAttention: Unsupported: {}", message));
}

// Rounds to nearest, ties to even, by working on the float's bits.
uint16_t bf16_bits(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  uint16_t h;
  if (std::isnan(x)) {
    // Dropping the low 16 bits could erase the whole NaN payload and leave infinity, so the quiet
    // bit is forced on.
    h = static_cast<uint16_t>((b >> 16) | 0x0040);
  } else {
    h = static_cast<uint16_t>(b >> 16);
    // Bit 15 is the half-way bit. The mask 0x17FFF covers the bits below it plus the lowest kept
    // bit, so an exact tie rounds up only when the kept part is odd: 0x3F808000 stays 0x3F80,
    // while 0x3F818000 becomes 0x3F82. A carry out of the largest finite value yields 0x7F80,
    // infinity.
    if ((b & 0x8000u) && (b & 0x17FFFu)) ++h;
  }
  if ((h & 0x7FFF) > 0x7F80) h |= 0x0040;
  return h;
}
float bf16_round(float x) { return std::bit_cast<float>(static_cast<uint32_t>(bf16_bits(x)) << 16); }
float bf16_decode(uint16_t h) {
  if ((h & 0x7FFF) > 0x7F80) h |= 0x0040;
  return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

// For the packed formats the width is in bytes; for F32 it is simply the element count D. With D =
// 128 and RD = 64, the FP8 format needs 64 codes, 1 scale byte and 128 tail bytes, 193 in total.
EpResult<uint64_t> cache_record_width(CompressedRecordFormat format, uint64_t D, uint64_t RD) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  switch (format) {
    case CompressedRecordFormat::F32: return D;
    case CompressedRecordFormat::Fp8E4m3Block64: {
      // Must come before the subtraction, which would wrap around on unsigned values.
      if (D < RD) return op_fail(fmt::format("qk_rope_head_dim {} exceeds head_dim {}", RD, D));
      const uint64_t N = D - RD;
      if (N % 64 != 0)
        return op_fail(fmt::format("non-RoPE head dimension {} must be divisible by FP8 block size {}", N, 64));
      uint64_t fp8, tail, width;
      if (__builtin_add_overflow(N, N / 64, &fp8)) return op_fail("FP8 cache record width overflow");
      if (__builtin_mul_overflow(RD, uint64_t{2}, &tail)) return op_fail("BF16 RoPE tail width overflow");
      if (__builtin_add_overflow(fp8, tail, &width) || width > kMax)
        return op_fail("hybrid cache record width overflow or exceeds isize::MAX");
      return width;
    }
    case CompressedRecordFormat::Fp4E2m1Block32: {
      if (D % 32 != 0) return op_fail(fmt::format("head_dim {} must be divisible by FP4 block size {}", D, 32));
      // Two codes share a byte and each 32 values add one scale byte, so D = 64 takes 32 + 2 = 34
      // bytes.
      const uint64_t width = D / 2 + D / 32;
      if (width > kMax) return op_fail("FP4 cache record width overflow or exceeds isize::MAX");
      return width;
    }
  }
  return op_fail("unknown cache format");
}

// Picks one power-of-two scale for 64 values. The outputs are written only after all inputs have
// passed the checks.
EpResult<void> encode_fp8_e4m3fn_block(std::span<const float> values, uint8_t& scale, std::span<uint8_t> codes) {
  if (auto ok = blockq::check_block_sizes(kFp8, codes.size(), 64, values.size(), 64); !ok) return ok;
  // The floor keeps log2 away from zero, so an all-zero block still gets a valid scale.
  float amax = 1e-4f;
  for (float x : values) {
    if (!std::isfinite(x)) return block_fail("FP8 E4M3FN input contains a non-finite value");
    amax = std::max(amax, std::fabs(x));
  }
  // Rounding up gives the smallest power of two that brings the peak within 448. A peak of 1000
  // gives log2(2.23) = 1.16, so e = 2 and the scale is 4; 1000 / 4 = 250 then encodes as 256,
  // which decodes to 1024.
  const int e = static_cast<int>(std::ceil(std::log2(amax / 448.0f)));
  if (e + 127 < 1 || e + 127 > 254) return block_fail("FP8 E4M3FN E8M0 scale exponent is out of range");
  scale = static_cast<uint8_t>(e + 127);
  const float s = pow2(e);
  for (size_t i = 0; i < 64; ++i) codes[i] = encode_fp8_value(std::clamp(values[i] / s, -448.0f, 448.0f));
  return {};
}

// On failure the output may already be partly or fully overwritten.
EpResult<void> dequantize_fp8_e4m3fn_block(uint8_t scale, std::span<const uint8_t> codes, std::span<float> out) {
  if (auto ok = blockq::check_block_sizes(kFp8, codes.size(), 64, out.size(), 64); !ok) return ok;
  auto s = blockq::check_e8m0_scale(kFp8, scale);
  if (!s) return tl::unexpected(s.error());
  // When the largest code value cannot overflow at this scale, the block
  // decodes by table; otherwise each element goes through the checks.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = fp8_code_value(static_cast<uint8_t>(c));
    return t;
  }();
  // As 448 is 1.75 * 2^8, the product stays finite for scales up to 2^119.
  if (std::isfinite(448.0f * *s)) {
    bool nan = false;
    for (size_t i = 0; i < 64; ++i) {
      // The table holds plain numbers for the reserved codes, so they are noted here without a
      // branch. If one is seen, the slower loop below runs to name the first offender.
      nan |= (codes[i] & 0x7F) == 0x7F;
      out[i] = table[codes[i]] * *s;
    }
    if (!nan) return {};
  }
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t c = codes[i];
    if ((c & 0x7F) == 0x7F) return block_fail(fmt::format("FP8 E4M3FN block contains reserved NaN code 0x{:02x}", c));
    auto v = blockq::check_block_value_overflow(kFp8, fp8_code_value(c), *s);
    if (!v) return tl::unexpected(v.error());
    out[i] = *v;
  }
  return {};
}

// Nearest-value search starting from code 0. Negative zero, code 8, never wins because code 0 is
// equally close and comes first. Non-finite input yields code 0, so quantize_fp4_e2m1_row rejects
// it beforehand.
uint8_t encode_fp4_e2m1(float x) {
  uint8_t best = 0;
  float best_dist = std::isfinite(x) ? std::fabs(x) : std::numeric_limits<float>::infinity();
  for (uint8_t code = 1; code < 16; ++code) {
    const float d = std::fabs(x - kFp4Values[code]);
    // On a tie an even code replaces an odd one: 0.75 lies midway between 0.5 (code 1) and 1 (code
    // 2) and takes code 2, while 1.25 stays at code 2 rather than moving to code 3.
    if (d < best_dist || (d == best_dist && code % 2 == 0 && best % 2 == 1)) {
      best = code;
      best_dist = d;
    }
  }
  return best;
}

// Returns 17 bytes per 32 values, the scale first, and replaces the row with its decoded values.
// If a later block fails, earlier blocks of the row have already been replaced.
EpResult<std::vector<uint8_t>> quantize_fp4_e2m1_row(std::span<float> row) {
  if (row.size() % 32 != 0) return op_fail(fmt::format("FP4 index width {} must be divisible by {}", row.size(), 32));
  std::vector<uint8_t> out;
  out.reserve(row.size() / 2 + row.size() / 32);
  for (size_t start = 0; start < row.size(); start += 32) {
    std::span<float> v = row.subspan(start, 32);
    // This floor makes the smallest exponent -126, so an all-zero block gets scale byte 1 and
    // passes the range check.
    float amax = 6.0f * pow2(-126);
    for (float x : v) {
      if (!std::isfinite(x)) return block_fail("FP4 E2M1 input contains a non-finite value");
      amax = std::max(amax, std::fabs(x));
    }
    const int e = static_cast<int>(std::ceil(std::log2(amax / 6.0f)));
    if (e + 127 < 1 || e + 127 > 254) return block_fail("FP4 E2M1 E8M0 scale exponent is out of range");
    const float s = pow2(e);
    const uint8_t scale = static_cast<uint8_t>(e + 127);
    uint8_t bytes[16];
    for (size_t j = 0; j < 16; ++j) {
      const uint8_t lo = encode_fp4_e2m1(std::clamp(v[2 * j] / s, -6.0f, 6.0f));
      const uint8_t hi = encode_fp4_e2m1(std::clamp(v[2 * j + 1] / s, -6.0f, 6.0f));
      // The even-indexed element goes in the low nibble, the odd one in the high nibble.
      bytes[j] = static_cast<uint8_t>(lo | (hi << 4));
    }
    out.push_back(scale);
    out.insert(out.end(), bytes, bytes + 16);
    if (auto ok = blockq::dequantize_fp4_e2m1_block(scale, bytes, v); !ok) return tl::unexpected(ok.error());
  }
  return out;
}

// In-place butterflies over spans that double each pass, so the length must be a power of two.
// Sums stay in float and are rounded to BF16 only at the end.
EpResult<void> hadamard_transform_bf16(std::span<float> x) {
  const size_t L = x.size();
  if (L == 0 || (L & (L - 1)) != 0)
    return tl::unexpected(unsupported_error(fmt::format("Hadamard index width must be a power of two, got {}", L)));
  for (size_t h = 1; h < L; h *= 2)
    for (size_t i = 0; i < L; i += 2 * h)
      for (size_t j = 0; j < h; ++j) {
        const float a = x[i + j], b = x[i + j + h];
        x[i + j] = a + b;
        x[i + j + h] = a - b;
      }
  // Dividing by sqrt(L) keeps the vector's length unchanged apart from rounding: [3, 1] becomes
  // [4, 2], then about [2.83, 1.41].
  const float c = 1.0f / std::sqrt(static_cast<float>(L));
  for (float& v : x) v = bf16_round(c * v);
  return {};
}

// Rotates each neighbouring pair by an angle proportional to the position. At position 0 the
// values are only rounded to BF16, and an empty tail is accepted.
EpResult<void> apply_compressed_rope_tail(std::span<float> tail, uint64_t position) {
  const size_t RD = tail.size();
  if (RD % 2 != 0) return op_fail("compressed RoPE tail width must be even");
  const float p = static_cast<float>(position);
  for (size_t i = 0; i < RD / 2; ++i) {
    const float f = std::pow(160000.0f, -static_cast<float>(2 * i) / static_cast<float>(RD));
    // Blends from the full frequency at pair 15 and below to one sixteenth of it at pair 25 and
    // above. At pair 20, g is 0.5 and the frequency is 0.53125 * f. Tails of up to 32 values have
    // no pair past 15 and so are never slowed.
    const float g = std::clamp((static_cast<float>(i) - 15.0f) / 10.0f, 0.0f, 1.0f);
    const float fp = (f * 0.0625f) * g + f * (1.0f - g);
    const float angle = fp * p;
    const float s = std::sin(angle), c = std::cos(angle);
    // Both inputs are saved first, because the second result still needs the old x0.
    const float x0 = tail[2 * i], x1 = tail[2 * i + 1];
    tail[2 * i] = bf16_round(c * x0 - s * x1);
    tail[2 * i + 1] = bf16_round(s * x0 + c * x1);
  }
  return {};
}

// The logical floats are returned for every format, with the leading D - RD values limited to FP8
// precision even when the format is not FP8. Packed bytes are filled only for the hybrid format.
EpResult<FinalizedCompressedRecord> finalize_compressed_record(std::span<const float> pooled,
                                                                std::span<const float> w, uint64_t D, uint64_t RD,
                                                                uint64_t position, CompressedRecordFormat format) {
  if (pooled.size() != D || w.size() != D) return op_fail("compressed record finalization width mismatch");
  if (RD % 2 != 0 || RD > D)
    return op_fail(fmt::format("qk_rope_head_dim must be even and <= head_dim, got {} for {}", RD, D));
  std::vector<float> r(D);
  for (size_t i = 0; i < D; ++i) r[i] = bf16_round(pooled[i]);
  float sum = 0.0f;
  for (float v : r) {
    sum += v * v;
    // Also catches NaN or infinite inputs, since either makes the running sum non-finite.
    if (!std::isfinite(sum)) return op_fail("RMSNorm square sum is non-finite");
  }
  // The small constant avoids a division by zero when the whole record is zero.
  const float inv = 1.0f / std::sqrt(sum / static_cast<float>(D) + 1e-6f);
  for (size_t i = 0; i < D; ++i) r[i] = bf16_round(w[i] * (r[i] * inv));
  const uint64_t N = D - RD;
  // Only the last RD values are rotated; this must happen before packing, as the tail bytes are
  // taken from the rotated values.
  if (auto ok = apply_compressed_rope_tail(std::span(r).subspan(N), position); !ok) return tl::unexpected(ok.error());
  if (N % 64 != 0) return op_fail(fmt::format("non-RoPE head dimension {} must be divisible by {}", N, 64));
  auto width = cache_record_width(format, D, RD);
  if (!width) return tl::unexpected(width.error());
  const bool hybrid = format == CompressedRecordFormat::Fp8E4m3Block64;
  std::vector<uint8_t> packed;
  if (hybrid) packed.reserve(*width);
  uint8_t codes[64];
  for (uint64_t start = 0; start < N; start += 64) {
    std::span<float> block(r.data() + start, 64);
    uint8_t scale = 0;
    if (auto ok = encode_fp8_e4m3fn_block(block, scale, codes); !ok) return tl::unexpected(ok.error());
    // Writes the decoded values back over the block, so the logical record matches what
    // dequantize_records later reads from the packed bytes.
    if (auto ok = dequantize_fp8_e4m3fn_block(scale, codes, block); !ok) return tl::unexpected(ok.error());
    if (hybrid) {
      packed.push_back(scale);
      packed.insert(packed.end(), codes, codes + 64);
    }
  }
  FinalizedCompressedRecord out;
  if (hybrid) {
    for (uint64_t i = N; i < D; ++i) {
      // The rotation already rounded the tail to BF16, so taking the bits here loses nothing.
      const uint16_t h = bf16_bits(r[i]);
      packed.push_back(static_cast<uint8_t>(h & 0xFF));
      packed.push_back(static_cast<uint8_t>(h >> 8));
    }
    if (packed.size() != *width)
      return op_fail(fmt::format("hybrid FP8/BF16 record has {} bytes, expected {}", packed.size(), *width));
    out.packed = std::move(packed);
  }
  out.logical = std::move(r);
  return out;
}

// Expects a packed format, as anything other than hybrid is read as FP4 blocks;
// dequantize_compressed_cache handles F32 before calling this. The result holds D floats per
// record, in record order.
EpResult<std::vector<float>> dequantize_records(std::span<const uint8_t> bytes, uint64_t records, uint64_t width,
                                                uint64_t D, uint64_t RD, CompressedRecordFormat format) {
  auto expected = cache_record_width(format, D, RD);
  if (!expected) return tl::unexpected(expected.error());
  if (width != *expected)
    return op_fail(fmt::format("cache stored record width must be {} for {}, got {}", *expected, format_name(format),
                               width));
  uint64_t total = 0, values = 0;
  // The exact size match is what keeps the raw pointer steps below inside the buffer.
  if (__builtin_mul_overflow(records, width, &total) || total != bytes.size())
    return op_fail("packed cache block is out of bounds");
  if (__builtin_mul_overflow(records, D, &values)) return op_fail("dequantized cache element count overflow");
  std::vector<float> out(values, 0.0f);
  const bool hybrid = format == CompressedRecordFormat::Fp8E4m3Block64;
  if (hybrid && RD > D) return op_fail("qk_rope_head_dim exceeds logical cache width");
  // FP4 records have no separate BF16 tail, so all D values are in blocks and RD plays no part.
  const uint64_t N = D - (hybrid ? RD : 0);
  const uint64_t blocks = hybrid ? N / 64 : D / 32, block_bytes = hybrid ? 65 : 17, block_values = hybrid ? 64 : 32;
  for (uint64_t r = 0; r < records; ++r) {
    const uint8_t* rec = bytes.data() + r * width;
    float* dst = out.data() + r * D;
    for (uint64_t k = 0; k < blocks; ++k) {
      const uint8_t* blk = rec + k * block_bytes;
      std::span<float> o(dst + k * block_values, block_values);
      auto ok = hybrid ? dequantize_fp8_e4m3fn_block(blk[0], std::span(blk + 1, 64), o)
                       : blockq::dequantize_fp4_e2m1_block(blk[0], std::span(blk + 1, 16), o);
      if (!ok) return tl::unexpected(ok.error());
    }
    if (hybrid) {
      // The tail begins right after the last block, with each BF16 value stored low byte first,
      // matching the order written by finalize_compressed_record.
      const uint8_t* tail = rec + blocks * 65;
      for (uint64_t i = 0; i < RD; ++i)
        dst[N + i] = bf16_decode(static_cast<uint16_t>(tail[2 * i] | (tail[2 * i + 1] << 8)));
    }
  }
  return out;
}

// The last dimension is the stored record width and the first three multiply to the record count.
// F32 caches skip the width check and are returned as plain floats.
EpResult<std::vector<float>> dequantize_compressed_cache(const ep::TensorView& cache,
                                                         std::span<const uint64_t, 4> shape, uint64_t D, uint64_t RD,
                                                         CompressedRecordFormat format) {
  if (format == CompressedRecordFormat::F32) return ep::input_as_f32_vec(cache);
  if (cache.dtype != ir::DataType::Uint8)
    return op_fail(fmt::format("{} must have dtype {}, got {}", "cache", ir::DataType::Uint8, cache.dtype));
  auto expected = cache_record_width(format, D, RD);
  if (!expected) return tl::unexpected(expected.error());
  if (shape[3] != *expected)
    return op_fail(fmt::format("cache stored record width must be {} for {}, got {}", *expected, format_name(format),
                               shape[3]));
  if (auto n = ep::checked_shape_element_count(shape, 1, "packed cache"); !n) return tl::unexpected(n.error());
  uint64_t records = 0;
  if (__builtin_mul_overflow(shape[0], shape[1], &records) || __builtin_mul_overflow(records, shape[2], &records))
    return ep::kernel_failed(fmt::format("SparseKvGather: packed cache record count overflow for shape [{}, {}, {}, {}]",
                                         shape[0], shape[1], shape[2], shape[3]));
  auto bytes = cache.to_contiguous_bytes();
  if (!bytes) return tl::unexpected(bytes.error());
  return dequantize_records(*bytes, records, shape[3], D, RD, format);
}

}  // namespace ostrel::cpu::csa
