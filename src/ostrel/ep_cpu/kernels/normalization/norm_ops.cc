// BatchNormalization (inference form) and LpNormalization. Float32,
// Float16 and BFloat16 compute in single precision, Float64 in double; the
// readers refuse parameters of another element type than X's.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/normalization/batch_norm_rows.h"
#include "ostrel/ep_cpu/kernels/normalization/norm_common.h"
#include "ostrel/ep_cpu/kernels/normalization/normalization.h"
#include "ostrel/ep_cpu/kernels/normalization/row_kernels.h"

namespace ostrel::cpu {
namespace {

using ir::DataType;

// One input in the compute type of the path chosen by `path` (X's type):
// Float32 values of a Float32, Float16 or BFloat16 path, Float64 values of
// the Float64 path.
template <typename T>
ep::EpResult<std::vector<T>> read_path_values(std::string_view op, DataType path, const ep::TensorView& view) {
  if (view.dtype != path) return tl::unexpected(operand_dtype_error(op, view.dtype, path));
  if constexpr (std::is_same_v<T, double>) {
    return view.values_f64();
  } else {
    if (path == DataType::Float32) return view.values_f32();
    auto widen = [](const auto& halves, void (*convert)(const uint16_t*, float*, size_t)) -> std::vector<float> {
      std::vector<uint16_t> bits(halves.size());
      for (size_t i = 0; i < halves.size(); ++i) bits[i] = halves[i].bits;
      std::vector<float> out(bits.size());
      convert(bits.data(), out.data(), bits.size());
      return out;
    };
    if (path == DataType::Float16) {
      auto h = view.values_f16();
      if (!h) return tl::unexpected(h.error());
      return widen(*h, &ep::convert_f16_to_f32);
    }
    auto b = view.values_bf16();
    if (!b) return tl::unexpected(b.error());
    return widen(*b, &ep::convert_bf16_to_f32);  // signalling NaNs arrive quiet
  }
}

// A finished result into an output of the path's type (narrowed for the
// 16-bit types); the typed writer checks the output's type and count.
template <typename T>
ep::EpResult<void> write_path_values(DataType path, const ep::TensorViewMut& out, const std::vector<T>& values) {
  if constexpr (std::is_same_v<T, double>) {
    return out.write_f64(values);
  } else {
    if (path == DataType::Float32) return out.write_f32(values);
    std::vector<uint16_t> bits(values.size());
    if (path == DataType::Float16) {
      ep::convert_f32_to_f16(values.data(), bits.data(), values.size());
      std::vector<support::Float16> h(bits.size());
      for (size_t i = 0; i < bits.size(); ++i) h[i].bits = bits[i];
      return out.write_f16(h);
    }
    ep::convert_f32_to_bf16(values.data(), bits.data(), values.size());
    std::vector<support::BFloat16> h(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) h[i].bits = bits[i];
    return out.write_bf16(h);
  }
}

// ---- BatchNormalization ----

constexpr std::string_view kBatchNorm = "BatchNormalization";

// Float64's own scalar loop: channel r % c of `rows` rows of `spatial`
// values, rows [r0, r1), X at x, Y at y (which may be x). Float32 goes
// through norm::batch_norm_planes.
void batch_norm_rows(const double* x, double* y, uint64_t spatial, std::span<const double> mean,
                     std::span<const double> divisor, std::span<const double> scale, std::span<const double> bias,
                     bool relu, uint64_t r0, uint64_t r1) {
  for (uint64_t r = r0; r < r1; ++r) {
    const uint64_t ch = r % mean.size();
    for (uint64_t k = r * spatial; k < (r + 1) * spatial; ++k) {
      const double v = scale[ch] * ((x[k] - mean[ch]) / divisor[ch]) + bias[ch];
      y[k] = relu && 0.0 > v ? 0.0 : v;
    }
  }
}

// The square root of each channel is taken once (the same value every
// element of the channel would compute), and the planes are shared out
// over the task pool: each element still goes through the formula's own
// operations in its order, so the bits depend on neither.
template <typename T>
ep::EpResult<void> batch_norm(float epsilon, bool relu, std::span<const ep::TensorView> inputs,
                              const ep::TensorViewMut& out) {
  const DataType path = inputs[0].dtype;
  const auto& dims = inputs[0].shape;
  const uint64_t c = dims[1];
  constexpr const char* kNames[4] = {"scale", "B", "input_mean", "input_var"};
  std::vector<T> params[4];
  for (size_t i = 0; i < 4; ++i) {
    auto v = read_path_values<T>(kBatchNorm, path, inputs[i + 1]);
    if (!v) return tl::unexpected(v.error());
    params[i] = std::move(*v);
  }
  for (size_t i = 0; i < 4; ++i) {
    const auto& shape = inputs[i + 1].shape;
    if (shape.size() != 1 || shape[0] != c)
      return ep::kernel_failed(
          fmt::format("{}: {} must have shape [{}], got {}", kBatchNorm, kNames[i], c, shape_text(shape)));
  }
  const uint64_t spatial = norm::extent_product(dims, 2, dims.size());
  if (c == 0 || spatial == 0)
    return ep::kernel_failed("BatchNormalization: channel and spatial dimensions must be non-empty");
  const T eps = static_cast<T>(epsilon);
  const auto& [scale, bias, mean, var] = params;
  if constexpr (std::is_same_v<T, double>) {
    auto x = read_path_values<T>(kBatchNorm, path, inputs[0]);
    if (!x) return tl::unexpected(x.error());
    std::vector<double> divisor(c);
    for (uint64_t i = 0; i < c; ++i) divisor[i] = std::sqrt(var[i] + eps);
    norm::for_row_blocks(x->size() / spatial, spatial, [&](uint64_t r0, uint64_t r1) {
      batch_norm_rows(x->data(), x->data(), spatial, mean, divisor, scale, bias, relu, r0, r1);
    });
    return write_path_values<T>(path, out, *x);
  } else {
    std::vector<norm::BatchNormChannel> channels(c);
    for (uint64_t i = 0; i < c; ++i) channels[i] = {mean[i], std::sqrt(var[i] + eps), scale[i], bias[i]};
    // A contiguous Float32 X is read where it lies, any other Float32 X is
    // gathered into a vector of its own, and a 16-bit X is widened into one
    // that then takes the result.
    std::optional<ep::F32Values> x32;
    std::vector<float> widened;
    std::span<const float> xs;
    if (path == DataType::Float32) {
      auto v = inputs[0].to_f32_values(kBatchNorm);
      if (!v) return tl::unexpected(v.error());
      x32.emplace(std::move(*v));
      xs = x32->span();
    } else {
      auto v = read_path_values<float>(kBatchNorm, path, inputs[0]);
      if (!v) return tl::unexpected(v.error());
      widened = std::move(*v);
      xs = widened;
    }
    const uint64_t rows = xs.size() / spatial;
    auto compute = [&](float* y) { norm::batch_norm_planes(xs.data(), y, rows, spatial, channels, relu); };
    // Straight into a Float32 Y that is X itself (the session's in-place
    // binding: each element is read before it is written) or shares no
    // memory with X; otherwise into scratch and the writer.
    if (x32) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(xs.data());
      const std::pair<uintptr_t, uintptr_t> x_range[1] = {{start, start + xs.size_bytes()}};
      const bool over_x = x32->is_borrowed() && !xs.empty() && out.base_as<float>() == xs.data() &&
                          ep::output_view_disjoint_from_inputs(out, xs.size(), {});
      if (over_x || ep::output_view_disjoint_from_inputs(out, xs.size(), x_range)) {
        compute(out.base_as<float>());
        return {};
      }
      widened.resize(xs.size());
    }
    compute(widened.data());
    return write_path_values<float>(path, out, widened);
  }
}

class BatchNormalizationKernel final : public FrontEndKernel<BatchNormalizationKernel> {
 public:
  BatchNormalizationKernel(float epsilon, bool relu) : epsilon_(epsilon), relu_(relu) {}
  float epsilon() const { return epsilon_; }
  // Each element is read before its own output is written, and only there.
  bool can_compute_in_place(size_t input_index) const override { return input_index == 0; }

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kBatchNorm, Arity{5, 5, 1}, inputs.size(), outputs.size()); !r) return r;
    if (outputs.size() != 1)
      return ep::kernel_failed(
          fmt::format("BatchNormalization: inference mode produces exactly 1 output, got {}", outputs.size()));
    const DataType t = inputs[0].dtype;
    if (t != DataType::Float32 && t != DataType::Float16 && t != DataType::BFloat16 && t != DataType::Float64)
      return tl::unexpected(ep::unsupported_element_type_error(kBatchNorm, t));
    if (inputs[0].shape.size() < 2) return ep::kernel_failed("BatchNormalization: X must have rank at least 2 (N,C,...)");
    if (outputs[0].shape != inputs[0].shape)
      return ep::kernel_failed(fmt::format("{}: output shape {} must match X shape {}", kBatchNorm,
                                           shape_text(outputs[0].shape), shape_text(inputs[0].shape)));
    return t == DataType::Float64 ? batch_norm<double>(epsilon_, relu_, inputs, outputs[0])
                                  : batch_norm<float>(epsilon_, relu_, inputs, outputs[0]);
  }

 private:
  float epsilon_;
  bool relu_;  // a Relu the graph's fusion pass gave it
};

