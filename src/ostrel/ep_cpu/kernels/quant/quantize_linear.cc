#include "ostrel/ep_cpu/kernels/quant/quantize_linear.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "support/checked.h"
#include "support/half.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

float bf16_to_f32_quiet(uint16_t bits) {
  const bool nan = (bits & 0x7F80) == 0x7F80 && (bits & 0x7F) != 0;
  if (nan) bits |= 0x40;
  return support::bf16_bits_to_f32(bits);
}

// Saturating conversion of a rounded f32 to signed 64 bits; NaN gives 0.
int64_t to_i64_saturating(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

EpResult<std::vector<float>> float_values_as_f32(std::string_view op, const TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32:
      return view.values_f32();
    case DataType::Float16: {
      auto v = view.values_f16();
      if (!v) return tl::unexpected(std::move(v.error()));
      std::vector<float> out(v->size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = (*v)[i].to_f32();
      return out;
    }
    case DataType::BFloat16: {
      auto v = view.values_bf16();
      if (!v) return tl::unexpected(std::move(v.error()));
      std::vector<float> out(v->size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_f32_quiet((*v)[i].bits);
      return out;
    }
    default:
      return ep::kernel_failed(
          fmt::format("{}: only Float32, Float16, and BFloat16 inputs are supported, got {}", op, view.dtype));
  }
}

EpResult<std::vector<int32_t>> quantized_values_as_i32(std::string_view op, const TensorView& view) {
  switch (view.dtype) {
    case DataType::Int8: {
      auto v = view.values_i8();
      if (!v) return tl::unexpected(std::move(v.error()));
      return std::vector<int32_t>(v->begin(), v->end());
    }
    case DataType::Uint8: {
      auto v = view.values_u8(DataType::Uint8);
      if (!v) return tl::unexpected(std::move(v.error()));
      return std::vector<int32_t>(v->begin(), v->end());
    }
    case DataType::Int32:
      return view.values_i32();
    default:
      return ep::kernel_failed(
          fmt::format("{}: only Int8, Uint8, and Int32 quantized tensors are supported, got {}", op, view.dtype));
  }
}

EpResult<QuantizationLayout> check_quantization_params(std::string_view op, std::span<const uint64_t> dims,
                                                       size_t scale_rank, std::span<const float> scale,
                                                       std::optional<size_t> zero_point_rank,
                                                       size_t zero_point_count, int64_t axis,
                                                       std::optional<int64_t> block_size) {
  if (scale_rank > 1 || (scale_rank == 0 && scale.size() != 1)) {
    return ep::kernel_failed(fmt::format("{}: scale must be a scalar or 1-D tensor", op));
  }
  for (float s : scale) {
    if (!std::isfinite(s) || !(s > 0.0f))
      return ep::kernel_failed(fmt::format("{}: scale values must be finite and positive", op));
  }
  if (zero_point_count != 1 && zero_point_count != scale.size()) {
    return ep::kernel_failed(fmt::format("{}: zero_point must be scalar or have the same length as scale", op));
  }
  if (zero_point_rank && *zero_point_rank > 1) {
    return ep::kernel_failed(fmt::format("{}: zero_point must be a scalar or 1-D tensor", op));
  }
  QuantizationLayout layout;
  if (scale.size() == 1) return layout;
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    return ep::kernel_failed(fmt::format("{}: axis {} is out of range for rank {}", op, axis, rank));
  const uint64_t block = block_size ? static_cast<uint64_t>(*block_size) : 1;
  const uint64_t len = dims[static_cast<size_t>(a)];
  const uint64_t expected = len / block + (len % block != 0 ? 1 : 0);
  if (scale.size() != expected) {
    return ep::kernel_failed(
        fmt::format("{}: scale length {} does not match expected blocked axis length {}", op, scale.size(), expected));
  }
  layout.axis_len = len;
  layout.block = block;
  layout.scale_count = scale.size();
  layout.inner = 1;
  for (size_t d = static_cast<size_t>(a) + 1; d < dims.size(); ++d) layout.inner *= dims[d];
  return layout;
}

EpResult<QuantizationLayout> check_full_rank_blocks(std::string_view op, std::span<const uint64_t> dims,
                                                    std::span<const uint64_t> scale_dims, std::span<const float> scale,
                                                    const std::vector<uint64_t>* zero_point_dims, int64_t axis,
                                                    int64_t block_size) {
  for (float s : scale) {
    if (!std::isfinite(s) || !(s > 0.0f))
      return ep::kernel_failed(fmt::format("{}: scale values must be finite and positive", op));
  }
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    return ep::kernel_failed(fmt::format("{}: axis {} is out of range for rank {}", op, axis, rank));
  const auto ax = static_cast<size_t>(a);
  const uint64_t block = static_cast<uint64_t>(block_size);
  auto check = [&](std::string_view name, std::span<const uint64_t> got) -> EpResult<void> {
    if (got.size() != dims.size()) {
      return ep::kernel_failed(
          fmt::format("{}: blocked {} rank {} must match input rank {}", op, name, got.size(), dims.size()));
    }
    for (size_t i = 0; i < dims.size(); ++i) {
      const uint64_t want = i == ax ? dims[i] / block + (dims[i] % block != 0 ? 1 : 0) : dims[i];
      if (got[i] != want) {
        return ep::kernel_failed(
            fmt::format("{}: blocked {} dimension {} is {}, expected {}", op, name, i, got[i], want));
      }
    }
    return {};
  };
  if (auto ok = check("scale", scale_dims); !ok) return tl::unexpected(std::move(ok.error()));
  // A scalar zero point serves every block.
  if (zero_point_dims && !zero_point_dims->empty()) {
    if (auto ok = check("zero-point", *zero_point_dims); !ok) return tl::unexpected(std::move(ok.error()));
  }
  QuantizationLayout layout;
  layout.axis_len = dims[ax];
  layout.block = block;
  layout.scale_count = scale.size();
  layout.full_rank = true;
  for (size_t d = ax + 1; d < dims.size(); ++d) layout.inner *= dims[d];
  return layout;
}

EpResult<void> QuantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                             std::span<TensorViewMut> outputs) const {
  return dequantize_ ? dequantize(inputs, outputs) : quantize(inputs, outputs);
}

EpResult<void> QuantizeLinearKernel::quantize(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "QuantizeLinear";
  if (auto ok = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  auto x = float_values_as_f32(kOp, inputs[0]);
  if (!x) return tl::unexpected(std::move(x.error()));
  auto scale = float_values_as_f32(kOp, inputs[1]);
  if (!scale) return tl::unexpected(std::move(scale.error()));
  const TensorViewMut& y = outputs[0];
  const TensorView* zp = optional_input(inputs, 2);
  std::vector<int32_t> zero{0};
  if (zp) {
    if (y.dtype != zp->dtype) {
      return ep::kernel_failed(
          fmt::format("QuantizeLinear: output dtype {} must match zero_point dtype {}", y.dtype, zp->dtype));
    }
    auto z = quantized_values_as_i32(kOp, *zp);
    if (!z) return tl::unexpected(std::move(z.error()));
    zero = std::move(*z);
  } else if (y.dtype != DataType::Uint8) {
    return ep::kernel_failed(
        fmt::format("QuantizeLinear: output dtype {} must match zero_point dtype {}", y.dtype, DataType::Uint8));
  }
  auto layout = block_size_ && inputs[1].shape.size() >= 2 && inputs[1].shape.size() == inputs[0].shape.size()
                    ? check_full_rank_blocks(kOp, inputs[0].shape, inputs[1].shape, *scale,
                                             zp ? &zp->shape : nullptr, axis_, *block_size_)
                    : check_quantization_params(kOp, inputs[0].shape, inputs[1].shape.size(), *scale,
                                                zp ? std::optional<size_t>(zp->shape.size()) : std::nullopt,
                                                zero.size(), axis_, block_size_);
  if (!layout) return tl::unexpected(std::move(layout.error()));
  int64_t lo, hi;
  uint64_t width;
  switch (y.dtype) {
    case DataType::Uint8:
      lo = 0, hi = 255, width = 1;
      break;
    case DataType::Int8:
      lo = -128, hi = 127, width = 1;
      break;
    case DataType::Int32:
      lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max(), width = 4;
      break;
    default:
      if (x->empty()) return write_output_bytes(y, {});
      return ep::kernel_failed(fmt::format("QuantizeLinear: unsupported output dtype {}", y.dtype));
  }
  std::vector<uint8_t> bytes(x->size() * width);
  for (size_t i = 0; i < x->size(); ++i) {
    const uint64_t j = layout->scale_index(i);
    const int32_t z = zero.size() == 1 ? zero[0] : zero[j];
    const float q = std::nearbyint((*x)[i] / (*scale)[j]);
    const int64_t v = std::clamp(add_saturating(to_i64_saturating(q), z), lo, hi);
    if (width == 1) {
      bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(v) & 0xFF);
    } else {
      const int32_t w = static_cast<int32_t>(v);
      std::memcpy(&bytes[i * 4], &w, 4);
    }
  }
  return write_output_bytes(y, bytes);
}

EpResult<void> QuantizeLinearKernel::dequantize(std::span<const TensorView> inputs,
                                                std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "DequantizeLinear";
  if (auto ok = check_arity(kOp, Arity{2, 3, 1}, inputs.size(), outputs.size()); !ok) return ok;
  auto x = quantized_values_as_i32(kOp, inputs[0]);
  if (!x) return tl::unexpected(std::move(x.error()));
  auto scale = float_values_as_f32(kOp, inputs[1]);
  if (!scale) return tl::unexpected(std::move(scale.error()));
  const TensorViewMut& y = outputs[0];
  if (y.dtype != inputs[1].dtype) {
    return ep::kernel_failed(
        fmt::format("DequantizeLinear: output dtype {} must match scale dtype {}", y.dtype, inputs[1].dtype));
  }
  const TensorView* zp = optional_input(inputs, 2);
  std::vector<int32_t> zero{0};
  if (zp) {
    auto z = quantized_values_as_i32(kOp, *zp);
    if (!z) return tl::unexpected(std::move(z.error()));
    zero = std::move(*z);
  }
  auto layout = block_size_ && inputs[1].shape.size() >= 2 && inputs[1].shape.size() == inputs[0].shape.size()
                    ? check_full_rank_blocks(kOp, inputs[0].shape, inputs[1].shape, *scale,
                                             zp ? &zp->shape : nullptr, axis_, *block_size_)
                    : check_quantization_params(kOp, inputs[0].shape, inputs[1].shape.size(), *scale,
                                                zp ? std::optional<size_t>(zp->shape.size()) : std::nullopt,
                                                zero.size(), axis_, block_size_);
  if (!layout) return tl::unexpected(std::move(layout.error()));
  std::vector<float> out(x->size());
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t j = layout->scale_index(i);
    const int64_t z = zero.size() == 1 ? zero[0] : zero[j];
    out[i] = (*scale)[j] * static_cast<float>(static_cast<int64_t>((*x)[i]) - z);
  }
  return y.write_from_f32(kOp, out);
}

