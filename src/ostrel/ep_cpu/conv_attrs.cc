/*
 * Turns the attributes of Conv and ConvTranspose nodes into checked parameter records, using the
 * shapes of X and W. Both parsers settle rank and kernel first, then read the lists through small
 * helpers that fill in defaults and check count and range. The Conv parser goes on to
 * `ConvGeometry::output_dims` and stores final pads and an output shape, while the ConvTranspose
 * parser keeps pads and padding mode as read. A bad node comes back as a kernel-failed result;
 * only a broken contract between caller and geometry code throws.
 */
#include "ostrel/ep_cpu/conv_attrs.h"

#include <fmt/format.h>

#include "ostrel/ir/attribute.h"
#include "ostrel/ir/shape.h"
#include "support/checked.h"
#include "support/debug_fmt.h"
#include "support/internal_error.h"

namespace ostrel::cpu {
namespace {

constexpr std::string_view kConv = "Conv";

std::string signed_list(const std::vector<int64_t>& v) { return support::debug_list(v); }

// An absent attribute, or one that isn't a string, means explicit padding. The match is exact, so
// "valid" in lower case is refused. `op` serves only the message.
EpResult<AutoPad> auto_pad_with(const NodeView& node, std::string_view op) {
  AttrPtr a = node.attribute("auto_pad");
  if (a == nullptr) return AutoPad::NotSet;
  const auto* s = a->as<ir::AttributeValue::String>();
  if (s == nullptr) return AutoPad::NotSet;
  const std::string& text = s->value;
  if (text == "NOTSET") return AutoPad::NotSet;
  if (text == "SAME_UPPER") return AutoPad::SameUpper;
  if (text == "SAME_LOWER") return AutoPad::SameLower;
  if (text == "VALID") return AutoPad::Valid;
  return ep::kernel_failed(fmt::format("{}: unsupported auto_pad {}", op, support::debug_str(text)));
}

}  // namespace

// Works out each spatial axis on its own. `pads` holds all begin values and then all end values,
// so axis i uses entries i and n + i. The given pads matter only for NotSet; the returned ones are
// those that apply after the mode is resolved.
EpResult<ConvGeometry> ConvGeometry::output_dims(const std::vector<uint64_t>& input,
                                                 const std::vector<uint64_t>& kernel,
                                                 const std::vector<uint64_t>& strides,
                                                 const std::vector<uint64_t>& dilations,
                                                 const std::vector<uint64_t>& pads, AutoPad auto_pad,
                                                 std::string_view op) {
  const size_t n = input.size();
  // Unequal lengths or a zero stride are caller errors, so they throw instead of blaming the node.
  // `ConvKernelAttrs::parse` rules them out beforehand.
  if (kernel.size() != n || strides.size() != n || dilations.size() != n || pads.size() != 2 * n)
    throw support::InternalError("ConvGeometry: spatial lists of different lengths");
  ConvGeometry g;
  g.output.resize(n);
  g.pads = pads;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = input[i], s = strides[i];
    if (s == 0) throw support::InternalError("ConvGeometry: zero stride");
    // The dilated kernel spans dilation * (kernel - 1) + 1 cells: kernel 3 with dilation 2 covers
    // 5. The zero test keeps the unsigned subtraction from wrapping, so an extent of 0 spans 1.
    auto prod = support::checked_mul<uint64_t>(dilations[i], kernel[i] == 0 ? 0 : kernel[i] - 1);
    auto e = prod ? support::checked_add<uint64_t>(*prod, 1) : std::nullopt;
    if (!e) return ep::kernel_failed(fmt::format("{}: kernel size overflow", op));
    switch (auto_pad) {
      case AutoPad::SameUpper:
      case AutoPad::SameLower: {
        // Rounds x / s up without forming x + s - 1, which could overflow: 7 with stride 2 gives
        // 4.
        uint64_t o = x / s + (x % s != 0 ? 1 : 0);
        auto step = support::checked_mul<uint64_t>(o == 0 ? 0 : o - 1, s);
        auto need = step ? support::checked_add<uint64_t>(*step, *e) : std::nullopt;
        if (!need) return ep::kernel_failed(fmt::format("{}: padding size overflow", op));
        // With input 6, stride 2 and span 3, the output is 3 and the windows need 2 * 2 + 3 = 7
        // cells, so one cell of padding is added. When the stride exceeds the span the windows may
        // need less than the input, and the total stays 0 instead of wrapping.
        uint64_t total = *need > x ? *need - x : 0;
        uint64_t half = total / 2;
        // An odd cell goes to the end for SameUpper and to the beginning for SameLower: a total of
        // 1 splits into 0 and 1, or 1 and 0.
        uint64_t begin = auto_pad == AutoPad::SameUpper ? half : total - half;
        g.pads[i] = begin;
        g.pads[n + i] = total - begin;
        g.output[i] = o;
        break;
      }
      case AutoPad::Valid:
        g.pads[i] = g.pads[n + i] = 0;
        // A kernel wider than the input gives extent 0. Without the comparison the unsigned
        // difference would wrap to a huge size.
        g.output[i] = x >= *e ? (x - *e) / s + 1 : 0;
        break;
      case AutoPad::NotSet: {
        // Each addition is checked separately, since either can overflow. Input 5 with pads 1 and
        // 1, span 3 and stride 2 gives (7 - 3) / 2 + 1 = 3.
        auto p1 = support::checked_add<uint64_t>(x, pads[i]);
        auto p = p1 ? support::checked_add<uint64_t>(*p1, pads[n + i]) : std::nullopt;
        if (!p) return ep::kernel_failed(fmt::format("{}: padded size overflow", op));
        g.output[i] = *p >= *e ? (*p - *e) / s + 1 : 0;
        break;
      }
    }
  }
  return g;
}

