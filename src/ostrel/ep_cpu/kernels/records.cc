/*
 * Reads the attributes of one graph node into plain typed records, filling in defaults and
 * refusing values that the code does not accept. Each parse looks attributes up by name through
 * small helpers and keeps no state between calls. Text attributes go through word_code, whose
 * table index then becomes an enum or a bool. A refused value comes back as an EpError whose
 * message names the operator, and parsers that refuse nothing return the record directly.
 */
#include "ostrel/ep_cpu/kernels/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ostrel/ir/attribute.h"
#include "support/debug_fmt.h"

namespace ostrel::cpu {
namespace {

// Copies the list out of the node. The empty optional means that no integer list was found, which
// stays distinct from a list that is present but has no elements.
std::optional<std::vector<int64_t>> int_list(const NodeView& node, std::string_view name) {
  if (const auto* l = attr_ints(node.attribute(name))) return *l;
  return std::nullopt;
}

// Product of the extents as unsigned values, saturating instead of wrapping;
// 0 and 1 both count as 1.
// Maps a text attribute through a word table; absent or non-text takes the
// default. Returns the index of the word, or the offending text.
template <size_t N>
tl::expected<size_t, std::string> word_code(const NodeView& node, std::string_view name,
                                            const std::array<std::string_view, N>& words, size_t fallback) {
  // Words match exactly, case included, so "Linear" is refused where "linear" is accepted. The
  // fallback is itself an index into the words and is returned without a range check, so each
  // caller must keep it below N.
  auto text = str_attr(node, name);
  if (!text) return fallback;
  for (size_t i = 0; i < N; ++i)
    if (words[i] == *text) return i;
  return tl::unexpected(std::string(*text));
}

tl::unexpected<EpError> resize_unsupported(std::string_view attr, std::string_view text, std::string_view accepted) {
  return ep::kernel_failed(fmt::format(
      "{}: WHAT: unsupported {} {}. WHY: this value is not implemented by the native CPU kernel. HOW: use one of {}, "
      "or route this node to another EP.",
      "Resize", attr, support::debug_str(text), accepted));
}

// Unique reads Int attributes strictly: another kind is refused.
template <typename F>
tl::expected<std::optional<int64_t>, EpError> strict_int(const NodeView& node, std::string_view name, F&& on_wrong_kind) {
  // There are three outcomes: an absent attribute succeeds with an empty optional, an integer
  // succeeds with its value, and any other kind fails with the error that on_wrong_kind builds.
  AttrPtr a = node.attribute(name);
  // Absence is settled before attr_int runs, so an empty result from attr_int can only mean the
  // wrong kind.
  if (a == nullptr) return std::optional<int64_t>();
  auto v = attr_int(a);
  if (!v) return tl::unexpected(on_wrong_kind());
  return v;
}

}  // namespace

EpResult<ResizeAttrs> ResizeAttrs::parse(const NodeView& node, uint32_t opset) {
  // The order of the words in these four tables is part of the contract: the index found is cast
  // straight to the enum below. Reordering a table or its enum alone would silently select another
  // mode.
  static constexpr std::array<std::string_view, 3> kModes = {"nearest", "linear", "cubic"};
  static constexpr std::array<std::string_view, 6> kCoord = {
      "half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_crop_and_resize", "half_pixel_symmetric"};
  static constexpr std::array<std::string_view, 4> kNearest = {"round_prefer_floor", "round_prefer_ceil", "floor",
                                                               "ceil"};
  static constexpr std::array<std::string_view, 3> kPolicy = {"stretch", "not_larger", "not_smaller"};
  // Opset 10 changes only the defaults: index 3 is asymmetric and index 2 is floor, against
  // half_pixel and round_prefer_floor for other opsets. An attribute given explicitly is honoured
  // at any opset.
  const bool v10 = opset == 10;
  ResizeAttrs r;
  r.opset = opset;
  auto mode = word_code(node, "mode", kModes, 0);
  if (!mode) return resize_unsupported("mode", mode.error(), "nearest, linear, or cubic");
  auto coord = word_code(node, "coordinate_transformation_mode", kCoord, v10 ? 3 : 0);
  if (!coord)
    return resize_unsupported("coordinate_transformation_mode", coord.error(),
                              "half_pixel, pytorch_half_pixel, align_corners, asymmetric, tf_crop_and_resize, or "
                              "half_pixel_symmetric");
  auto nearest = word_code(node, "nearest_mode", kNearest, v10 ? 2 : 0);
  if (!nearest)
    return resize_unsupported("nearest_mode", nearest.error(), "round_prefer_floor, round_prefer_ceil, floor, or ceil");
  auto policy = word_code(node, "keep_aspect_ratio_policy", kPolicy, 0);
  if (!policy) return resize_unsupported("keep_aspect_ratio_policy", policy.error(), "stretch, not_larger, or not_smaller");
  r.mode = static_cast<ResizeMode>(*mode);
  r.coordinate_transformation_mode = static_cast<CoordinateTransform>(*coord);
  r.nearest_mode = static_cast<NearestMode>(*nearest);
  r.keep_aspect_ratio_policy = static_cast<AspectRatioPolicy>(*policy);
  // The value is widened from float, so a coefficient such as -0.6 arrives as about -0.60000002,
  // not as the nearest double. The default -0.75 is exact in both types.
  r.cubic_coeff_a = static_cast<double>(float_attr(node, "cubic_coeff_a").value_or(-0.75f));
  r.exclude_outside = flag_attr(node, "exclude_outside");
  r.extrapolation_value = float_attr(node, "extrapolation_value").value_or(0.0f);
  r.antialias = flag_attr(node, "antialias");
  r.axes = int_list(node, "axes");
  return r;
}

EpResult<GridSampleAttrs> GridSampleAttrs::parse(const NodeView& node, uint32_t opset) {
  static constexpr std::array<std::string_view, 5> kModes = {"linear", "bilinear", "nearest", "cubic", "bicubic"};
  // Runs parallel to kModes and must keep its order and length, because the two spellings of a
  // mode share one code. For example, "bicubic" is index 4 and gives Cubic, just as "cubic" does
  // at index 3.
  static constexpr std::array<GridSampleMode, 5> kModeCodes = {GridSampleMode::Linear, GridSampleMode::Linear,
                                                               GridSampleMode::Nearest, GridSampleMode::Cubic,
                                                               GridSampleMode::Cubic};
  static constexpr std::array<std::string_view, 3> kPadding = {"zeros", "border", "reflection"};
  GridSampleAttrs g;
  g.opset = opset;
  auto mode = word_code(node, "mode", kModes, 0);
  if (!mode)
    return ep::kernel_failed(fmt::format("GridSample: unsupported mode {}; expected linear, nearest, or cubic",
                                         support::debug_str(mode.error())));
  auto padding = word_code(node, "padding_mode", kPadding, 0);
  if (!padding)
    return ep::kernel_failed(fmt::format("GridSample: unsupported padding_mode {}; expected zeros, border, or reflection",
                                         support::debug_str(padding.error())));
  g.mode = kModeCodes[*mode];
  g.padding_mode = static_cast<GridPaddingMode>(*padding);
  g.align_corners = flag_attr(node, "align_corners");
  return g;
}

AlignCornersAttrs AlignCornersAttrs::parse(const NodeView& node) {
  return AlignCornersAttrs{flag_attr(node, "align_corners")};
}

EpResult<PadAttrs> PadAttrs::parse(const NodeView& node) {
  static constexpr std::array<std::string_view, 4> kModes = {"constant", "reflect", "edge", "wrap"};
  auto mode = word_code(node, "mode", kModes, 0);
  if (!mode)
    return ep::kernel_failed(fmt::format(
        "Pad: WHAT: unknown mode {}. WHY: only constant/reflect/edge/wrap are defined. HOW: use one of those four modes.",
        support::debug_str(mode.error())));
  PadAttrs p;
  p.mode = static_cast<PadMode>(*mode);
  p.pads = int_list(node, "pads");
  auto value = float_attr(node, "value");
  // Kept beside the value so that an explicit 0.0 can be told from an absent attribute, which also
  // leaves 0.0 in the record.
  p.has_value = value.has_value();
  p.value = value.value_or(0.0f);
  return p;
}

// A missing blocksize and one below 1 are both refused, so a returned record always holds at least
// 1.
EpResult<SpaceToDepthAttrs> SpaceToDepthAttrs::parse(const NodeView& node) {
  auto b = int_attr(node, "blocksize");
  if (!b) return ep::kernel_failed("SpaceToDepth: blocksize is required");
  if (*b < 1) return ep::kernel_failed("SpaceToDepth: blocksize must be positive");
  return SpaceToDepthAttrs{*b};
}

Col2ImAttrs Col2ImAttrs::parse(const NodeView& node) {
  // The three lists share one type and are filled by position, so a swap would still compile. An
  // absent list becomes an empty one, and the two cannot be told apart afterwards.
  return Col2ImAttrs{int_list(node, "dilations").value_or(std::vector<int64_t>{}),
                     int_list(node, "pads").value_or(std::vector<int64_t>{}),
                     int_list(node, "strides").value_or(std::vector<int64_t>{})};
}

DftAttrs DftAttrs::parse(const NodeView& node) {
  DftAttrs d;
  d.inverse = flag_attr(node, "inverse");
  d.onesided = flag_attr(node, "onesided");
  auto axis = int_attr(node, "axis");
  d.has_axis = axis.has_value();
  // The 0 is only a filler when the attribute is absent. Since 0 is also a valid axis, has_axis
  // must be consulted first.
  d.axis = axis.value_or(0);
  // Opsets 20 to 1000 give -2; an unset opset or one outside that range gives 1. For a rank 3
  // input both name axis 1, but for rank 4 the value -2 names axis 2.
  d.default_axis = (node.opset && *node.opset >= 20 && *node.opset <= 1000) ? -2 : 1;
  return d;
}

EpResult<StftAttrs> StftAttrs::parse(const NodeView& node) {
  auto v = int_attr(node, "onesided");
  if (v && *v != 0 && *v != 1)
    return ep::kernel_failed(fmt::format("STFT: attribute `onesided` must be 0 or 1, got {}", *v));
  return StftAttrs{v.value_or(1) == 1};
}

EpResult<TensorScatterAttrs> TensorScatterAttrs::parse(const NodeView& node) {
  static constexpr std::array<std::string_view, 2> kModes = {"linear", "circular"};
  auto mode = word_code(node, "mode", kModes, 0);
  if (!mode)
    return ep::kernel_failed(fmt::format("TensorScatter: unsupported mode {} (expected \"linear\" or \"circular\")",
                                         support::debug_str(mode.error())));
  // The index 1 is "circular", so the flag depends on the table order. The axis may be negative
  // and is not range checked here, as the tensor rank is not known at this point.
  return TensorScatterAttrs{int_attr(node, "axis").value_or(-2), *mode == 1};
}

EpResult<UniqueAttrs> UniqueAttrs::parse(const NodeView& node) {
  UniqueAttrs u;
  // Returns a callable, so the message is formatted only when an attribute has the wrong kind. It
  // holds just the name pointer, which suits the string literals passed below.
  auto wrong = [](const char* name) {
    return [name] { return EpError::kernel_failed(fmt::format("Unique: `{}` must be an integer", name)); };
  };
  auto axis = strict_int(node, "axis", wrong("axis"));
  if (!axis) return tl::unexpected(axis.error());
  // The result is nested: the outer level, tested above, carries the error, and the inner optional
  // tells whether the attribute was present.
  u.has_axis = axis->has_value();
  u.axis = axis->value_or(0);
  auto sorted = strict_int(node, "sorted", wrong("sorted"));
  if (!sorted) return tl::unexpected(sorted.error());
  int64_t s = sorted->value_or(1);
  if (s != 0 && s != 1) return ep::kernel_failed(fmt::format("Unique: `sorted` must be 0 or 1, got {}", s));
  u.sorted = s == 1;
  return u;
}

std::optional<uint64_t> fixed_element_width(ir::DataType dtype) {
  // Turns the width 0 into an empty optional, so a caller must handle such a type explicitly
  // instead of computing sizes with 0.
  const uint64_t width = ir::fixed_element_width(dtype);
  if (width == 0) return std::nullopt;
  return width;
}

EpResult<GatherBlockQuantizedAttrs> GatherBlockQuantizedAttrs::parse(const NodeView& node) {
  GatherBlockQuantizedAttrs g;
  g.gather_axis = int_attr(node, "gather_axis").value_or(0);
  g.quantize_axis = int_attr(node, "quantize_axis").value_or(1);
  g.block_size = int_attr(node, "block_size").value_or(128);
  g.bits = int_attr(node, "bits").value_or(4);
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 128 & 127 is 0,
  // while 48 & 47 is 32 and is refused. The lower bound is tested first and also removes 0, which
  // would pass the bit test, and negative values.
  if (g.block_size < 16 || (g.block_size & (g.block_size - 1)) != 0)
    return ep::kernel_failed(
        fmt::format("GatherBlockQuantized: block_size must be a power of two >= 16, got {}", g.block_size));
  if (g.bits != 2 && g.bits != 4 && g.bits != 8)
    return ep::kernel_failed(fmt::format(
        "GatherBlockQuantized: only uint8 data with bits in {{2, 4, 8}} is supported, got bits={}", g.bits));
  return g;
}

EpResult<CausalConvWithStateAttrs> CausalConvWithStateAttrs::parse(const NodeView& node) {
  if (auto ndim = int_attr(node, "ndim"); ndim && *ndim != 1)
    return ep::kernel_failed(fmt::format(
        "CausalConvWithState: only ndim=1 (channels-first [B, C, L]) is supported by the CPU kernel, got ndim={}",
        *ndim));
  // An absent activation means the same as "none". "silu" and "swish" are two names for one
  // function, so a single bool is enough for the record.
  auto text = str_attr(node, "activation");
  if (!text || *text == "none") return CausalConvWithStateAttrs{false};
  if (*text == "silu" || *text == "swish") return CausalConvWithStateAttrs{true};
  return ep::kernel_failed(
      fmt::format("CausalConvWithState: activation must be one of none, silu, swish; got {}", support::debug_str(*text)));
}

}  // namespace ostrel::cpu
