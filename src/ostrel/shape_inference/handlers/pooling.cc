// Pooling, convolution, GridSample and AffineGrid shape handlers. Pooling
// extents use the same window arithmetic as the CPU pooling kernels, in 128
// bits; the convolution handlers never fail on attribute values and fall
// back to fresh symbols for what they cannot compute.
#include <fmt/format.h>

#include <limits>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

enum class AutoPad : uint8_t { NotSet, SameUpper, SameLower, Valid };

// Held as a 128-bit value so that comparisons against it happen in 128 bits, before any result is
// narrowed to the int64_t a constant dimension stores.
constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
const char* const kRankDetail = "expected [N, C, D1, …]";

// An absent attribute, a value that is not a string and an unrecognised string all come back as
// NotSet, so callers then take the path that uses the pads values.
AutoPad auto_pad_mode(const ir::Node& node) {
  const auto* a = node.attribute("auto_pad");
  if (a == nullptr) return AutoPad::NotSet;
  auto text = a->as_str();
  if (!text) return AutoPad::NotSet;
  if (*text == "VALID") return AutoPad::Valid;
  if (*text == "SAME_UPPER") return AutoPad::SameUpper;
  if (*text == "SAME_LOWER") return AutoPad::SameLower;
  return AutoPad::NotSet;
}

// Strict reader for the pooling handlers: a list that is present must have exactly count entries,
// which lets callers index it without further checks. An absent list is an error when required,
// and otherwise becomes count ones or count zeros. With rank 2 inputs count is 0, so only an empty
// list passes.
tl::expected<std::vector<int64_t>, ShapeInferenceError> spatial_ints_attr(const ShapeInferenceContext& ctx,
                                                                         std::string_view name, size_t count,
                                                                         bool default_one, bool required) {
  if (auto list = ctx.attribute_ints(name)) {
    if (list->size() != count)
      return tl::unexpected(ShapeInferenceError::invalid(
          ctx.op_type(), fmt::format("attribute {} has {} values but spatial rank is {}", name, list->size(), count)));
    return *list;
  }
  if (required) return tl::unexpected(ShapeInferenceError(ShapeInferenceError::MissingAttribute{ctx.op_type(), std::string(name)}));
  return std::vector<int64_t>(count, default_one ? 1 : 0);
}

// Lenient counterpart of spatial_ints_attr for the convolution handlers. A short list is padded
// with fill and a long one is cut, so indexing below count stays in range: with count 2 and fill
// 1, [2] becomes [2, 1] and [2, 3, 4] becomes [2, 3].
std::vector<int64_t> fitted_ints_attr(const ShapeInferenceContext& ctx, std::string_view name, size_t count,
                                      int64_t fill) {
  std::vector<int64_t> v = ctx.attribute_ints(name).value_or(std::vector<int64_t>{});
  v.resize(count, fill);
  return v;
}

