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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/ep_cpu/kernels/activation/activation.h"
#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"
#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"
#include "ostrel/ep_cpu/kernels/activation/log_vec.h"
#include "ostrel/ep_cpu/kernels/activation/sin_vec.h"
#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"
#include "ostrel/ep_cpu/kernels/elementwise/pow_vec.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/ep_cpu/kernels/quant/nbits_tiles.h"
#include "ostrel/ir/attribute.h"
#include "ostrel/ir/graph.h"

namespace {

using ostrel::cpu::act::ErfForm;

// The sweep compares bits, so every NaN input, whatever its sign or payload, must give this one
// quiet NaN. Other inputs are evaluated in double and rounded once to float.
float ref_erf(float x) {
  if (std::isnan(x)) return std::bit_cast<float>(uint32_t{0x7FC00000});
  return static_cast<float>(std::erf(static_cast<double>(x)));
}

float ref_gelu_erf(float x) {
  // Without this case the formula would multiply -infinity by erf(-infinity) + 1 = 0 and return
  // NaN instead of the limit 0.
  if (x == -INFINITY) return 0.0f;
  const double d = x;
  const double u = d * 0.7071067811865476;
  if (std::isnan(u)) return static_cast<float>(u);
  return static_cast<float>((d * 0.5) * (std::erf(u) + 1.0));
}

float ref_gelu_tanh(float x) {
  if (x == -INFINITY) return 0.0f;
  const double d = x;
  // The grouping of the products is part of the reference: another order could round differently
  // and change the last bit of the float result.
  const double t = std::tanh((((d * 0.044714998453855515) * d) * d + d) * 0.7978845834732056);
  return static_cast<float>((d * 0.5) * (t + 1.0));
}

// The count_* functions raise this without synchronisation. Each sweep worker clears its own copy
// at the start and adds it to the shared result at the end.
thread_local uint64_t t_fallbacks = 0;
float ref_expf(float x) { return std::exp(x); }

// The row exponential body with m = 0 (so d = x): every f32 goes through it.
void exp_rows(const float* in, float* out, uint64_t n) {
  ostrel::cpu::norm::row_kernels_avx2()->exp_row(in, out, n, 0.0f);
}
void exp_rows_avx512(const float* in, float* out, uint64_t n) {
  ostrel::cpu::norm::row_kernels_avx512()->exp_row(in, out, n, 0.0f);
}

// The fused exponentials with in-order row sums, sixteen rows of N values
// at a time with maxima 0, over the differences -|x|: every difference
// such rows hold (a maximum leaves none above 0), NaN included. Each row's
// sum must equal its outputs added from +0 in element order.
std::atomic<uint64_t> g_sum_mismatches{0};
float ref_expf_neg_abs(float x) { return std::exp(-std::fabs(x)); }
// Only whole groups of 16 * N values are processed, so n must be a multiple of that. The sweep's
// blocks of 65536 hold 32 groups for N = 128 and 4 groups for N = 1024.
template <uint64_t N>
void exp_sum_rows_avx512(const float* in, float* out, uint64_t n) {
  const auto* k = ostrel::cpu::norm::row_kernels_avx512();
  std::vector<float> x(n);
  // Folding every input to a non-positive value keeps the row maximum of 0 valid. It also means
  // each magnitude is checked twice, once per sign bit of the input.
  for (uint64_t i = 0; i < n; ++i) x[i] = -std::fabs(in[i]);
  const float m[16] = {};
  for (uint64_t g = 0; g + 16 * N <= n; g += 16 * N) {
    float sums[16];
    k->exp_sum_rows16(x.data() + g, out + g, N, 16, m, sums, 0);
    for (uint64_t r = 0; r < 16; ++r) {
      float s = 0.0f;
      for (uint64_t j = 0; j < N; ++j) s += out[g + r * N + j];
      // The body's signature returns only element outputs, so sum errors go to this global
      // counter, which main reads after the sweep.
      if (std::bit_cast<uint32_t>(s) != std::bit_cast<uint32_t>(sums[r])) ++g_sum_mismatches;
    }
  }
}

float ref_tanhf(float x) { return std::tanh(x); }
float ref_logf(float x) { return std::log(x); }
// The count_* functions are handed to the vector bodies as their scalar form. They return the
// reference value, so a lane passed to them costs a count but is not expected to mismatch.
float count_log(float x) { ++t_fallbacks; return ref_logf(x); }
float ref_sinf(float x) { return std::sin(x); }
float count_sin(float x) { ++t_fallbacks; return ref_sinf(x); }
float ref_cosf(float x) { return std::cos(x); }
float ref_log1pf(float x) { return std::log1p(x); }
float count_log1p(float x) { ++t_fallbacks; return ref_log1pf(x); }
float count_cos(float x) { ++t_fallbacks; return ref_cosf(x); }

float count_erf(float x) { ++t_fallbacks; return ref_erf(x); }
float count_tanh(float x) { ++t_fallbacks; return ref_tanhf(x); }

// powf through a pointer the compiler cannot see through: a literal
// std::pow(x, 2.0f) is folded into x * x, which is not powf's result.
float (*volatile g_powf)(float, float) = &powf;
float ref_square(float x) { return g_powf(x, 2.0f); }
float count_square(float x, float e) { ++t_fallbacks; return g_powf(x, e); }

void square_body(const float* in, float* out, uint64_t n) {
  ostrel::cpu::ew::pow_square_avx512(in, out, n, count_square);
}
void square_body_avx2(const float* in, float* out, uint64_t n) {
  ostrel::cpu::ew::pow_square_avx2(in, out, n, count_square);
}
float count_gelu(float x) { ++t_fallbacks; return ref_gelu_erf(x); }
float count_gelu_tanh(float x) { ++t_fallbacks; return ref_gelu_tanh(x); }

// The parametric activations built on expf, through their kernels' Float32
// direct path (Swish with alpha other than 1 through its staging buffer),
// against the element rules evaluated with the C library's expf.
constexpr float kEluAlpha = 0.3f, kSeluAlpha = 1.67326319f, kSeluGamma = 1.05070102f, kSwishAlpha = -1.3f;
// NaN fails the comparison and passes through exp, so it stays NaN. At -0 this returns x and keeps
// the sign, while ref_selu below takes its exp branch there and returns +0.
float ref_elu(float x) { return x >= 0 ? x : kEluAlpha * (std::exp(x) - 1.0f); }
float ref_selu(float x) { return x > 0 ? x * kSeluGamma : ((std::exp(x) - 1.0f) * kSeluAlpha) * kSeluGamma; }
float ref_swish(float x) {
  const float u = x * kSwishAlpha;
  // Both branches call exp with an argument of at most 0, so it cannot overflow. With the negative
  // alpha used here, positive x takes the second branch.
  if (u >= 0) return x * (1.0f / (1.0f + std::exp(-u)));
  // Here e would be 0 and x * 0 with an infinite x would give NaN. Large finite x gets here too:
  // 3e38 * -1.3 exceeds the Float32 range and becomes -infinity.
  if (u == -INFINITY) return 0.0f;
  const float e = std::exp(u);
  return x * (e / (1.0f + e));
}
// The alpha is a template argument in tenths, so that each instance is a plain float(float)
// function that sweep can take: 25 stands for 2.5 and -15 for -1.5.
template <int AlphaTenths>
float ref_celu(float x) {
  constexpr float a = AlphaTenths / 10.0f;
  // fmax and fmin return their other argument when one is NaN, so without this line a NaN input
  // would come out as 0.
  if (std::isnan(x)) return x;
  return std::fmax(x, 0.0f) + std::fmin(a * (std::exp(x / a) - 1.0f), 0.0f);
}
// The log1p argument lies in [0, 1] for every number. For NaN, fmax yields 0, but the exp term is
// still NaN and carries it into the result.
float ref_mish(float x) { return x * std::tanh(std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x)))); }
void mish_body(const float* in, float* out, uint64_t n) { ostrel::cpu::act::activation_body_tanh(in, n, out, n); }
template <int AlphaTenths>
float ref_quick_gelu(float x) {
  constexpr float a = AlphaTenths / 10.0f;
  // Negative infinity gives 0 here whatever the sign of alpha, before z is formed.
  if (x == -INFINITY) return 0.0f;
  const float z = x * a;
  // As in ref_swish, the branch on the sign of z keeps the argument of exp at or below 0.
  if (z >= 0.0f) return x * (1.0f / (std::exp(-z) + 1.0f));
  const float e = std::exp(z);
  return x * (e / (e + 1.0f));
}
template <int AlphaTenths>
void quick_gelu_body(const float* in, float* out, uint64_t n) {
  ostrel::cpu::act::quick_gelu_f32(AlphaTenths / 10.0f, in, n, out, n);
}
template <int AlphaTenths>
void celu_body(const float* in, float* out, uint64_t n) {
  ostrel::cpu::act::activation_body_exp(in, n, out, n, AlphaTenths / 10.0f);
}

