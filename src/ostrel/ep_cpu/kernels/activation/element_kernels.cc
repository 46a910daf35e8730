#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_cpu/kernels/activation/erf_vec.h"
#include "ostrel/ep_cpu/kernels/activation/exp_blocks.h"
#include "ostrel/ep_cpu/kernels/activation/log_vec.h"
#include "ostrel/ep_cpu/kernels/activation/sin_vec.h"
#include "ostrel/ep_cpu/kernels/activation/tanh_vec.h"
#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"
#include "ostrel/ep_cpu/kernels/normalization/expf_formula.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"
#include "ostrel/parallel/task_runtime/grain.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "support/internal_error.h"

namespace ostrel::cpu::act {
namespace {

thread_local bool t_force_serial = false;

constexpr uint64_t kParallelMin = grain::kActivation.min_work;
constexpr uint64_t kChunkFloor = grain::kActivation.chunk;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// 1/sqrt(2) and the widened f32 constants of the tanh form.
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kGeluC1 = 0.044714998453855515;
constexpr double kGeluC2 = 0.7978845834732056;

float gelu_erf(float x) {
  if (x == kNegInf) return 0.0f;
  const double d = x;
  const double u = d * kInvSqrt2;
  if (std::isnan(u)) return static_cast<float>(u);
  return static_cast<float>((d * 0.5) * (std::erf(u) + 1.0));
}

float gelu_tanh(float x) {
  if (x == kNegInf) return 0.0f;
  const double d = x;
  const double t = std::tanh((((d * kGeluC1) * d) * d + d) * kGeluC2);
  return static_cast<float>((d * 0.5) * (t + 1.0));
}

float sigmoid(float x) {
  if (x >= 0.0f) return 1.0f / (std::exp(-x) + 1.0f);
  const float e = std::exp(x);
  return e / (e + 1.0f);
}

float erf_value(float x) {
  if (std::isnan(x)) return std::bit_cast<float>(uint32_t{0x7FC00000});
  return static_cast<float>(std::erf(static_cast<double>(x)));
}

float celu(float x, float alpha) {
  if (std::isnan(x)) return x;
  const float p = std::fmax(x, 0.0f);
  const float q = std::fmin(alpha * (std::exp(x / alpha) - 1.0f), 0.0f);
  return p + q;
}

// Celu per block: x / alpha into the output, the row exponential (expf's
// bits) in place, then celu()'s combination, with the library's fmaxf and
// fminf against 0 spelled out (on equal operands, ±0 included, they return
// the second, here +0; a NaN operand yields the other).
void celu_range(const float* in, float* out, uint64_t begin, uint64_t end, float alpha) {
  const F32x4 zero{};
  exp_blocks(
      in + begin, out + begin, end - begin, [alpha](F32x4 v, F32x4) { return v / alpha; },
      [alpha, zero](const float* x, float* y, uint64_t len) {
        map4(x, y, len, [alpha, zero](F32x4 v, F32x4 e) {
          const F32x4 p = v > 0.0f ? v : zero;
          const F32x4 w = alpha * (e - 1.0f);
          const F32x4 q = w < 0.0f ? w : zero;
          return v != v ? v : p + q;
        });
      });
}

float mish(float x) { return x * std::tanh(std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x)))); }

float tanh_value(float x) { return std::tanh(x); }
float log1p_value(float x) { return std::log1p(x); }

// Mish per block, mish()'s steps in turn over the block: expf(-|x|) by the
// row exponential, log1pf and tanhf by their vector bodies (each gives the
// library's bits), and the product.
void mish_range(const float* in, float* out, uint64_t begin, uint64_t end) {
  const TanhVecLoop tanh_loop = tanh_vec_loop();
  const LogVecLoop log1p_loop = log1p_unit_loop();
  const F32x4 sign{-0.0f, -0.0f, -0.0f, -0.0f};
  exp_blocks(
      in + begin, out + begin, end - begin,
      [sign](F32x4 v, F32x4) {
        // -|x|: the sign bit set.
        return std::bit_cast<F32x4>(std::bit_cast<I32x4>(v) | std::bit_cast<I32x4>(sign));
      },
      [tanh_loop, log1p_loop](const float* x, float* y, uint64_t len) {
        if (tanh_loop != nullptr && log1p_loop != nullptr) {
          // fmaxf(x, 0) spelled out as for Celu (a NaN x gives 0).
          const F32x4 zero{};
          log1p_loop(y, y, len, &log1p_value);
          map4(x, y, len, [zero](F32x4 v, F32x4 l) { return (v > 0.0f ? v : zero) + l; });
          tanh_loop(y, y, len, &tanh_value);
        } else {
          for (uint64_t i = 0; i < len; ++i) y[i] = std::tanh(std::fmax(x[i], 0.0f) + std::log1p(y[i]));
        }
        map4(x, y, len, [](F32x4 v, F32x4 t) { return v * t; });
      });
}

