// The horizontal resampling pass over rows of 8-bit RGB, in fixed point:
// one body per instruction set, all returning the same bytes. Internal to
// image_resize.cc and its ISA files.
#pragma once

#include <cstdint>

namespace corvane::preprocess::internal {

inline constexpr int kResamplePrecisionBits = 22;

struct ResampleRows {
  const std::uint8_t* src;      // first row to read
  const std::uint8_t* src_end;  // end of the readable bytes
  std::uint32_t in_w;
  std::uint32_t rows;
  std::uint32_t out_w;
  const std::uint32_t* first;  // per output column: first source pixel
  const std::uint32_t* count;  // taps
  const std::int32_t* weights;  // out_w x ksize
  std::uint32_t ksize;
  std::uint8_t* dst;
  // Each weight split as w = hi * 2048 + lo (0 <= lo < 2048), packed as
  // int16 pairs of consecutive taps: out_w x ((ksize + 1) / 2) each, the
  // last pair of an odd tap count padded with 0. Only for ksize <= 64,
  // where the split sums cannot overflow; null otherwise.
  const std::int32_t* pairs_lo;
  const std::int32_t* pairs_hi;
};

void resample_rows_sse41(const ResampleRows& a);
void resample_rows_avx2(const ResampleRows& a);
using ResampleRowsBody = void (*)(const ResampleRows&);

}  // namespace corvane::preprocess::internal
