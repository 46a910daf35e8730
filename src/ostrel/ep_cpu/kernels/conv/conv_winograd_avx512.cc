// The transforms of the 3 x 3 convolution by Winograd's F(4 x 4, 3 x 3),
// AVX-512: sixteen tiles of 4 x 4 outputs per vector, one tile per lane.
// The lanes take the tiles four by four in transposed order (lane 4 a + b:
// tile 4 b + a; in tile order for groups of at most eight), so that four consecutive tiles of one tile row, whose
// patch rows lie side by side, are loaded as one vector per patch row and
// stored back as one vector per output row; a 4 x 4 transpose inside each
// 128-bit quarter does the rest. A quad that wraps to the next tile row,
// or leaves the plane, is loaded and stored in runs under masks.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "ostrel/ep_cpu/kernels/conv/conv_gemm_kernels.h"
#include "ostrel/ep_cpu/kernels/conv/winograd_points.h"

// GCC 12 reports the undefined sources of its 512-bit unpack and max
// intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ostrel::cpu::conv_gemm_detail {

namespace {

// In each 128-bit quarter, lane j of out[i] becomes lane i of in[j].
inline void transpose4(__m512 a, __m512 b, __m512 c, __m512 d, __m512* out) {
  const __m512 ab_lo = _mm512_unpacklo_ps(a, b), ab_hi = _mm512_unpackhi_ps(a, b);
  const __m512 cd_lo = _mm512_unpacklo_ps(c, d), cd_hi = _mm512_unpackhi_ps(c, d);
  out[0] = _mm512_shuffle_ps(ab_lo, cd_lo, 0x44);
  out[1] = _mm512_shuffle_ps(ab_lo, cd_lo, 0xEE);
  out[2] = _mm512_shuffle_ps(ab_hi, cd_hi, 0x44);
  out[3] = _mm512_shuffle_ps(ab_hi, cd_hi, 0xEE);
}

inline __m512 load_v(const float* p) { return _mm512_loadu_ps(p); }
inline __m512 fmadd_v(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
inline __m512 fnmadd_v(__m512 a, __m512 b, __m512 c) { return _mm512_fnmadd_ps(a, b, c); }

inline void input_points(const __m512* d, __m512* v) { winograd_input_points<__m512, fmadd_v, fnmadd_v>(d, v); }
inline void output_points(const __m512* m, __m512* y) { winograd_output_points<__m512, fmadd_v>(m, y); }

// p + offset floats, where p + offset may lie before the buffer: only the
// masked lanes, inside it, are ever read or written.
template <typename T>
inline T* shifted(T* p, int64_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(offset * 4));
}

// Vector q of a group of 16 tiles (its quad): quarter k holds tile 4 q + k
// of the group where more than eight tiles are there, else tile 4 k + q
// (lanes in tile order: the products then need only the first eight
// columns). Its tiles in runs that lie side by side in one tile row, each
// read or written at `at` (the run's first tile's position less 4 floats
// per quarter before it) under `mask`, over its first `rows` rows: four
// tiles in a row are one vector.
struct Run {
  int64_t at;
  __mmask16 mask;
  uint64_t rows;
};
struct Quad {
  uint64_t runs;
  Run run[4];
};

// The quads of tiles [t0, t0 + count), four per group of 16; `plane`: as
// the output transform writes them (the masks hold the columns inside the
// plane), else as the input transform reads them (patch offsets in the
// padded rows).
void plan_quads(const WinogradGeometry& g, uint64_t t0, uint64_t count, bool plane, Quad* quads) {
  for (uint64_t qi = 0; qi < 4 * ((count + 15) / 16); ++qi) {
    Quad& quad = quads[qi];
    const uint64_t group = qi / 4 * 16, q = qi % 4;
    const bool quads_in_order = std::min<uint64_t>(16, count - group) > 8;
    quad.runs = 0;
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t i = group + (quads_in_order ? 4 * q + k : 4 * k + q);
      if (i >= count) continue;
      const uint64_t t = t0 + i, r = t / g.tw * 4, c = t % g.tw * 4;
      const uint64_t cols = plane ? std::min<uint64_t>(4, g.w - c) : 4, rows = std::min<uint64_t>(4, g.h - r);
      const uint64_t position = plane ? r * g.w + c : g.patch_offset(t0, t);
      const int64_t at = static_cast<int64_t>(position) - static_cast<int64_t>(4 * k);
      const auto mask = static_cast<__mmask16>(((1u << cols) - 1) << (4 * k));
      // The tile before in the quad, four floats to the left: the same run.
      if (quad.runs > 0 && quad.run[quad.runs - 1].at == at && quad.run[quad.runs - 1].rows == rows) {
        quad.run[quad.runs - 1].mask |= mask;
        continue;
      }
      quad.run[quad.runs++] = {at, mask, rows};
    }
  }
}

