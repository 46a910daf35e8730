// Front ends of Relu, the Gelu family, Sqrt, Erf, Tanh and the unary math
// operators.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/activation/activation.h"
#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"
#include "ostrel/ep_cpu/kernels/activation/front_end_common.h"
#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/parallel/task_runtime/dispatch_ledger.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"
#include "ostrel/ir/shape.h"

namespace ostrel::cpu {
namespace {

using act::ByteRange;
using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// The element count of input 0 known at creation (saturating, at least 1):
// a sizing hint for the planner.
std::optional<uint64_t> element_hint(const KernelBuildArgs& args) {
  // Without recorded input shapes there is no hint at all, which is different from the hint of 1
  // that an empty tensor gets.
  if (args.input_shapes.empty()) return std::nullopt;
  uint64_t p = 1;
  for (uint64_t d : args.input_shapes[0]) {
    // On overflow the builtin still stores the wrapped product in p, so p has to be overwritten.
    // Once at UINT64_MAX it stays there for later dimensions of 1 or more, while a 0 still brings
    // it down to 0: {2^40, 2^40, 2} ends at UINT64_MAX, {2^40, 2^40, 0} at 0.
    if (__builtin_mul_overflow(p, d, &p)) p = UINT64_MAX;
  }
  // A shape such as {0, 4} multiplies to 0 and is raised to 1; a shape with no dimensions keeps
  // the starting 1.
  return std::max<uint64_t>(p, 1);
}

// Base for kernels that report an element count. The constructors know nothing of the hint: the
// build functions below write hint_ once the object exists, which is why the field is public.
template <typename Self>
class HintedKernel : public FrontEndKernel<Self> {
 public:
  std::optional<uint64_t> size_hint() const override { return hint_; }
  // Empty until a build function sets it, and left empty when the input shapes are not known at
  // creation.
  std::optional<uint64_t> hint_;
};

// ---------------------------------------------------------------- Relu

// Input and output of one float type with identical shapes and identical
// dense, non-negative strides: clamp the block in one pass. The two blocks
// must be the same memory or disjoint. None when the case does not apply.
std::optional<EpResult<void>> relu_same_layout(const TensorView& in, const TensorViewMut& out) {
  // A none from here on means only that the staged road in ReluKernel::execute has to do the work;
  // it is not an error. No test below writes to the output, so giving up at any of them leaves it
  // untouched.
  if (in.dtype != out.dtype) return std::nullopt;
  if (in.dtype != DataType::Float32 && in.dtype != DataType::Float16 && in.dtype != DataType::BFloat16)
    return std::nullopt;
  // Strides are compared as they stand, so two layouts that differ only in the stride of a size-1
  // axis are declined too and take the staged road.
  if (in.shape != out.shape || in.strides != out.strides || !ir::is_dense_layout(in.shape, in.strides))
    return std::nullopt;
  // The pass walks upward from the base pointer, while a negative stride would put elements below
  // it. An axis of size 1 is never stepped along, so its stride does not matter.
  for (size_t a = 0; a < in.shape.size(); ++a) {
    if (in.shape[a] > 1 && in.strides[a] < 0) return std::nullopt;
  }
  if (!ep::is_host_addressable(in.device) || !ep::is_host_addressable(out.device)) return std::nullopt;
  const auto n = in.checked_numel();
  if (!n) return std::nullopt;
  // Nothing to write, so the call is done before any address is looked at.
  if (*n == 0) return EpResult<void>{};
  if (!in.check_access() || !out.check_access()) return std::nullopt;
  const uint64_t width = ep::element_width(in.dtype);
  const auto src = reinterpret_cast<uintptr_t>(in.base());
  const auto dst = reinterpret_cast<uintptr_t>(out.base());
  const uint64_t bytes = *n * width;  // inside both allocations, so no overflow
  // Touching blocks count as disjoint: with src = 1000 and 64 bytes, dst = 1064 is accepted and
  // dst = 1000 is the in-place case, but dst = 1032 is declined. With a partial overlap, one slice
  // could overwrite input that another slice has not read yet.
  if (src != dst && !(src + bytes <= dst || dst + bytes <= src)) return std::nullopt;
  // The loops below go through float or uint16_t pointers, so both blocks must be aligned to the
  // element width.
  if (src % width != 0 || dst % width != 0) return std::nullopt;
  if (in.dtype == DataType::Float32) {
    const float* s = in.base_as<float>();
    float* d = out.base_as<float>();
    const auto relu = act::activation_loops().relu;
    // A memory-bound pass like the elementwise runs, split as they are;
    // each slice is independent, also when input and output are one buffer.
    split_flat_run(*n, 1, [&](uint64_t first, uint64_t end) { relu(s + first, d + first, end - first); });
  } else {
    // Both 16-bit formats share one loop over raw bit patterns, and the infinity pattern is what
    // tells it the format: five exponent bits set for Float16, eight for BFloat16. In either
    // format a magnitude above this pattern is a NaN.
    const uint16_t infinity = in.dtype == DataType::Float16 ? 0x7C00 : 0x7F80;
    const auto* s = in.base_as<uint16_t>();
    auto* d = out.base_as<uint16_t>();
    const auto relu = act::activation_loops().relu_half;
    split_flat_run(*n, 1, [&](uint64_t first, uint64_t end) { relu(s + first, d + first, end - first, infinity); });
  }
  return EpResult<void>{};
}

// Clamps negative values to zero by one of two roads: the direct pass over matching layouts, or a
// staged copy through f32 for everything that pass declines.
class ReluKernel final : public HintedKernel<ReluKernel> {
 public:
  // The same-layout pass reads each element before writing it.
  bool can_compute_in_place(size_t input_index) const override { return input_index == 0; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Relu", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    // Two layers are unwrapped here: an empty optional means the direct pass did not apply, while
    // a filled one holds the final result of the call. The arity check has to come first, as it is
    // what makes index 0 valid.
    if (auto done = relu_same_layout(inputs[0], outputs[0])) return *done;
    auto values = inputs[0].to_f32_values("Relu");
    if (!values) return tl::unexpected(values.error());
    // The clamp works on a copy of its own, so the write below cannot disturb values still to be
    // read, even where input and output partly overlap.
    std::vector<float> buf(values->span().begin(), values->span().end());
    // NaN and -0.0 are not below zero and pass unchanged.
    for (float& x : buf) x = 0.0f > x ? 0.0f : x;
    return outputs[0].write_from_f32("Relu", buf);
  }
};

// ---------------------------------------------------------------- Gelu family

class GeluKernel final : public HintedKernel<GeluKernel> {
 public:
  // The form is fixed when the kernel is built; execute only reads it, so one kernel computes the
  // same form on every call.
  explicit GeluKernel(bool tanh_form) : tanh_form_(tanh_form) {}
  // Every body reads an element before it writes the same index, so the
  // output may take over the input's buffer: the feed-forward activation
  // then needs no second buffer of the product's size.
  bool can_compute_in_place(size_t input_index) const override { return input_index == 0; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Gelu", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    // One scratch buffer per thread, kept between calls, so that concurrent execute calls on one
    // kernel do not share it. The lambda below must reach the values through `values` and not by
    // naming `wide`: on another thread that name would mean that thread's own buffer.
    thread_local AlignedFloats wide;
    auto values = f32_values_kept(inputs[0], wide, "Gelu");
    if (!values) return tl::unexpected(values.error());
    const uint64_t n = values->size();
    // Input length and output count are passed separately, since the count is supplied by whoever
    // calls the body: n in the in-place case, store_f32_results otherwise.
    auto body = [&](float* out, uint64_t count) {
      if (tanh_form_)
        act::gelu_tanh_f32(values->data(), n, out, count);
      else
        act::gelu_erf_f32(values->data(), n, out, count);
    };
    // Output and input one and the same Float32 buffer: computed straight
    // over it (and split like the direct write), the same values as staged.
    if (n > 0 && outputs[0].base_as<float>() == values->data()) {
      // The list of inputs is empty on purpose: the input is the output buffer itself, so naming
      // it would fail the disjointness test. If the view is refused all the same, control falls
      // through to the general store below, which does get the input's range.
      if (ep::output_view_disjoint_from_inputs(outputs[0], n, std::span<const ByteRange>())) {
        // Checked before the body runs, so a bad output view is reported with the shared buffer
        // still holding the input.
        if (auto r = outputs[0].validate(); !r) return r;
        body(outputs[0].base_as<float>(), n);
        return {};
      }
    }
    // The range covers the memory the body really reads, taken from `values` and not from the
    // input view, so an overlap with the output is judged against the right block.
    const ByteRange ranges[] = {act::f32_range(values->data(), n)};
    return act::store_f32_results("Gelu", outputs[0], n, ranges, body);
  }
  bool tanh_form() const { return tanh_form_; }

