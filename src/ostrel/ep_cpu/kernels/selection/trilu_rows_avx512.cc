// Trilu rows in 64-byte pieces: each piece of a row is zero, the input, or
// (at the diagonal) the input under a byte mask, so no element is tested
// on its own.
#include <immintrin.h>

#include "ostrel/ep_cpu/kernels/selection/trilu_rows.h"

namespace ostrel::cpu {
namespace {

// Bits [lo, hi) of a 64-bit mask, lo <= hi <= 64.
inline __mmask64 bit_range(uint64_t lo, uint64_t hi) {
  const uint64_t below_hi = hi >= 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
  const uint64_t below_lo = lo >= 64 ? ~uint64_t{0} : (uint64_t{1} << lo) - 1;
  return below_hi & ~below_lo;
}

inline uint64_t clamp64(uint64_t v, uint64_t at, uint64_t len) { return v <= at ? 0 : (v - at >= len ? len : v - at); }

// The piece of `len` <= 64 bytes at row offset j: the input where kept.
inline __m512i piece(const std::byte* row, uint64_t j, uint64_t len, KeptBytes keep) {
  const __mmask64 m = bit_range(clamp64(keep.from, j, len), clamp64(keep.to, j, len));
  if (m == 0) return _mm512_setzero_si512();
  if (m == ~__mmask64{0}) return _mm512_loadu_si512(row + j);
  return _mm512_maskz_loadu_epi8(m, row + j);
}

template <bool kStream>
void rows(const std::byte* src, std::byte* dst, const TriluRows& s) {
  const uint64_t row_bytes = s.cols * s.width;
  for (uint64_t b = 0; b < s.batch; ++b) {
    for (uint64_t r = 0; r < s.rows; ++r, src += row_bytes, dst += row_bytes) {
      const KeptBytes keep = trilu_kept_bytes(s, r);
      uint64_t j = 0;
      if constexpr (kStream) {
        // Up to the output's next line boundary with a plain masked store,
        // then whole lines.
        const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
        if (head != 0) {
          const uint64_t len = head < row_bytes ? head : row_bytes;
          _mm512_mask_storeu_epi8(dst, bit_range(0, len), piece(src, 0, len, keep));
          j = len;
        }
        for (; j + 64 <= row_bytes; j += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + j), piece(src, j, 64, keep));
      } else {
        for (; j + 64 <= row_bytes; j += 64) _mm512_storeu_si512(dst + j, piece(src, j, 64, keep));
      }
      if (j < row_bytes) {
        const uint64_t len = row_bytes - j;
        _mm512_mask_storeu_epi8(dst + j, bit_range(0, len), piece(src, j, len, keep));
      }
    }
  }
  if constexpr (kStream) _mm_sfence();
}

}  // namespace

void trilu_rows_avx512(const std::byte* src, std::byte* dst, const TriluRows& s, bool stream) {
  if (s.cols * s.width == 0) return;
  if (stream) {
    rows<true>(src, dst, s);
  } else {
    rows<false>(src, dst, s);
  }
}

}  // namespace ostrel::cpu