ep::EpResult<std::unique_ptr<ep::Kernel>> build_batch_norm(const KernelBuildArgs& a) {
  if (auto mode = int_attribute(a.node, "training_mode"); mode && *mode != 0)
    return ep::kernel_failed("BatchNormalization: training_mode=1 is unsupported by the inference-only CPU EP");
  return std::unique_ptr<ep::Kernel>(std::make_unique<BatchNormalizationKernel>(
      float_attribute(a.node, "epsilon").value_or(1e-5f), string_attribute(a.node, "__velk_activation") == "Relu"));
}

// ---- LpNormalization ----

constexpr std::string_view kLpNorm = "LpNormalization";

// Float64's scalar loop over every line.
ep::EpResult<void> lp_norm_f64(uint8_t p, uint64_t outer, uint64_t len, uint64_t inner, const ep::TensorView& in,
                               const ep::TensorViewMut& out) {
  auto x = read_path_values<double>(kLpNorm, in.dtype, in);
  if (!x) return tl::unexpected(x.error());
  std::vector<double> y(x->size(), 0.0);
  // Norms below the smallest normal number divide by it instead.
  const double smallest = std::numeric_limits<double>::min();
  if (outer != 0 && len != 0 && inner != 0) {
    for (uint64_t o = 0; o < outer; ++o) {
      for (uint64_t i = 0; i < inner; ++i) {
        const uint64_t base = o * len * inner + i;
        double s = 0;
        for (uint64_t t = 0; t < len; ++t) {
          const double v = (*x)[base + t * inner];
          s += p == 1 ? std::fabs(v) : v * v;
        }
        if (p == 2) s = std::sqrt(s);
        const double d = s < smallest ? smallest : s;
        for (uint64_t t = 0; t < len; ++t) y[base + t * inner] = (*x)[base + t * inner] / d;
      }
    }
  }
  return write_path_values<double>(in.dtype, out, y);
}

