/*
 * Moves half-precision tensors to and from float buffers, splitting the element conversion into
 * parallel slices. Both directions take this path only for a half type in plainly accessible
 * memory at an even address, and hand the rest to the view's own converters.
 */
#include "ostrel/ep_cpu/kernels/frame/half_staging.h"

#include <cstdint>

#include "ostrel/ep_api/half_convert.h"
#include "ostrel/ep_cpu/kernels/frame/element_types.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {

ep::EpResult<ep::F32Values> f32_values_kept(const ep::TensorView& view, AlignedFloats& kept, std::string_view op) {
  // An odd base address is not aligned for uint16_t, so such a view takes the general path as
  // well.
  if (!is_half_type(view.dtype) || !view.plainly_accessible() || reinterpret_cast<uintptr_t>(view.base()) % 2 != 0)
    return view.to_f32_values(op);
  const uint64_t n = view.numel();
  kept.reserve_discard(n);
  const auto* from = view.base_as<uint16_t>();
  float* to = kept.data();
  const bool f16 = view.dtype == ir::DataType::Float16;
  split_flat_run(n, 1, [&](uint64_t first, uint64_t end) {
    f16 ? ep::convert_f16_to_f32(from + first, to + first, end - first)
        : ep::convert_bf16_to_f32(from + first, to + first, end - first);
  });
  // The result refers to `kept`, which must outlive it and not be refilled while it is read.
  return ep::F32Values::borrowed(std::span<const float>(to, n));
}

ep::EpResult<void> write_f32_values(const ep::TensorViewMut& out, std::span<const float> values, std::string_view op) {
  // A count mismatch leaves here too, so the slices below stay inside both buffers.
  if (!is_half_type(out.dtype) || !out.plainly_accessible() || out.numel() != values.size() ||
      reinterpret_cast<uintptr_t>(out.base()) % 2 != 0)
    return out.write_from_f32(op, values);
  auto* to = out.base_as<uint16_t>();
  const float* from = values.data();
  const bool f16 = out.dtype == ir::DataType::Float16;
  split_flat_run(values.size(), 1, [&](uint64_t first, uint64_t end) {
    f16 ? ep::convert_f32_to_f16(from + first, to + first, end - first)
        : ep::convert_f32_to_bf16(from + first, to + first, end - first);
  });
  return {};
}

}  // namespace ostrel::cpu