// Without a list the result is n ones. Values of at least 1 let the parser convert them to
// unsigned unchanged and keep a zero stride out of `output_dims`.
EpResult<std::vector<int64_t>> conv_positive_list(const NodeView& node, std::string_view name, size_t n) {
  const auto* list = attr_ints(node.attribute(name));
  std::vector<int64_t> v = list ? *list : std::vector<int64_t>(n, 1);
  bool ok = v.size() == n;
  for (int64_t x : v) ok = ok && x >= 1;
  if (!ok)
    return ep::kernel_failed(fmt::format("{}: {} must contain {} positive values, got {}", kConv, name, n, signed_list(v)));
  return v;
}

// Wants two values per axis, begins before ends, and defaults to zeros. Negative pads are refused,
// as they would turn into huge numbers once converted to unsigned.
EpResult<std::vector<int64_t>> conv_pads(const NodeView& node, size_t n) {
  const auto* list = attr_ints(node.attribute("pads"));
  std::vector<int64_t> v = list ? *list : std::vector<int64_t>(2 * n, 0);
  bool ok = v.size() == 2 * n;
  for (int64_t x : v) ok = ok && x >= 0;
  if (!ok)
    return ep::kernel_failed(
        fmt::format("{}: pads must contain {} non-negative values, got {}", kConv, 2 * n, signed_list(v)));
  return v;
}

EpResult<AutoPad> conv_auto_pad(const NodeView& node) { return auto_pad_with(node, kConv); }
EpResult<AutoPad> conv_transpose_auto_pad(const NodeView& node) { return auto_pad_with(node, "ConvTranspose"); }

// Same default and range as `conv_positive_list`, but the refusal leaves out the offending values.
EpResult<std::vector<int64_t>> conv_transpose_positive_list(const NodeView& node, std::string_view name, size_t n) {
  const auto* list = attr_ints(node.attribute(name));
  std::vector<int64_t> v = list ? *list : std::vector<int64_t>(n, 1);
  bool ok = v.size() == n;
  for (int64_t x : v) ok = ok && x >= 1;
  if (!ok) return ep::kernel_failed(fmt::format("ConvTranspose: {} must contain {} positive values", name, n));
  return v;
}

// `count` sets the expected length, 2 per axis for pads and 1 for output padding; `spatial_rank`
// only appears in the message.
EpResult<std::vector<int64_t>> conv_transpose_nonnegative_list(const NodeView& node, std::string_view name,
                                                               size_t count, size_t spatial_rank) {
  const auto* list = attr_ints(node.attribute(name));
  std::vector<int64_t> v = list ? *list : std::vector<int64_t>(count, 0);
  bool ok = v.size() == count;
  for (int64_t x : v) ok = ok && x >= 0;
  if (!ok)
    return ep::kernel_failed(fmt::format("ConvTranspose: {} must contain {} non-negative values for spatial rank {}",
                                         name, count, spatial_rank));
  return v;
}

