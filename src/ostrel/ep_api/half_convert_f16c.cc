// Float16 conversions with F16C. Built with wider ISA flags: keep this file
// free of shared inline code so no baseline caller picks up an AVX copy.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::ep::f16c {

// Whole groups of eight only; the caller converts the tail.
size_t f16_to_f32(const uint16_t* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  return i;
}

size_t f32_to_f16(const float* in, uint16_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  return i;
}

}  // namespace ostrel::ep::f16c
