/*
 * Packs block-quantized weight columns into tiles of 16 columns, quantizes float rows to 8 bits,
 * and multiplies the two with scalar loops. There are two pairings. Tiles from pack_tiles go with
 * a row from quantize_row_asym into tiles_columns_scalar, which needs the per-block weight sums
 * stored at packing. Tiles from pack_int8 go with rows from quantize_rows_i8 into i8_tile_scalar,
 * which adds up the weights itself. Both products find a block's scale and zero-point adjustment
 * through the same index, and both rely on padding past K contributing nothing.
 */
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/internal_error.h"

namespace ostrel::cpu::nbits {
namespace {

// A float rounded half away from zero to a saturated 32-bit integer; NaN
// gives 0.
int32_t round_to_i32(float x) {
  if (std::isnan(x)) return 0;
  const float r = std::round(x);
  // The largest int32_t has no exact float, so the upper test is >= 2^31. The lower test is strict
  // because -2^31 fits both types. Casting a value outside the range would be undefined.
  if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// Weight value v of column n at position k of the tile layout.
int32_t tile_value(const Params& p, const TileLayout& w, uint64_t n, uint64_t k) {
  const uint64_t t = n / 16, c = n % 16, pk = p.padded_k();
  // Two groups of four k share 64 bytes, the even group in the low nibbles and the odd one in the
  // high. For example, k = 13 is group 3, read from the high nibble at offset 64 + c * 4 + 1
  // within the tile.
  if (w.paired) {
    const uint64_t grp = k / 4;
    const uint8_t byte = w.bytes[(t * (pk / 4) + grp / 2 * 2) * 32 + c * 4 + k % 4];
    return static_cast<int32_t>((grp % 2) ? byte >> 4 : byte & 0xF) - 8;
  }
  const uint8_t* g = w.bytes.data() + (t * (pk / 4) + k / 4) * w.group_bytes();
  if (w.bits == 8) return static_cast<int8_t>(g[c * 4 + k % 4]);
  const uint8_t byte = g[c * 2 + (k % 4) / 2];
  return static_cast<int32_t>((k % 2) ? byte >> 4 : byte & 0xF) - 8;
}

// Index of block b of column n in scales, sums and adj, with a tile's 16 columns side by side.
// With three blocks per column, n = 17 and b = 2 give (1 * 3 + 2) * 16 + 1 = 81.
uint64_t entry(const Params& p, uint64_t n, uint64_t b) { return ((n / 16) * p.k_blocks() + b) * 16 + n % 16; }

}  // namespace

namespace {

TileLayout pack(const Params& p, const Weights& w, bool paired) {
  support::check_invariant(p.bits == 4 || p.bits == 8, "tile layout of 4- or 8-bit weights only");
  const bool with_sums = !paired;
  TileLayout r;
  r.bits = p.bits;
  r.paired = paired;
  r.tiles = (p.N + 15) / 16;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k(), gb = r.group_bytes();
  const int32_t half = static_cast<int32_t>(p.default_zero_point());
  // The zero fill is required because the element loop ORs nibbles into place. Unused columns of
  // the last tile keep scale 0.
  r.bytes.assign(r.tiles * (pk / 4) * gb, 0);
  r.scales.assign(r.tiles * kb * 16, 0.0f);
  if (with_sums) r.sums.assign(r.scales.size(), 0);
  if (!w.zero_points.empty()) r.adj.assign(r.scales.size(), 0);
  // Tiles own disjoint bytes and entries, so they are packed in parallel.
  dispatch_chunks(r.tiles, [&](uint64_t tile) {
    for (uint64_t n = tile * 16; n < std::min(p.N, tile * 16 + 16); ++n) {
      const uint64_t t = n / 16, c = n % 16;
      for (uint64_t b = 0; b < kb; ++b) {
        const uint64_t e = entry(p, n, b);
        r.scales[e] = scale_at(w, n * kb + b);
        // Tiles store B minus half, and adding adj turns that into B minus the zero point. With B
        // = 11, half = 8 and zero point 5, 3 + 3 = 6.
        if (!r.adj.empty()) r.adj[e] = static_cast<int16_t>(half - static_cast<int32_t>(zero_point(p, w.zero_points, n, b)));
        int32_t sum = 0;
        // The block's bytes in B, read in place: element j of the block is at
        // bit j × bits.
        const uint8_t* src = w.b.data() + n * p.column_bytes() + b * p.block_bytes();
        if (p.bits == 4 && half == 8 && (b + 1) * p.block_size <= p.K) {
          // A whole 4-bit block: the stored nibble v + 8 is B's own, so
          // whole bytes move (eight k at a time paired, four unpaired).
          const uint64_t k0 = b * p.block_size, bytes = p.block_size / 2;
          for (uint64_t i = 0; i < bytes; ++i) sum += (src[i] & 0xF) + (src[i] >> 4);
          sum -= static_cast<int32_t>(8 * p.block_size);
          if (paired) {
            for (uint64_t k = k0; k < k0 + p.block_size; k += 8) {
              const uint8_t* s8 = src + (k - k0) / 2;
              uint8_t* d = r.bytes.data() + (t * (pk / 4) + k / 4) * 32 + c * 4;
              // Interleaves k..k+3 with k+4..k+7. If s8[0] is 0x21 and s8[2] is 0x65, d[0] becomes
              // 0x51 and d[1] becomes 0x62.
              d[0] = static_cast<uint8_t>((s8[0] & 0xF) | ((s8[2] & 0xF) << 4));
              d[1] = static_cast<uint8_t>((s8[0] >> 4) | (s8[2] & 0xF0));
              d[2] = static_cast<uint8_t>((s8[1] & 0xF) | ((s8[3] & 0xF) << 4));
              d[3] = static_cast<uint8_t>((s8[1] >> 4) | (s8[3] & 0xF0));
            }
          } else {
            for (uint64_t k = k0; k < k0 + p.block_size; k += 4) {
              uint8_t* g = r.bytes.data() + (t * (pk / 4) + k / 4) * gb + c * 2;
              g[0] = src[(k - k0) / 2];
              g[1] = src[(k - k0) / 2 + 1];
            }
          }
          if (with_sums) r.sums[e] = sum;
          continue;
        }
        const uint32_t mask = (1u << p.bits) - 1;
        for (uint64_t k = b * p.block_size; k < (b + 1) * p.block_size; ++k) {
          const uint64_t bit = (k - b * p.block_size) * p.bits;
          // Past K the value is 0, held as nibble 8 in 4-bit tiles, so padding leaves the sum
          // unchanged.
          const int32_t v = k < p.K ? static_cast<int32_t>((src[bit >> 3] >> (bit & 7)) & mask) - half : 0;
          sum += v;
          uint8_t* g = r.bytes.data() + (t * (pk / 4) + k / 4) * gb;
          if (paired) {
            const uint64_t grp = k / 4;
            uint8_t& byte = r.bytes[(t * (pk / 4) + grp / 2 * 2) * 32 + c * 4 + k % 4];
            byte |= static_cast<uint8_t>((grp % 2) ? (v + 8) << 4 : v + 8);
          } else if (p.bits == 8) {
            g[c * 4 + k % 4] = static_cast<uint8_t>(static_cast<int8_t>(v));
          } else {
            const uint8_t nib = static_cast<uint8_t>(v + 8);
            g[c * 2 + (k % 4) / 2] |= static_cast<uint8_t>((k % 2) ? nib << 4 : nib);
          }
        }
        if (with_sums) r.sums[e] = sum;
      }
    }
  });
  return r;
}

}  // namespace

TileLayout pack_tiles(const Params& p, const Weights& w) { return pack(p, w, false); }
TileLayout pack_int8(const Params& p, const Weights& w) {
  // With blocks of 8n, each block fills whole pairs of groups, so the copy of eight k never
  // reaches into the next block.
  support::check_invariant(p.bits == 4 && p.block_size % 8 == 0, "int8 prepack of 4-bit weights in blocks of 8n");
  return pack(p, w, true);
}

// The range starts at 0 on both sides, so 0.0 is always inside it. For lo = -1 and hi = 3, f is
// 63.75 and za is -64, so 3 maps to 191 - 64 = 127 and -1 to -64 - 64 = -128. A NaN is left out of
// the range and is stored as za, like 0.0.
AsymRow quantize_row_asym(const Params& p, std::span<const float> row) {
  AsymRow r;
  float lo = 0.0f, hi = 0.0f;
  for (float v : row.first(p.K)) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // An all-zero row takes f = 1, which makes za 127. Its elements are stored as 127 and still
  // stand for 0.
  const float f = lo != hi ? 255.0f / (hi - lo) : 1.0f;
  const float u = -128.0f - lo * f, w = 127.0f - hi * f;
  r.za = std::clamp(round_to_i32(u + w > 0.0f ? u : w), -128, 127);
  r.d = 1.0f / f;
  const uint64_t kb = p.k_blocks(), pk = p.padded_k();
  r.q.assign(pk, static_cast<int8_t>(r.za));
  r.asum.assign(kb, 0);
  r.acount.assign(kb, 0);
  r.all_sum.assign(kb, 0);
  for (uint64_t k = 0; k < p.K; ++k) {
    // The sum is 64-bit because a saturated rounding result plus za could overflow 32 bits.
    const int64_t v = static_cast<int64_t>(round_to_i32(row[k] * f)) + r.za;
    r.q[k] = static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127));
  }
  r.u.resize(pk);
  // Flipping the top bit adds 128, so -128 becomes 0 and 127 becomes 255.
  for (uint64_t k = 0; k < pk; ++k) r.u[k] = static_cast<uint8_t>(r.q[k] ^ 0x80);
  for (uint64_t b = 0; b < kb; ++b) {
    for (uint64_t k = b * p.block_size; k < (b + 1) * p.block_size; ++k) {
      // all_sum includes the padding, while asum and acount stop at K.
      r.all_sum[b] += r.q[k];
      if (k < p.K) {
        r.asum[b] += r.q[k];
        r.acount[b] += 1;
      }
    }
  }
  return r;
}