// Builds a kernel from a node that carries only the given float attributes and wraps it in the
// signature sweep expects. The kernel is built once, and all sweep workers then call execute on it
// at the same time.
std::function<void(const float*, float*, uint64_t)> kernel_body(std::unique_ptr<ostrel::ep::KernelFactory> factory,
                                                                std::map<std::string, float> attrs) {
  ostrel::ir::Node node;
  for (const auto& [name, v] : attrs) node.attributes.emplace(name, ostrel::ir::AttributeValue::Float{v});
  // std::function needs a copyable callable, so the kernel is held by a shared pointer, which also
  // keeps it alive as long as any copy of the closure.
  std::shared_ptr<ostrel::ep::Kernel> kernel = std::move(*factory->build(node, {}));
  return [kernel](const float* in, float* out, uint64_t n) {
    using ostrel::ir::DataType;
    const ostrel::ep::TensorView x = ostrel::ep::TensorView::contiguous(in, n * 4, DataType::Float32, {n});
    ostrel::ep::TensorViewMut y = ostrel::ep::TensorViewMut::contiguous(out, n * 4, DataType::Float32, {n});
    // A failed execute aborts the tool, since the output would otherwise be compared without
    // having been computed.
    if (!kernel->execute({&x, 1}, {&y, 1})) std::abort();
  };
}