// Columns 0-3 (lo) and 4-7 (hi) of the patch row at `at` of the quad's
// tiles, zero where there is none.
inline void load_quad(const Quad& quad, const float* rows, int64_t at, __m512& lo, __m512& hi) {
  const float* p = shifted(rows, quad.run[0].at + at);
  lo = _mm512_maskz_loadu_ps(quad.run[0].mask, p);
  hi = _mm512_maskz_loadu_ps(quad.run[0].mask, p + 4);
  for (uint64_t k = 1; k < quad.runs; ++k) {
    p = shifted(rows, quad.run[k].at + at);
    lo = _mm512_mask_loadu_ps(lo, quad.run[k].mask, p);
    hi = _mm512_mask_loadu_ps(hi, quad.run[k].mask, p + 4);
  }
}

// WinogradGeometry::copy_rows with vector moves: a library call per row of
// a few hundred bytes, about ten of them per channel of a block over 56 x
// 56, cost more than the bytes it moved.
void copy_rows(const WinogradGeometry& g, const float* plane, uint64_t t0, uint64_t count, float* rows) {
  const WinogradGeometry::RowSpan span = g.input_rows(t0, count);
  const uint64_t width = g.padded_width(), full = g.w / 16 * 16;
  const auto tail = static_cast<__mmask16>((1u << (g.w - full)) - 1);
  for (uint64_t r = span.r0; r < span.r1; ++r) {
    const float* src = plane + static_cast<uint64_t>(span.first + static_cast<int64_t>(r)) * g.w;
    float* dst = rows + r * width + 1;
    for (uint64_t j = 0; j < full; j += 16) _mm512_storeu_ps(dst + j, _mm512_loadu_ps(src + j));
    if (tail != 0) _mm512_mask_storeu_ps(dst + full, tail, _mm512_maskz_loadu_ps(tail, src + full));
  }
}

}  // namespace