void quantize_row_i8(const Params& p, std::span<const float> row, int8_t* q, float* scales, int32_t* sums) {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  }();
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  // A block size that is a multiple of 8 but not of 16 skips the AVX-512 path even on a CPU that
  // has it, and may still take AVX2.
  if (wide && p.block_size % 16 == 0) return quantize_row_i8_avx512(p, row.data(), q, scales, sums);
  if (avx2 && p.block_size % 8 == 0) return quantize_row_i8_avx2(p, row.data(), q, scales, sums);
  quantize_row_i8_scalar(p, row, q, scales, sums);
}

// Scales each block by its own largest magnitude, ignoring NaN. With a maximum of 2.0, r is 63.5,
// so -1.0 becomes -63.5 and rounds to -64. An all-zero block gets zeros and scale 0, avoiding a
// division by zero. The last block is zero-filled past K, so q must hold padded_k() values.
void quantize_row_i8_scalar(const Params& p, std::span<const float> row, int8_t* q, float* scales, int32_t* sums) {
  for (uint64_t b = 0; b < p.k_blocks(); ++b) {
    const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
    float amax = 0.0f;
    for (uint64_t k = k0; k < k1; ++k) {
      if (!std::isnan(row[k])) amax = std::max(amax, std::fabs(row[k]));
    }
    int32_t sum = 0;
    const float r = amax == 0.0f ? 0.0f : 127.0f / amax;
    for (uint64_t k = k0; k < k0 + p.block_size; ++k) {
      int8_t v = 0;
      if (k < k1 && amax != 0.0f) v = static_cast<int8_t>(std::clamp(round_to_i32(row[k] * r), -127, 127));
      q[k] = v;
      sum += v;
    }
    scales[b] = amax / 127.0f;
    sums[b] = sum;
  }
}

