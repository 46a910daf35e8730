#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"

#include "ostrel/ep_cpu/kernels/activation/log_vec.h"
#include "ostrel/ep_cpu/kernels/activation/sin_vec.h"
#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"

#include <bit>
#include <cmath>

namespace ostrel::cpu::act {

ErfVecLoop erf_vec_loop() {
  static const ErfVecLoop chosen = []() -> ErfVecLoop {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
      return &erf_vec_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &erf_vec_avx2;
    return nullptr;
  }();
  return chosen;
}

GeluTanhVecLoop gelu_tanh_vec_loop() {
  static const GeluTanhVecLoop chosen = erf_vec_loop() == &erf_vec_avx512 ? &gelu_tanh_vec_avx512
                                        : erf_vec_loop() == &erf_vec_avx2 ? &gelu_tanh_vec_avx2
                                                                          : nullptr;
  return chosen;
}

namespace {

using VecLoop = void (*)(const float* in, float* out, uint64_t n, float (*scalar)(float));
constexpr int kProbes = 1024;

// Inputs near 1 (where r and the cubic cancel), every table interval at
// many exponents, and the normal range's ends.
void log_probes(float* in) {
  for (int j = 0; j < kProbes; ++j) {
    const uint32_t b = j < 256 ? 0x3f800000u + static_cast<uint32_t>(j - 128) * 37u
                               : 0x00800000u + static_cast<uint32_t>(j - 256) * 0x000A6A5Bu;
    in[j] = std::bit_cast<float>(b);
  }
  in[0] = std::bit_cast<float>(0x7f7fffffu);
}

// [+0, 1] through every branch: the tiny and small forms, the series on
// both sides of 0.41422, 1 + x on both sides of sqrt(2), next to 2 (the
// short form) and 1 itself.
void log1p_unit_probes(float* in) {
  for (int j = 0; j < kProbes; ++j) in[j] = std::bit_cast<float>(0x24000000u + static_cast<uint32_t>(j) * 0x0001A6A5u);
  const float edges[] = {0.0f, 1.0f, 0.99999994f, 0.9999997f, 0x1p-29f, 0x1p-54f, 0.41421f, 0.41423f, 0.41421357f,
                         0.41421354f};
  for (int j = 0; j < 10; ++j) in[j] = edges[j];
}

// Arguments across the reduced range, next to multiples of pi/2 (where the
// reduction cancels) and at the polynomial switch points.
void sin_cos_probes(float* in) {
  for (int j = 0; j < 768; ++j) in[j] = -119.9f + 0.31221f * static_cast<float>(j);
  for (int j = 768; j < kProbes; ++j) {
    const int q = (j - 768) / 4 - 32;
    in[j] = std::nextafter(static_cast<float>(q * 1.5707963267948966), j % 2 ? 200.0f : -200.0f);
  }
  in[0] = 0x1p-12f;
  in[1] = 0.7853982f;
  in[2] = -0.7853981f;
}

// `body` when `runs` (the CPU has its instruction set) and it gives the
// library's bits on the probes, else null. The library is asked at run
// time: a compiler that folds calls on known constants rounds them its own
// way.
VecLoop checked_body(bool runs, VecLoop body, float (*library)(float), void (*probes)(float*)) {
  if (!runs) return nullptr;
  alignas(64) float in[kProbes], out[kProbes];
  probes(in);
  asm volatile("" : : "r"(in) : "memory");
  body(in, out, kProbes, library);
  for (int j = 0; j < kProbes; ++j) {
    if (std::bit_cast<uint32_t>(out[j]) != std::bit_cast<uint32_t>(library(in[j]))) return nullptr;
  }
  return body;
}

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
}

VecLoop checked_avx512_body(VecLoop body, float (*library)(float), void (*probes)(float*)) {
  return checked_body(has_avx512(), body, library, probes);
}

// Every branch of the library's tanh: the tiny and small forms, both sides
// of 1 (the two quotients), expm1's reduction ranges, and the saturation
// at 22, for both signs.
void tanh_probes(float* in) {
  for (int j = 0; j < 768; ++j)
    in[j] = std::bit_cast<float>(0x24000000u + static_cast<uint32_t>(j) * 0x0009E340u + (j % 2 ? 0x80000000u : 0u));
  for (int j = 768; j < kProbes; ++j) in[j] = -23.0f + 0.1797f * static_cast<float>(j - 768);
  const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.99999994f, 22.0f, 21.999998f, 0x1p-55f, 0x1p-25f, 0.34657359f};
  for (int j = 0; j < 10; ++j) in[j] = edges[j];
}

float library_log(float x) { return std::log(x); }
float library_log1p(float x) { return std::log1p(x); }
float library_sin(float x) { return std::sin(x); }
float library_cos(float x) { return std::cos(x); }
float library_tanh(float x) { return std::tanh(x); }

}  // namespace

TanhVecLoop tanh_vec_loop() {
  static const TanhVecLoop chosen = [] {
    if (VecLoop b = checked_avx512_body(&tanh_vec_avx512, &library_tanh, &tanh_probes)) return b;
    __builtin_cpu_init();
    return checked_body(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"), &tanh_vec_avx2,
                        &library_tanh, &tanh_probes);
  }();
  return chosen;
}

LogVecLoop log_vec_loop() {
  static const LogVecLoop chosen = checked_avx512_body(&log_vec_avx512, &library_log, &log_probes);
  return chosen;
}

LogVecLoop log1p_unit_loop() {
  static const LogVecLoop chosen = checked_avx512_body(&log1p_unit_avx512, &library_log1p, &log1p_unit_probes);
  return chosen;
}

SinVecLoop sin_vec_loop() {
  static const SinVecLoop chosen = checked_avx512_body(&sin_vec_avx512, &library_sin, &sin_cos_probes);
  return chosen;
}

SinVecLoop cos_vec_loop() {
  static const SinVecLoop chosen = checked_avx512_body(&cos_vec_avx512, &library_cos, &sin_cos_probes);
  return chosen;
}

}  // namespace ostrel::cpu::act