// Checks run from shapes to attributes, and the first failure is returned, so a node with several
// faults reports just one. The record is filled only after all lists have passed.
EpResult<ConvKernelAttrs> ConvKernelAttrs::parse(const NodeView& node,
                                                 std::span<const std::vector<uint64_t>> input_shapes) {
  if (input_shapes.empty()) return ep::kernel_failed(fmt::format("{}: missing X shape", kConv));
  if (input_shapes.size() < 2) return ep::kernel_failed(fmt::format("{}: missing W shape", kConv));
  const auto& xs = input_shapes[0];
  const auto& ws = input_shapes[1];
  // Matching ranks of 3 or 4 make the channel reads and the `begin() + 2` ranges below valid, and
  // leave one or two spatial axes.
  if ((xs.size() != 3 && xs.size() != 4) || ws.size() != xs.size())
    return ep::kernel_failed(fmt::format("{}: requires matching rank-3 NCL or rank-4 NCHW tensors, got X={}, W={}",
                                         kConv, support::debug_list(xs), support::debug_list(ws)));
  const auto* x = &xs;
  const auto* w = &ws;
  const size_t n = xs.size() - 2;
  int64_t group = int_attr(node, "group").value_or(1);
  // Must come before the cast and the remainders: zero would divide by zero and a negative group
  // would become a huge unsigned number.
  if (group < 1) return ep::kernel_failed(fmt::format("{}: group must be positive, got {}", kConv, group));
  const uint64_t g = static_cast<uint64_t>(group), c = (*x)[1], m = (*w)[0];
  // X channels must split evenly into groups, with W's second dimension equal to one group's
  // share. For 8 channels and group 2, W may start with [6, 4]; [6, 8] or [5, 4] is refused.
  if (c % g != 0 || m % g != 0 || c / g != (*w)[1])
    return ep::kernel_failed(fmt::format("{}: incompatible channels/group: X channels={}, W={}, group={}", kConv, c,
                                         support::debug_list(*w), group));
  std::vector<uint64_t> kernel(w->begin() + 2, w->end());
  for (uint64_t k : kernel)
    if (k < 1)
      return ep::kernel_failed(
          fmt::format("{}: kernel dimensions must be positive, got {}", kConv, support::debug_list(kernel)));
  // The kernel extents come from W; the attribute may only confirm them. The test for at least 1
  // precedes the cast, so a negative value can't pass as a large unsigned one.
  if (const auto* ks = attr_ints(node.attribute("kernel_shape"))) {
    bool ok = ks->size() == n;
    for (size_t i = 0; ok && i < n; ++i) ok = (*ks)[i] >= 1 && static_cast<uint64_t>((*ks)[i]) == kernel[i];
    if (!ok)
      return ep::kernel_failed(fmt::format("{}: kernel_shape must match W spatial shape {}, got {}", kConv,
                                           support::debug_list(kernel), signed_list(*ks)));
  }
  auto strides = conv_positive_list(node, "strides", n);
  if (!strides) return tl::unexpected(strides.error());
  auto dilations = conv_positive_list(node, "dilations", n);
  if (!dilations) return tl::unexpected(dilations.error());
  auto pads = conv_pads(node, n);
  if (!pads) return tl::unexpected(pads.error());
  auto auto_pad = conv_auto_pad(node);
  if (!auto_pad) return tl::unexpected(auto_pad.error());

  ConvKernelAttrs a;
  a.strides.assign(strides->begin(), strides->end());
  a.dilations.assign(dilations->begin(), dilations->end());
  std::vector<uint64_t> upads(pads->begin(), pads->end());
  std::vector<uint64_t> spatial(x->begin() + 2, x->end());
  auto geo = ConvGeometry::output_dims(spatial, kernel, a.strides, a.dilations, upads, *auto_pad, kConv);
  if (!geo) return tl::unexpected(geo.error());
  a.input_shape = *x;
  a.weight_shape = *w;
  a.output_shape = {(*x)[0], m};
  a.output_shape.insert(a.output_shape.end(), geo->output.begin(), geo->output.end());
  // Takes the resolved pads, not the attribute's, so a consumer of this record needn't know the
  // padding mode.
  a.pads = geo->pads;
  a.group = group;
  // Only the exact text "Relu" sets the flag; an absent attribute compares unequal and leaves it
  // false.
  a.fuse_relu = str_attr(node, "activation") == std::optional<std::string_view>("Relu");
  return a;
}

