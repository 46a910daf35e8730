/*
 * Decodes received n-bit weights, either into one dense float matrix or into owned buffers that
 * the product routines index directly. Scales in all three stored types pass through scale_at, and
 * zero points through zero_point, so an absent zero-point span becomes the default in one place.
 * Data is addressed as column, then block, then position, with scales at n × k_blocks + block. The
 * place functions come last: they swap a finished weight's buffers for copies, so they must run
 * before pointers into those buffers are taken.
 */
#include "ostrel/ep_cpu/kernels/quant/nbits_format.h"

#include <fmt/format.h>

#include "ostrel/parallel/decode_pool/spmd_dispatch.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/half.h"

namespace ostrel::cpu::nbits {

// The index is not checked against a length, because Weights carries scales as a bare pointer. F16
// and BF16 share 16-bit storage, so only scale_type tells them apart.
float scale_at(const Weights& w, uint64_t index) {
  switch (w.scale_type) {
    case ScaleType::F32:
      return static_cast<const float*>(w.scales)[index];
    case ScaleType::F16:
      return support::f16_bits_to_f32(static_cast<const uint16_t*>(w.scales)[index]);
    case ScaleType::BF16:
      return support::bf16_bits_to_f32(static_cast<const uint16_t*>(w.scales)[index]);
  }
  // Reached only when scale_type holds a value outside the three enumerators.
  return 0.0f;
}

namespace {

std::vector<float> scales_f32(const Params& p, const Weights& w) {
  std::vector<float> s(p.N * p.k_blocks());
  for (uint64_t i = 0; i < s.size(); ++i) s[i] = scale_at(w, i);
  return s;
}

}  // namespace

ep::EpResult<std::vector<float>> dequantize(const Params& p, const Weights& w, std::span<const int32_t> g_idx,
                                            bool nk) {
  const uint64_t kb = p.k_blocks();
  for (uint64_t i = 0; i < g_idx.size(); ++i) {
    // Indices are checked up front because the column lambda uses them unchecked to address scales
    // and zero points. With two blocks, 0 and 1 pass and 2 fails.
    if (g_idx[i] < 0 || static_cast<uint64_t>(g_idx[i]) >= kb) {
      return ep::kernel_failed(fmt::format("MatMulNBits: g_idx[{}]={} is outside 0..{}", i, g_idx[i], kb));
    }
  }
  std::vector<float> out(p.N * p.K);
  auto column = [&](uint64_t n) {
    for (uint64_t k = 0; k < p.K; ++k) {
      // A group replaces only the scale and zero point; the element keeps its own block position.
      // With blocks of 32 and g_idx[5] = 1, the bits come from block 0 and the scale from block 1.
      const uint64_t g = g_idx.empty() ? k / p.block_size : static_cast<uint64_t>(g_idx[k]);
      const float s = scale_at(w, n * kb + g);
      const float z = static_cast<float>(zero_point(p, w.zero_points, n, g));
      const float v = s * (static_cast<float>(element(p, w.b, n, k)) - z);
      out[nk ? n * p.K + k : k * p.N + n] = v;
    }
  };
  if (g_idx.empty()) {
    // Without group indices each block's scale and zero point are read once
    // per column; K × N writes its rows 16 contiguous values at a time.
    const uint64_t cb = p.column_bytes(), bb = p.block_bytes(), bits = p.bits;
    const uint32_t mask = (1u << bits) - 1;
    parallel_for(p.N, 16, [&](uint64_t first, uint64_t end) {
      // The range counts groups of 16 columns, so the end is clamped: with N = 40 the third group
      // covers columns 32 to 39 and cn is 8.
      const uint64_t c0 = first * 16, c1 = std::min(end * 16, p.N);
      for (uint64_t c = c0; c < c1; c += 16) {
        const uint64_t cn = std::min<uint64_t>(16, c1 - c);
        float sv[16], zv[16];
        for (uint64_t b = 0; b < kb; ++b) {
          for (uint64_t i = 0; i < cn; ++i) {
            sv[i] = scale_at(w, (c + i) * kb + b);
            zv[i] = static_cast<float>(zero_point(p, w.zero_points, c + i, b));
          }
          const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
          if (nk) {
            for (uint64_t i = 0; i < cn; ++i) {
              const uint8_t* src = w.b.data() + (c + i) * cb + b * bb;
              float* dst = out.data() + (c + i) * p.K;
              for (uint64_t k = k0; k < k1; ++k) {
                const uint64_t bit = (k - k0) * bits;
                // For 4-bit values, position 5 of a block starts at bit 20: byte 2, shifted right
                // by 4.
                const uint32_t q = (src[bit >> 3] >> (bit & 7)) & mask;
                dst[k] = sv[i] * (static_cast<float>(q) - zv[i]);
              }
            }
          } else {
            for (uint64_t k = k0; k < k1; ++k) {
              const uint64_t bit = (k - k0) * bits;
              // Position k has the same byte offset and shift in each column, so the inner loop
              // only steps by cb from column to column.
              const uint8_t* src = w.b.data() + c * cb + b * bb + (bit >> 3);
              float* row = out.data() + k * p.N + c;
              for (uint64_t i = 0; i < cn; ++i) {
                const uint32_t q = (src[i * cb] >> (bit & 7)) & mask;
                row[i] = sv[i] * (static_cast<float>(q) - zv[i]);
              }
            }
          }
        }
      }
    });
  } else {
    for (uint64_t n = 0; n < p.N; ++n) column(n);
  }
  return out;
}

U8Prepack prepare_u8(const Params& p, const Weights& w) {
  U8Prepack r;
  const uint64_t kb = p.k_blocks();
  r.q.resize(p.N * p.K);
  for (uint64_t n = 0; n < p.N; ++n) {
    for (uint64_t b = 0; b < kb; ++b) {
      const uint64_t k0 = b * p.block_size, k1 = std::min(p.K, k0 + p.block_size);
      const uint8_t* src = w.b.data() + n * p.column_bytes() + b * p.block_bytes();
      // Requires 8-bit weights, where one byte is one element. With K = 40 and blocks of 32, the
      // second block copies 8 bytes and drops 24 of padding.
      std::copy(src, src + (k1 - k0), r.q.begin() + static_cast<ptrdiff_t>(n * p.K + k0));
    }
  }
  r.scales = scales_f32(p, w);
  r.scaled_zero_points.resize(p.N * kb);
  for (uint64_t n = 0; n < p.N; ++n) {
    for (uint64_t b = 0; b < kb; ++b) {
      // Computed once here so that u8_columns can subtract this value times the block's activation
      // sum instead of handling the zero point per element.
      r.scaled_zero_points[n * kb + b] =
          r.scales[n * kb + b] * static_cast<float>(zero_point(p, w.zero_points, n, b));
    }
  }
  return r;
}

PackedWeight prepare_packed(const Params& p, const Weights& w) {
  PackedWeight r;
  r.b.assign(w.b.begin(), w.b.end());
  r.scales = scales_f32(p, w);
  // An empty span stays empty, which zero_point reads as the default.
  r.zero_points.assign(w.zero_points.begin(), w.zero_points.end());
  return r;
}

namespace {

// A copy of `v` made by the persistent pool's workers, `rows` rows at a time.
template <typename T>
void place(std::vector<T>& v, uint64_t rows) {
  if (v.empty()) return;
  std::vector<T> copy(v.size());
  decode::dispatch_copy(copy.data(), v.data(), v.size() * sizeof(T), rows);
  // The old storage is freed on return, so earlier pointers into v become invalid.
  v.swap(copy);
}

bool placing() {
  // A multi-node plan would copy node by node; this host never has one.
  if (decode::NumaPlan::for_current_thread() != nullptr) return false;
  return decode::usable_spmd_pool() != nullptr;
}

}  // namespace

void place_prepack(std::vector<float>& dense, uint64_t n) {
  if (placing()) place(dense, n);
}

void place_packed(PackedWeight& w, uint64_t n) {
  if (!placing()) return;
  place(w.b, n);
  place(w.scales, n);
  place(w.zero_points, n);
}

void place_u8(U8Prepack& w, uint64_t n) {
  // Asked once per weight, so its buffers are all replaced or all left alone.
  if (!placing()) return;
  place(w.q, n);
  place(w.scales, n);
  place(w.scaled_zero_points, n);
}

void place_tiles(TileLayout& w) {
  if (!placing()) return;
  // Tiles are the rows of every buffer: a tile is read by one worker.
  place(w.bytes, w.tiles);
  place(w.scales, w.tiles);
  place(w.sums, w.tiles);
  place(w.adj, w.tiles);
}

}  // namespace ostrel::cpu::nbits