// The two-branch logistic function and Softplus as written, one C library
// call per element.
float ref_sigmoid(float x) {
  // Keeps the argument of exp at or below 0. At x = -100 the other branch returns about 3.8e-44,
  // whereas 1 / (1 + exp(100)) would overflow in Float32 and give 0.
  if (x >= 0.0f) return 1.0f / (std::exp(-x) + 1.0f);
  const float e = std::exp(x);
  return e / (e + 1.0f);
}
// The two signs share the log1p term: x = -2 gives 0 + 0.127 and x = 2 gives 2 + 0.127.
float ref_softplus(float x) { return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x))); }

void exp_op_body(const float* in, float* out, uint64_t n) {
  using ostrel::cpu::act::ActivationKind;
  ostrel::cpu::act::activation_run(ActivationKind::Exp, {}, in, out, 0, n);
}
void sigmoid_body(const float* in, float* out, uint64_t n) {
  using ostrel::cpu::act::ActivationKind;
  ostrel::cpu::act::activation_run(ActivationKind::Sigmoid, {}, in, out, 0, n);
}
void softplus_body(const float* in, float* out, uint64_t n) { ostrel::cpu::act::softplus_f32(in, out, n); }

// The 8-bit row quantiser of MatMulNBits: input p in a block {p, 127, 0,
// ...} of 16, so that the block's amax is 127 and its step 127 / 127 = 1
// for every |p| <= 127 (each such p is its own product); larger inputs and
// infinities set the amax themselves and NaN is left out of it. The code of
// p, as a float.
using QuantiseRow = void (*)(const ostrel::cpu::nbits::Params&, const float*, int8_t*, float*, int32_t*);
// Only the first code is returned, so the remaining codes, the scale and the sum are not compared.
// An int8 value converts to float exactly, so comparing float bits compares the codes.
float quantised_code(QuantiseRow f, float p) {
  const ostrel::cpu::nbits::Params params{16, 1, 4, 16};
  // The fourteen elements without an initialiser are zero.
  float row[16] = {p, 127.0f};
  int8_t q[16];
  float scale;
  int32_t sum;
  f(params, row, q, &scale, &sum);
  return static_cast<float>(q[0]);
}
void scalar_quantise_row(const ostrel::cpu::nbits::Params& params, const float* row, int8_t* q, float* scales,
                         int32_t* sums) {
  ostrel::cpu::nbits::quantize_row_i8_scalar(params, {row, params.K}, q, scales, sums);
}
// Fixes the scalar quantiser as the function, which gives the float(float) form that sweep needs
// for a reference.
float ref_quantised_code(float p) { return quantised_code(&scalar_quantise_row, p); }
void quantise_avx2_body(const float* in, float* out, uint64_t n) {
  // Each input gets a row of its own, because values sharing a block would influence each other's
  // step.
  for (uint64_t i = 0; i < n; ++i) out[i] = quantised_code(&ostrel::cpu::nbits::quantize_row_i8_avx2, in[i]);
}

