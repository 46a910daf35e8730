// A 4 x 4 block of 4-byte elements transposed in SSE registers (part of
// the x86-64 baseline): four 16-byte loads along source rows, four 16-byte
// stores along destination rows. Shared by the Transpose kernel's tiles and
// the session's copy of transposed views.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace support {

inline void transpose_4x4_f32(const std::byte* src, uint64_t src_row_bytes, std::byte* dst, uint64_t dst_row_bytes) {
  __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(src));
  __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(src + src_row_bytes));
  __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(src + 2 * src_row_bytes));
  __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(src + 3 * src_row_bytes));
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(reinterpret_cast<float*>(dst), r0);
  _mm_storeu_ps(reinterpret_cast<float*>(dst + dst_row_bytes), r1);
  _mm_storeu_ps(reinterpret_cast<float*>(dst + 2 * dst_row_bytes), r2);
  _mm_storeu_ps(reinterpret_cast<float*>(dst + 3 * dst_row_bytes), r3);
}

}  // namespace support
