// Exhaustive equality check of the vector bodies that must return the scalar
// forms' bits: every one of the 2^32 Float32 inputs goes through the vector
// body and through the reference formula, and the tool prints, per body, the
// inputs checked, the lanes the body handed to the scalar form, and the
// mismatches (which must be zero). Takes a minute or two per body on three
// threads; run once after changing a body:
//
//     build/bench/exact_check [threads]
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"
#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"
#include "ostrel/ep_cpu/kernels/activation/log_vec.h"
#include "ostrel/ep_cpu/kernels/activation/sin_vec.h"
#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"
#include "ostrel/ep_cpu/kernels/elementwise/pow_vec.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

namespace {

using ostrel::cpu::act::ErfForm;

float ref_erf(float x) {
  if (std::isnan(x)) return std::bit_cast<float>(uint32_t{0x7FC00000});
  return static_cast<float>(std::erf(static_cast<double>(x)));
}

float ref_gelu_erf(float x) {
  if (x == -INFINITY) return 0.0f;
  const double d = x;
  const double u = d * 0.7071067811865476;
  if (std::isnan(u)) return static_cast<float>(u);
  return static_cast<float>((d * 0.5) * (std::erf(u) + 1.0));
}

thread_local uint64_t t_fallbacks = 0;
float ref_expf(float x) { return std::exp(x); }

// The row exponential body with m = 0 (so d = x): every f32 goes through it.
void exp_rows(const float* in, float* out, uint64_t n) {
  ostrel::cpu::norm::row_kernels_avx2()->exp_row(in, out, n, 0.0f);
}
void exp_rows_avx512(const float* in, float* out, uint64_t n) {
  ostrel::cpu::norm::row_kernels_avx512()->exp_row(in, out, n, 0.0f);
}

float ref_tanhf(float x) { return std::tanh(x); }
float ref_logf(float x) { return std::log(x); }
float count_log(float x) { ++t_fallbacks; return ref_logf(x); }
float ref_sinf(float x) { return std::sin(x); }
float count_sin(float x) { ++t_fallbacks; return ref_sinf(x); }
float ref_cosf(float x) { return std::cos(x); }
float ref_log1pf(float x) { return std::log1p(x); }
float count_log1p(float x) { ++t_fallbacks; return ref_log1pf(x); }
float count_cos(float x) { ++t_fallbacks; return ref_cosf(x); }

float count_erf(float x) { ++t_fallbacks; return ref_erf(x); }
float count_tanh(float x) { ++t_fallbacks; return ref_tanhf(x); }

float ref_square(float x) { return std::pow(x, 2.0f); }
float count_square(float x) { ++t_fallbacks; return ref_square(x); }

void square_body(const float* in, float* out, uint64_t n) {
  std::copy(in, in + n, out);
  ostrel::cpu::ew::pow_square_avx512(out, n, count_square);
}
float count_gelu(float x) { ++t_fallbacks; return ref_gelu_erf(x); }

// The two-branch logistic function and Softplus as written, one C library
// call per element.
float ref_sigmoid(float x) {
  if (x >= 0.0f) return 1.0f / (std::exp(-x) + 1.0f);
  const float e = std::exp(x);
  return e / (e + 1.0f);
}
float ref_softplus(float x) { return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); }

void sigmoid_body(const float* in, float* out, uint64_t n) {
  using ostrel::cpu::act::ActivationKind;
  ostrel::cpu::act::activation_run(ActivationKind::Sigmoid, {}, in, out, 0, n);
}
void softplus_body(const float* in, float* out, uint64_t n) { ostrel::cpu::act::softplus_f32(in, out, n); }

struct Result {
  std::atomic<uint64_t> checked{0}, fallbacks{0}, mismatches{0};
  std::atomic<uint32_t> first_bad{0};
};

