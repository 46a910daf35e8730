// Configuration records of the CPU kernel types, as their factories build
// them from a node's attributes. A record holds only what the factory could
// settle at creation; the compute entries read nothing else of the node.
//
// Attribute rules shared by the lenient factories: an attribute of the
// wrong kind counts as absent; a flag is an Int other than 0 (keepdims is
// true when absent or not an Int); an absent optional list differs from an
// empty one; ranges of axes, permutations and split sizes are checked by the
// compute entries against the actual inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/ep_cpu/node_view.h"
#include "ostrel/ep_cpu/op_errors.h"
#include "ostrel/ir/dtype.h"

namespace ostrel::cpu {

// The input shapes known at kernel creation (possibly fewer than the inputs).
using InputShapes = std::span<const std::vector<uint64_t>>;


// ---- shared kernel families ----

// ---- tensor shape and indexing ----

// ---- enumerated and data attributes ----

enum class ResizeMode : uint8_t { Nearest = 0, Linear = 1, Cubic = 2 };
enum class CoordinateTransform : uint8_t {
  HalfPixel = 0, PytorchHalfPixel = 1, AlignCorners = 2, Asymmetric = 3, TfCropAndResize = 4, HalfPixelSymmetric = 5,
};
enum class NearestMode : uint8_t { RoundPreferFloor = 0, RoundPreferCeil = 1, Floor = 2, Ceil = 3 };
enum class AspectRatioPolicy : uint8_t { Stretch = 0, NotLarger = 1, NotSmaller = 2 };

struct ResizeAttrs {
  std::optional<std::vector<int64_t>> axes;
  double cubic_coeff_a = -0.75;
  uint32_t opset = 11;
  float extrapolation_value = 0.0f;
  bool exclude_outside = false;
  bool antialias = false;
  ResizeMode mode = ResizeMode::Nearest;
  AspectRatioPolicy keep_aspect_ratio_policy = AspectRatioPolicy::Stretch;
  NearestMode nearest_mode = NearestMode::RoundPreferFloor;
  CoordinateTransform coordinate_transformation_mode = CoordinateTransform::HalfPixel;
  static EpResult<ResizeAttrs> parse(const NodeView& node, uint32_t opset);
};

enum class GridSampleMode : uint8_t { Linear = 0, Nearest = 1, Cubic = 2 };
enum class GridPaddingMode : uint8_t { Zeros = 0, Border = 1, Reflection = 2 };

struct GridSampleAttrs {
  uint32_t opset = 16;
  GridSampleMode mode = GridSampleMode::Linear;
  GridPaddingMode padding_mode = GridPaddingMode::Zeros;
  bool align_corners = false;
  static EpResult<GridSampleAttrs> parse(const NodeView& node, uint32_t opset);
};

struct AlignCornersAttrs {
  bool align_corners = false;
  static AlignCornersAttrs parse(const NodeView& node);
};

enum class PadMode : uint8_t { Constant = 0, Reflect = 1, Edge = 2, Wrap = 3 };

struct PadAttrs {
  std::optional<std::vector<int64_t>> pads;
  bool has_value = false;
  float value = 0.0f;
  PadMode mode = PadMode::Constant;
  static EpResult<PadAttrs> parse(const NodeView& node);
};

struct SpaceToDepthAttrs {
  int64_t blocksize = 1;
  static EpResult<SpaceToDepthAttrs> parse(const NodeView& node);
};

struct Col2ImAttrs {
  std::vector<int64_t> dilations;
  std::vector<int64_t> pads;
  std::vector<int64_t> strides;
  static Col2ImAttrs parse(const NodeView& node);
};

struct DftAttrs {
  bool has_axis = false;
  int64_t axis = 0;
  int64_t default_axis = 1;
  bool inverse = false;
  bool onesided = false;
  static DftAttrs parse(const NodeView& node);
};

struct StftAttrs {
  bool onesided = true;
  static EpResult<StftAttrs> parse(const NodeView& node);
};

struct TensorScatterAttrs {
  int64_t axis = -2;
  bool circular = false;
  static EpResult<TensorScatterAttrs> parse(const NodeView& node);
};


struct UniqueAttrs {
  bool has_axis = false;
  int64_t axis = 0;
  bool sorted = true;
  static EpResult<UniqueAttrs> parse(const NodeView& node);
};

struct GatherBlockQuantizedAttrs {
  int64_t gather_axis = 0;
  int64_t quantize_axis = 1;
  int64_t block_size = 128;
  int64_t bits = 4;
  static EpResult<GatherBlockQuantizedAttrs> parse(const NodeView& node);
};

struct CausalConvWithStateAttrs {
  bool apply_silu = false;
  static EpResult<CausalConvWithStateAttrs> parse(const NodeView& node);
};

// Byte width of one element for ConstantOfShape; none for types without a
// fixed-width layout.
std::optional<uint64_t> fixed_element_width(ir::DataType dtype);

}  // namespace ostrel::cpu