 private:
  bool tanh_form_;
};

// Built on FrontEndKernel directly, so unlike GeluKernel it carries no size hint and does not
// offer to reuse the input's buffer.
class QuickGeluKernel final : public FrontEndKernel<QuickGeluKernel> {
 public:
  explicit QuickGeluKernel(float alpha) : alpha_(alpha) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("QuickGelu", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    // Types are checked before the input is turned into f32 values, so a refused type costs no
    // conversion.
    if (auto r = act::check_bias_activation_dtypes("QuickGelu", inputs, outputs); !r) return r;
    auto values = inputs[0].to_f32_values("QuickGelu");
    if (!values) return tl::unexpected(values.error());
    const uint64_t n = values->size();
    const ByteRange ranges[] = {act::f32_range(values->data(), n)};
    return act::store_f32_results("QuickGelu", outputs[0], n, ranges, [&](float* out, uint64_t count) {
      act::quick_gelu_f32(alpha_, values->data(), n, out, count);
    });
  }
  float alpha() const { return alpha_; }

 private:
  float alpha_;
};

// X plus a bias along the last axis, then a Gelu form: BiasGelu (exact form,
// bias required) and FastGelu (tanh form, bias optional).
EpResult<void> bias_gelu_compute(std::string_view op, bool bias_required, std::span<const TensorView> inputs,
                                 std::span<TensorViewMut> outputs) {
  // Fewest inputs, most inputs, outputs: {2, 2, 1} when the bias is required and {1, 2, 1} when it
  // is optional.
  const Arity arity{bias_required ? size_t{2} : size_t{1}, 2, 1};
  if (auto r = check_arity(op, arity, inputs.size(), outputs.size()); !r) return r;
  if (auto r = act::check_bias_activation_dtypes(op, inputs, outputs); !r) return r;
  auto x = inputs[0].to_f32_values(op);
  if (!x) return tl::unexpected(x.error());
  const uint64_t n = x->size();
  // A left-out optional bias arrives without data and counts as none.
  const bool has_bias = inputs.size() == 2 && (bias_required || inputs[1].data != nullptr);
  // Only the optional-bias operator can get here: with a required bias the arity check has ensured
  // two inputs, which makes has_bias true. That is why the tanh form is called without a test.
  if (!has_bias) {
    const ByteRange ranges[] = {act::f32_range(x->data(), n)};
    return act::store_f32_results(op, outputs[0], n, ranges,
                                  [&](float* out, uint64_t count) { act::gelu_tanh_f32(x->data(), n, out, count); });
  }
  auto bias = inputs[1].to_f32_values(op);
  if (!bias) return tl::unexpected(bias.error());
  // Checks the bias length against the shape of X and yields the row length used below. For X of
  // shape {2, 3, 4} with a bias of 4 values, the 24 elements are six rows of 4, each with the same
  // bias added.
  auto width = act::check_bias_shape(inputs[0].shape, bias->size(), op);
  if (!width) return tl::unexpected(width.error());
  // A zero row length is kept away from the row code. The exact form writes an empty result, and
  // the tanh form goes on as if the bias had been left out.
  if (*width == 0) {
    if (bias_required) return outputs[0].write_from_f32(op, {});
    const ByteRange ranges[] = {act::f32_range(x->data(), n)};
    return act::store_f32_results(op, outputs[0], n, ranges,
                                  [&](float* out, uint64_t count) { act::gelu_tanh_f32(x->data(), n, out, count); });
  }
  // The rows only point into `bias`, which therefore has to stay alive until the store has
  // returned.
  const act::BiasRows rows{*width, bias->data()};
  // Both X and the bias are read while the output is written, so both ranges are declared. With
  // only X listed, an output lying over the bias would go unnoticed.
  const ByteRange ranges[] = {act::f32_range(x->data(), n), act::f32_range(bias->data(), *width)};
  return act::store_f32_results(op, outputs[0], n, ranges, [&](float* out, uint64_t count) {
    // The flag also chooses the formula: a required bias means the erf form, an optional one the
    // tanh form. A new operator with another pairing would need a second parameter.
    if (bias_required)
      act::bias_gelu_erf_f32(rows, x->data(), n, out, count);
    else
      act::bias_gelu_tanh_f32(rows, x->data(), n, out, count);
  });
}

// Holds no state; the `true` it passes both demands the second input and selects the exact form.
class BiasGeluKernel final : public FrontEndKernel<BiasGeluKernel> {
 public:
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return bias_gelu_compute("BiasGelu", true, inputs, outputs);
  }
};

class FastGeluKernel final : public FrontEndKernel<FastGeluKernel> {
 public:
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    return bias_gelu_compute("FastGelu", false, inputs, outputs);
  }
};