// Rounds towards minus infinity, where plain division would round towards zero; the divisor must
// be positive. For example -3 over 2 gives -((3 + 1) / 2) = -2, not -1. Pooling needs this when
// the kernel is larger than the padded input.
__int128 floor_div(__int128 a, __int128 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// One spatial axis of a pooling node. The arithmetic below divides by stride, so infer_pool checks
// that kernel, stride and dilation are at least 1 before passing a window on.
struct PoolWindow {
  int64_t kernel, stride, dilation, pad_begin, pad_end;
  bool ceil_mode;
};

// Counts the window positions along one axis. n is the distance the dilated kernel can travel
// inside the padded input, and the count is that distance in strides, plus one for the starting
// position. Input 5, kernel 3, stride 2 and no padding give n = 2 and an extent of 2.
tl::expected<__int128, ShapeInferenceError> pool_output_extent(const std::string& op, __int128 in,
                                                               const PoolWindow& w) {
  const __int128 eff = static_cast<__int128>(w.kernel - 1) * w.dilation + 1;
  const __int128 n = in + w.pad_begin + w.pad_end - eff;
  if (!w.ceil_mode) {
    const __int128 q = floor_div(n, w.stride);
    // Clamping the quotient at -1 before adding one makes a kernel that does not fit yield an
    // extent of 0 instead of a negative number.
    return (q < -1 ? -1 : q) + 1;
  }
  // Ceiling division built from the floor: any non-zero remainder, including a negative one, adds
  // one. Input 6, kernel 3 and stride 2 give n = 3 and c = 2.
  __int128 c = floor_div(n, w.stride) + (n % w.stride != 0 ? 1 : 0);
  if (c < -1) c = -1;
  if (c == -1) return 0;
  // Bounding c here also keeps the product with the stride on the next line within 128 bits.
  if (c > kMax) return tl::unexpected(ShapeInferenceError::invalid(op, "pooling window arithmetic overflowed"));
  const __int128 start = c * w.stride;
  // c is the index of the last window, so the count is c + 1 unless that window would start beyond
  // the input and its leading padding. Input 2, kernel 1 and stride 2 give c = 1 and start = 2,
  // which is past the data, so the window is dropped and the extent is 1. Input 6, kernel 3 and
  // stride 2 start the last window at 4 and keep it, giving 3.
  return start >= in + w.pad_begin ? c : c + 1;
}

// Shared by the windowed pooling operators. An unknown input type leaves the outputs unset without
// an error, while bad attributes are reported even for axes whose extent is symbolic, because the
// window and padding checks run before the extent is needed.
InferStatus infer_pool(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  const std::string& op = ctx.op_type();
  const size_t r = x->rank();
  if (r < 2) return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{op, 0, r, kRankDetail}));
  const size_t e = r - 2;
  auto kernel = spatial_ints_attr(ctx, "kernel_shape", e, true, true);
  if (!kernel) return tl::unexpected(kernel.error());
  auto strides = spatial_ints_attr(ctx, "strides", e, true, false);
  if (!strides) return tl::unexpected(strides.error());
  auto dilations = spatial_ints_attr(ctx, "dilations", e, true, false);
  if (!dilations) return tl::unexpected(dilations.error());
  const bool has_pads = ctx.attribute_ints("pads").has_value();
  auto pads = spatial_ints_attr(ctx, "pads", 2 * e, false, false);
  if (!pads) return tl::unexpected(pads.error());
  // An explicit pads list overrides auto_pad here, even when it is all zeros. That is why its
  // presence is recorded separately from the defaulted values.
  const AutoPad mode = has_pads ? AutoPad::NotSet : auto_pad_mode(ctx.node);
  const bool ceil_mode = ctx.attribute_int("ceil_mode").value_or(0) != 0;
  std::vector<DimExpr> out = {x->shape[0], x->shape[1]};
  auto invalid = [&](std::string detail) { return tl::unexpected(ShapeInferenceError::invalid(op, std::move(detail))); };
  for (size_t i = 0; i < e; ++i) {
    // pads holds all the leading values first and then all the trailing ones, so axis i uses
    // entries i and e + i. With two spatial axes and pads [1, 2, 3, 4], axis 0 gets 1 and 3.
    const PoolWindow w{(*kernel)[i], (*strides)[i], (*dilations)[i], (*pads)[i], (*pads)[e + i], ceil_mode};
    if (w.kernel < 1 || w.stride < 1 || w.dilation < 1)
      return invalid("kernel_shape, strides, and dilations must be positive");
    const __int128 eff = static_cast<__int128>(w.kernel - 1) * w.dilation + 1;
    if (eff > kMax) return invalid(fmt::format("effective kernel {} exceeds isize::MAX", static_cast<int64_t>(eff)));
    const __int128 total = static_cast<__int128>(w.pad_begin) + w.pad_end;
    if (total > kMax) return invalid(fmt::format("padding extent {} exceeds isize::MAX", static_cast<uint64_t>(total)));
    // Empty when the extent is symbolic; the padded-size check below then has nothing to test, and
    // each padding mode decides for itself what it can still conclude.
    const auto in = x->shape[i + 2].as_constant();
    if (in && static_cast<__int128>(*in) + total > kMax)
      return invalid(fmt::format("padded input extent {} exceeds isize::MAX", static_cast<uint64_t>(*in + total)));
    __int128 extent = 0;
    if (mode == AutoPad::SameUpper || mode == AutoPad::SameLower) {
      if (!in) {
        out.push_back(ctx.fresh_symbol());
        continue;
      }
      // The SAME modes depend on the input and stride alone: the extent is the input divided by
      // the stride, rounded up, so input 5 with stride 2 gives 3. Kernel, dilation and ceil_mode
      // play no part.
      extent = floor_div(*in, w.stride) + (*in % w.stride != 0 ? 1 : 0);
    } else if (mode == AutoPad::Valid) {
      if (!in) {
        out.push_back(ctx.fresh_symbol());
        continue;
      }
      auto v = pool_output_extent(op, *in, PoolWindow{w.kernel, w.stride, w.dilation, 0, 0, w.ceil_mode});
      if (!v) return tl::unexpected(v.error());
      extent = *v;
    } else if (in) {
      auto v = pool_output_extent(op, *in, w);
      if (!v) return tl::unexpected(v.error());
      extent = *v;
    } else {
      // The extent cannot be computed, but an input of zero gives a lower bound for it. If even
      // that bound does not fit in int64_t the node is rejected; otherwise the axis gets a fresh
      // symbol.
      auto bound = pool_output_extent(op, 0, w);
      if (!bound) return tl::unexpected(bound.error());
      if (*bound > kMax)
        return invalid(fmt::format("guaranteed pooling extent lower bound {} exceeds isize::MAX",
                                   static_cast<uint64_t>(*bound)));
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    if (extent > kMax) return invalid(fmt::format("inferred extent {} exceeds isize::MAX", static_cast<uint64_t>(extent)));
    out.push_back(DimExpr::constant(static_cast<int64_t>(extent)));
  }
  // The shape is copied for the first output and moved into the second, so this order must stay.
  // The second output has the same shape but Int64 elements, and is set only when the node lists
  // it.
  ctx.set_output_type(0, {x->dtype, out});
  if (ctx.node.outputs.size() >= 2) ctx.set_output_type(1, {ir::DataType::Int64, std::move(out)});
  return {};
}

