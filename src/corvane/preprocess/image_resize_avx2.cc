// AVX2 body of the horizontal resampling pass. Each weight is split as
// w = hi * 2048 + lo so that pixel x weight products fit 16-bit multiplies:
// one madd sums two taps of one channel, and a 256-bit madd covers four
// taps (two per 128-bit half) of R, G and B at once. The sums are
// recombined as (hi_sum << 11) + lo_sum, which is the exact fixed-point
// sum, so the bytes equal the SSE4.1 body's. Wide kernels (more than 64
// taps) take a 32-bit product per tap instead.
#include <immintrin.h>

#include <cstring>

#include "corvane/preprocess/resample_rows.h"

namespace corvane::preprocess::internal {

namespace {

inline std::uint8_t clip8(std::int32_t v) {
  v >>= kResamplePrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void store_pixel(std::uint8_t* out, __m128i acc, const std::uint8_t* p, const std::int32_t* k, std::uint32_t from,
                 std::uint32_t n) {
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  for (std::uint32_t x = from; x < n; ++x)
    for (int c = 0; c < 3; ++c) lanes[c] += p[3 * x + c] * k[x];
  out[0] = clip8(lanes[0]);
  out[1] = clip8(lanes[1]);
  out[2] = clip8(lanes[2]);
}

}  // namespace

void resample_rows_avx2(const ResampleRows& a) {
  constexpr std::int32_t kHalf = 1 << (kResamplePrecisionBits - 1);
  // Taps x, x+1 of one 128-bit half as int16 (r0, r1, g0, g1, b0, b1, 0, 0).
  const __m256i spread = _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1,  //
                                          6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const std::uint32_t per = (a.ksize + 1) / 2;
  for (std::uint32_t y = 0; y < a.rows; ++y) {
    const std::uint8_t* row = a.src + static_cast<std::size_t>(y) * a.in_w * 3;
    std::uint8_t* out = a.dst + static_cast<std::size_t>(y) * a.out_w * 3;
    for (std::uint32_t xx = 0; xx < a.out_w; ++xx) {
      const std::int32_t* k = a.weights + static_cast<std::size_t>(xx) * a.ksize;
      const std::uint8_t* p = row + static_cast<std::size_t>(a.first[xx]) * 3;
      const std::uint32_t n = a.count[xx];
      std::uint32_t x = 0;
      if (a.pairs_lo != nullptr) {
        const std::int32_t* lo = a.pairs_lo + static_cast<std::size_t>(xx) * per;
        const std::int32_t* hi = a.pairs_hi + static_cast<std::size_t>(xx) * per;
        __m256i acc_lo = _mm256_setzero_si256();
        __m256i acc_hi = _mm256_setzero_si256();
        // Four taps per step while the 16-byte load stays in the buffer;
        // pairs past the tap count carry zero weights.
        for (; x < n && p + 3 * static_cast<std::size_t>(x) + 16 <= a.src_end; x += 4) {
          __m128i bytes;
          std::memcpy(&bytes, p + 3 * x, 16);
          const __m256i px = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), spread);
          __m128i wl, wh;
          std::memcpy(&wl, lo + x / 2, 8);
          std::memcpy(&wh, hi + x / 2, 8);
          if (x + 2 >= n) {  // the second pair lies past the taps
            wl = _mm_move_epi64(_mm_and_si128(wl, _mm_setr_epi32(-1, 0, 0, 0)));
            wh = _mm_move_epi64(_mm_and_si128(wh, _mm_setr_epi32(-1, 0, 0, 0)));
          }
          acc_lo = _mm256_add_epi32(acc_lo, _mm256_madd_epi16(px, _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(wl), halves)));
          acc_hi = _mm256_add_epi32(acc_hi, _mm256_madd_epi16(px, _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(wh), halves)));
        }
        if (x > n) x = n;
        const __m128i sum_lo = _mm_add_epi32(_mm256_castsi256_si128(acc_lo), _mm256_extracti128_si256(acc_lo, 1));
        const __m128i sum_hi = _mm_add_epi32(_mm256_castsi256_si128(acc_hi), _mm256_extracti128_si256(acc_hi, 1));
        const __m128i acc = _mm_add_epi32(_mm_set1_epi32(kHalf), _mm_add_epi32(_mm_slli_epi32(sum_hi, 11), sum_lo));
        store_pixel(out + 3 * static_cast<std::size_t>(xx), acc, p, k, x, n);
        continue;
      }
      __m256i acc2 = _mm256_setzero_si256();
      const __m128i spread2 = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1);
      for (; x + 2 <= n && p + 3 * static_cast<std::size_t>(x) + 8 <= a.src_end; x += 2) {
        std::int64_t eight;
        std::memcpy(&eight, p + 3 * x, 8);
        const __m256i px = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(_mm_cvtsi64_si128(eight), spread2));
        const __m256i w = _mm256_set_m128i(_mm_set1_epi32(k[x + 1]), _mm_set1_epi32(k[x]));
        acc2 = _mm256_add_epi32(acc2, _mm256_mullo_epi32(px, w));
      }
      const __m128i acc = _mm_add_epi32(_mm_set1_epi32(kHalf),
                                        _mm_add_epi32(_mm256_castsi256_si128(acc2), _mm256_extracti128_si256(acc2, 1)));
      store_pixel(out + 3 * static_cast<std::size_t>(xx), acc, p, k, x, n);
    }
  }
}

}  // namespace corvane::preprocess::internal
