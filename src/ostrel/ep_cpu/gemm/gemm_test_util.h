// Test helpers: seeded random fills and a double-precision reference GEMM.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace ostrel::cpu::testutil {

inline void fill_random(std::vector<float>& v, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : v) x = dist(gen);
}

// alpha * op(A) * op(B) + beta * C in double precision (C read only when beta != 0).
inline std::vector<double> reference_gemm(bool ta, bool tb, size_t m, size_t n, size_t k, double alpha,
                                          const float* a, size_t lda, const float* b, size_t ldb, double beta,
                                          const float* c, size_t ldc) {
  std::vector<double> out(m * n);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      double s = 0;
      for (size_t p = 0; p < k; ++p) {
        double av = ta ? a[p * lda + i] : a[i * lda + p];
        double bv = tb ? b[j * ldb + p] : b[p * ldb + j];
        s += av * bv;
      }
      out[i * n + j] = alpha * s + (beta != 0 ? beta * c[i * ldc + j] : 0.0);
    }
  }
  return out;
}

}  // namespace ostrel::cpu::testutil
