// Float32 element kernels of the activation and unary math operators.
//
// Each ActivationKind is one element function with fixed formula, precision
// and special values; a run applies it to a contiguous range of values. The
// float paths below pick, per call, between a serial loop on the calling
// thread and a chunked run on the task pool. Every path gives bit-identical
// results whichever thread computes an element and however the work is
// split, so a staged (serial) result equals a direct (parallel) one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::cpu::act {

enum class ActivationKind : uint8_t {
  Abs, Neg, Exp, Log, Ceil, Floor, Round, Sqrt, Reciprocal, Sign, Softsign, Sigmoid, Tanh, Erf,
  Celu, Mish, GeluErf, GeluTanh, QuickGelu, BiasGeluErf, BiasGeluTanh,
};

// The bias of the two bias kinds: element i of a run uses bias[i mod width].
struct BiasRows {
  uint64_t width = 0;  // at least 1
  const float* bias = nullptr;
};

// The parameter of a kind: alpha for Celu and QuickGelu, rows for the bias
// kinds, nothing for the rest.
struct KindParam {
  float alpha = 0.0f;
  BiasRows rows{};
};

// Single values of the kinds, as the loops compute them (bias kinds take the
// already-added value v = x + bias).
float activation_value(ActivationKind kind, float x, float alpha);

// out[i] = f(in[i]) for i in [begin, end); for the bias kinds `begin` must be
// a multiple of the row width.
void activation_run(ActivationKind kind, const KindParam& param, const float* in, float* out, uint64_t begin,
                    uint64_t end);

// Runs `kind` over n elements cut into chunks of `chunk` elements: inline, or
// as one task-pool job with the calling thread taking part. chunk = 0 is a
// broken invariant.
void unary_activation_parallel(ActivationKind kind, const float* in, uint64_t in_count, float* out, uint64_t n,
                               uint64_t chunk, const KindParam& param);

// The size rule of the plain Float32 loops: the chunk for a parallel run of
// n elements, or 0 when the loop runs serially on this thread.
uint64_t parallel_chunk_for(uint64_t n);

// Runs `kind` over n values by the size rule: on the task pool for large
// runs, else serially on this thread; writes min(n, out_count) results.
void activation_f32_path(ActivationKind kind, const KindParam& param, const float* in, uint64_t n, float* out,
                         uint64_t out_count);

// While alive, every Float32 path of this thread loops serially. Staging
// code sets it so that a result computed into scratch never uses the pool.
class ForceSerialScope {
 public:
  ForceSerialScope();
  ~ForceSerialScope();
  ForceSerialScope(const ForceSerialScope&) = delete;
  ForceSerialScope& operator=(const ForceSerialScope&) = delete;

 private:
  bool saved_;
};
bool force_serial();

// The Float32 paths. Each writes min(n, out_count) results; input, output
// and bias never overlap. The exact Gelu (with or without a bias) splits over
// the pool from 16K elements instead of the size rule above; the results are
// the same bits either way.
enum class FloatUnaryOp : uint8_t { Sqrt = 0, Erf = 1, Tanh = 2 };
void float_unary_f32_path(FloatUnaryOp op, const float* in, uint64_t n, float* out, uint64_t out_count);
void gelu_erf_f32(const float* in, uint64_t n, float* out, uint64_t out_count);
void gelu_tanh_f32(const float* in, uint64_t n, float* out, uint64_t out_count);
void quick_gelu_f32(float alpha, const float* in, uint64_t n, float* out, uint64_t out_count);
void bias_gelu_tanh_f32(const BiasRows& bias, const float* in, uint64_t n, float* out, uint64_t out_count);
void bias_gelu_erf_f32(const BiasRows& bias, const float* in, uint64_t n, float* out, uint64_t out_count);
void activation_body_exp(const float* in, uint64_t n, float* out, uint64_t out_count, float alpha);  // Celu
void activation_body_tanh(const float* in, uint64_t n, float* out, uint64_t out_count);              // Mish
// SiLU x / (1 + e^-x): whole groups of four through a clamped polynomial
// exponential, the rest (and every non-finite input) by the scalar formula.
// Always on the calling thread; out_count < n is a broken invariant.
void silu_f32(const float* in, uint64_t n, float* out, uint64_t out_count);
float silu_scalar(float x);
// Softplus maxNum(x, 0) + log1pf(expf(-|x|)) over n values, always on the
// calling thread.
void softplus_f32(const float* in, float* out, uint64_t n);
// sinf and cosf over n values, always on the calling thread.
void sin_f32(const float* in, float* out, uint64_t n);
void cos_f32(const float* in, float* out, uint64_t n);

}  // namespace ostrel::cpu::act
