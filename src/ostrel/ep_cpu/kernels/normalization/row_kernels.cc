#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

#include <bit>
#include <cmath>
#include <iterator>
#include <vector>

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
  // The two inputs whose bits tell whether the library takes r = x N/ln2 - k
  // from one fused multiply-add: over all 2^32 inputs no other contraction
  // of its steps changes a result.
  static constexpr float kContraction[] = {0x1.04845ep+5f, -0x1.f8cbb2p+5f};
  // Inputs whose double result lies nearest an f32 rounding midpoint (the
  // first exactly on one), where any other evaluation is likeliest to round
  // the other way.
  static constexpr float kNearMidpoint[] = {
      0x1.e75bc4p-3f,  -0x1.bc6008p+0f, -0x1p-25f,       -0x1.d0c364p-8f,  0x1.1265dp-4f,   0x1.1b318ep+1f,
      0x1.6f3234p-9f,  -0x1.4a76a8p-11f, 0x1.fffffep-25f, 0x1p-24f,         0x1.7ffffep-23f, 0x1.bffffap-22f,
      0x1.fefe02p-16f, 0x1.dffff2p-21f,  0x1.168a2ep-9f,  0x1.7c234cp+0f,   0x1.287d6ap+1f,  0x1.efffe2p-20f,
      -0x1.aec4d6p+2f, 0x1.f7ffc2p-19f,  0x1.82586ep+2f,  0x1.2e4ed8p+4f,   -0x1.2437aep-10f, -0x1.5c8c12p-2f,
      -0x1.a420f4p+4f, 0x1.fbff82p-18f,  -0x1.6f0c72p-9f, 0x1.fd7c0ap-15f,  -0x1.f756ecp-12f, -0x1.299058p-3f};
  std::vector<float> in;
  in.reserve(2560);
  in.assign(std::begin(kContraction), std::end(kContraction));
  in.insert(in.end(), std::begin(kNearMidpoint), std::end(kNearMidpoint));
  // c and the `ulps` floats on either side of it (c finite and non-zero).
  const auto around = [&](float c, uint32_t ulps) {
    const uint32_t bits = std::bit_cast<uint32_t>(c);
    for (uint32_t b = bits - ulps; b != bits + ulps + 1; ++b) in.push_back(std::bit_cast<float>(b));
  };
  // Both sides of the points where x N/ln2 is half-way between integers,
  // over the whole range: k and r change there, and a step of 13 walks the
  // index through every table entry.
  for (int k = -4800; k <= 4096; k += 13) around(static_cast<float>((k + 0.5) / kExpInvLn2N), 1);
  // The ends of the range (overflow above, +0 below), subnormal results,
  // results next to 1, and the special inputs the scalar call takes.
  around(kExpHigh, 16);
  around(kExpLow, 16);
  for (int i = 0; i <= 128; ++i) in.push_back(-87.34f + (kExpLow + 87.34f) * static_cast<float>(i) / 128.0f);
  for (int e = 20; e <= 40; ++e) {
    in.push_back(std::ldexp(1.0f, -e));
    in.push_back(-std::ldexp(1.0f, -e));
  }
  in.insert(in.end(), {0.0f, -0.0f, 0x1p-149f, -0x1p-149f, 88.0f, -88.0f, INFINITY, -INFINITY, NAN});
  std::vector<float> out(in.size());
  // The library is asked at run time: a compiler that folds expf of known
  // constants rounds them its own way.
  asm volatile("" : : "r"(in.data()) : "memory");
  exp_row(in.data(), out.data(), in.size(), 0.0f);
  for (size_t i = 0; i < in.size(); ++i) {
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