SymRows quantize_rows_i8(const Params& p, std::span<const float> a, uint64_t rows) {
  SymRows r;
  r.rows = rows;
  const uint64_t pk = p.padded_k(), kb = p.k_blocks();
  r.q.resize(rows * pk);
  r.scales.resize(rows * kb);
  r.sums.resize(rows * kb);
  for (uint64_t m = 0; m < rows; ++m) {
    // Input rows are K floats apart, but quantized rows are padded_k() apart.
    quantize_row_i8(p, a.subspan(m * p.K, p.K), r.q.data() + m * pk, r.scales.data() + m * kb, r.sums.data() + m * kb);
  }
  return r;
}

// Expands (q - za) * (v + adj) so that only the dot product runs per element, with the other terms
// coming from stored sums. The tiles must be unpaired, since paired packing leaves sums empty.
// Results go to out[n] by absolute column, so calls on disjoint column ranges can share one
// buffer.
void tiles_columns_scalar(const Params& p, const TileLayout& w, const AsymRow& a, float* out, uint64_t n0,
                          uint64_t n1) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t n = n0; n < n1; ++n) {
    float acc = 0.0f;
    for (uint64_t b = 0; b < kb; ++b) {
      int64_t dot = 0;
      for (uint64_t k = b * p.block_size; k < (b + 1) * p.block_size; ++k) dot += tile_value(p, w, n, k) * a.q[k];
      const uint64_t e = entry(p, n, b);
      const int64_t adj = w.adj.empty() ? 0 : w.adj[e];
      const auto bracket = static_cast<int32_t>(dot - int64_t{a.za} * w.sums[e] +
                                                adj * (int64_t{a.asum[b]} - int64_t{a.za} * a.acount[b]));
      acc += (w.scales[e] * a.d) * static_cast<float>(bracket);
    }
    out[n] = acc;
  }
}