// ---------------------------------------------------------------- Sqrt, Erf, Tanh

constexpr std::string_view kFloatUnaryNames[] = {"Sqrt", "Erf", "Tanh"};

// One class for three operators, with the operator fixed at creation. Float64 input is worked off
// element by element inside execute, and everything else goes through f32 values and the shared
// store.
class FloatUnaryKernel final : public HintedKernel<FloatUnaryKernel> {
 public:
  explicit FloatUnaryKernel(act::FloatUnaryOp op) : op_(op) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    // The enumerator's value is used as an index without a bounds check, so the name table must
    // follow the numbering of FloatUnaryOp, and a new operator needs its name there.
    const std::string_view name = kFloatUnaryNames[static_cast<size_t>(op_)];
    if (auto r = check_arity(name, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    if (inputs[0].dtype == DataType::Float64) {
      // Narrowed to f32, computed there, widened back.
      auto values = inputs[0].values_f64();
      if (!values) return tl::unexpected(values.error());
      for (double& v : *values) {
        // The Float64 result carries only single precision: an input of 1 + 2^-40 becomes 1.0f
        // here, so its square root comes out as exactly 1.
        const float x = static_cast<float>(v);
        switch (op_) {
          // As x is a float, this picks the float overload; the result is already rounded to f32
          // when it is widened into v. Tanh below works the same way.
          case act::FloatUnaryOp::Sqrt: v = std::sqrt(x); break;
          // Erf is evaluated in double and then rounded once to f32. A NaN input gives one fixed
          // quiet NaN, so its sign and payload do not reach the output.
          case act::FloatUnaryOp::Erf:
            v = std::isnan(x) ? std::bit_cast<double>(uint64_t{0x7FF8000000000000})
                              : static_cast<double>(static_cast<float>(std::erf(static_cast<double>(x))));
            break;
          case act::FloatUnaryOp::Tanh: v = std::tanh(x); break;
        }
      }
      return outputs[0].write_f64(*values);
    }
    // This buffer is separate from the one in GeluKernel, but all three operators share it on a
    // given thread. Its contents therefore hold only for the current call.
    thread_local AlignedFloats wide;
    auto values = f32_values_kept(inputs[0], wide, name);
    if (!values) return tl::unexpected(values.error());
    const uint64_t n = values->size();
    const ByteRange ranges[] = {act::f32_range(values->data(), n)};
    return act::store_f32_results(name, outputs[0], n, ranges, [&](float* out, uint64_t count) {
      act::float_unary_f32_path(op_, values->data(), n, out, count);
    });
  }

 private:
  act::FloatUnaryOp op_;
};

// ---------------------------------------------------------------- unary math

enum class UnaryMathKind : uint8_t {
  // The values double as indexes into kUnaryMathNames, so an enumerator inserted here has to go
  // into the same place there.
  Abs, Neg, Reciprocal, Exp, Log, Sign, Floor, Ceil, Round, Sin, Cos, Sigmoid,
  Softplus, Softsign, Acos, Acosh, Asin, Asinh, Atan, Atanh, Cosh, Sinh, Tan,
};

// Looked up by enumerator value: Sigmoid is 11, and entry 11 is "Sigmoid". A list out of step
// would still compile and put the wrong operator name in the messages.
constexpr std::string_view kUnaryMathNames[] = {
    "Abs", "Neg", "Reciprocal", "Exp", "Log", "Sign", "Floor", "Ceil", "Round", "Sin", "Cos", "Sigmoid",
    "Softplus", "Softsign", "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Cosh", "Sinh", "Tan",
};

// Plain loop on the calling thread, for functions that have no kernel of their own here. Each
// element is read before the same index is written, so `in` may be `out`.
template <typename F>
void map_serial(const float* in, float* out, uint64_t n, F f) {
  for (uint64_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// Sends one operator to its f32 loop. Some go through the shared activation path, which gets both
// lengths; the rest get the smaller length worked out here. Neg must also work with `in` equal to
// `out`, because negate_into_output calls it that way.
void unary_dispatch(UnaryMathKind op, const float* in, uint64_t n, float* out, uint64_t out_count) {
  using act::ActivationKind;
  auto kind = [&](ActivationKind k) { act::activation_f32_path(k, act::KindParam{}, in, n, out, out_count); };
  // The shorter side decides, so neither buffer is overrun: 10 inputs with room for 8 outputs
  // gives 8.
  const uint64_t m = std::min(n, out_count);
  // Noted ahead of the switch because every case returns, so one call here covers all operators.
  note_f32_dispatch(DispatchKind::Elementwise, n, 1, 1);
  // There is no default case: an enumerator without a case of its own would leave the output
  // unwritten.
  switch (op) {
    case UnaryMathKind::Abs: return kind(ActivationKind::Abs);
    case UnaryMathKind::Neg: return kind(ActivationKind::Neg);
    case UnaryMathKind::Reciprocal: return kind(ActivationKind::Reciprocal);
    case UnaryMathKind::Exp: return kind(ActivationKind::Exp);
    case UnaryMathKind::Log: return kind(ActivationKind::Log);
    case UnaryMathKind::Sign: return kind(ActivationKind::Sign);
    case UnaryMathKind::Floor: return kind(ActivationKind::Floor);
    case UnaryMathKind::Ceil: return kind(ActivationKind::Ceil);
    case UnaryMathKind::Round: return kind(ActivationKind::Round);
    case UnaryMathKind::Sigmoid: return kind(ActivationKind::Sigmoid);
    case UnaryMathKind::Softsign: return kind(ActivationKind::Softsign);
    case UnaryMathKind::Sin: return act::sin_f32(in, out, m);
    case UnaryMathKind::Cos: return act::cos_f32(in, out, m);
    // From here on the lambdas take a float, so the float overloads of the library functions are
    // chosen and no element passes through double.
    case UnaryMathKind::Tan: return map_serial(in, out, m, [](float x) { return std::tan(x); });
    case UnaryMathKind::Asin: return map_serial(in, out, m, [](float x) { return std::asin(x); });
    case UnaryMathKind::Acos: return map_serial(in, out, m, [](float x) { return std::acos(x); });
    case UnaryMathKind::Atan: return map_serial(in, out, m, [](float x) { return std::atan(x); });
    case UnaryMathKind::Sinh: return map_serial(in, out, m, [](float x) { return std::sinh(x); });
    case UnaryMathKind::Cosh: return map_serial(in, out, m, [](float x) { return std::cosh(x); });
    case UnaryMathKind::Asinh: return map_serial(in, out, m, [](float x) { return std::asinh(x); });
    case UnaryMathKind::Acosh: return map_serial(in, out, m, [](float x) { return std::acosh(x); });
    // Uses atanh(x) = log1p(2x / (1 - x)) / 2, which keeps precision near zero. For x = 0.5 the
    // quotient is 1 / 0.5 = 2, and half of ln 3 is about 0.549. At 1 the division gives infinity,
    // at -1 log1p(-1) gives minus infinity, and beyond ±1 the result is NaN.
    case UnaryMathKind::Atanh:
      return map_serial(in, out, m, [](float x) { return 0.5f * std::log1p((x + x) / (1.0f - x)); });
    case UnaryMathKind::Softplus: return act::softplus_f32(in, out, m);
  }
}

// Neg, and Abs of the negative values, as two's-complement negation that
// wraps (the most negative value stays). Integer Abs is what T5's exported
// relative-position buckets take of their Int64 distances.
template <typename T, typename U>
EpResult<void> negate_integers(EpResult<std::vector<T>> values, const TensorViewMut& out,
                               EpResult<void> (TensorViewMut::*write)(std::span<const T>) const, bool only_negative) {
  // The read result is taken unopened, so callers can pass values_i32() or values_i64() straight
  // in and a read error comes back from here.
  if (!values) return tl::unexpected(values.error());
  // The subtraction is done in the unsigned type, where wrapping is defined; negating the most
  // negative signed value directly would be undefined. For Int32, -5 becomes 4294967291 and 0
  // minus that wraps to 5, while -2147483648 maps to itself, so Abs can return a negative number.
  for (T& v : *values)
    if (!only_negative || v < 0) v = static_cast<T>(U{0} - static_cast<U>(v));
  return (out.*write)(*values);
}

// A strided Float32 input (the rotated half of a rotary embedding) gathered
// straight into a dense output apart from its allocation and negated there:
// the bits of the staged road, without its copy. None when it does not apply.
std::optional<EpResult<void>> negate_into_output(const TensorView& in, const TensorViewMut& output) {
  // A view that fails its checks is not reported here: none sends it to the general road in
  // execute.
  if (in.is_contiguous() || !in.validate() || !in.check_access()) return std::nullopt;
  const auto n = in.checked_numel();
  const auto begin = reinterpret_cast<uintptr_t>(in.data);
  // The whole allocation is taken as the input's range, not just the elements the strides reach.
  // That may decline an output lying in a gap between them, but it needs no walk over the strides.
  const act::ByteRange allocation[] = {{begin, begin + in.data_len}};
  // The sum is tested for wrap-around, since a wrapped end would make the range meaningless. Empty
  // inputs are left to the general road too.
  if (!n || *n == 0 || begin + in.data_len < begin || !ep::output_view_disjoint_from_inputs(output, *n, allocation) ||
      !output.validate())
    return std::nullopt;
  float* out = output.base_as<float>();
  // From this step on the output is being written, so a failure is returned as the result of the
  // call and no longer as none. The span is in bytes: 6 elements make 24.
  if (auto r = in.copy_contiguous_to(std::span(reinterpret_cast<std::byte*>(out), *n * sizeof(float))); !r) return r;
  // The gathered values already lie in the output, so the negation runs over them in place.
  unary_dispatch(UnaryMathKind::Neg, out, *n, out, *n);
  return EpResult<void>{};
}

// Tries the special roads first, integer Neg and Abs and then strided Float32 Neg, and sends
// whatever is left through f32 values and unary_dispatch.
class UnaryMathKernel final : public FrontEndKernel<UnaryMathKernel> {
 public:
  explicit UnaryMathKernel(UnaryMathKind op) : op_(op) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    const std::string_view name = kUnaryMathNames[static_cast<size_t>(op_)];
    if (auto r = check_arity(name, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& in = inputs[0];
    // These two have an exact integer road for Int32 and Int64. Through f32, with its 24
    // significant bits, 16777217 would come back as 16777216.
    const bool integer_sign = op_ == UnaryMathKind::Neg || op_ == UnaryMathKind::Abs;
    if (integer_sign && in.dtype == DataType::Int32)
      return negate_integers<int32_t, uint32_t>(in.values_i32(), outputs[0], &TensorViewMut::write_i32,
                                                op_ == UnaryMathKind::Abs);
    if (integer_sign && in.dtype == DataType::Int64)
      return negate_integers<int64_t, uint64_t>(in.values_i64(), outputs[0], &TensorViewMut::write_i64,
                                                op_ == UnaryMathKind::Abs);
    if (op_ == UnaryMathKind::Neg && in.dtype == DataType::Float32) {
      if (auto done = negate_into_output(in, outputs[0])) return *done;
    }
    auto values = in.to_f32_values(name);
    if (!values) return tl::unexpected(values.error());
    const uint64_t n = values->size();
    const ByteRange ranges[] = {act::f32_range(values->data(), n)};
    return act::store_f32_results(name, outputs[0], n, ranges, [&](float* out, uint64_t count) {
      unary_dispatch(op_, values->data(), n, out, count);
    });
  }

 private:
  UnaryMathKind op_;
};

// ---------------------------------------------------------------- factories

template <typename K, auto... Args>
EpResult<std::unique_ptr<ep::Kernel>> build_hinted(const KernelBuildArgs& args) {
  // The constructor arguments are template parameters, so each combination is a function of its
  // own whose address can be handed to the factory. A value known only from the node cannot be
  // passed this way.
  auto k = std::make_unique<K>(Args...);
  k->hint_ = element_hint(args);
  return std::unique_ptr<ep::Kernel>(std::move(k));
}

// The form depends on a node attribute read at run time, so build_hinted cannot be used and its
// steps are repeated here. Only the exact string "tanh" selects the tanh form; a missing attribute
// or any other string gives the erf form without an error.
EpResult<std::unique_ptr<ep::Kernel>> build_gelu_approximate(const KernelBuildArgs& args) {
  const auto approximate = string_attribute(args.node, "approximate");
  auto k = std::make_unique<GeluKernel>(approximate.has_value() && *approximate == "tanh");
  k->hint_ = element_hint(args);
  return std::unique_ptr<ep::Kernel>(std::move(k));
}

EpResult<std::unique_ptr<ep::Kernel>> build_quick_gelu(const KernelBuildArgs& args) {
  // 1.702 as the f32 0x3FD9DB23.
  const float alpha = float_attribute(args.node, "alpha").value_or(std::bit_cast<float>(uint32_t{0x3FD9DB23}));
  return std::unique_ptr<ep::Kernel>(std::make_unique<QuickGeluKernel>(alpha));
}

// The operator is a template parameter because the factory takes a function and has no place for
// an extra value. The build arguments go unused, so these kernels report no size hint from here.
template <UnaryMathKind Op>
EpResult<std::unique_ptr<ep::Kernel>> build_unary_math(const KernelBuildArgs&) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<UnaryMathKernel>(Op));
}

template <UnaryMathKind Op>
std::unique_ptr<ep::KernelFactory> unary_math_factory() {
  return make_front_end_factory(&build_unary_math<Op>);
}

}  // namespace

std::unique_ptr<ep::KernelFactory> relu_kernel_factory() { return make_front_end_factory(&build_hinted<ReluKernel>, 1); }
// The form is set to erf at compile time and no attribute is looked at; the factory below is the
// one that reads "approximate".
std::unique_ptr<ep::KernelFactory> gelu_kernel_factory() {
  return make_front_end_factory(&build_hinted<GeluKernel, false>, 1);
}
std::unique_ptr<ep::KernelFactory> gelu_approximate_kernel_factory() {
  return make_front_end_factory(&build_gelu_approximate, 20);
}
std::unique_ptr<ep::KernelFactory> quick_gelu_kernel_factory() { return make_front_end_factory(&build_quick_gelu, 1); }
std::unique_ptr<ep::KernelFactory> bias_gelu_kernel_factory() {
  return make_front_end_factory(&build_plain_kernel<BiasGeluKernel>, 1);
}
std::unique_ptr<ep::KernelFactory> fast_gelu_kernel_factory() {
  return make_front_end_factory(&build_plain_kernel<FastGeluKernel>, 1);
}
std::unique_ptr<ep::KernelFactory> sqrt_kernel_factory() {
  return make_front_end_factory(&build_hinted<FloatUnaryKernel, act::FloatUnaryOp::Sqrt>, 1);
}
std::unique_ptr<ep::KernelFactory> erf_kernel_factory() {
  return make_front_end_factory(&build_hinted<FloatUnaryKernel, act::FloatUnaryOp::Erf>, 1);
}
std::unique_ptr<ep::KernelFactory> tanh_kernel_factory() {
  return make_front_end_factory(&build_hinted<FloatUnaryKernel, act::FloatUnaryOp::Tanh>, 1);
}

// One factory per UnaryMathKind from here to the end. A new operator needs its enumerator, the
// name at the same index, a case in unary_dispatch and a line here.
std::unique_ptr<ep::KernelFactory> abs_kernel_factory() { return unary_math_factory<UnaryMathKind::Abs>(); }
std::unique_ptr<ep::KernelFactory> neg_kernel_factory() { return unary_math_factory<UnaryMathKind::Neg>(); }
std::unique_ptr<ep::KernelFactory> reciprocal_kernel_factory() { return unary_math_factory<UnaryMathKind::Reciprocal>(); }
std::unique_ptr<ep::KernelFactory> exp_kernel_factory() { return unary_math_factory<UnaryMathKind::Exp>(); }
std::unique_ptr<ep::KernelFactory> log_kernel_factory() { return unary_math_factory<UnaryMathKind::Log>(); }
std::unique_ptr<ep::KernelFactory> sign_kernel_factory() { return unary_math_factory<UnaryMathKind::Sign>(); }
std::unique_ptr<ep::KernelFactory> floor_kernel_factory() { return unary_math_factory<UnaryMathKind::Floor>(); }
std::unique_ptr<ep::KernelFactory> ceil_kernel_factory() { return unary_math_factory<UnaryMathKind::Ceil>(); }
std::unique_ptr<ep::KernelFactory> round_kernel_factory() { return unary_math_factory<UnaryMathKind::Round>(); }
std::unique_ptr<ep::KernelFactory> sin_kernel_factory() { return unary_math_factory<UnaryMathKind::Sin>(); }
std::unique_ptr<ep::KernelFactory> cos_kernel_factory() { return unary_math_factory<UnaryMathKind::Cos>(); }
std::unique_ptr<ep::KernelFactory> sigmoid_kernel_factory() { return unary_math_factory<UnaryMathKind::Sigmoid>(); }
std::unique_ptr<ep::KernelFactory> softplus_kernel_factory() { return unary_math_factory<UnaryMathKind::Softplus>(); }
std::unique_ptr<ep::KernelFactory> softsign_kernel_factory() { return unary_math_factory<UnaryMathKind::Softsign>(); }
std::unique_ptr<ep::KernelFactory> acos_kernel_factory() { return unary_math_factory<UnaryMathKind::Acos>(); }
std::unique_ptr<ep::KernelFactory> acosh_kernel_factory() { return unary_math_factory<UnaryMathKind::Acosh>(); }
std::unique_ptr<ep::KernelFactory> asin_kernel_factory() { return unary_math_factory<UnaryMathKind::Asin>(); }
std::unique_ptr<ep::KernelFactory> asinh_kernel_factory() { return unary_math_factory<UnaryMathKind::Asinh>(); }
std::unique_ptr<ep::KernelFactory> atan_kernel_factory() { return unary_math_factory<UnaryMathKind::Atan>(); }
std::unique_ptr<ep::KernelFactory> atanh_kernel_factory() { return unary_math_factory<UnaryMathKind::Atanh>(); }
std::unique_ptr<ep::KernelFactory> cosh_kernel_factory() { return unary_math_factory<UnaryMathKind::Cosh>(); }
std::unique_ptr<ep::KernelFactory> sinh_kernel_factory() { return unary_math_factory<UnaryMathKind::Sinh>(); }
std::unique_ptr<ep::KernelFactory> tan_kernel_factory() { return unary_math_factory<UnaryMathKind::Tan>(); }

}  // namespace ostrel::cpu
