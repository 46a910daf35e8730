// Front ends of the parametric activations (Elu, LeakyRelu, HardSigmoid,
// Selu, ThresholdedRelu, Swish, Silu, Celu, Mish) and of PRelu. Unlike the
// unary math family these keep a Float64 path in double precision.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ostrel/ep_api/device_buffer.h"
#include "ostrel/ep_cpu/kernels/activation/activation.h"
#include "ostrel/ep_cpu/kernels/activation/element_kernels.h"
#include "ostrel/ep_cpu/kernels/activation/exp_blocks.h"
#include "ostrel/ep_cpu/kernels/activation/front_end_common.h"
#include "ostrel/ep_cpu/kernels/activation/simd_loops.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ir/shape.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// ---------------------------------------------------------------- activation family

enum class FamilyKind : uint32_t { Elu, LeakyRelu, HardSigmoid, Selu, ThresholdedRelu, Swish, Silu, Celu, Mish };

constexpr std::string_view kFamilyNames[] = {"Elu",  "LeakyRelu", "HardSigmoid", "Selu", "ThresholdedRelu",
                                             "Swish", "Silu",      "Celu",        "Mish"};

// The element rules in T (float or double). The f32 forms of Silu, Celu and
// Mish go through the shared Float32 paths instead.
template <typename T>
T family_value(FamilyKind kind, T x, T a, T b) {
  switch (kind) {
    case FamilyKind::Elu:
      if constexpr (std::is_same_v<T, double>) return x >= 0 ? x : a * std::expm1(x);
      else return x >= 0 ? x : a * (std::exp(x) - T(1));
    case FamilyKind::LeakyRelu: return x < 0 ? a * x : x;
    case FamilyKind::HardSigmoid: {
      T v = a * x + b;
      v = v < 0 ? T(0) : v;
      return v > 1 ? T(1) : v;
    }
    // Scaled by alpha first, then by gamma: the order fixes the bits.
    case FamilyKind::Selu: return x > 0 ? x * b : ((std::exp(x) - T(1)) * a) * b;
    case FamilyKind::ThresholdedRelu: return x > a ? x : T(0);
    case FamilyKind::Swish: {
      // x times the logistic of u, with the exponential taken of a
      // non-positive argument so that it cannot overflow.
      const T u = x * a;
      if (u >= 0) return x * (T(1) / (T(1) + std::exp(-u)));
      // The limit, where the formula would give infinity times zero.
      if (u == -std::numeric_limits<T>::infinity()) return T(0);
      const T e = std::exp(u);
      return x * (e / (T(1) + e));
    }
    case FamilyKind::Silu: {
      if (x >= 0) return x / (T(1) + std::exp(-x));
      if (x == -std::numeric_limits<T>::infinity()) return T(0);
      const T e = std::exp(x);
      return x * e / (T(1) + e);
    }
    case FamilyKind::Celu: {
      if (std::isnan(x)) return x;
      return std::fmax(x, T(0)) + std::fmin(a * (std::exp(x / a) - T(1)), T(0));
    }
    case FamilyKind::Mish: return x * std::tanh(std::fmax(x, T(0)) + std::log1p(std::exp(-std::fabs(x))));
  }
  return x;
}

struct FamilyRecord {
  FamilyKind kind;
  float alpha = 0.0f;
  float beta = 0.0f;  // HardSigmoid beta, Selu gamma
};

// Elu, Selu and Swish need one expf per element, of a value v the rule
// materialises (x, or -|x * alpha| for Swish; 0 where the branch taken
// ignores it), which the exponential blocks take; the rule then combines x
// with e^v in the same order of operations as family_value.
void family_exp_f32(const FamilyRecord& r, const float* in, float* out, uint64_t n) {
  using act::F32x4;
  using act::map4;
  const float a = r.alpha, b = r.beta;
  const F32x4 zero{}, one = zero + 1.0f;
  const auto combine = [&](auto rule) {
    return [rule](const float* x, float* y, uint64_t len) { map4(x, y, len, rule); };
  };
  // A NaN keeps its own bits into the exponential.
  const auto x_or_zero = [zero](F32x4 v, F32x4) { return v > 0.0f ? zero : v; };
  switch (r.kind) {
    case FamilyKind::Elu:
      return act::exp_blocks(in, out, n, x_or_zero, combine([a](F32x4 v, F32x4 e) {
                               const F32x4 neg = a * (e - 1.0f);
                               return v >= 0.0f ? v : neg;
                             }));
    case FamilyKind::Selu:
      return act::exp_blocks(in, out, n, x_or_zero, combine([a, b](F32x4 v, F32x4 e) {
                               const F32x4 pos = v * b, neg = ((e - 1.0f) * a) * b;
                               return v > 0.0f ? pos : neg;
                             }));
    default:
      return act::exp_blocks(
          in, out, n,
          [a](F32x4 v, F32x4) {
            const F32x4 u = v * a;
            return u >= 0.0f ? -u : u;
          },
          combine([a, zero, one](F32x4 v, F32x4 e) {
            // x (1 / (1 + e)) or x (e / (1 + e)): one division, its numerator
            // chosen per lane.
            const F32x4 u = v * a;
            const F32x4 y = v * ((u >= 0.0f ? one : e) / (1.0f + e));
            // At u = -inf the limit 0, where the formula gives infinity times zero.
            return u == -std::numeric_limits<float>::infinity() ? zero : y;
          }));
  }
}

