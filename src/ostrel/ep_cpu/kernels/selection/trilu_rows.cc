/*
 * Chooses how Trilu rows are written: the AVX-512 body when the CPU reports both F and BW,
 * otherwise a baseline of one copy between two zero fills. The `stream` wish reaches only the
 * AVX-512 body.
 */
#include "ostrel/ep_cpu/kernels/selection/trilu_rows.h"

#include <cstring>

namespace ostrel::cpu {

void trilu_rows_baseline(const std::byte* src, std::byte* dst, const TriluRows& s) {
  const uint64_t row_bytes = s.cols * s.width;
  if (row_bytes == 0) return;
  for (uint64_t b = 0; b < s.batch; ++b) {
    for (uint64_t r = 0; r < s.rows; ++r, src += row_bytes, dst += row_bytes) {
      // Upper, k = 0, 4 columns of 4 bytes: row 1 zeroes 4 bytes, then copies 12.
      const KeptBytes keep = trilu_kept_bytes(s, r);
      std::memset(dst, 0, keep.from);
      std::memcpy(dst + keep.from, src + keep.from, keep.to - keep.from);
      std::memset(dst + keep.to, 0, row_bytes - keep.to);
    }
  }
}

void trilu_rows(const std::byte* src, std::byte* dst, const TriluRows& s, bool stream) {
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (avx512) {
    trilu_rows_avx512(src, dst, s, stream);
  } else {
    trilu_rows_baseline(src, dst, s);
  }
}

}  // namespace ostrel::cpu