// Runs body(in, out, n) over every f32 bit pattern and compares with ref.
void sweep(const char* name, unsigned threads, const std::function<void(const float*, float*, uint64_t)>& body,
           float (*ref)(float), bool counted) {
  Result r;
  constexpr uint64_t kBlock = 1 << 16;
  constexpr uint64_t kTotal = uint64_t{1} << 32;
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<float> in(kBlock), out(kBlock);
      t_fallbacks = 0;
      uint64_t mism = 0, checked = 0;
      for (uint64_t b; (b = next.fetch_add(kBlock)) < kTotal;) {
        for (uint64_t i = 0; i < kBlock; ++i) in[i] = std::bit_cast<float>(static_cast<uint32_t>(b + i));
        body(in.data(), out.data(), kBlock);
        for (uint64_t i = 0; i < kBlock; ++i) {
          if (std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(ref(in[i]))) {
            if (mism++ == 0) r.first_bad = static_cast<uint32_t>(b + i);
          }
        }
        checked += kBlock;
      }
      r.checked += checked;
      r.mismatches += mism;
      r.fallbacks += t_fallbacks;
    });
  }
  for (auto& th : pool) th.join();
  std::printf("%-28s inputs %llu  ", name, static_cast<unsigned long long>(r.checked.load()));
  if (counted) {
    std::printf("scalar-path lanes %llu (%.4f%%)  ", static_cast<unsigned long long>(r.fallbacks.load()),
                100.0 * static_cast<double>(r.fallbacks.load()) / static_cast<double>(r.checked.load()));
  } else {
    std::printf("scalar-path lanes not counted  ");
  }
  std::printf("mismatches %llu", static_cast<unsigned long long>(r.mismatches.load()));
  if (r.mismatches) std::printf("  first at bits 0x%08x", r.first_bad.load());
  std::printf("\n");
  std::fflush(stdout);
}

bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  __builtin_cpu_init();
  using namespace ostrel::cpu;
  struct Body {
    const char* name;
    bool available;
    std::function<void(const float*, float*, uint64_t)> run;
    float (*ref)(float);
  };
  std::vector<Body> bodies = {
      {"Erf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::erf_vec_avx512(ErfForm::Erf, i, nullptr, o, n, count_erf); },
       ref_erf},
      {"GeluErf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) {
         act::erf_vec_avx512(ErfForm::GeluErf, i, nullptr, o, n, count_gelu);
       },
       ref_gelu_erf},
      {"tanhf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::tanh_vec_avx512(i, o, n, count_tanh); }, ref_tanhf},
      {"powf x^2 avx512", has_avx512(), square_body, ref_square},
      {"expf (softmax rows) avx2", has_avx2(), exp_rows, ref_expf},
      {"expf (softmax rows) avx512", has_avx512(), exp_rows_avx512, ref_expf},
      {"logf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::log_vec_avx512(i, o, n, count_log); }, ref_logf},
      {"sinf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::sin_vec_avx512(i, o, n, count_sin); }, ref_sinf},
      {"log1pf [0, 1] avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::log1p_unit_avx512(i, o, n, count_log1p); }, ref_log1pf},
      {"cosf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::cos_vec_avx512(i, o, n, count_cos); }, ref_cosf},
      {"Sigmoid (row expf)", true, sigmoid_body, ref_sigmoid},
      {"Softplus (row expf)", true, softplus_body, ref_softplus},
      {"Erf avx2", has_avx2(),
       [](const float* i, float* o, uint64_t n) { act::erf_vec_avx2(ErfForm::Erf, i, nullptr, o, n, count_erf); },
       ref_erf},
      {"GeluErf avx2", has_avx2(),
       [](const float* i, float* o, uint64_t n) { act::erf_vec_avx2(ErfForm::GeluErf, i, nullptr, o, n, count_gelu); },
       ref_gelu_erf},
  };
  for (const Body& b : bodies) {
    if (!only.empty() && std::string(b.name).find(only) == std::string::npos) continue;
    if (!b.available) {
      std::printf("%-28s skipped (CPU lacks the instruction set)\n", b.name);
      continue;
    }
    sweep(b.name, threads, b.run, b.ref, b.ref != &ref_expf && b.ref != &ref_sigmoid && b.ref != &ref_softplus);
  }
  return 0;
}
