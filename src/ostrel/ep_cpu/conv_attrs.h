// Parsed attributes and output geometry of the convolution kernels (Conv,
// ConvTranspose), shared by their factories.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/ep_cpu/op_errors.h"

namespace ostrel::cpu {

// NotSet is 0, so a zero-initialised value means that no automatic padding was asked for.
enum class AutoPad : uint8_t { NotSet = 0, SameUpper = 1, SameLower = 2, Valid = 3 };

struct ConvGeometry {
  std::vector<uint64_t> output;
  // Begin values, then end values.
  std::vector<uint64_t> pads;

  // Output spatial sizes and effective pads, in checked unsigned arithmetic.
  static EpResult<ConvGeometry> output_dims(const std::vector<uint64_t>& input, const std::vector<uint64_t>& kernel,
                                            const std::vector<uint64_t>& strides,
                                            const std::vector<uint64_t>& dilations, const std::vector<uint64_t>& pads,
                                            AutoPad auto_pad, std::string_view op);
};

// Holds the shapes next to the attributes, so a parsed value belongs to the input shapes passed to
// parse and not to the node alone; a node run with other shapes needs parsing again. There is no
// auto_pad field here, unlike in ConvTransposeAttrs.
struct ConvKernelAttrs {
  std::vector<uint64_t> input_shape;
  std::vector<uint64_t> weight_shape;
  std::vector<uint64_t> output_shape;
  std::vector<uint64_t> strides;
  std::vector<uint64_t> dilations;
  std::vector<uint64_t> pads;
  int64_t group = 1;
  bool fuse_relu = false;

  static EpResult<ConvKernelAttrs> parse(const NodeView& node, std::span<const std::vector<uint64_t>> input_shapes);
};

// Keeps the lists signed, as ONNX stores integer attributes, whereas ConvKernelAttrs has unsigned
// ones; code that mixes the two must convert.
struct ConvTransposeAttrs {
  std::vector<int64_t> dilations;
  std::vector<int64_t> kernel_shape;
  std::vector<int64_t> output_padding;
  std::vector<int64_t> pads;
  std::vector<int64_t> strides;
  // Optional, so that an absent output shape stays distinct from an empty list.
  std::optional<std::vector<uint64_t>> output_shape;
  int64_t group = 1;
  AutoPad auto_pad = AutoPad::NotSet;

  static EpResult<ConvTransposeAttrs> parse(const NodeView& node,
                                            std::span<const std::vector<uint64_t>> input_shapes);
};

EpResult<std::vector<int64_t>> conv_positive_list(const NodeView& node, std::string_view name, size_t n);
EpResult<std::vector<int64_t>> conv_pads(const NodeView& node, size_t n);
EpResult<AutoPad> conv_auto_pad(const NodeView& node);
EpResult<std::vector<int64_t>> conv_transpose_positive_list(const NodeView& node, std::string_view name, size_t n);
// count is passed apart from spatial_rank because a list need not have one value per axis: with a
// begin and an end pad per axis, rank 2 takes 4 pads but 2 output paddings.
EpResult<std::vector<int64_t>> conv_transpose_nonnegative_list(const NodeView& node, std::string_view name,
                                                               size_t count, size_t spatial_rank);
EpResult<AutoPad> conv_transpose_auto_pad(const NodeView& node);

}  // namespace ostrel::cpu