void i8_tile_scalar(const Params& p, const TileLayout& w, const SymRows& a, float* out, uint64_t m0, uint64_t m1,
                    uint64_t n0, uint64_t n1) {
  support::check_invariant(w.bits == 4, "the int8 prepack product reads 4-bit tiles");
  const uint64_t kb = p.k_blocks(), pk = p.padded_k();
  for (uint64_t m = m0; m < m1; ++m) {
    const int8_t* qa = a.q.data() + m * pk;
    for (uint64_t n = n0; n < n1; ++n) {
      float acc = 0.0f;
      for (uint64_t b = 0; b < kb; ++b) {
        const uint64_t e = entry(p, n, b);
        // Recovers the zero point from adj, which was stored as half minus it.
        const int32_t z = 8 - (w.adj.empty() ? 0 : w.adj[e]);
        int64_t dot = 0, wsum = 0;
        for (uint64_t k = b * p.block_size; k < (b + 1) * p.block_size; ++k) {
          // Padding is forced to 0 here because its stored nibble 8 would otherwise count as 8 -
          // z.
          const int32_t wk = k < p.K ? tile_value(p, w, n, k) + 8 - z : 0;
          dot += (int32_t{qa[k]} + 128) * wk;
          wsum += wk;
        }
        // Removes the 128 added to each qa. For qa = -3 and wk = 5, 125 * 5 - 128 * 5 = -15.
        const auto e32 = static_cast<int32_t>(dot - 128 * wsum);
        acc += (a.scales[m * kb + b] * w.scales[e]) * static_cast<float>(e32);
      }
      out[m * p.N + n] = acc;
    }
  }
}

}  // namespace ostrel::cpu::nbits