void winograd_input_avx512(const WinogradGeometry& g, const float* x, uint64_t t0, uint64_t count, float* rows,
                           float* v, uint64_t c0, uint64_t c1) {
  // As many lanes as the tiles read: 16 up to 16 columns, else 32. Lanes of
  // no tile are zero: the products of a group of at most eight tiles, all
  // in its first eight lanes, still read the group's others.
  const uint64_t groups = count > 16 ? 2 : 1, width = g.padded_width();
  g.zero_rows(t0, count, rows);
  Quad quads[8];
  plan_quads(g, t0, count, false, quads);
  const uint64_t e_stride = g.product_stride();
  for (uint64_t c = c0; c < c1; ++c) {
    copy_rows(g, x + c * g.h * g.w, t0, count, rows);
    for (uint64_t grp = 0; grp < groups; ++grp) {
      const Quad* gq = quads + 4 * grp;
      bool whole = true;
      for (uint64_t q = 0; q < 4; ++q) whole = whole && gq[q].runs == 1 && gq[q].run[0].mask == 0xFFFF;
      // The transform along the patch rows, kept for the one along its
      // columns: more values than the registers hold.
      alignas(64) float r[6][6][16];
#pragma GCC unroll 6
      for (uint64_t i = 0; i < 6; ++i) {
        const int64_t at = static_cast<int64_t>(i * width);
        // Per quad, columns 0-3 and 4-7 of its four tiles' patch rows.
        __m512 lo[4], hi[4];
        if (whole) {
#pragma GCC unroll 4
          for (uint64_t q = 0; q < 4; ++q) {
            lo[q] = _mm512_loadu_ps(rows + gq[q].run[0].at + at);
            hi[q] = _mm512_loadu_ps(rows + gq[q].run[0].at + at + 4);
          }
        } else {
          for (uint64_t q = 0; q < 4; ++q) {
            if (gq[q].runs == 0) {
              lo[q] = hi[q] = _mm512_setzero_ps();
            } else {
              load_quad(gq[q], rows, at, lo[q], hi[q]);
            }
          }
        }
        __m512 d[6], h[4], out[6];
        transpose4(lo[0], lo[1], lo[2], lo[3], d);
        transpose4(hi[0], hi[1], hi[2], hi[3], h);
        d[4] = h[0];
        d[5] = h[1];
        input_points(d, out);
#pragma GCC unroll 6
        for (uint64_t j = 0; j < 6; ++j) _mm512_store_ps(r[i][j], out[j]);
      }
      // Element (i, j) of the transformed patch is product 6 i + j's.
      float* dst = v + c * 32 + grp * 16;
#pragma GCC unroll 6
      for (uint64_t j = 0; j < 6; ++j) {
        __m512 col[6], out[6];
#pragma GCC unroll 6
        for (uint64_t i = 0; i < 6; ++i) col[i] = _mm512_load_ps(r[i][j]);
        input_points(col, out);
#pragma GCC unroll 6
        for (uint64_t i = 0; i < 6; ++i) _mm512_storeu_ps(dst + (6 * i + j) * e_stride, out[i]);
      }
    }
  }
}

void winograd_output_avx512(const WinogradGeometry& g, const float* products, uint64_t m0, uint64_t m1, uint64_t t0,
                            uint64_t count, const float* bias, bool relu, const float* z, float* y) {
  const uint64_t groups = (count + 15) / 16, plane = g.h * g.w;
  Quad quads[8];
  plan_quads(g, t0, count, true, quads);
  const __m512 zero = _mm512_setzero_ps();
  // The residual and the ReLU as the product's tiles apply them.
  auto finish = [&](__m512 val, const float* zp, __mmask16 mask) {
    if (zp != nullptr) val = _mm512_add_ps(val, _mm512_maskz_loadu_ps(mask, zp));
    if (relu) val = _mm512_max_ps(zero, val);
    return val;
  };
  for (uint64_t m = m0; m < m1; ++m) {
    const float* src = products + (m - m0) * 36 * 32;
    const __m512 b = _mm512_set1_ps(bias != nullptr ? bias[m] : 0.0f);
    float* out = y + m * plane;
    const float* zm = z != nullptr ? z + m * plane : nullptr;
    for (uint64_t grp = 0; grp < groups; ++grp) {
      const float* p = src + grp * 16;
      const Quad* gq = quads + 4 * grp;
      __m512 t[4][6];
      winograd_output_columns<__m512, load_v, fmadd_v>(p, t);
      for (uint64_t i = 0; i < 4; ++i) {
        __m512 res[4], row[4];
        output_points(t[i], res);
        if (bias != nullptr)
          for (uint64_t j = 0; j < 4; ++j) res[j] = _mm512_add_ps(res[j], b);
        // row[q]: output row i of quad q's four tiles, side by side.
        transpose4(res[0], res[1], res[2], res[3], row);
        const int64_t line = static_cast<int64_t>(i * g.w);
        for (uint64_t q = 0; q < 4; ++q)
          for (uint64_t k = 0; k < gq[q].runs; ++k) {
            const Run& run = gq[q].run[k];
            if (i >= run.rows) continue;
            const int64_t at = run.at + line;
            if (run.mask == 0xFFFF) {
              _mm512_storeu_ps(out + at, finish(row[q], zm != nullptr ? zm + at : nullptr, run.mask));
            } else {
              _mm512_mask_storeu_ps(shifted(out, at), run.mask,
                                    finish(row[q], zm != nullptr ? shifted(zm, at) : nullptr, run.mask));
            }
          }
      }
    }
  }
}

}  // namespace ostrel::cpu::conv_gemm_detail