float quick_gelu(float x, float alpha) {
  if (x == kNegInf) return 0.0f;
  const float z = x * alpha;
  if (z >= 0.0f) return x * (1.0f / (std::exp(-z) + 1.0f));
  const float e = std::exp(z);
  return x * (e / (e + 1.0f));
}

// QuickGelu per block: the exponential's argument -|z| (z = x alpha; a NaN z
// kept) into the output, the row exponential in place, then quick_gelu()'s
// two branches with one division, its numerator chosen per lane.
void quick_gelu_range(const float* in, float* out, uint64_t begin, uint64_t end, float alpha) {
  const F32x4 zero{}, one = zero + 1.0f;
  exp_blocks(
      in + begin, out + begin, end - begin,
      [alpha](F32x4 v, F32x4) {
        const F32x4 z = v * alpha;
        return z >= 0.0f ? -z : z;
      },
      [alpha, zero, one](const float* x, float* y, uint64_t len) {
        map4(x, y, len, [alpha, zero, one](F32x4 v, F32x4 e) {
          const F32x4 q = v * ((v * alpha >= 0.0f ? one : e) / (e + 1.0f));
          return v == kNegInf ? zero : q;
        });
      });
}

float sign(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : (std::isnan(x) ? x : 0.0f)); }

// Loops of the kinds that call the C library: one element at a time.
template <typename F>
void map_range(const float* in, float* out, uint64_t begin, uint64_t end, F f) {
  for (uint64_t i = begin; i < end; ++i) out[i] = f(in[i]);
}

template <typename F>
void map_bias_rows(const BiasRows& rows, const float* in, float* out, uint64_t begin, uint64_t end, F f) {
  support::check_invariant(rows.width != 0, "bias row width must be greater than zero");
  uint64_t j = begin % rows.width;
  for (uint64_t i = begin; i < end; ++i) {
    out[i] = f(in[i] + rows.bias[j]);
    if (++j == rows.width) j = 0;
  }
}

// The widest error-function body, except that an AVX-512 body takes over
// only if it gives the exact Gelu's scalar bits on probes across the
// ordinary lanes, the negative tail and beyond (the exhaustive check runs
// only where the instruction set does); else the AVX2 body, which such a
// CPU also runs. The library is asked at run time: a compiler that folds
// calls on known constants rounds them its own way.
ErfVecLoop checked_erf_vec_loop() {
  static const ErfVecLoop chosen = [] {
    const ErfVecLoop widest = erf_vec_loop();
    if (widest != &erf_vec_avx512) return widest;
    constexpr int kProbes = 1024;
    alignas(64) float in[kProbes], out[kProbes];
    for (int j = 0; j < kProbes; ++j) in[j] = -9.0f + 0.012345f * static_cast<float>(j);
    asm volatile("" : : "r"(in) : "memory");
    widest(ErfForm::GeluErf, in, nullptr, out, kProbes, &gelu_erf);
    for (int j = 0; j < kProbes; ++j) {
      if (std::bit_cast<uint32_t>(out[j]) != std::bit_cast<uint32_t>(gelu_erf(in[j]))) return ErfVecLoop{&erf_vec_avx2};
    }
    return widest;
  }();
  return chosen;
}

// The error-function kinds through the vector body when the CPU has one.
void erf_range(ErfForm form, const float* in, float* out, uint64_t begin, uint64_t end) {
  float (*scalar)(float) = form == ErfForm::Erf ? &erf_value : &gelu_erf;
  if (const ErfVecLoop loop = checked_erf_vec_loop()) return loop(form, in + begin, nullptr, out + begin, end - begin, scalar);
  map_range(in, out, begin, end, scalar);
}