// Accepts one to three spatial axes and keeps the lists signed. No output size is computed here:
// `auto_pad` and the pads are stored side by side for whoever uses the record.
EpResult<ConvTransposeAttrs> ConvTransposeAttrs::parse(const NodeView& node,
                                                       std::span<const std::vector<uint64_t>> input_shapes) {
  if (input_shapes.empty()) return ep::kernel_failed("ConvTranspose: missing X shape");
  if (input_shapes.size() < 2) return ep::kernel_failed("ConvTranspose: missing W shape");
  const auto& xs = input_shapes[0];
  const auto& ws = input_shapes[1];
  if (xs.size() < 3 || xs.size() > 5 || ws.size() != xs.size())
    return ep::kernel_failed("ConvTranspose: X and W must have equal rank between 3 and 5");
  const size_t g = xs.size() - 2;
  ConvTransposeAttrs a;
  std::vector<int64_t> w_spatial;
  for (size_t i = 2; i < ws.size(); ++i) {
    // An extent beyond the signed range can never equal a kernel_shape value.
    if (ws[i] > static_cast<uint64_t>(INT64_MAX))
      return ep::kernel_failed("ConvTranspose: kernel_shape must match the spatial dimensions of W");
    w_spatial.push_back(static_cast<int64_t>(ws[i]));
  }
  const auto* ks = attr_ints(node.attribute("kernel_shape"));
  // The check below also runs when the extents were copied from W. The equality is then trivially
  // true, but a zero extent is still refused.
  a.kernel_shape = ks ? *ks : w_spatial;
  bool ok = a.kernel_shape.size() == g;
  for (size_t i = 0; ok && i < g; ++i) ok = a.kernel_shape[i] >= 1 && a.kernel_shape[i] == w_spatial[i];
  if (!ok) return ep::kernel_failed("ConvTranspose: kernel_shape must match the spatial dimensions of W");
  a.group = int_attr(node, "group").value_or(1);
  if (a.group < 1) return ep::kernel_failed("ConvTranspose: group must be positive");
  // An explicit output shape is optional; if its conversion fails, the whole parse fails with that
  // error.
  if (const auto* os = attr_ints(node.attribute("output_shape"))) {
    auto shape = conv_transpose_output_shape(g, *os);
    if (!shape) return tl::unexpected(shape.error());
    a.output_shape = std::move(*shape);
  }
  auto pads = conv_transpose_nonnegative_list(node, "pads", 2 * g, g);
  if (!pads) return tl::unexpected(pads.error());
  auto dilations = conv_transpose_positive_list(node, "dilations", g);
  if (!dilations) return tl::unexpected(dilations.error());
  auto strides = conv_transpose_positive_list(node, "strides", g);
  if (!strides) return tl::unexpected(strides.error());
  auto output_padding = conv_transpose_nonnegative_list(node, "output_padding", g, g);
  if (!output_padding) return tl::unexpected(output_padding.error());
  // The helpers have already fixed all three lists at g entries, so indexing is in range. A value
  // is refused only when it reaches both stride and dilation: with stride 2 and dilation 1,
  // padding 1 passes and 2 fails; with stride 1 and dilation 3, padding 2 passes.
  for (size_t i = 0; i < g; ++i) {
    if ((*output_padding)[i] >= (*strides)[i] && (*output_padding)[i] >= (*dilations)[i])
      return ep::kernel_failed(
          "ConvTranspose: each output_padding value must be smaller than the corresponding stride or dilation");
  }
  auto auto_pad = conv_transpose_auto_pad(node);
  if (!auto_pad) return tl::unexpected(auto_pad.error());
  a.pads = std::move(*pads);
  a.dilations = std::move(*dilations);
  a.strides = std::move(*strides);
  a.output_padding = std::move(*output_padding);
  a.auto_pad = *auto_pad;
  return a;
}

}  // namespace ostrel::cpu