// Evaluates the f32 rule over n contiguous values; in and out are disjoint.
void family_f32(const FamilyRecord& r, const float* in, float* out, uint64_t n) {
  const auto& loops = act::activation_loops();
  switch (r.kind) {
    case FamilyKind::LeakyRelu: return loops.leaky_relu(in, out, n, r.alpha);
    case FamilyKind::HardSigmoid: return loops.hard_sigmoid(in, out, n, r.alpha, r.beta);
    case FamilyKind::ThresholdedRelu: return loops.thresholded_relu(in, out, n, r.alpha);
    case FamilyKind::Silu: return act::silu_f32(in, n, out, n);
    case FamilyKind::Celu: return act::activation_body_exp(in, n, out, n, r.alpha);
    case FamilyKind::Mish: return act::activation_body_tanh(in, n, out, n);
    case FamilyKind::Elu:
    case FamilyKind::Selu:
    case FamilyKind::Swish: return family_exp_f32(r, in, out, n);
    default:
      for (uint64_t i = 0; i < n; ++i) out[i] = family_value<float>(r.kind, in[i], r.alpha, r.beta);
  }
}

// Float32 input and output of one dense layout with non-negative strides,
// disjoint blocks: evaluated straight between the two memories.
bool family_direct(const FamilyRecord& r, const TensorView& in, const TensorViewMut& out) {
  if (r.kind == FamilyKind::Swish) return false;
  if (in.dtype != DataType::Float32 || out.dtype != DataType::Float32) return false;
  if (in.shape != out.shape || in.strides != out.strides || !ir::is_dense_layout(in.shape, in.strides)) return false;
  for (size_t a = 0; a < in.shape.size(); ++a) {
    if (in.shape[a] > 1 && in.strides[a] < 0) return false;
  }
  if (!ep::is_host_addressable(in.device) || !ep::is_host_addressable(out.device)) return false;
  const auto n = in.checked_numel();
  if (!n || *n == 0) return false;
  if (!in.check_access() || !out.check_access()) return false;
  const auto src = reinterpret_cast<uintptr_t>(in.base());
  const auto dst = reinterpret_cast<uintptr_t>(out.base());
  const uint64_t bytes = *n * 4;
  if (!(src + bytes <= dst || dst + bytes <= src)) return false;
  if (src % 4 != 0 || dst % 4 != 0) return false;
  const float* x = in.base_as<float>();
  float* y = out.base_as<float>();
  // Celu and Mish split their runs themselves; the others are split like
  // the other flat elementwise passes (each element alone, slices starting
  // on whole groups of sixteen, so the bits do not depend on the cut).
  if (r.kind == FamilyKind::Celu || r.kind == FamilyKind::Mish) {
    family_f32(r, x, y, *n);
  } else {
    split_flat_run(*n, 1, [&](uint64_t first, uint64_t end) { family_f32(r, x + first, y + first, end - first); });
  }
  return true;
}