// Totals of one sweep, shared by its workers. They are atomic because every worker adds to them
// when it finishes.
struct Result {
  std::atomic<uint64_t> checked{0}, fallbacks{0}, mismatches{0};
  std::atomic<uint32_t> first_bad{0};
};

// Runs body(in, out, n) over every f32 bit pattern and compares with ref.
void sweep(const char* name, unsigned threads, const std::function<void(const float*, float*, uint64_t)>& body,
           float (*ref)(float), bool counted) {
  Result r;
  constexpr uint64_t kBlock = 1 << 16;
  // 2^32 does not fit in 32 bits, so the block counter and this bound are 64-bit. The range splits
  // into 65536 blocks of 65536 inputs.
  constexpr uint64_t kTotal = uint64_t{1} << 32;
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<float> in(kBlock), out(kBlock);
      t_fallbacks = 0;
      uint64_t mism = 0, checked = 0;
      // fetch_add gives each block to exactly one worker, and faster workers simply claim more.
      // Each worker stops at its first claim at or past the end; the last valid block starts at
      // 0xFFFF0000 and ends at 0xFFFFFFFF.
      for (uint64_t b; (b = next.fetch_add(kBlock)) < kTotal;) {
        for (uint64_t i = 0; i < kBlock; ++i) in[i] = std::bit_cast<float>(static_cast<uint32_t>(b + i));
        body(in.data(), out.data(), kBlock);
        for (uint64_t i = 0; i < kBlock; ++i) {
          // Comparing bits instead of values makes +0 and -0 differ and lets identical NaNs match.
          // It also counts a different NaN sign or payload as a mismatch.
          if (std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(ref(in[i]))) {
            // Each worker stores only its own first mismatch, and a later store replaces an
            // earlier one. The printed pattern is therefore a real failing input, but not
            // necessarily the lowest.
            if (mism++ == 0) r.first_bad = static_cast<uint32_t>(b + i);
          }
        }
        checked += kBlock;
      }
      // The per-worker counts are merged once after the loop, so the workers do not contend for
      // these atomics while checking.
      r.checked += checked;
      r.mismatches += mism;
      r.fallbacks += t_fallbacks;
    });
  }
  // The workers refer to locals of this function and add their totals last, so all must be joined
  // before the results are read.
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
  // A sweep can take minutes, so its line is flushed at once instead of waiting in the buffer when
  // the output is redirected.
  std::fflush(stdout);
}