float log_value(float x) { return std::log(x); }

void log_range(const float* in, float* out, uint64_t begin, uint64_t end) {
  if (const LogVecLoop loop = log_vec_loop()) return loop(in + begin, out + begin, end - begin, &log_value);
  map_range(in, out, begin, end, log_value);
}

void tanh_range(const float* in, float* out, uint64_t begin, uint64_t end) {
  if (const TanhVecLoop loop = tanh_vec_loop()) return loop(in + begin, out + begin, end - begin, &tanh_value);
  map_range(in, out, begin, end, tanh_value);
}

void gelu_tanh_range(const float* in, float* out, uint64_t begin, uint64_t end) {
  if (const GeluTanhVecLoop loop = gelu_tanh_vec_loop())
    return loop(in + begin, nullptr, out + begin, end - begin, &gelu_tanh);
  map_range(in, out, begin, end, gelu_tanh);
}

// A bias kind through its vector body `loop(in, bias, out, len)`, one
// stretch of a row at a time; the scalar form when there is no body.
template <typename Loop>
void gelu_bias_rows(const BiasRows& rows, const float* in, float* out, uint64_t begin, uint64_t end, bool has_loop,
                    float (*scalar)(float), const Loop& loop) {
  if (!has_loop) return map_bias_rows(rows, in, out, begin, end, scalar);
  support::check_invariant(rows.width != 0, "bias row width must be greater than zero");
  uint64_t j = begin % rows.width;
  for (uint64_t i = begin; i < end;) {
    const uint64_t len = std::min(rows.width - j, end - i);
    loop(in + i, rows.bias + j, out + i, len);
    i += len;
    j = 0;
  }
}

void gelu_erf_bias_rows(const BiasRows& rows, const float* in, float* out, uint64_t begin, uint64_t end) {
  const ErfVecLoop loop = checked_erf_vec_loop();
  gelu_bias_rows(rows, in, out, begin, end, loop != nullptr, gelu_erf,
                 [loop](const float* x, const float* b, float* y, uint64_t n) {
                   loop(ErfForm::GeluErf, x, b, y, n, &gelu_erf);
                 });
}

void gelu_tanh_bias_rows(const BiasRows& rows, const float* in, float* out, uint64_t begin, uint64_t end) {
  const GeluTanhVecLoop loop = gelu_tanh_vec_loop();
  gelu_bias_rows(rows, in, out, begin, end, loop != nullptr, gelu_tanh,
                 [loop](const float* x, const float* b, float* y, uint64_t n) { loop(x, b, y, n, &gelu_tanh); });
}

}  // namespace

namespace {
void library_exp_row(const float* x, float* y, uint64_t n, float m) {
  for (uint64_t k = 0; k < n; ++k) y[k] = std::exp(x[k] - m);
}
}  // namespace

ExpRowFn expf_row() {
  static const ExpRowFn chosen = [] {
    const ExpRowFn row = norm::row_kernels().exp_row;
    return norm::exp_row_matches_library(row) ? row : &library_exp_row;
  }();
  return chosen;
}

ForceSerialScope::ForceSerialScope() : saved_(t_force_serial) { t_force_serial = true; }
ForceSerialScope::~ForceSerialScope() { t_force_serial = saved_; }
bool force_serial() { return t_force_serial; }

float activation_value(ActivationKind kind, float x, float alpha) {
  switch (kind) {
    case ActivationKind::Abs: return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu);
    case ActivationKind::Neg: return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ 0x80000000u);
    case ActivationKind::Exp: return std::exp(x);
    case ActivationKind::Log: return std::log(x);
    case ActivationKind::Ceil: return std::ceil(x);
    case ActivationKind::Floor: return std::floor(x);
    case ActivationKind::Round: return std::nearbyint(x);
    case ActivationKind::Sqrt: return std::sqrt(x);
    case ActivationKind::Reciprocal: return 1.0f / x;
    case ActivationKind::Sign: return sign(x);
    case ActivationKind::Softsign: return x / (std::fabs(x) + 1.0f);
    case ActivationKind::Sigmoid: return sigmoid(x);
    case ActivationKind::Tanh: return std::tanh(x);
    case ActivationKind::Erf: return erf_value(x);
    case ActivationKind::Celu: return celu(x, alpha);
    case ActivationKind::Mish: return mish(x);
    case ActivationKind::GeluErf:
    case ActivationKind::BiasGeluErf: return gelu_erf(x);
    case ActivationKind::GeluTanh:
    case ActivationKind::BiasGeluTanh: return gelu_tanh(x);
    case ActivationKind::QuickGelu: return quick_gelu(x, alpha);
  }
  throw support::InternalError("unknown activation kind");
}