class ActivationFamilyKernel final : public FrontEndKernel<ActivationFamilyKernel> {
 public:
  explicit ActivationFamilyKernel(FamilyRecord r) : r_(r) {}
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    const std::string_view name = kFamilyNames[static_cast<size_t>(r_.kind)];
    if (auto r = check_arity(name, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& in = inputs[0];
    if (family_direct(r_, in, outputs[0])) return {};
    if (in.dtype == DataType::Float64) {
      auto values = in.values_f64();
      if (!values) return tl::unexpected(values.error());
      for (double& x : *values) x = family_value<double>(r_.kind, x, r_.alpha, r_.beta);
      return outputs[0].write_f64(*values);
    }
    auto values = in.to_f32_values(name);
    if (!values) return tl::unexpected(values.error());
    std::vector<float> result(values->size());
    family_f32(r_, values->data(), result.data(), result.size());
    return outputs[0].write_from_f32(name, result);
  }
  const FamilyRecord& record() const { return r_; }

 private:
  FamilyRecord r_;
};

float attr_or(const KernelBuildArgs& args, std::string_view name, float fallback) {
  return float_attribute(args.node, name).value_or(fallback);
}

template <FamilyKind Kind>
EpResult<std::unique_ptr<ep::Kernel>> build_family(const KernelBuildArgs& args) {
  FamilyRecord r{Kind};
  switch (Kind) {
    case FamilyKind::Elu: r.alpha = attr_or(args, "alpha", 1.0f); break;
    case FamilyKind::LeakyRelu: r.alpha = attr_or(args, "alpha", std::bit_cast<float>(uint32_t{0x3C23D70A})); break;
    case FamilyKind::HardSigmoid:
      r.alpha = attr_or(args, "alpha", std::bit_cast<float>(uint32_t{0x3E4CCCCD}));
      r.beta = attr_or(args, "beta", 0.5f);
      break;
    case FamilyKind::Selu:
      r.alpha = attr_or(args, "alpha", std::bit_cast<float>(uint32_t{0x3FD62D7D}));
      r.beta = attr_or(args, "gamma", std::bit_cast<float>(uint32_t{0x3F867D5F}));
      break;
    case FamilyKind::ThresholdedRelu: r.alpha = attr_or(args, "alpha", 1.0f); break;
    case FamilyKind::Swish:
      r.alpha = attr_or(args, "alpha", 1.0f);
      // x * sigmoid(x) is SiLU, which has the faster path.
      if (r.alpha == 1.0f) r.kind = FamilyKind::Silu;
      break;
    case FamilyKind::Silu:
    case FamilyKind::Mish: break;
    case FamilyKind::Celu:
      r.alpha = attr_or(args, "alpha", 1.0f);
      // alpha 0 would divide by zero; it behaves as the default.
      if (r.alpha == 0.0f) r.alpha = 1.0f;
      break;
  }
  return std::unique_ptr<ep::Kernel>(std::make_unique<ActivationFamilyKernel>(r));
}

// ---------------------------------------------------------------- PRelu

// Row-major strides that read `slope` broadcast to `x_shape` (trailing axes
// aligned, extent 1 read with stride 0), or none when it does not broadcast.
std::optional<std::vector<uint64_t>> slope_strides(std::span<const uint64_t> slope, std::span<const uint64_t> x) {
  std::vector<uint64_t> strides(x.size(), 0);
  uint64_t step = 1;
  for (size_t j = slope.size(); j-- > 0;) {
    const size_t i = x.size() - slope.size() + j;
    if (slope[j] == x[i]) {
      strides[i] = slope[j] == 1 ? 0 : step;
    } else if (slope[j] != 1) {
      return std::nullopt;
    }
    step *= slope[j];
  }
  return strides;
}

// The slope gathered to X's element count, last axis fastest.
template <typename T>
std::vector<T> expand_slope(const std::vector<T>& slope, std::span<const uint64_t> x_shape,
                            std::span<const uint64_t> strides, uint64_t n) {
  std::vector<T> out(n);
  if (n == 0) return out;
  std::vector<uint64_t> idx(x_shape.size(), 0);
  uint64_t off = 0;
  for (uint64_t k = 0; k < n; ++k) {
    out[k] = slope[off];
    for (size_t a = x_shape.size(); a-- > 0;) {
      if (++idx[a] < x_shape[a]) {
        off += strides[a];
        break;
      }
      off -= strides[a] * (x_shape[a] - 1);
      idx[a] = 0;
    }
  }
  return out;
}

EpResult<std::vector<float>> read_as_f32(const TensorView& v, DataType x_type) {
  if (v.dtype != x_type) return tl::unexpected(operand_dtype_error("PRelu", v.dtype, x_type));
  switch (x_type) {
    case DataType::Float32: return v.values_f32();
    case DataType::Float16: {
      auto h = v.values_f16();
      if (!h) return tl::unexpected(h.error());
      std::vector<float> f(h->size());
      for (size_t i = 0; i < f.size(); ++i) f[i] = (*h)[i].to_f32();
      return f;
    }
    default: {
      auto h = v.values_bf16();
      if (!h) return tl::unexpected(h.error());
      std::vector<float> f(h->size());
      for (size_t i = 0; i < f.size(); ++i) f[i] = (*h)[i].to_f32();
      return f;
    }
  }
}

class PReluKernel final : public FrontEndKernel<PReluKernel> {
 public:
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("PRelu", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    const TensorView& slope = inputs[1];
    const TensorViewMut& out = outputs[0];
    if (x.dtype != DataType::Float32 && x.dtype != DataType::Float16 && x.dtype != DataType::Float64 &&
        x.dtype != DataType::BFloat16)
      return tl::unexpected(ep::unsupported_element_type_error("PRelu", x.dtype));
    if (out.shape != x.shape)
      return ep::kernel_failed(fmt::format("{}: output shape {} must match X shape {}", "PRelu", shape_text(out.shape),
                                           shape_text(x.shape)));
    if (slope.shape.size() > x.shape.size())
      return ep::kernel_failed(
          fmt::format("PRelu: slope rank {} exceeds X rank {}", slope.shape.size(), x.shape.size()));
    if (x.dtype == DataType::Float64) {
      auto xv = x.values_f64();
      if (!xv) return tl::unexpected(xv.error());
      if (slope.dtype != x.dtype) return tl::unexpected(operand_dtype_error("PRelu", slope.dtype, x.dtype));
      auto sv = slope.values_f64();
      if (!sv) return tl::unexpected(sv.error());
      auto s = broadcast(slope, x, *sv);
      if (!s) return tl::unexpected(s.error());
      for (size_t i = 0; i < xv->size(); ++i) {
        double& v = (*xv)[i];
        v = v >= 0 ? v : v * (*s)[i];
      }
      return out.write_f64(*xv);
    }
    auto xv = read_as_f32(x, x.dtype);
    if (!xv) return tl::unexpected(xv.error());
    auto sv = read_as_f32(slope, x.dtype);
    if (!sv) return tl::unexpected(sv.error());
    auto s = broadcast(slope, x, *sv);
    if (!s) return tl::unexpected(s.error());
    // The result overwrites X's own array.
    std::vector<float>& y = *xv;
    act::activation_loops().prelu(y.data(), s->data(), y.data(), std::min(y.size(), s->size()));
    y.resize(std::min(y.size(), s->size()));
    switch (x.dtype) {
      case DataType::Float32: return out.write_f32(y);
      case DataType::Float16: {
        std::vector<support::Float16> h(y.size());
        for (size_t i = 0; i < y.size(); ++i) h[i] = support::Float16::from_f32(y[i]);
        return out.write_f16(h);
      }
      default: {
        std::vector<support::BFloat16> h(y.size());
        for (size_t i = 0; i < y.size(); ++i) h[i] = support::BFloat16::from_f32(y[i]);
        return out.write_bf16(h);
      }
    }
  }