// Keeps the first two dimensions and sets each later one to 1, so no extent needs to be known.
// Unlike infer_pool, a rank below 2 leaves the output unset instead of failing.
InferStatus infer_global_pool(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr || x->rank() < 2) return {};
  std::vector<DimExpr> out = x->shape;
  for (size_t i = 2; i < out.size(); ++i) out[i] = DimExpr::constant(1);
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

// A supplied output_shape input takes precedence over the attributes, which are then not read at
// all. Without that input, the handler inverts the pooling formula from kernel_shape, strides and
// pads.
InferStatus infer_max_unpool(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  const size_t r = x->rank();
  if (r < 3)
    return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{"MaxUnpool", 0, r, kRankDetail}));
  const size_t e = r - 2;
  std::vector<DimExpr> out;
  if (ctx.node_input_count() >= 3 && ctx.node_input_present(2)) {
    const ShapeData* known = ctx.input_known(2);
    // The values are usable only if there is one for each dimension of the input. They may be
    // symbolic, so the sign check covers just the constants, and symbols are passed through to the
    // output.
    if (known != nullptr && known->values.size() == r) {
      for (const auto& v : known->values) {
        auto c = v.as_constant();
        if (c && *c < 0)
          return tl::unexpected(
              ShapeInferenceError::invalid("MaxUnpool", fmt::format("output_shape extent {} is outside 0..=isize::MAX", *c)));
      }
      out = known->values;
    } else {
      out = {x->shape[0], x->shape[1]};
      for (size_t i = 0; i < e; ++i) out.push_back(ctx.fresh_symbol());
    }
  } else {
    auto kernel = spatial_ints_attr(ctx, "kernel_shape", e, true, true);
    if (!kernel) return tl::unexpected(kernel.error());
    auto strides = spatial_ints_attr(ctx, "strides", e, true, false);
    if (!strides) return tl::unexpected(strides.error());
    auto pads = spatial_ints_attr(ctx, "pads", 2 * e, false, false);
    if (!pads) return tl::unexpected(pads.error());
    out = {x->shape[0], x->shape[1]};
    for (size_t i = 0; i < e; ++i) {
      const auto in = x->shape[i + 2].as_constant();
      if (!in || (*kernel)[i] < 1 || (*strides)[i] < 1) {
        out.push_back(ctx.fresh_symbol());
        continue;
      }
      // Inverse of the floor-mode extent without dilation: input 2, stride 2, kernel 2 and no
      // padding give (2 - 1) * 2 + 2 = 4. A negative or oversized result becomes a fresh symbol,
      // not an error.
      const __int128 v = (static_cast<__int128>(*in) - 1) * (*strides)[i] + (*kernel)[i] - (*pads)[i] - (*pads)[e + i];
      out.push_back(v < 0 || v > kMax ? ctx.fresh_symbol() : DimExpr::constant(static_cast<int64_t>(v)));
    }
  }
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