// The divisor of a line from its sum of |x| (p = 1) or of x*x (p = 2):
// a norm below the smallest normal number divides by that number instead
// (a NaN norm fails the comparison and stays).
inline float lp_divisor(uint8_t p, float sum) {
  const float s = p == 2 ? std::sqrt(sum) : sum;
  return s < std::numeric_limits<float>::min() ? std::numeric_limits<float>::min() : s;
}

// Contiguous lines of `len`: the magnitudes of up to sixteen lines go to
// scratch, and the vector row sums add each line's in element order from
// +0, several lines side by side; then every element is divided.
void lp_norm_rows_f32(uint8_t p, const float* x, float* y, uint64_t lines, uint64_t len) {
  const norm::RowKernels& k = norm::row_kernels();
  constexpr uint64_t kScratchFloats = uint64_t{1} << 16;
  const uint64_t group = std::clamp<uint64_t>(kScratchFloats / len, 1, 16);
  std::vector<float> scratch(group * len);
  for (uint64_t g = 0; g < lines; g += group) {
    const uint64_t rows = std::min(group, lines - g);
    const float* xg = x + g * len;
    const uint64_t count = rows * len;
    if (p == 1) {
      for (uint64_t e = 0; e < count; ++e) scratch[e] = std::fabs(xg[e]);
    } else {
      for (uint64_t e = 0; e < count; ++e) scratch[e] = xg[e] * xg[e];
    }
    float sums[16];
    if (k.row_sums16 != nullptr) {
      k.row_sums16(scratch.data(), len, rows, sums);
    } else {
      for (uint64_t r = 0; r < rows; ++r) {
        float s = 0.0f;
        for (uint64_t t = 0; t < len; ++t) s += scratch[r * len + t];
        sums[r] = s;
      }
    }
    for (uint64_t r = 0; r < rows; ++r) {
      const float d = lp_divisor(p, sums[r]);
      const float* xr = xg + r * len;
      float* yr = y + (g + r) * len;
      for (uint64_t t = 0; t < len; ++t) yr[t] = xr[t] / d;
    }
  }
}

// Lines at stride `inner`: the inner positions of one outer block are
// summed side by side, each line still in its own order.
void lp_norm_columns_f32(uint8_t p, const float* x, float* y, uint64_t outer, uint64_t len, uint64_t inner) {
  std::vector<float> acc(inner);
  for (uint64_t o = 0; o < outer; ++o) {
    const float* xo = x + o * len * inner;
    float* yo = y + o * len * inner;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint64_t t = 0; t < len; ++t) {
      const float* row = xo + t * inner;
      if (p == 1) {
        for (uint64_t i = 0; i < inner; ++i) acc[i] += std::fabs(row[i]);
      } else {
        for (uint64_t i = 0; i < inner; ++i) acc[i] += row[i] * row[i];
      }
    }
    for (uint64_t i = 0; i < inner; ++i) acc[i] = lp_divisor(p, acc[i]);
    for (uint64_t t = 0; t < len; ++t)
      for (uint64_t i = 0; i < inner; ++i) yo[t * inner + i] = xo[t * inner + i] / acc[i];
  }
}