 private:
  template <typename T>
  static EpResult<std::vector<T>> broadcast(const TensorView& slope, const TensorView& x,
                                            const std::vector<T>& values) {
    auto strides = slope_strides(slope.shape, x.shape);
    if (!strides)
      return ep::kernel_failed(fmt::format("PRelu: slope shape {} is not unidirectionally broadcastable to X shape {}",
                                           shape_text(slope.shape), shape_text(x.shape)));
    return expand_slope(values, x.shape, *strides, x.numel());
  }
};

}  // namespace

std::unique_ptr<ep::KernelFactory> elu_kernel_factory() { return make_front_end_factory(&build_family<FamilyKind::Elu>, 1); }
std::unique_ptr<ep::KernelFactory> leaky_relu_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::LeakyRelu>, 1);
}
std::unique_ptr<ep::KernelFactory> hard_sigmoid_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::HardSigmoid>, 1);
}
std::unique_ptr<ep::KernelFactory> selu_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::Selu>, 6);
}
std::unique_ptr<ep::KernelFactory> thresholded_relu_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::ThresholdedRelu>, 10);
}
std::unique_ptr<ep::KernelFactory> swish_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::Swish>, 24);
}
std::unique_ptr<ep::KernelFactory> silu_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::Silu>, 1);
}
std::unique_ptr<ep::KernelFactory> celu_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::Celu>, 12);
}
std::unique_ptr<ep::KernelFactory> mish_kernel_factory() {
  return make_front_end_factory(&build_family<FamilyKind::Mish>, 18);
}
std::unique_ptr<ep::KernelFactory> prelu_kernel_factory() {
  return make_front_end_factory(&build_plain_kernel<PReluKernel>, 16);
}

}  // namespace ostrel::cpu
