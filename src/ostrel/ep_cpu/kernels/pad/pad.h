// Layout operators that move whole elements as raw bytes, for every element
// type with a fixed width: Pad (constant, reflect, edge and wrap; negative
// pads crop), SpaceToDepth and CenterCropPad.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_api/op_kernel_table.h"
#include "ostrel/ir/dtype.h"

namespace ostrel::cpu {

enum class PadFillMode : uint8_t { Constant = 0, Reflect = 1, Edge = 2, Wrap = 3 };

// Pad with the attribute values its factory parsed: `pads` and `value` are
// used only when the matching input is absent.
std::unique_ptr<ep::Kernel> build_pad_kernel(std::optional<std::vector<int64_t>> pads, std::optional<float> value,
                                             PadFillMode mode);
// SpaceToDepth with a positive block size.
std::unique_ptr<ep::Kernel> build_space_to_depth_kernel(int64_t blocksize);
std::unique_ptr<ep::KernelFactory> center_crop_pad_kernel_factory();

// One element of `dtype` holding `value`: rounded for the half types,
// truncated toward zero and saturated for integers (NaN gives 0), non-zero
// for Bool, zero bytes for the complex and 8-bit float types.
std::vector<uint8_t> pad_fill_element(ir::DataType dtype, float value);

// The input coordinate that output coordinate `c - begin` reads along an
// axis of extent n (> 0) in a sampling mode: reflect without repeating the
// edge, edge by clamping, wrap by modulo.
int64_t pad_source_coordinate(PadFillMode mode, int64_t c, int64_t n);

}  // namespace ostrel::cpu
