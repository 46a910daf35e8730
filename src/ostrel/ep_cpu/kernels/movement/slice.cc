// Slice: the four index lists resolved into one plan per axis by the shared
// extent rule (the session sizes run-time outputs with it), then either a
// strided view of the input or a copy of whole blocks.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ostrel/ep_api/extent_rules.h"
#include "ostrel/ep_cpu/kernels/frame/factory.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/movement/movement.h"
#include "support/small_vec.h"

namespace ostrel::cpu {

using ep::EpResult;
using ep::resolve_slice_params;
using ep::SliceAxisPlan;
using ep::TensorView;
using ep::TensorViewMut;

namespace {

// The per-axis plans from the starts, ends, axes and steps inputs, read in
// place when they are dense Int64 blocks; absent axes and steps take the
// defaults of slice_axes_and_steps (0 .. n-1, and ones).
EpResult<std::vector<SliceAxisPlan>> plan_slice(std::span<const TensorView> inputs) {
  auto starts = index_values(inputs[1]);
  if (!starts) return tl::unexpected(starts.error());
  auto ends = index_values(inputs[2]);
  if (!ends) return tl::unexpected(ends.error());
  std::optional<IndexValues> axes, steps;
  if (const TensorView* v = optional_input(inputs, 3)) {
    auto r = index_values(*v);
    if (!r) return tl::unexpected(r.error());
    axes = std::move(*r);
  }
  if (const TensorView* v = optional_input(inputs, 4)) {
    auto r = index_values(*v);
    if (!r) return tl::unexpected(r.error());
    steps = std::move(*r);
  }
  support::SmallVec<int64_t, 8> default_axes, default_steps;
  std::span<const int64_t> axis_list, step_list;
  if (axes) {
    axis_list = axes->span;
  } else {
    for (size_t i = 0; i < starts->span.size(); ++i) default_axes.push_back(static_cast<int64_t>(i));
    axis_list = default_axes.span();
  }
  if (steps) {
    step_list = steps->span;
  } else {
    default_steps.assign(axis_list.size(), 1);
    step_list = default_steps.span();
  }
  return resolve_slice_params(inputs[0].shape, starts->span, ends->span, axis_list, step_list);
}

class SliceKernel final : public FrontEndKernel<SliceKernel> {
 public:
  bool serves_any_extents() const override { return true; }
  EpResult<void> execute(std::span<const TensorView> inputs, std::span<TensorViewMut> outputs) const override {
    if (auto r = check_arity("Slice", Arity{3, 5, 1}, inputs.size(), outputs.size()); !r) return r;
    const TensorView& data = inputs[0];
    auto w = element_byte_width(data.dtype);
    if (!w) return tl::unexpected(w.error());
    auto src = input_bytes(data);
    if (!src) return tl::unexpected(src.error());
    auto plans = plan_slice(inputs);
    if (!plans) return tl::unexpected(plans.error());

    const size_t rank = plans->size();
    uint64_t out_count = 1;
    for (const SliceAxisPlan& p : *plans) out_count *= static_cast<uint64_t>(p.extent);
    auto buffer = output_bytes(outputs[0], out_count * *w, inputs);
    if (!buffer) return tl::unexpected(buffer.error());
    const std::span<uint8_t> out = buffer->span();
    if (out_count == 0) return buffer->store();

    // Trailing full axes form one contiguous block.
    size_t lead = rank;
    uint64_t block = *w;
    while (lead > 0) {
      const SliceAxisPlan& p = (*plans)[lead - 1];
      if (p.start != 0 || p.step != 1 || static_cast<uint64_t>(p.extent) != data.shape[lead - 1]) break;
      block *= data.shape[lead - 1];
      --lead;
    }
    if (lead == 0) {
      std::memcpy(out.data(), src->span.data(), out.size());
      return buffer->store();
    }
    std::vector<int64_t> strides(rank);  // in elements
    int64_t acc = 1;
    for (size_t i = rank; i-- > 0;) {
      strides[i] = acc;
      acc *= static_cast<int64_t>(data.shape[i]);
    }
    // Per-axis advance in elements; an axis of one element never advances,
    // so a step as large as the 64-bit extremes is never multiplied out.
    std::vector<int64_t> index(lead, 0), advance(lead, 0);
    int64_t offset = 0;
    for (size_t k = 0; k < lead; ++k) {
      const SliceAxisPlan& p = (*plans)[k];
      offset += strides[k] * p.start;
      if (p.extent > 1) advance[k] = strides[k] * p.step;
    }
    const int64_t width = static_cast<int64_t>(*w);
    for (uint64_t pos = 0; pos < out.size(); pos += block) {
      std::memcpy(out.data() + pos, src->span.data() + offset * width, block);
      for (size_t k = lead; k-- > 0;) {
        offset += advance[k];
        if (++index[k] < (*plans)[k].extent) break;
        offset -= advance[k] * (*plans)[k].extent;
        index[k] = 0;
      }
    }
    return buffer->store();
  }

  bool may_alias_output() const override { return true; }

  // The output as a strided view of the input, when every extent is
  // non-zero; declines (never fails) otherwise.
  EpResult<std::optional<std::vector<ep::OutputViewDesc>>> view_outputs(
      std::span<const TensorView> inputs, std::span<const std::vector<uint64_t>> output_shapes) const override {
    using Plan = std::optional<std::vector<ep::OutputViewDesc>>;
    if (inputs.size() < 3 || inputs.size() > 5 || output_shapes.size() != 1) return Plan();
    const TensorView& data = inputs[0];
    const uint64_t w = ep::element_width(data.dtype);
    if (w == 0 || data.strides.size() != data.shape.size()) return Plan();
    auto plans = plan_slice(inputs);
    if (!plans) return Plan();
    ep::OutputViewDesc desc{0, {}, {}, 0};
    desc.shape.reserve(plans->size());
    desc.strides.reserve(plans->size());
    __int128 offset = 0;
    for (size_t i = 0; i < plans->size(); ++i) {
      const SliceAxisPlan& p = (*plans)[i];
      if (p.extent == 0) return Plan();
      __int128 stride = static_cast<__int128>(data.strides[i]) * p.step;
      // One element never steps, so a huge step need not fit then.
      if (p.extent == 1) stride = data.strides[i];
      if (stride < INT64_MIN || stride > INT64_MAX) return Plan();
      desc.shape.push_back(static_cast<uint64_t>(p.extent));
      desc.strides.push_back(static_cast<int64_t>(stride));
      offset += static_cast<__int128>(data.strides[i]) * p.start;
    }
    const __int128 bytes = static_cast<__int128>(data.byte_offset) + offset * static_cast<__int128>(w);
    if (bytes < 0 || bytes > static_cast<__int128>(UINT64_MAX)) return Plan();
    desc.byte_offset = static_cast<uint64_t>(bytes);
    return Plan(std::vector<ep::OutputViewDesc>{std::move(desc)});
  }
};

EpResult<std::unique_ptr<ep::Kernel>> build_slice(const KernelBuildArgs&) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<SliceKernel>());
}

}  // namespace

std::unique_ptr<ep::KernelFactory> slice_kernel_factory() { return make_front_end_factory(build_slice, 1); }

}  // namespace ostrel::cpu
