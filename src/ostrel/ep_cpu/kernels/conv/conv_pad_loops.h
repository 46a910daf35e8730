// The loops of the zero-padded image copies, shared by the instruction
// sets' bodies around their own row copy. Internal linkage only: the files
// that include this are compiled for different instruction sets, and no
// copy of one may be linked into another's code.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ostrel::cpu::conv_gemm_detail {
namespace {

// pad_row(plane, h, w, pad_top, pad_left, r, wp, dst) writes padded row r
// of one plane.
template <class PadRow>
inline void pad_planes_with(const PadRow& pad_row, const float* x, uint64_t planes, uint64_t h, uint64_t w,
                            uint64_t pad_top, uint64_t pad_left, uint64_t r0, uint64_t rows, uint64_t wp,
                            float* dst) {
  for (uint64_t q = 0; q < planes; ++q, x += h * w)
    for (uint64_t r = r0; r < r0 + rows; ++r, dst += wp) pad_row(x, h, w, pad_top, pad_left, r, wp, dst);
}

template <class PadRow>
inline void interleave_padded_rows_with(const PadRow& pad_row, const float* x, uint64_t channels, uint64_t h,
                                        uint64_t w, uint64_t pad_top, uint64_t pad_left, uint64_t r0,
                                        uint64_t rows, uint64_t wp, float* dst) {
  const int64_t H = static_cast<int64_t>(h);
  const uint64_t row_bytes = w * sizeof(float);
  for (uint64_t r = r0; r < r0 + rows; ++r) {
    // Each channel's input row two rows on is fetched while this row is
    // copied: the planes lie too far apart for the hardware to fetch their
    // rows ahead, and a layer's input has mostly left the core's caches
    // (64 and 128 channels on 56 x 56, input in the last-level cache: the
    // layers 11-18% faster than with each row read on demand).
    const int64_t ahead = static_cast<int64_t>(r + 2) - static_cast<int64_t>(pad_top);
    const bool fetch = ahead >= 0 && ahead < H;
    for (uint64_t c = 0; c < channels; ++c, dst += wp) {
      const float* plane = x + c * h * w;
      if (fetch) {
        const char* next = reinterpret_cast<const char*>(plane + ahead * static_cast<int64_t>(w));
        for (uint64_t b = 0; b < row_bytes; b += 64) _mm_prefetch(next + b, _MM_HINT_T0);
        _mm_prefetch(next + row_bytes - 1, _MM_HINT_T0);
      }
      pad_row(plane, h, w, pad_top, pad_left, r, wp, dst);
    }
  }
}

}  // namespace
}  // namespace ostrel::cpu::conv_gemm_detail