// The kernel extents: the attribute, else W's spatial extents, else ones.
std::vector<int64_t> conv_kernel(const ShapeInferenceContext& ctx, const InferredTensorType* w, size_t r) {
  // Returned without a length check, so callers test the index against the size and use 1 for the
  // missing entries.
  if (auto ks = ctx.attribute_ints("kernel_shape")) return *ks;
  std::vector<int64_t> k;
  if (w != nullptr && w->rank() == r) {
    for (size_t i = 2; i < r; ++i) k.push_back(w->shape[i].as_constant().value_or(1));
  } else {
    k.assign(r - 2, 1);
  }
  return k;
}

// Takes the batch dimension from X and the channel count from the first dimension of W, then works
// out each spatial axis on its own, so one symbolic axis does not stop the others from becoming
// constants.
InferStatus infer_conv(ShapeInferenceContext& ctx) {
  const InferredTensorType* w = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  DimExpr m = w != nullptr && w->rank() >= 1 ? w->shape[0] : ctx.fresh_symbol();
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  const size_t r = x->rank();
  if (r < 3)
    return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{ctx.op_type(), 0, r, kRankDetail}));
  const size_t e = r - 2;
  std::vector<int64_t> kernel = conv_kernel(ctx, w, r);
  const auto strides = fitted_ints_attr(ctx, "strides", e, 1);
  const auto dilations = fitted_ints_attr(ctx, "dilations", e, 1);
  const auto pads = fitted_ints_attr(ctx, "pads", 2 * e, 0);
  const AutoPad mode = auto_pad_mode(ctx.node);
  const bool ceil_mode = ctx.attribute_int("ceil_mode").value_or(0) != 0;
  std::vector<DimExpr> out = {x->shape[0], std::move(m)};
  for (size_t i = 0; i < e; ++i) {
    const auto in = x->shape[i + 2].as_constant();
    const int64_t s = strides[i];
    // A non-positive stride is caught here because the formulas below divide by it.
    if (!in || s <= 0) {
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    const int64_t k = i < kernel.size() ? kernel[i] : 1, d = dilations[i];
    // Wrapping signed arithmetic, truncating division: what the handler
    // computes for out-of-range attributes is a number, never a trap.
    auto wrap = [](__int128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); };
    const int64_t eff = wrap(static_cast<__int128>(wrap(static_cast<__int128>(k - 1) * d)) + 1);
    int64_t q = 0;
    if (mode == AutoPad::SameUpper || mode == AutoPad::SameLower) {
      q = wrap(static_cast<__int128>(*in) + s - 1) / s;
    } else if (mode == AutoPad::Valid) {
      q = wrap(static_cast<__int128>(*in) - eff) / s + 1;
    } else {
      // The explicit padding case: input 8, kernel 3, stride 2 and pads of 1 and 1 give 7 / 2 + 1
      // = 4. With ceil_mode the added s - 1 makes it 8 / 2 + 1 = 5.
      q = wrap(static_cast<__int128>(*in) + pads[i] + pads[e + i] - eff + (ceil_mode ? s - 1 : 0)) / s + 1;
    }
    out.push_back(DimExpr::constant(q >= 1 ? q : 0));
  }
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