// Float32, Float16 and BFloat16 in single precision. A contiguous Float32
// X is read where it lies and a Float32 Y that shares no memory with it is
// written in place; otherwise through a result vector and the writer.
ep::EpResult<void> lp_norm_f32(uint8_t p, uint64_t outer, uint64_t len, uint64_t inner, const ep::TensorView& in,
                               const ep::TensorViewMut& out) {
  std::optional<ep::F32Values> x32;
  std::vector<float> widened;
  std::span<const float> xs;
  if (in.dtype == DataType::Float32) {
    auto v = in.to_f32_values(kLpNorm);
    if (!v) return tl::unexpected(v.error());
    x32.emplace(std::move(*v));
    xs = x32->span();
  } else {
    auto v = read_path_values<float>(kLpNorm, in.dtype, in);
    if (!v) return tl::unexpected(v.error());
    widened = std::move(*v);
    xs = widened;
  }
  auto compute = [&](float* y) {
    if (outer == 0 || len == 0 || inner == 0) return;
    if (inner == 1) return lp_norm_rows_f32(p, xs.data(), y, outer, len);
    lp_norm_columns_f32(p, xs.data(), y, outer, len, inner);
  };
  if (in.dtype == DataType::Float32 && !xs.empty()) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(xs.data());
    const std::pair<uintptr_t, uintptr_t> x_range[1] = {{start, start + xs.size_bytes()}};
    if (ep::output_view_disjoint_from_inputs(out, xs.size(), x_range)) {
      compute(out.base_as<float>());
      return {};
    }
  }
  // A 16-bit X's widened copy takes its own result: every body reads a
  // line whole before it writes it.
  if (in.dtype != DataType::Float32) {
    compute(widened.data());
    return write_path_values<float>(in.dtype, out, widened);
  }
  std::vector<float> y(xs.size(), 0.0f);
  compute(y.data());
  return write_path_values<float>(in.dtype, out, y);
}

class LpNormalizationKernel final : public FrontEndKernel<LpNormalizationKernel> {
 public:
  LpNormalizationKernel(int64_t axis, uint8_t p) : axis_(axis), p_(p) {}

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override {
    if (auto r = check_arity(kLpNorm, Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const ep::TensorView& x = inputs[0];
    const DataType t = x.dtype;
    if (t != DataType::Float32 && t != DataType::Float16 && t != DataType::BFloat16 && t != DataType::Float64)
      return tl::unexpected(ep::unsupported_element_type_error(kLpNorm, t));
    if (outputs[0].dtype != t)
      return ep::kernel_failed(
          fmt::format("LpNormalization: output dtype {} must match input dtype {}", outputs[0].dtype, t));
    if (outputs[0].shape != x.shape)
      return ep::kernel_failed(fmt::format("LpNormalization: output shape {} must match input shape {}",
                                           shape_text(outputs[0].shape), shape_text(x.shape)));
    const int64_t rank = static_cast<int64_t>(x.shape.size());
    const int64_t a = axis_ < 0 ? axis_ + rank : axis_;
    if (a < 0 || a >= rank)
      return ep::kernel_failed(fmt::format("LpNormalization: axis {} out of range for rank {}", axis_, rank));
    const size_t ua = static_cast<size_t>(a);
    const uint64_t outer = norm::extent_product(x.shape, 0, ua), len = x.shape[ua];
    const uint64_t inner = norm::extent_product(x.shape, ua + 1, x.shape.size());
    return t == DataType::Float64 ? lp_norm_f64(p_, outer, len, inner, x, outputs[0])
                                  : lp_norm_f32(p_, outer, len, inner, x, outputs[0]);
  }

 private:
  int64_t axis_;
  uint8_t p_;
};

ep::EpResult<std::unique_ptr<ep::Kernel>> build_lp_norm(const KernelBuildArgs& a) {
  const int64_t p = int_attribute(a.node, "p").value_or(2);
  if (p != 1 && p != 2) return ep::kernel_failed(fmt::format("LpNormalization: p must be 1 or 2, got {}", p));
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<LpNormalizationKernel>(int_attribute(a.node, "axis").value_or(-1), static_cast<uint8_t>(p)));
}

}  // namespace

std::unique_ptr<ep::KernelFactory> batch_normalization_kernel_factory() {
  return make_front_end_factory(&build_batch_norm, 7);
}
std::unique_ptr<ep::KernelFactory> lp_normalization_kernel_factory() { return make_front_end_factory(&build_lp_norm, 1); }

}  // namespace ostrel::cpu