// All three AVX-512 subsets are required; a CPU with only some of them has these bodies skipped.
bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3;
  // An optional second argument selects bodies by a case-sensitive part of their name: "Erf" picks
  // the Erf and GeluErf entries, and "Celu" the three Celu ones.
  const std::string only = argc > 2 ? argv[2] : "";
  __builtin_cpu_init();
  using namespace ostrel::cpu;
  // One row of the check: the body to run, the reference it must equal bit for bit, and whether
  // this CPU can execute it.
  struct Body {
    const char* name;
    bool available;
    std::function<void(const float*, float*, uint64_t)> run;
    float (*ref)(float);
    bool counted = true;  // whether the body reports its scalar-path lanes
  };
  // An entry's reference must match its body in formula and parameters, such as the same alpha on
  // both sides. The kernels made by kernel_body are built while this list is filled, even if the
  // name filter later leaves them out.
  std::vector<Body> bodies = {
      {"Erf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::erf_vec_avx512(ErfForm::Erf, i, nullptr, o, n, count_erf); },
       ref_erf},
      {"GeluErf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) {
         act::erf_vec_avx512(ErfForm::GeluErf, i, nullptr, o, n, count_gelu);
       },
       ref_gelu_erf},
      {"GeluTanh avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::gelu_tanh_vec_avx512(i, nullptr, o, n, count_gelu_tanh); },
       ref_gelu_tanh},
      {"tanhf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::tanh_vec_avx512(i, o, n, count_tanh); }, ref_tanhf},
      {"tanhf avx2", has_avx2(), [](const float* i, float* o, uint64_t n) { act::tanh_vec_avx2(i, o, n, count_tanh); },
       ref_tanhf},
      {"GeluTanh avx2", has_avx2(),
       [](const float* i, float* o, uint64_t n) { act::gelu_tanh_vec_avx2(i, nullptr, o, n, count_gelu_tanh); },
       ref_gelu_tanh},
      {"powf x^2 avx512", has_avx512(), square_body, ref_square},
      {"powf x^2 avx2", has_avx2(), square_body_avx2, ref_square},
      {"expf (softmax rows) avx2", has_avx2(), exp_rows, ref_expf},
      {"expf (softmax rows) avx512", has_avx512(), exp_rows_avx512, ref_expf},
      {"expf+sums rows128 avx512", has_avx512(), exp_sum_rows_avx512<128>, ref_expf_neg_abs},
      {"expf+sums rows1024 avx512", has_avx512(), exp_sum_rows_avx512<1024>, ref_expf_neg_abs},
      {"logf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::log_vec_avx512(i, o, n, count_log); }, ref_logf},
      {"sinf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::sin_vec_avx512(i, o, n, count_sin); }, ref_sinf},
      {"log1pf [0, 1] avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::log1p_unit_avx512(i, o, n, count_log1p); }, ref_log1pf},
      {"cosf avx512", has_avx512(),
       [](const float* i, float* o, uint64_t n) { act::cos_vec_avx512(i, o, n, count_cos); }, ref_cosf},
      {"Exp (row expf)", true, exp_op_body, ref_expf},
      {"Sigmoid (row expf)", true, sigmoid_body, ref_sigmoid},
      {"Softplus (row expf)", true, softplus_body, ref_softplus},
      {"Erf avx2", has_avx2(),
       [](const float* i, float* o, uint64_t n) { act::erf_vec_avx2(ErfForm::Erf, i, nullptr, o, n, count_erf); },
       ref_erf},
      {"GeluErf avx2", has_avx2(),
       [](const float* i, float* o, uint64_t n) { act::erf_vec_avx2(ErfForm::GeluErf, i, nullptr, o, n, count_gelu); },
       ref_gelu_erf},
      {"Elu 0.3", true, kernel_body(elu_kernel_factory(), {{"alpha", kEluAlpha}}), ref_elu, false},
      {"Selu", true, kernel_body(selu_kernel_factory(), {}), ref_selu, false},
      {"Swish -1.3", true, kernel_body(swish_kernel_factory(), {{"alpha", kSwishAlpha}}), ref_swish, false},
      {"Mish", true, mish_body, ref_mish, false},
      {"QuickGelu 1.7", true, quick_gelu_body<17>, ref_quick_gelu<17>, false},
      {"QuickGelu -0.5", true, quick_gelu_body<-5>, ref_quick_gelu<-5>, false},
      {"Celu 1", true, celu_body<10>, ref_celu<10>, false},
      {"Celu 2.5", true, celu_body<25>, ref_celu<25>, false},
      {"Celu -1.5", true, celu_body<-15>, ref_celu<-15>, false},
      {"MatMulNBits int8 row avx2", has_avx2(), quantise_avx2_body, ref_quantised_code, false},
  };
  for (const Body& b : bodies) {
    if (!only.empty() && std::string(b.name).find(only) == std::string::npos) continue;
    // Tested before the sweep, because running a body with unsupported instructions would end the
    // process.
    if (!b.available) {
      std::printf("%-28s skipped (CPU lacks the instruction set)\n", b.name);
      continue;
    }
    // The bodies with these references receive no counting callback although their entries keep
    // the default flag. Excluding them here prints "not counted" instead of a meaningless zero.
    sweep(b.name, threads, b.run, b.ref,
          b.counted && b.ref != &ref_expf && b.ref != &ref_expf_neg_abs && b.ref != &ref_sigmoid &&
              b.ref != &ref_softplus);
    // The exchange also resets the counter, so the sweep with 1024-value rows does not inherit
    // mismatches from the one with 128.
    if (b.ref == &ref_expf_neg_abs) {
      std::printf("%-28s row sums mismatches %llu\n", b.name,
                  static_cast<unsigned long long>(g_sum_mismatches.exchange(0)));
    }
  }
  return 0;
}