// Channels are the second dimension of W times group, with group raised to at least 1. A symbolic
// dimension can still take part, since the product is a DimExpr.
InferStatus infer_conv_transpose(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  const size_t r = x->rank();
  if (r < 3)
    return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{"ConvTranspose", 0, r, kRankDetail}));
  const size_t e = r - 2;
  const int64_t group = std::max<int64_t>(1, ctx.attribute_int("group").value_or(1));
  const InferredTensorType* w = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  DimExpr channels = w != nullptr && w->rank() >= 2 ? DimExpr::mul(w->shape[1], DimExpr::constant(group))
                                                    : ctx.fresh_symbol();
  std::vector<int64_t> kernel = conv_kernel(ctx, w, r);
  const auto strides = fitted_ints_attr(ctx, "strides", e, 1);
  const auto dilations = fitted_ints_attr(ctx, "dilations", e, 1);
  const auto pads = fitted_ints_attr(ctx, "pads", 2 * e, 0);
  const auto output_padding = fitted_ints_attr(ctx, "output_padding", e, 0);
  const auto output_shape = ctx.attribute_ints("output_shape");
  const AutoPad mode = auto_pad_mode(ctx.node);
  std::vector<DimExpr> out = {x->shape[0], std::move(channels)};
  for (size_t i = 0; i < e; ++i) {
    // An output_shape attribute settles every spatial axis, even when the input extent is unknown.
    // Entries that are missing or negative become fresh symbols.
    if (output_shape) {
      out.push_back(i < output_shape->size() && (*output_shape)[i] >= 0 ? DimExpr::constant((*output_shape)[i])
                                                                          : ctx.fresh_symbol());
      continue;
    }
    const auto in = x->shape[i + 2].as_constant();
    if (!in || strides[i] < 1) {
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    const int64_t k = i < kernel.size() ? kernel[i] : 1;
    __int128 v;
    if (mode == AutoPad::SameUpper || mode == AutoPad::SameLower) {
      v = static_cast<__int128>(*in) * strides[i];
    } else {
      // Input 3, stride 2, kernel 3, dilation 1, output_padding 1 and pads of 1 and 1 give 2 * 2 +
      // 1 + 2 + 1 - 2 = 6.
      v = static_cast<__int128>(strides[i]) * (static_cast<__int128>(*in) - 1) + output_padding[i] +
          static_cast<__int128>(k - 1) * dilations[i] + 1 - pads[i] - pads[e + i];
    }
    out.push_back(v < 0 || v > kMax ? ctx.fresh_symbol() : DimExpr::constant(static_cast<int64_t>(v)));
  }
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

InferStatus infer_grid_sample(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  const size_t r = x->rank();
  if (r < 3)
    return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{"GridSample", 0, r, kRankDetail}));
  std::vector<DimExpr> out = {x->shape[0], x->shape[1]};
  const InferredTensorType* grid = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  // The spatial extents come from the grid, whose layout is batch, spatial axes, then coordinates.
  // The bounds skip its first and last dimensions, leaving r - 2 entries; for rank 4 those are
  // dimensions 1 and 2. A grid of another rank yields symbols.
  for (size_t i = 1; i + 1 < r; ++i)
    out.push_back(grid != nullptr && grid->rank() == r ? grid->shape[i] : ctx.fresh_symbol());
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

// The result depends on the contents of the size input, not its type, so nothing is set unless
// those values are known.
InferStatus infer_affine_grid(ShapeInferenceContext& ctx) {
  if (ctx.inputs.size() < 2) return {};
  const auto* theta = ctx.input_type(0);
  const ShapeData* size = ctx.input_known(1);
  if (theta == nullptr || size == nullptr || size->shape.empty()) return {};
  const auto& v = size->values;
  if (v.size() == 4) {
    // Size [N, C, H, W] becomes [N, H, W, 2]: the channel entry is dropped and the last dimension
    // holds one coordinate per spatial axis. Five values work likewise and end in 3; other lengths
    // leave the output unset.
    ctx.set_output_type(0, {theta->dtype, {v[0], v[2], v[3], DimExpr::constant(2)}});
  } else if (v.size() == 5) {
    ctx.set_output_type(0, {theta->dtype, {v[0], v[2], v[3], v[4], DimExpr::constant(3)}});
  }
  return {};
}

}  // namespace

void register_pooling_shape_handlers(ShapeInferenceRegistry& r) {
  // One handler serves these operators, as it reads the operator name from the context for its
  // errors and counts the node's outputs to find MaxPool's optional second one.
  for (const char* op : {"MaxPool", "AveragePool", "LpPool"}) r.register_handler("", op, 1, infer_pool);
  for (const char* op : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"})
    r.register_handler("", op, 1, infer_global_pool);
  r.register_handler("", "MaxUnpool", 9, infer_max_unpool);
  r.register_handler("", "MaxUnpool", 11, infer_max_unpool);
  r.register_handler("", "Conv", 1, infer_conv);
  r.register_handler("", "ConvTranspose", 1, infer_conv_transpose);
}

void register_grid_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "GridSample", 16, infer_grid_sample);
  r.register_handler("", "AffineGrid", 20, infer_affine_grid);
}

}  // namespace ostrel::shape_inference
