// Pad, SpaceToDepth and CenterCropPad. Each reads the input's contiguous
// byte image once, assembles the output bytes in row-major order and stores
// them with one write after every check has passed.
#include "ostrel/ep_cpu/kernels/pad/pad.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/ep_cpu/kernels/frame/attributes.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/half.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

template <typename I>
I saturate(float v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(static_cast<double>(v));
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

template <typename T>
std::vector<uint8_t> bytes_of(T v) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

const char* mode_name(PadFillMode m) {
  switch (m) {
    case PadFillMode::Reflect: return "Reflect";
    case PadFillMode::Edge: return "Edge";
    case PadFillMode::Wrap: return "Wrap";
    case PadFillMode::Constant: break;
  }
  return "Constant";
}

// Where output coordinate o of one axis reads from: an input coordinate, or
// -1 for the fill element.
std::vector<int64_t> axis_map(PadFillMode mode, int64_t begin, int64_t n, uint64_t out_extent) {
  std::vector<int64_t> map(out_extent);
  for (uint64_t o = 0; o < out_extent; ++o) {
    const int64_t c = static_cast<int64_t>(o) - begin;
    if (mode == PadFillMode::Constant) {
      map[o] = c < 0 || c >= n ? -1 : c;
    } else {
      map[o] = pad_source_coordinate(mode, c, n);
    }
  }
  return map;
}

// Copies every output element whose per-axis source (from `maps`, -1 for
// `fill`) lies in the input, in row-major output order.
std::vector<uint8_t> gather_elements(std::span<const uint8_t> src, std::span<const uint64_t> in_shape,
                                     const std::vector<std::vector<int64_t>>& maps, std::span<const uint8_t> fill,
                                     uint64_t w, uint64_t total) {
  std::vector<uint8_t> out(total * w);
  if (total == 0) return out;
  const size_t rank = in_shape.size();
  if (rank == 0) {
    std::memcpy(out.data(), src.data(), w);
    return out;
  }
  const auto strides = row_major_strides(in_shape);
  const std::vector<int64_t>& last = maps[rank - 1];
  const uint64_t row = last.size();
  std::vector<uint64_t> coord(rank - 1, 0);
  uint8_t* dst = out.data();
  for (uint64_t done = 0; done < total; done += row) {
    bool filled = false;
    uint64_t base = 0;
    for (size_t a = 0; a + 1 < rank; ++a) {
      const int64_t c = maps[a][coord[a]];
      if (c < 0) {
        filled = true;
        break;
      }
      base += static_cast<uint64_t>(c) * strides[a];
    }
    for (uint64_t o = 0; o < row; ++o, dst += w) {
      const int64_t c = filled ? -1 : last[o];
      if (c < 0) {
        std::memcpy(dst, fill.data(), w);
      } else {
        std::memcpy(dst, src.data() + (base + static_cast<uint64_t>(c)) * w, w);
      }
    }
    for (size_t a = rank - 1; a-- > 0;) {
      if (++coord[a] < maps[a].size()) break;
      coord[a] = 0;
    }
  }
  return out;
}

class PadKernel final : public FrontEndKernel<PadKernel> {
 public:
  PadKernel(std::optional<std::vector<int64_t>> pads, std::optional<float> value, PadFillMode mode)
      : pads_(std::move(pads)), value_(value), mode_(mode) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (inputs.empty() || inputs.size() > 4)
      return ep::kernel_failed(fmt::format(
          "Pad: WHAT: expected 1..=4 inputs, got {}. WHY: Pad takes data, and optional pads/constant_value/axes. "
          "HOW: connect the data (and optionally pads, constant_value, axes).",
          inputs.size()));
    if (outputs.empty())
      return ep::kernel_failed(
          "Pad: WHAT: no output view. WHY: Pad writes into the executor-provided output. HOW: allocate one Pad "
          "output.");
    const TensorView& data = inputs[0];
    auto w = element_byte_width(data.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = data.to_contiguous_bytes();
    if (!src) return tl::unexpected(src.error());

    std::vector<int64_t> pads;
    if (const TensorView* p = optional_input(inputs, 1)) {
      auto values = ep::index_tensor_to_i64(*p);
      if (!values) return tl::unexpected(values.error());
      pads = std::move(*values);
    } else if (pads_) {
      pads = *pads_;
    } else {
      return ep::kernel_failed(
          "Pad: WHAT: no `pads` input or attribute. WHY: Pad needs the per-axis amounts. HOW: supply a `pads` input "
          "(opset 11+) or attribute (opset 2).");
    }
    const size_t rank = data.shape.size();
    const auto r = static_cast<int64_t>(rank);
    std::vector<int64_t> axes;
    if (const TensorView* a = inputs.size() == 4 ? optional_input(inputs, 3) : nullptr) {
      auto values = ep::index_tensor_to_i64(*a);
      if (!values) return tl::unexpected(values.error());
      axes = std::move(*values);
    } else {
      for (int64_t i = 0; i < r; ++i) axes.push_back(i);
    }
    const size_t m = axes.size();
    if (pads.size() != 2 * m)
      return ep::kernel_failed(
          fmt::format("Pad: WHAT: `pads` has {} entries but {} axes need {}. WHY: `pads` is [begin.., end..], two per "
                      "padded axis. HOW: provide {} pad values.",
                      pads.size(), m, 2 * m, 2 * m));
    std::vector<int64_t> begin(rank, 0), end(rank, 0);
    for (size_t i = 0; i < m; ++i) {
      const int64_t a = axes[i] < 0 ? axes[i] + r : axes[i];
      if (a < 0 || a >= r)
        return ep::kernel_failed(fmt::format(
            "Pad: WHAT: axis {} is out of range for rank {}. WHY: each padded axis must exist. HOW: use axes in "
            "[-{}, {}).",
            axes[i], r, r, r));
      begin[a] = pads[i];
      end[a] = pads[m + i];
    }
    std::vector<uint64_t> out_shape(rank);
    for (size_t a = 0; a < rank; ++a) {
      const __int128 e = static_cast<__int128>(begin[a]) + static_cast<__int128>(data.shape[a]) + end[a];
      if (e < 0)
        return ep::kernel_failed(fmt::format(
            "Pad: WHAT: axis {} pads {}/{} crop past extent {}. WHY: the padded extent {} is negative. HOW: use pads "
            "whose crop does not exceed the input extent.",
            a, support::debug_list(begin), support::debug_list(end), data.shape[a], static_cast<int64_t>(e)));
      if (e > std::numeric_limits<int64_t>::max())
        return ep::kernel_failed(fmt::format("Pad: WHAT: axis {} padded extent overflows", a));
      out_shape[a] = static_cast<uint64_t>(e);
      if (e > 0 && data.shape[a] == 0 && mode_ != PadFillMode::Constant)
        return ep::kernel_failed(fmt::format(
            "Pad: WHAT: {} mode needs a non-empty axis {} to sample from. WHY: reflect/edge/wrap read existing "
            "elements. HOW: use constant mode for empty axes.",
            mode_name(mode_), a));
    }
    std::vector<uint8_t> fill(*w, 0);
    if (const TensorView* c = inputs.size() >= 3 ? optional_input(inputs, 2) : nullptr) {
      auto bytes = c->to_contiguous_bytes();
      if (!bytes) return tl::unexpected(bytes.error());
      if (bytes->size() < *w)
        return ep::kernel_failed(
            "Pad: WHAT: constant_value holds fewer bytes than one element. WHY: it must be a scalar of the data "
            "dtype. HOW: provide a one-element constant_value.");
      std::memcpy(fill.data(), bytes->data(), *w);
    } else if (value_) {
      fill = pad_fill_element(data.dtype, *value_);
      fill.resize(*w, 0);
    }
    auto total = support::checked_product(std::span<const uint64_t>(out_shape));
    if (!total || !support::checked_mul(*total, *w))
      return ep::kernel_failed("Pad: WHAT: the padded element count overflows");
    std::vector<std::vector<int64_t>> maps(rank);
    for (size_t a = 0; a < rank; ++a)
      maps[a] = axis_map(mode_, begin[a], static_cast<int64_t>(data.shape[a]), out_shape[a]);
    auto out = gather_elements(*src, data.shape, maps, fill, *w, *total);
    return write_output_bytes(outputs[0], out);
  }

 private:
  std::optional<std::vector<int64_t>> pads_;
  std::optional<float> value_;
  PadFillMode mode_;
};

class SpaceToDepthKernel final : public FrontEndKernel<SpaceToDepthKernel> {
 public:
  explicit SpaceToDepthKernel(int64_t blocksize) : b_(static_cast<uint64_t>(blocksize)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("SpaceToDepth", Arity{1, 1, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    if (x.shape.size() != 4) return ep::kernel_failed("SpaceToDepth: input must have rank 4");
    const uint64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], wd = x.shape[3], b = b_;
    if (h % b != 0 || wd % b != 0)
      return ep::kernel_failed(
          fmt::format("SpaceToDepth: spatial dimensions {}x{} must be divisible by blocksize {}", h, wd, b));
    auto cbb = support::checked_product({c, b, b});
    if (!cbb) return ep::kernel_failed("SpaceToDepth: channel count overflows");
    const std::vector<uint64_t> expected = {n, *cbb, h / b, wd / b};
    if (outputs[0].dtype != x.dtype || outputs[0].shape != expected)
      return ep::kernel_failed(
          fmt::format("SpaceToDepth: output must have dtype {} and shape {}", x.dtype, shape_text(expected)));
    auto w = element_byte_width(x.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = x.to_contiguous_bytes();
    if (!src) return tl::unexpected(src.error());
    const uint64_t W = *w, oh_n = h / b, ow_n = wd / b;
    std::vector<uint8_t> out(src->size());
    uint8_t* dst = out.data();
    // Output order: n, (by, bx, c), oh, ow; each output row of ow elements
    // reads every b-th element of one input row.
    for (uint64_t in = 0; in < n; ++in)
      for (uint64_t by = 0; by < b; ++by)
        for (uint64_t bx = 0; bx < b; ++bx)
          for (uint64_t ic = 0; ic < c; ++ic)
            for (uint64_t oh = 0; oh < oh_n; ++oh) {
              const uint8_t* row = src->data() + (((in * c + ic) * h + oh * b + by) * wd + bx) * W;
              for (uint64_t ow = 0; ow < ow_n; ++ow, dst += W) std::memcpy(dst, row + ow * b * W, W);
            }
    return write_output_bytes(outputs[0], out);
  }

 private:
  uint64_t b_;
};

class CenterCropPadKernel final : public FrontEndKernel<CenterCropPadKernel> {
 public:
  explicit CenterCropPadKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}

  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("CenterCropPad", Arity{2, 2, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& x = inputs[0];
    auto shape = ep::index_tensor_to_i64(inputs[1]);
    if (!shape) return tl::unexpected(shape.error());
    const auto r = static_cast<int64_t>(x.shape.size());
    std::vector<int64_t> axes;
    if (axes_) {
      axes = *axes_;
    } else {
      for (int64_t i = 0; i < r; ++i) axes.push_back(i);
    }
    if (shape->size() != axes.size())
      return ep::kernel_failed(
          fmt::format("CenterCropPad: shape has {} dimensions for {} axes", shape->size(), axes.size()));
    std::vector<uint64_t> target = x.shape;
    for (size_t i = 0; i < axes.size(); ++i) {
      const int64_t a = axes[i] < 0 ? axes[i] + r : axes[i];
      if (a < 0 || a >= r || (*shape)[i] < 0)
        return ep::kernel_failed("CenterCropPad: axes must be in range and shape dimensions non-negative");
      target[a] = static_cast<uint64_t>((*shape)[i]);
    }
    if (outputs[0].shape != target)
      return ep::kernel_failed(fmt::format("CenterCropPad: output shape {}, expected {}", shape_text(outputs[0].shape),
                                           shape_text(target)));
    auto w = element_byte_width(x.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = x.to_contiguous_bytes();
    if (!src) return tl::unexpected(src.error());
    auto total = support::checked_product(std::span<const uint64_t>(target));
    if (!total || !support::checked_mul(*total, *w)) return ep::kernel_failed("CenterCropPad: output size overflows");
    // Cropping starts floor((R - S) / 2) in; padding places the input
    // floor((S - R) / 2) in: either way an offset on the input coordinate.
    std::vector<std::vector<int64_t>> maps(x.shape.size());
    for (size_t a = 0; a < x.shape.size(); ++a) {
      const auto in = static_cast<int64_t>(x.shape[a]);
      const auto out = static_cast<int64_t>(target[a]);
      const int64_t begin = in >= out ? -((in - out) / 2) : (out - in) / 2;
      maps[a] = axis_map(PadFillMode::Constant, begin, in, target[a]);
    }
    const std::vector<uint8_t> zero(*w, 0);
    auto out = gather_elements(*src, x.shape, maps, zero, *w, *total);
    return write_output_bytes(outputs[0], out);
  }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

EpResult<std::unique_ptr<ep::Kernel>> build_center_crop_pad(const KernelBuildArgs& args) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<CenterCropPadKernel>(ints_attribute(args.node, "axes")));
}

}  // namespace

int64_t pad_source_coordinate(PadFillMode mode, int64_t c, int64_t n) {
  switch (mode) {
    case PadFillMode::Reflect: {
      if (n == 1) return 0;
      const int64_t p = 2 * n - 2;
      int64_t r = c % p;
      if (r < 0) r += p;
      return r < n ? r : p - r;
    }
    case PadFillMode::Edge: return c < 0 ? 0 : (c >= n ? n - 1 : c);
    case PadFillMode::Wrap: {
      int64_t r = c % n;
      return r < 0 ? r + n : r;
    }
    case PadFillMode::Constant: break;
  }
  return c;
}

std::vector<uint8_t> pad_fill_element(ir::DataType dtype, float value) {
  using enum ir::DataType;
  switch (dtype) {
    case Float32: return bytes_of(value);
    case Float64: return bytes_of(static_cast<double>(value));
    case Float16: return bytes_of(support::f32_to_f16_bits(value));
    case BFloat16: return bytes_of(support::f32_to_bf16_bits(value));
    case Int8: return bytes_of(saturate<int8_t>(value));
    case Uint8: return bytes_of(saturate<uint8_t>(value));
    case Int16: return bytes_of(saturate<int16_t>(value));
    case Uint16: return bytes_of(saturate<uint16_t>(value));
    case Int32: return bytes_of(saturate<int32_t>(value));
    case Uint32: return bytes_of(saturate<uint32_t>(value));
    case Int64: return bytes_of(saturate<int64_t>(value));
    case Uint64: return bytes_of(saturate<uint64_t>(value));
    case Bool: return {static_cast<uint8_t>(value != 0.0f ? 1 : 0)};
    default: break;
  }
  return std::vector<uint8_t>(ir::fixed_element_width(dtype), 0);
}

std::unique_ptr<ep::Kernel> build_pad_kernel(std::optional<std::vector<int64_t>> pads, std::optional<float> value,
                                             PadFillMode mode) {
  return std::make_unique<PadKernel>(std::move(pads), value, mode);
}

std::unique_ptr<ep::Kernel> build_space_to_depth_kernel(int64_t blocksize) {
  return std::make_unique<SpaceToDepthKernel>(blocksize);
}

std::unique_ptr<ep::KernelFactory> center_crop_pad_kernel_factory() {
  return make_front_end_factory(build_center_crop_pad, 18);
}

}  // namespace ostrel::cpu