void activation_run(ActivationKind kind, const KindParam& param, const float* in, float* out, uint64_t begin,
                    uint64_t end) {
  if (begin >= end) return;
  const ActivationLoops& loops = activation_loops();
  const float* src = in + begin;
  float* dst = out + begin;
  const uint64_t n = end - begin;
  switch (kind) {
    case ActivationKind::Abs: return loops.abs(src, dst, n);
    case ActivationKind::Neg: return loops.neg(src, dst, n);
    case ActivationKind::Ceil: return loops.ceil(src, dst, n);
    case ActivationKind::Floor: return loops.floor(src, dst, n);
    case ActivationKind::Round: return loops.round(src, dst, n);
    case ActivationKind::Sqrt: return loops.sqrt(src, dst, n);
    case ActivationKind::Reciprocal: return loops.reciprocal(src, dst, n);
    case ActivationKind::Sign: return loops.sign(src, dst, n);
    case ActivationKind::Softsign: return loops.softsign(src, dst, n);
    // x - 0 is x for every input, so the row exponential is expf itself.
    case ActivationKind::Exp: return expf_row()(src, dst, n, 0.0f);
    case ActivationKind::Log: return log_range(in, out, begin, end);
    case ActivationKind::Sigmoid: return loops.sigmoid(src, dst, n, expf_row());
    case ActivationKind::Tanh: return tanh_range(in, out, begin, end);
    case ActivationKind::Erf: return erf_range(ErfForm::Erf, in, out, begin, end);
    case ActivationKind::Celu: return celu_range(in, out, begin, end, param.alpha);
    case ActivationKind::Mish: return mish_range(in, out, begin, end);
    case ActivationKind::GeluErf: return erf_range(ErfForm::GeluErf, in, out, begin, end);
    case ActivationKind::GeluTanh: return gelu_tanh_range(in, out, begin, end);
    case ActivationKind::QuickGelu: return quick_gelu_range(in, out, begin, end, param.alpha);
    case ActivationKind::BiasGeluErf: return gelu_erf_bias_rows(param.rows, in, out, begin, end);
    case ActivationKind::BiasGeluTanh: return gelu_tanh_bias_rows(param.rows, in, out, begin, end);
  }
  throw support::InternalError("unknown activation kind");
}

void unary_activation_parallel(ActivationKind kind, const float* in, uint64_t in_count, float* out, uint64_t n,
                               uint64_t chunk, const KindParam& param) {
  support::check_invariant(chunk != 0, "chunk size must be greater than zero");
  if (n == 0) return;
  support::check_invariant(in_count >= n, "activation input holds fewer values than the run");
  parallel_for(n, chunk, 1, [&](uint64_t first, uint64_t end) {
    const uint64_t s = first * chunk;
    const uint64_t e = std::min(n, end * chunk);
    activation_run(kind, param, in, out, s, e);
  });
}

uint64_t parallel_chunk_for(uint64_t n) {
  if (n < kParallelMin || t_force_serial || in_runtime_task() || in_task_body()) return 0;
  const uint64_t w = process_task_pool().thread_count();
  if (w < 2) return 0;
  uint64_t chunk = std::max((n + w - 1) / w, kChunkFloor);
  chunk = (chunk + 7) / 8 * 8;
  return chunk < n ? chunk : 0;
}

void activation_f32_path(ActivationKind kind, const KindParam& param, const float* in, uint64_t n, float* out,
                uint64_t out_count) {
  if (const uint64_t chunk = parallel_chunk_for(n); chunk != 0 && out_count >= n) {
    unary_activation_parallel(kind, in, n, out, n, chunk, param);
    return;
  }
  activation_run(kind, param, in, out, 0, std::min(n, out_count));
}