EpResult<void> DynamicQuantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                                    std::span<TensorViewMut> outputs) const {
  constexpr std::string_view kOp = "DynamicQuantizeLinear";
  if (auto ok = check_arity(kOp, Arity{1, 1, 3}, inputs.size(), outputs.size()); !ok) return ok;
  if (inputs[0].dtype != DataType::Float32) {
    return ep::kernel_failed(fmt::format(
        "DynamicQuantizeLinear: input dtype must be Float32 per the ONNX schema, got {}; cast the input to Float32 or "
        "use QuantizeLinear with a BFloat16 scale",
        inputs[0].dtype));
  }
  if (outputs[0].dtype != DataType::Uint8 || outputs[1].dtype != DataType::Float32 ||
      outputs[2].dtype != DataType::Uint8) {
    return ep::kernel_failed("DynamicQuantizeLinear: output dtypes must be Uint8, Float32, Uint8");
  }
  auto x = inputs[0].values_f32();
  if (!x) return tl::unexpected(std::move(x.error()));
  float lo = 0.0f, hi = 0.0f;
  for (float v : *x) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  float scale = (hi - lo) / 255.0f;
  if (scale == 0.0f) scale = 1.0f;
  const float zf = std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f);
  const uint8_t zero = static_cast<uint8_t>(zf);
  std::vector<uint8_t> y(x->size());
  for (size_t i = 0; i < y.size(); ++i) {
    const float q = std::nearbyint((*x)[i] / scale) + static_cast<float>(zero);
    y[i] = std::isnan(q) ? 0 : static_cast<uint8_t>(std::clamp(q, 0.0f, 255.0f));
  }
  if (auto ok = write_output_bytes(outputs[0], y); !ok) return ok;
  uint8_t scale_bytes[4];
  std::memcpy(scale_bytes, &scale, 4);
  if (auto ok = write_output_bytes(outputs[1], scale_bytes); !ok) return ok;
  return write_output_bytes(outputs[2], std::span<const uint8_t>(&zero, 1));
}

