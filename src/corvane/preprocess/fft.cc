// A Stockham (self-sorting) mixed-radix FFT: each stage splits the sequence
// by one radix, applies a small DFT with the stage's twiddles and writes the
// result in order for the next stage, so no bit-reversal pass is needed.
#include <cmath>
#include <utility>

#include "corvane/preprocess/audio.h"
#include "support/internal_error.h"

namespace corvane::preprocess {

namespace {

using C = std::complex<float>;

// Complex products written out: std::complex multiplication guards against
// NaN and infinity through a library call on every product.
inline C mul(C a, C b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

FftPlan::FftPlan(std::size_t n) : n_(n) {
  for (int t = 0; t < 3; ++t) roots3_[t] = C(static_cast<float>(std::cos(-2.0 * M_PI * t / 3)), static_cast<float>(std::sin(-2.0 * M_PI * t / 3)));
  for (int t = 0; t < 5; ++t) roots5_[t] = C(static_cast<float>(std::cos(-2.0 * M_PI * t / 5)), static_cast<float>(std::sin(-2.0 * M_PI * t / 5)));
  std::size_t rest = n;
  std::size_t len = n;  // the sub-sequence length a stage splits
  std::size_t stride = 1;
  for (std::size_t radix : {4, 2, 3, 5}) {
    while (rest % radix == 0) {
      const std::size_t m = len / radix;
      stages_.push_back({radix, stride, twiddles_.size()});
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < radix; ++k) {
          const double a = -2.0 * M_PI * static_cast<double>(i * k) / static_cast<double>(len);
          twiddles_.emplace_back(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
      rest /= radix;
      len = m;
      stride *= radix;
    }
  }
  if (rest != 1) throw support::InternalError("FFT length has a prime factor above 5");
}

void FftPlan::forward(C* data, C* scratch) const {
  C* x = data;
  C* y = scratch;
  std::size_t len = n_;
  for (const Stage& st : stages_) {
    const std::size_t p = st.radix, s = st.stride, m = len / p;
    const C* tw = twiddles_.data() + st.twiddle;
    for (std::size_t i = 0; i < m; ++i) {
      const C* w = tw + i * p;
      for (std::size_t q = 0; q < s; ++q) {
        const C* in = x + q + s * i;
        C* out = y + q + s * p * i;
        const std::size_t step = s * m;
        if (p == 2) {
          const C a = in[0], b = in[step];
          out[0] = a + b;
          out[s] = mul(a - b, w[1]);
        } else if (p == 4) {
          const C a0 = in[0], a1 = in[step], a2 = in[2 * step], a3 = in[3 * step];
          const C t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3, t3 = a1 - a3;
          const C t3j{t3.imag(), -t3.real()};  // -i * t3
          out[0] = t0 + t2;
          out[s] = mul(t1 + t3j, w[1]);
          out[2 * s] = mul(t0 - t2, w[2]);
          out[3 * s] = mul(t1 - t3j, w[3]);
        } else {
          // Radix 3 and 5: the small DFT directly.
          const C* roots = p == 3 ? roots3_ : roots5_;
          C a[5];
          for (std::size_t j = 0; j < p; ++j) a[j] = in[j * step];
          for (std::size_t k = 0; k < p; ++k) {
            C sum = a[0];
            for (std::size_t j = 1; j < p; ++j) sum += mul(a[j], roots[(j * k) % p]);
            out[k * s] = k == 0 ? sum : mul(sum, w[k]);
          }
        }
      }
    }
    std::swap(x, y);
    len = m;
  }
  if (x != data)
    for (std::size_t i = 0; i < n_; ++i) data[i] = x[i];
}

}  // namespace corvane::preprocess