namespace {

// The error-function kinds (Erf and the exact Gelu) split by their own rule
// (grain::kExactGelu): from 4K elements, about two chunks per thread of at
// least 1K elements, whole vectors each. An element is computed by the same
// operations whichever chunk holds it, so the split changes no result. `width` (1 for plain runs)
// makes every chunk whole rows of a bias. 0: run serially.
uint64_t erf_kind_chunk(uint64_t n, uint64_t width) {
  if (n < grain::kExactGelu.min_work || t_force_serial || in_runtime_task() || in_task_body()) return 0;
  const uint64_t w = process_task_pool().thread_count();
  if (w < 2) return 0;
  const uint64_t step = width == 1 ? 16 : width;
  const uint64_t steps = (n + step - 1) / step;
  const uint64_t per = std::max((steps + 2 * w - 1) / (2 * w), (grain::kExactGelu.chunk + step - 1) / step);
  uint64_t chunk = 0;
  if (__builtin_mul_overflow(per, step, &chunk) || chunk >= n) return 0;
  return chunk;
}

void erf_kind_path(ActivationKind kind, const KindParam& param, uint64_t width, const float* in, uint64_t n,
                     float* out, uint64_t out_count) {
  if (const uint64_t chunk = erf_kind_chunk(n, width); chunk != 0 && out_count >= n) {
    unary_activation_parallel(kind, in, n, out, n, chunk, param);
    return;
  }
  activation_run(kind, param, in, out, 0, std::min(n, out_count));
}

// Bias runs split only at row boundaries.
void bias_path(ActivationKind kind, const BiasRows& rows, const float* in, uint64_t n, float* out,
               uint64_t out_count) {
  support::check_invariant(rows.width != 0, "bias row width must be greater than zero");
  const KindParam param{0.0f, rows};
  if (n >= kParallelMin && out_count >= n && !t_force_serial && !in_runtime_task() && !in_task_body()) {
    const uint64_t w = process_task_pool().thread_count();
    if (w >= 2) {
      const uint64_t row_count = (n + rows.width - 1) / rows.width;
      const uint64_t l = std::max((kChunkFloor + rows.width - 1) / rows.width, (row_count + w - 1) / w);
      uint64_t chunk = 0;
      if (!__builtin_mul_overflow(l, rows.width, &chunk) && chunk < n) {
        unary_activation_parallel(kind, in, n, out, n, chunk, param);
        return;
      }
    }
  }
  activation_run(kind, param, in, out, 0, std::min(n, out_count));
}

}  // namespace

void float_unary_f32_path(FloatUnaryOp op, const float* in, uint64_t n, float* out, uint64_t out_count) {
  const ActivationKind kind = op == FloatUnaryOp::Sqrt  ? ActivationKind::Sqrt
                              : op == FloatUnaryOp::Erf ? ActivationKind::Erf
                                                        : ActivationKind::Tanh;
  note_f32_dispatch(DispatchKind::Elementwise, n, 1, 1);
  // Tanh follows the library's steps lane by lane, as dear an element as
  // the error-function kinds: it splits by their rule.
  if (kind == ActivationKind::Erf || kind == ActivationKind::Tanh)
    return erf_kind_path(kind, KindParam{}, 1, in, n, out, out_count);
  activation_f32_path(kind, KindParam{}, in, n, out, out_count);
}
void gelu_erf_f32(const float* in, uint64_t n, float* out, uint64_t out_count) {
  note_f32_dispatch(DispatchKind::Elementwise, n, 1, 1);
  erf_kind_path(ActivationKind::GeluErf, KindParam{}, 1, in, n, out, out_count);
}
void gelu_tanh_f32(const float* in, uint64_t n, float* out, uint64_t out_count) {
  activation_f32_path(ActivationKind::GeluTanh, KindParam{}, in, n, out, out_count);
}
void quick_gelu_f32(float alpha, const float* in, uint64_t n, float* out, uint64_t out_count) {
  activation_f32_path(ActivationKind::QuickGelu, KindParam{alpha, {}}, in, n, out, out_count);
}
void bias_gelu_tanh_f32(const BiasRows& bias, const float* in, uint64_t n, float* out, uint64_t out_count) {
  bias_path(ActivationKind::BiasGeluTanh, bias, in, n, out, out_count);
}
void bias_gelu_erf_f32(const BiasRows& bias, const float* in, uint64_t n, float* out, uint64_t out_count) {
  note_f32_dispatch(DispatchKind::Elementwise, n, 1, 1);
  support::check_invariant(bias.width != 0, "bias row width must be greater than zero");
  erf_kind_path(ActivationKind::BiasGeluErf, KindParam{0.0f, bias}, bias.width, in, n, out, out_count);
}
void activation_body_exp(const float* in, uint64_t n, float* out, uint64_t out_count, float alpha) {
  activation_f32_path(ActivationKind::Celu, KindParam{alpha, {}}, in, n, out, out_count);
}
void activation_body_tanh(const float* in, uint64_t n, float* out, uint64_t out_count) {
  activation_f32_path(ActivationKind::Mish, KindParam{}, in, n, out, out_count);
}