namespace {

EpResult<std::unique_ptr<ep::Kernel>> build_linear(const ep::KernelNodeInfo& node, bool dequantize) {
  const auto block = int_attribute(node, "block_size");
  const std::optional<int64_t> block_size = block && *block > 0 ? block : std::nullopt;
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<QuantizeLinearKernel>(dequantize, block_size, int_attribute(node, "axis").value_or(1)));
}

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> build_quantize_linear_kernel(const ep::KernelNodeInfo& node) {
  return build_linear(node, false);
}
EpResult<std::unique_ptr<ep::Kernel>> build_dequantize_linear_kernel(const ep::KernelNodeInfo& node) {
  return build_linear(node, true);
}

std::unique_ptr<ep::KernelFactory> quantize_linear_kernel_factory() {
  return make_front_end_factory([](const KernelBuildArgs& a) { return build_quantize_linear_kernel(a.node); });
}
std::unique_ptr<ep::KernelFactory> dequantize_linear_kernel_factory() {
  return make_front_end_factory([](const KernelBuildArgs& a) { return build_dequantize_linear_kernel(a.node); });
}
std::unique_ptr<ep::KernelFactory> dynamic_quantize_linear_kernel_factory() {
  return make_front_end_factory(&build_plain_kernel<DynamicQuantizeLinearKernel>);
}

}  // namespace ostrel::cpu
