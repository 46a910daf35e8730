#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

#include <cmath>

#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"

namespace ostrel::cpu::norm {
namespace {

float row_max(const float* x, uint64_t n) {
  float m = -__builtin_inff();
  for (uint64_t k = 0; k < n; ++k)
    if (x[k] > m) m = x[k];
  return m;
}

void exp_row(const float* x, float* y, uint64_t n, float m) {
  for (uint64_t k = 0; k < n; ++k) y[k] = std::exp(x[k] - m);
}

void sub_sub(const float* x, float* y, uint64_t n, float m, float l) {
  for (uint64_t k = 0; k < n; ++k) y[k] = (x[k] - m) - l;
}

void scale(float* y, uint64_t n, float r) {
  for (uint64_t k = 0; k < n; ++k) y[k] *= r;
}

float finish_partials(const float* a, const float* rest, uint64_t count) {
  float s = a[0];
  for (int l = 1; l < 8; ++l) s += a[l];
  for (uint64_t k = 0; k < count; ++k) s += rest[k] * rest[k];
  return s;
}

float sum_of_squares(const float* x, uint64_t n) {
  float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t whole = n / 8 * 8;
  for (uint64_t j = 0; j < whole; j += 8)
    for (int l = 0; l < 8; ++l) a[l] += x[j + l] * x[j + l];
  return finish_partials(a, x + whole, n - whole);
}

float skip_sumsq(const float* x, const float* skip, const float* bias, float* out, uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) out[k] = (x[k] + skip[k]) + (bias != nullptr ? bias[k] : 0.0f);
  return sum_of_squares(out, n);
}

void normalize(const float* x, float* y, const float* s, float f, uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) y[k] = (x[k] * f) * s[k];
}

void layer_norm_apply(const float* x, float* y, const float* s, const float* b, float mu, float rho, uint64_t n) {
  if (b == nullptr) {
    for (uint64_t k = 0; k < n; ++k) y[k] = s[k] * (rho * (x[k] - mu));
  } else {
    for (uint64_t k = 0; k < n; ++k) y[k] = s[k] * (rho * (x[k] - mu)) + b[k];
  }
}

void channel_apply(const float* x, float* y, uint64_t n, float mu, float rho, float scale, float bias) {
  for (uint64_t k = 0; k < n; ++k) y[k] = scale * (rho * (x[k] - mu)) + bias;
}

void clamp(const float* x, float* y, uint64_t n, float lo, float hi) {
  for (uint64_t k = 0; k < n; ++k) {
    float v = x[k] < lo ? lo : x[k];
    y[k] = hi < v ? hi : v;
  }
}

void scale_add(float* row, uint64_t n, float scale, const float* mask, int64_t step) {
  if (step == 1) {
    for (uint64_t k = 0; k < n; ++k) row[k] = row[k] * scale + mask[k];
  } else {
    for (uint64_t k = 0; k < n; ++k) row[k] = row[k] * scale + mask[static_cast<int64_t>(k) * step];
  }
}

}  // namespace

void scale_add_baseline(float* row, uint64_t n, float scale, const float* mask, int64_t step) {
  scale_add(row, n, scale, mask, step);
}

bool exp_row_matches_library(void (*exp_row)(const float* x, float* y, uint64_t n, float m)) {
  alignas(64) float in[256], out[256];
  const float probes[] = {0x1.04845ep+5f, -0x1.f8cbb2p+5f, kExpLow, kExpHigh, -0.0f, 0.0f, -1.0f, 1.0f};
  uint64_t n = 0;
  for (float p : probes) in[n++] = p;
  for (; n < 256; ++n) in[n] = -103.0f + 0.7349f * static_cast<float>(n) + 0x1p-20f * static_cast<float>(n * n);
  // The library is asked at run time: a compiler that folds expf of known
  // constants rounds them its own way.
  asm volatile("" : : "r"(in) : "memory");
  exp_row(in, out, 256, 0.0f);
  for (uint64_t i = 0; i < 256; ++i) {
    const float want = std::exp(in[i]);
    if (__builtin_memcmp(&want, &out[i], sizeof(float)) != 0) return false;
  }
  return true;
}

const RowKernels* row_kernels_baseline() {
  static const RowKernels table{&row_max,    &exp_row,   &sub_sub,          &scale, &sum_of_squares,
                                &skip_sumsq, &normalize, &layer_norm_apply, &clamp, nullptr,
                                nullptr,     nullptr,    &scale_add,        &channel_apply};
  return &table;
}

const RowKernels& row_kernels() {
  static const RowKernels* chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      if (const RowKernels* t = row_kernels_avx512()) return t;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      if (const RowKernels* t = row_kernels_avx2()) return t;
    }
    return row_kernels_baseline();
  }();
  return *chosen;
}

}  // namespace ostrel::cpu::norm
