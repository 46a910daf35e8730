// The loop of the zero-padded image copy, shared by the instruction sets'
// bodies around their own row copy. Internal linkage only: the files
// that include this are compiled for different instruction sets, and no
// copy of one may be linked into another's code.
#pragma once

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

}  // namespace
}  // namespace ostrel::cpu::conv_gemm_detail
