// Identity and Dropout: copies of the input. Dropout runs only as the
// identity; training-mode dropout with a non-zero ratio is refused because
// no portable random stream is defined for it.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/shape_ops/shape_ops.h"

namespace ostrel::cpu {
namespace {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;
using ir::DataType;

// Copies bytes without looking at elements. Both views must be contiguous, since a single memmove
// covers the whole tensor.
class IdentityKernel final : public FrontEndKernel<IdentityKernel, StridedInputs::none()> {
 public:
  // No state is kept between runs; sizes are taken from the views each time.
  bool serves_any_extents() const override { return true; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Identity", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& in = inputs[0];
    const TensorViewMut& out = outputs[0];
    // Tested on either side and ahead of the size computation, so a String tensor gets this
    // explanation and not a layout error.
    if (in.dtype == DataType::String || out.dtype == DataType::String)
      return ep::kernel_failed(fmt::format(
          "Identity: String tensors are not supported by CPU execution tensor views because their payloads are "
          "stored out-of-band in the IR; refusing to copy {}{} to {}{}, which would otherwise silently lose all "
          "string data",
          in.dtype, shape_text(in.shape), out.dtype, shape_text(out.shape)));
    if (!in.is_contiguous() || !out.is_contiguous())
      return ep::kernel_failed("Identity: expected contiguous input/output views");
    auto in_bytes = in.byte_len();
    // A failed size computation is reported as an invalid view, keeping the original message.
    if (!in_bytes) return ep::invalid_view(in_bytes.error().message());
    auto out_bytes = out.byte_len();
    if (!out_bytes) return ep::invalid_view(out_bytes.error().message());
    // Only the byte totals are compared. A Float32 [2, 3] input and an Int32 [6] output both hold
    // 24 bytes and pass; dtype and shape appear in the message to help find the mismatch.
    if (*in_bytes != *out_bytes)
      return ep::kernel_failed(
          fmt::format("Identity: input has {} bytes but output has {} (dtype/shape mismatch: in {}{} vs out {}{})",
                      *in_bytes, *out_bytes, in.dtype, shape_text(in.shape), out.dtype, shape_text(out.shape)));
    // Empty tensors finish here, before any span over their storage is requested. Past this point
    // both spans cover the same non-zero number of bytes.
    if (*in_bytes == 0) return {};
    auto src = contiguous_input_span(in);
    if (!src) return tl::unexpected(src.error());
    auto dst = contiguous_output_span(out);
    if (!dst) return tl::unexpected(dst.error());
    // The executor may bind the output over the input's own buffer.
    std::memmove(dst->data(), src->data(), src->size());
    return {};
  }
};

// Renders a ratio the way messages show floats; NaN spelled out.
std::string ratio_text(double ratio) { return std::isnan(ratio) ? std::string("NaN") : fmt::format("{}", ratio); }

// Reads the ratio as a double whatever its floating format, so the caller does one range check.
// Widening from the smaller formats is exact. The rank-0 test comes first, and it is what makes
// element 0 the only element.
EpResult<double> read_ratio(const TensorView& ratio) {
  if (!ratio.shape.empty())
    return ep::kernel_failed(fmt::format("Dropout: ratio must be a scalar, got shape {}", shape_text(ratio.shape)));
  switch (ratio.dtype) {
    case DataType::Float32: {
      auto v = ratio.values_f32();
      if (!v) return tl::unexpected(v.error());
      return static_cast<double>(v->at(0));
    }
    case DataType::Float64: {
      auto v = ratio.values_f64();
      if (!v) return tl::unexpected(v.error());
      return v->at(0);
    }
    case DataType::Float16: {
      auto v = ratio.values_f16();
      if (!v) return tl::unexpected(v.error());
      return static_cast<double>(v->at(0).to_f32());
    }
    case DataType::BFloat16: {
      auto v = ratio.values_bf16();
      if (!v) return tl::unexpected(v.error());
      return static_cast<double>(v->at(0).to_f32());
    }
    // Integer ratios are refused too, even 0, which would otherwise be in range.
    default:
      return ep::kernel_failed(
          fmt::format("Dropout: ratio must have a floating-point scalar dtype, got {}", ratio.dtype));
  }
}

// A Bool scalar; true when its byte is not zero.
EpResult<bool> dropout_training_mode_check(const TensorView& mode) {
  // Both dtype and rank must match; a one-element tensor of shape [1] is not accepted as a scalar.
  if (mode.dtype != DataType::Bool || !mode.shape.empty())
    return ep::kernel_failed(
        fmt::format("Dropout: training_mode must be a Bool scalar, got {}{}", mode.dtype, shape_text(mode.shape)));
  auto v = mode.values_u8(DataType::Bool);
  if (!v) return tl::unexpected(v.error());
  return v->at(0) != 0;
}

// Only the data input may arrive strided, and execute packs it into contiguous bytes before
// writing.
class DropoutKernel final : public FrontEndKernel<DropoutKernel, StridedInputs::first(1)> {
 public:
  // The checks on counts, dtypes, shapes, ratio and mode, for both outputs, come before the first
  // write, so a refusal by one of them leaves the outputs as they were.
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (inputs.size() < 1 || inputs.size() > 3)
      return ep::kernel_failed(fmt::format("Dropout: expected 1..=3 inputs, got {}", inputs.size()));
    if (outputs.size() < 1 || outputs.size() > 2)
      return ep::kernel_failed(fmt::format("Dropout: expected 1..=2 outputs, got {}", outputs.size()));
    const TensorView& data = inputs[0];
    if (data.dtype == DataType::String) return ep::kernel_failed("Dropout: String data is not supported");
    // The width itself is not used; the call is made for its error, which stops types without a
    // fixed byte layout.
    if (auto w = element_byte_width(data.dtype); !w) return tl::unexpected(w.error());
    const TensorViewMut& out = outputs[0];
    if (out.dtype != data.dtype || out.shape != data.shape)
      return ep::kernel_failed(fmt::format("Dropout: output must match input dtype/shape {}{}, got {}{}", data.dtype,
                                           shape_text(data.shape), out.dtype, shape_text(out.shape)));
    // The mask is optional, but when bound it has the data's shape with one Bool per element.
    if (outputs.size() == 2 && (outputs[1].dtype != DataType::Bool || outputs[1].shape != data.shape))
      return ep::kernel_failed(fmt::format("Dropout: mask must be Bool with shape {}, got {}{}",
                                           shape_text(data.shape), outputs[1].dtype, shape_text(outputs[1].shape)));
    // Used when the ratio input is absent. It does no harm in evaluation mode, but with
    // training_mode true it is non-zero and so leads to the refusal below.
    double ratio = 0.5;
    if (const TensorView* r = optional_input(inputs, 1)) {
      auto value = read_ratio(*r);
      if (!value) return tl::unexpected(value.error());
      ratio = *value;
    }
    // Written as a negated range so that NaN is refused: both comparisons are false for it, which
    // makes the negation true. 0 is accepted and 1 is not.
    if (!(ratio >= 0.0 && ratio < 1.0))
      return ep::kernel_failed(fmt::format("Dropout: ratio must be in [0, 1), got {}", ratio_text(ratio)));
    if (const TensorView* m = optional_input(inputs, 2)) {
      auto training = dropout_training_mode_check(*m);
      if (!training) return tl::unexpected(training.error());
      // With ratio 0, training mode drops nothing and needs no random numbers, so it shares the
      // plain copy below. An absent mode input counts as evaluation.
      if (*training && ratio != 0.0)
        return ep::kernel_failed(
            "Dropout: non-zero training dropout is unsupported because ONNX does not prescribe a portable RNG "
            "stream; use evaluation mode or ratio=0");
    }
    auto bytes = data.to_contiguous_bytes();
    if (!bytes) return tl::unexpected(bytes.error());
    // The data goes out first; if that write fails, the mask is left unwritten.
    if (auto r = write_output_bytes(out, *bytes); !r) return r;
    if (outputs.size() == 2) {
      // Nothing is dropped, so every element is kept.
      const std::vector<uint8_t> mask(data.numel(), 1);
      // One byte of value 1 per element, so an empty input gives an empty mask.
      return write_output_bytes(outputs[1], mask);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<ep::KernelFactory> identity_kernel_factory() {
  return make_front_end_factory(build_plain_kernel<IdentityKernel>, 1);
}
// Ratio and mode are inputs, not attributes, so the kernel holds no settings and they may differ
// from run to run.
std::unique_ptr<ep::KernelFactory> dropout_kernel_factory() {
  return make_front_end_factory(build_plain_kernel<DropoutKernel>, 13);
}

}  // namespace ostrel::cpu
