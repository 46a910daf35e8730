#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"

#include "ostrel/ep_cpu/kernels/activation/log_vec.h"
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

TanhVecLoop tanh_vec_loop() {
  static const TanhVecLoop chosen = []() -> TanhVecLoop {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return &tanh_vec_avx512;
    return nullptr;
  }();
  return chosen;
}

namespace {

float library_log(float x) { return std::log(x); }

// Inputs near 1 (where r and the cubic cancel), every table interval at
// many exponents, and the normal range's ends.
bool log_body_matches_library(LogVecLoop body) {
  constexpr int kProbes = 1024;
  alignas(64) float in[kProbes], out[kProbes];
  for (int j = 0; j < kProbes; ++j) {
    const uint32_t b = j < 256 ? 0x3f800000u + static_cast<uint32_t>(j - 128) * 37u
                               : 0x00800000u + static_cast<uint32_t>(j - 256) * 0x000A6A5Bu;
    in[j] = std::bit_cast<float>(b);
  }
  in[0] = std::bit_cast<float>(0x7f7fffffu);
  // The library is asked at run time: a compiler that folds logf of known
  // constants rounds them its own way.
  asm volatile("" : : "r"(in) : "memory");
  body(in, out, kProbes, &library_log);
  for (int j = 0; j < kProbes; ++j) {
    if (std::bit_cast<uint32_t>(out[j]) != std::bit_cast<uint32_t>(std::log(in[j]))) return false;
  }
  return true;
}

}  // namespace

LogVecLoop log_vec_loop() {
  static const LogVecLoop chosen = []() -> LogVecLoop {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma") &&
        log_body_matches_library(&log_vec_avx512))
      return &log_vec_avx512;
    return nullptr;
  }();
  return chosen;
}

}  // namespace ostrel::cpu::act