float silu_scalar(float x) {
  if (x >= 0.0f) {
    const float e = static_cast<float>(std::exp(-static_cast<double>(x)));
    return x / (e + 1.0f);
  }
  if (x == kNegInf) return 0.0f;
  const float e = static_cast<float>(std::exp(static_cast<double>(x)));
  return (x * e) / (e + 1.0f);
}

void silu_f32(const float* in, uint64_t n, float* out, uint64_t out_count) {
  support::check_invariant(out_count >= n, "silu_f32: output shorter than input");
  const uint64_t grouped = n / 4 * 4;
  // Blocks small enough that the fix-up pass reads the input from cache.
  constexpr uint64_t kBlock = 4096;
  const auto& loops = activation_loops();
  for (uint64_t b = 0; b < grouped; b += kBlock) {
    const uint64_t e = std::min(grouped, b + kBlock);
    loops.silu_poly(in + b, out + b, e - b);
    for (uint64_t i = b; i < e; ++i) {
      const uint32_t exponent = std::bit_cast<uint32_t>(in[i]) & 0x7F800000u;
      if (exponent == 0x7F800000u) out[i] = silu_scalar(in[i]);
    }
  }
  for (uint64_t i = grouped; i < n; ++i) out[i] = silu_scalar(in[i]);
}

void softplus_f32(const float* in, float* out, uint64_t n) {
  // The exponentials of a block through the row body, staged in `out`; the
  // block stays in L1 for the log1pf pass, which takes the vector body for
  // e in [+0, 1] where there is one.
  constexpr uint64_t kBlock = 1024;
  const ActivationLoops& loops = activation_loops();
  const auto exp_row = expf_row();
  const LogVecLoop log1p_unit = log1p_unit_loop();
  float (*log1p_value)(float) = [](float e) { return std::log1p(e); };
  for (uint64_t b = 0; b < n; b += kBlock) {
    const uint64_t len = std::min(kBlock, n - b);
    const float* x = in + b;
    float* y = out + b;
    loops.neg_abs(x, y, len);
    if (n - b > kBlock) prefetch_next_block(x + kBlock, y + kBlock, std::min(kBlock, n - b - kBlock));
    exp_row(y, y, len, 0.0f);
    if (log1p_unit != nullptr) {
      log1p_unit(y, y, len, log1p_value);
    } else {
      for (uint64_t i = 0; i < len; ++i) y[i] = log1p_value(y[i]);
    }
    // A signalling NaN makes both terms NaN; which one the sum keeps
    // follows the operand order of the scalar form, so NaN lanes take it.
    if (loops.softplus_sum(x, y, len)) {
      for (uint64_t i = 0; i < len; ++i)
        if (x[i] != x[i]) y[i] = std::fmax(x[i], 0.0f) + log1p_value(std::exp(-std::fabs(x[i])));
    }
  }
}

void sin_f32(const float* in, float* out, uint64_t n) {
  float (*scalar)(float) = [](float x) { return std::sin(x); };
  if (const SinVecLoop loop = sin_vec_loop()) return loop(in, out, n, scalar);
  map_range(in, out, 0, n, scalar);
}

void cos_f32(const float* in, float* out, uint64_t n) {
  float (*scalar)(float) = [](float x) { return std::cos(x); };
  if (const SinVecLoop loop = cos_vec_loop()) return loop(in, out, n, scalar);
  map_range(in, out, 0, n, scalar);
}

}  // namespace ostrel::cpu::act
