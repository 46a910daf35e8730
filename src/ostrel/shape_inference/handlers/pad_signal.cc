// Pad, DepthToSpace/SpaceToDepth and the signal operators (DFT, STFT and
// the window generators). Extents that depend on input values that are not
// known become fresh symbols; known values are checked strictly.
#include <fmt/format.h>

#include <set>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

using ir::DataType;

// The tl::unexpected result converts to any tl::expected with this error type, so handlers and the
// helpers that return values can both return it directly.
tl::unexpected<ShapeInferenceError> invalid(std::string op, std::string detail) {
  return tl::unexpected(ShapeInferenceError::invalid(std::move(op), std::move(detail)));
}
tl::unexpected<ShapeInferenceError> invalid_rank(std::string op, uint64_t index, uint64_t rank, std::string detail) {
  return tl::unexpected(ShapeInferenceError(ShapeInferenceError::InvalidRank{std::move(op), index, rank, std::move(detail)}));
}

// ---- Pad ----

InferStatus infer_pad(ShapeInferenceContext& ctx) {
  if (ctx.inputs.empty()) return {};
  const auto* data = ctx.input_type(0);
  if (!data) return {};
  const size_t r = data->rank();
  const auto ri = static_cast<int64_t>(r);
  // Starting from the input shape means that axes not selected for padding keep their extents.
  std::vector<DimExpr> out = data->shape;
  if (ctx.node_input_count() >= 2 && ctx.inputs.size() > 1 && ctx.node_input_present(1)) {
    if (const auto* pads = ctx.input_type(1); pads && pads->rank() != 1)
      return invalid_rank("Pad", 1, pads->rank(), "pads must be a 1-D tensor");
  }
  // The attribute form wins; the pads input is consulted only when the attribute is missing.
  std::optional<std::vector<int64_t>> pads = ctx.attribute_ints("pads");
  if (!pads && ctx.inputs.size() > 1) {
    if (const ShapeData* known = ctx.input_known(1); known && !known->float_values) {
      std::vector<int64_t> values;
      bool all = true;
      for (const DimExpr& v : known->values) {
        if (auto c = v.as_constant()) {
          values.push_back(*c);
        } else {
          // One entry that is not constant makes the whole list unusable, because entries pair up
          // by position.
          all = false;
        }
      }
      if (all) pads = std::move(values);
    }
  }
  std::vector<size_t> axes;
  bool axes_known = true;
  // Without an axes input, padding covers every axis in order.
  if (ctx.node_input_count() < 4 || !ctx.node_input_present(3)) {
    for (size_t a = 0; a < r; ++a) axes.push_back(a);
  } else if (ctx.inputs.size() <= 3) {
    // The node names an axes input that the context has no entry for, so the selection is unknown,
    // which differs from not being given.
    axes_known = false;
  } else {
    if (const auto* t = ctx.input_type(3); t && t->rank() != 1)
      return invalid_rank("Pad", 3, t->rank(), "axes must be a 1-D tensor");
    const ShapeData* known = ctx.input_known(3);
    std::vector<int64_t> values;
    if (known && !known->float_values) {
      for (const DimExpr& v : known->values) {
        auto c = v.as_constant();
        if (!c) {
          axes_known = false;
          break;
        }
        values.push_back(*c);
      }
    } else {
      axes_known = false;
    }
    if (axes_known) {
      std::set<size_t> seen;
      for (int64_t v : values) {
        // Negative axes are resolved before the duplicate test, so for rank 4 the list {1, -3} is
        // refused: both entries mean axis 1.
        const int64_t a = v < 0 ? v + ri : v;
        if (a < 0 || a >= ri) return invalid("Pad", fmt::format("axis {} is out of range for rank {}", v, r));
        if (!seen.insert(static_cast<size_t>(a)).second)
          return invalid("Pad", fmt::format("axis {} appears more than once", a));
        axes.push_back(static_cast<size_t>(a));
      }
    }
  }
  if (!axes_known) {
    // Any axis might be padded, so no extent can be kept; only the rank and the element type
    // survive.
    for (auto& d : out) d = ctx.fresh_symbol();
  } else if (!pads) {
    // The amounts are unknown but the axes are not, so the other extents stay as they are.
    for (size_t a : axes) out[a] = ctx.fresh_symbol();
  } else {
    const size_t n = axes.size();
    // pads holds all begin amounts first, then all end amounts, in the order of axes. Checking the
    // length first keeps the index j + n below in range.
    if (pads->size() != 2 * n)
      return invalid("Pad", fmt::format("pads has {} entries but {} selected axes require {}", pads->size(), n, 2 * n));
    for (size_t j = 0; j < n; ++j) {
      const size_t a = axes[j];
      // The sum is taken in 128 bits, since two int64 values can overflow 64. With axes {2, 3} and
      // pads {1, 2, 3, 4}, axis 2 gets 1 + 3 = 4 and axis 3 gets 2 + 4 = 6.
      const __int128 total = static_cast<__int128>((*pads)[j]) + (*pads)[j + n];
      if (total > INT64_MAX)
        return invalid("Pad", fmt::format("total padding {} exceeds isize::MAX", static_cast<uint64_t>(total)));
      if (auto m = out[a].as_constant()) {
        // Negative amounts crop: extent 5 with a total of -2 becomes 3, while a total of -6 would
        // give -1 and is refused. Zero is a valid result.
        const __int128 e = static_cast<__int128>(*m) + total;
        if (e < 0 || e > INT64_MAX) {
          const std::string text = e < 0 ? fmt::format("-{}", static_cast<uint64_t>(-e))
                                         : fmt::format("{}", static_cast<uint64_t>(e));
          return invalid("Pad", fmt::format("inferred extent {} is outside 0..=isize::MAX", text));
        }
        out[a] = DimExpr::constant(static_cast<int64_t>(e));
      } else if (total != 0) {
        out[a] = ctx.fresh_symbol();
      }
    }
  }
  ctx.set_output_type(0, {data->dtype, std::move(out)});
  return {};
}

// ---- DepthToSpace and SpaceToDepth ----

tl::expected<const InferredTensorType*, ShapeInferenceError> require_nchw_input(ShapeInferenceContext& ctx,
                                                                               const char* op) {
  // The result has three states: an error for a wrong rank, a null pointer when the input type is
  // unknown, and the type itself. Callers must test for null after testing for an error, and then
  // return without setting an output.
  if (ctx.inputs.empty()) return nullptr;
  const auto* x = ctx.input_type(0);
  if (!x) return nullptr;
  if (x->rank() != 4) return invalid_rank(op, 0, x->rank(), "input must have shape [N, C, H, W]");
  return x;
}

// A missing blocksize is an error, not a default. The result is positive, so the later divisions
// by it or by its square never divide by zero.
tl::expected<int64_t, ShapeInferenceError> blocksize_attr(ShapeInferenceContext& ctx, const char* op) {
  auto b = ctx.attribute_int("blocksize");
  if (!b) return tl::unexpected(ShapeInferenceError(ShapeInferenceError::MissingAttribute{op, "blocksize"}));
  if (*b <= 0) return invalid(op, fmt::format("blocksize must be positive, found {}", *b));
  return *b;
}

tl::expected<int64_t, ShapeInferenceError> blocksize_square(const char* op, int64_t b) {
  int64_t q = 0;
  // The builtin reports overflow without performing an undefined signed multiplication.
  if (__builtin_mul_overflow(b, b, &q))
    return invalid(op, fmt::format("blocksize\u00b2 overflows i64 for blocksize {}", b));
  return q;
}

InferStatus infer_depth_to_space(ShapeInferenceContext& ctx) {
  static constexpr const char* kOp = "DepthToSpace";
  auto x = require_nchw_input(ctx, kOp);
  if (!x) return tl::unexpected(x.error());
  if (*x == nullptr) return {};
  auto b = blocksize_attr(ctx, kOp);
  if (!b) return tl::unexpected(b.error());
  auto q = blocksize_square(kOp, *b);
  if (!q) return tl::unexpected(q.error());
  // The mode does not affect the shape, but a present one is still checked; an absent mode is
  // accepted.
  if (const ir::AttributeValue* mode = ctx.node.attribute("mode")) {
    auto text = mode->as_str();
    if (!text) return invalid(kOp, "mode must be the string DCR or CRD");
    if (*text != "DCR" && *text != "CRD") return invalid(kOp, fmt::format("mode must be DCR or CRD, found {}", *text));
  }
  const auto& s = (*x)->shape;
  DimExpr c;
  if (auto cc = s[1].as_constant()) {
    // A known channel count must split evenly into blocksize squared groups: 48 channels with
    // blocksize 2 give 48 / 4 = 12.
    if (*cc % *q != 0)
      return invalid(kOp, fmt::format("channel dimension {} is not divisible by blocksize\u00b2 ({})", *cc, *q));
    c = DimExpr::constant(*cc / *q);
  } else if (auto d = DimExpr::div_exact(s[1], DimExpr::constant(*q))) {
    c = *d;
  } else {
    c = ctx.fresh_symbol();
  }
  // Channels move into height and width: [1, 48, 4, 4] with blocksize 2 becomes [1, 12, 8, 8].
  std::vector<DimExpr> out = {s[0], c, DimExpr::mul(s[2], DimExpr::constant(*b)),
                              DimExpr::mul(s[3], DimExpr::constant(*b))};
  ctx.set_output_type(0, {(*x)->dtype, std::move(out)});
  return {};
}

InferStatus infer_space_to_depth(ShapeInferenceContext& ctx) {
  static constexpr const char* kOp = "SpaceToDepth";
  auto x = require_nchw_input(ctx, kOp);
  if (!x) return tl::unexpected(x.error());
  if (*x == nullptr) return {};
  auto b = blocksize_attr(ctx, kOp);
  if (!b) return tl::unexpected(b.error());
  auto q = blocksize_square(kOp, *b);
  if (!q) return tl::unexpected(q.error());
  const auto& s = (*x)->shape;
  // Known extents are checked first so that the error can name the axis; symbolic ones pass and
  // are handled by part below.
  for (auto [i, name] : {std::pair{2, "height"}, std::pair{3, "width"}})
    if (auto e = s[i].as_constant(); e && *e % *b != 0)
      return invalid(kOp, fmt::format("{} dimension {} is not divisible by blocksize ({})", name, *e, *b));
  auto part = [&](const DimExpr& e) {
    auto d = DimExpr::div_exact(e, DimExpr::constant(*b));
    return d ? *d : ctx.fresh_symbol();
  };
  DimExpr h = part(s[2]);
  DimExpr w = part(s[3]);
  // This is the reverse of DepthToSpace: [1, 12, 8, 8] with blocksize 2 becomes [1, 48, 4, 4].
  std::vector<DimExpr> out = {s[0], DimExpr::mul(s[1], DimExpr::constant(*q)), h, w};
  ctx.set_output_type(0, {(*x)->dtype, std::move(out)});
  return {};
}

// ---- signal ----

// The known scalar of input i: a scalar whose first value is a constant.
std::optional<int64_t> known_scalar(const ShapeInferenceContext& ctx, size_t i) {
  // The bounds test comes first, so callers may ask for optional trailing inputs without checking
  // the count.
  if (i >= ctx.inputs.size()) return std::nullopt;
  const ShapeData* d = ctx.input_known(i);
  // Only a rank-0 value counts; a one-element 1-D tensor has a non-empty shape and gives nullopt.
  if (!d || !d->shape.empty() || d->values.empty()) return std::nullopt;
  return d->values[0].as_constant();
}

// Tells whether the node names the input, even when its value is unknown. Handlers need this apart
// from known_scalar, whose nullopt does not tell an omitted input from an unknown one.
bool names_input(const ShapeInferenceContext& ctx, size_t i) {
  return i < ctx.node_input_count() && ctx.node_input_present(i);
}

DataType output_datatype(const ShapeInferenceContext& ctx) {
  auto v = ctx.attribute_int("output_datatype");
  // The range test keeps the cast to values from 1 to 26; a missing or out-of-range attribute
  // falls back to Float32.
  if (v && *v >= 1 && *v <= 26) return static_cast<DataType>(*v);
  return DataType::Float32;
}

InferStatus infer_mel_weight_matrix(ShapeInferenceContext& ctx) {
  const DataType dtype = output_datatype(ctx);
  const auto dft_length = ctx.inputs.size() >= 2 ? known_scalar(ctx, 1) : std::nullopt;
  // A DFT of length n has n / 2 + 1 non-redundant bins, so 512 gives 257. An unknown or
  // non-positive length gives a fresh symbol, not an error.
  DimExpr bins = dft_length && *dft_length > 0 ? DimExpr::constant(*dft_length / 2 + 1) : ctx.fresh_symbol();
  const auto mel_bins = known_scalar(ctx, 0);
  DimExpr mels = mel_bins && *mel_bins > 0 ? DimExpr::constant(*mel_bins) : ctx.fresh_symbol();
  // The bins come first in the shape although the mel count is the earlier input.
  ctx.set_output_type(0, {dtype, {std::move(bins), std::move(mels)}});
  return {};
}

InferStatus infer_dft(ShapeInferenceContext& ctx) {
  if (ctx.inputs.empty()) return {};
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  const size_t r = x->rank();
  const auto ri = static_cast<int64_t>(r);
  if (r < 2) return invalid_rank("DFT", 0, r, "input must have rank >= 2 (including the complex dimension)");
  const bool onesided = ctx.attribute_int("onesided").value_or(0) != 0;
  const bool has_length = names_input(ctx, 1);
  const uint64_t opset = ctx.opset_version("");
  std::vector<DimExpr> out = x->shape;
  int64_t axis = 0;
  // From opset 20 the axis is read from input 2; otherwise, or if that input is omitted, the
  // attribute or its default applies. One handler covers both forms, so it has to ask for the
  // opset.
  if (opset >= 20 && names_input(ctx, 2)) {
    if (auto a = known_scalar(ctx, 2)) {
      axis = *a;
    } else {
      // With the axis unknown, a length or onesided would change an extent that cannot be
      // identified, so all become fresh. If neither applies, no extent but the last can change.
      if (onesided || has_length)
        for (auto& d : out) d = ctx.fresh_symbol();
      // This must follow the loop, which also overwrites the last extent.
      out.back() = DimExpr::constant(2);
      ctx.set_output_type(0, {x->dtype, std::move(out)});
      return {};
    }
  } else {
    axis = ctx.attribute_int("axis").value_or(opset <= 19 ? 1 : -2);
  }
  // The last axis holds the complex parts and cannot be transformed, in either spelling: for rank
  // 3, the values -3, -2, 0 and 1 pass, while -1 and 2 fail.
  if (axis < -ri || axis > ri - 2 || axis == -1)
    return invalid("DFT", fmt::format("axis {} is invalid for a tensor of rank {}", axis, r));
  const auto a = static_cast<size_t>(axis < 0 ? axis + ri : axis);
  if (has_length) {
    auto l = known_scalar(ctx, 1);
    // The requested length replaces the signal extent, whether it pads or truncates. This has to
    // precede the onesided step, which works on the resulting length.
    out[a] = l ? DimExpr::constant(*l) : ctx.fresh_symbol();
  }
  if (onesided) {
    auto e = out[a].as_constant();
    // Length 16 gives 9 bins and length 7 gives 4. A symbolic or overflowed extent cannot be
    // halved this way and becomes a fresh symbol.
    out[a] = e && !out[a].overflow() ? DimExpr::constant((*e >> 1) + 1) : ctx.fresh_symbol();
  }
  out.back() = DimExpr::constant(2);
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

InferStatus infer_stft(ShapeInferenceContext& ctx) {
  if (ctx.inputs.empty()) return {};
  const auto* x = ctx.input_type(0);
  if (!x) return {};
  if (x->rank() != 3) return invalid_rank("STFT", 0, x->rank(), "signal must have rank 3: [batch, signal_length, 1|2]");
  const auto c = x->shape[2].as_constant();
  // A symbolic last dimension passes; the onesided test further down likewise rejects only a known
  // 2.
  if (c && *c != 1 && *c != 2)
    return invalid("STFT", fmt::format("signal's last dimension must be 1 (real) or 2 (complex), got {}", *c));
  const DimExpr batch = x->shape[0];
  const auto length = x->shape[1].as_constant();
  std::optional<int64_t> step;
  if (ctx.inputs.size() >= 2) {
    if (const auto* t = ctx.input_type(1); t && t->rank() != 0)
      return invalid_rank("STFT", 1, t->rank(), "frame_step must be a scalar");
    if (auto s = known_scalar(ctx, 1)) {
      // Requiring a step of at least 1 keeps the frame count below from dividing by zero.
      if (*s < 1) return invalid("STFT", fmt::format("frame_step must be greater than zero, got {}", *s));
      step = s;
    }
  }
  if (!names_input(ctx, 2) && !names_input(ctx, 3))
    return invalid("STFT", "either optional window or frame_length must be provided");
  std::optional<int64_t> window_length;
  if (names_input(ctx, 2)) {
    const auto* w = ctx.inputs.size() >= 3 ? ctx.input_type(2) : nullptr;
    // A named window must have a known type, so here an unknown input is an error and not a reason
    // to stop quietly.
    if (!w) return invalid("STFT", "window input has no tensor shape");
    if (w->rank() != 1) return invalid_rank("STFT", 2, w->rank(), "window must have rank 1");
    if (auto e = w->shape[0].as_constant()) {
      if (*e < 1) return invalid("STFT", fmt::format("window length must be greater than zero, got {}", *e));
      window_length = e;
    }
  }
  // The window's length serves as the frame length unless the node also names a frame_length
  // input.
  std::optional<int64_t> frame_length = window_length;
  if (names_input(ctx, 3)) {
    // Once named, frame_length alone decides: if its value is unknown, the frame length stays
    // unknown even where the window length is known.
    frame_length.reset();
    if (const auto* t = ctx.inputs.size() >= 4 ? ctx.input_type(3) : nullptr; t && t->rank() != 0)
      return invalid_rank("STFT", 3, t->rank(), "frame_length must be a scalar");
    if (auto f = known_scalar(ctx, 3)) {
      if (*f < 1) return invalid("STFT", fmt::format("frame_length must be greater than zero, got {}", *f));
      if (window_length && *window_length != *f)
        return invalid("STFT", fmt::format("window length {} must equal frame_length {}", *window_length, *f));
      frame_length = f;
    }
  }
  std::optional<int64_t> bins;
  auto onesided = ctx.attribute_int("onesided");
  // Only an explicit 0 selects the two-sided form with one bin per frame sample; a missing
  // attribute counts as onesided.
  if (onesided && *onesided == 0) {
    bins = frame_length;
  } else {
    if (c && *c == 2) return invalid("STFT", "onesided=1 requires a real signal (last dimension 1)");
    // A frame length of 400 gives 201 bins.
    if (frame_length) bins = (*frame_length >> 1) + 1;
  }
  DimExpr frames;
  if (length && step && frame_length) {
    if (*length < *frame_length)
      return invalid("STFT", fmt::format("frame length {} exceeds signal length {}; STFT uses complete unpadded frames",
                                         *frame_length, *length));
    // Only complete frames count, so the division rounds down: length 16000, frame 400 and step
    // 160 give 15600 / 160 = 97, plus 1 is 98. The check above keeps the difference from being
    // negative.
    frames = DimExpr::constant((*length - *frame_length) / *step + 1);
  } else {
    frames = ctx.fresh_symbol();
  }
  DimExpr bin_extent = bins ? DimExpr::constant(*bins) : ctx.fresh_symbol();
  // The last extent is 2 even for a real signal, because the output is complex.
  ctx.set_output_type(0, {x->dtype, {batch, frames, bin_extent, DimExpr::constant(2)}});
  return {};
}

InferStatus infer_window(ShapeInferenceContext& ctx) {
  const DataType dtype = output_datatype(ctx);
  auto e = known_scalar(ctx, 0);
  // A size of zero or less is not refused; like an unknown size it yields a fresh symbol.
  DimExpr extent = e && *e > 0 ? DimExpr::constant(*e) : ctx.fresh_symbol();
  ctx.set_output_type(0, {dtype, {extent}});
  return {};
}

}  // namespace

void register_pad_shape_handler(ShapeInferenceRegistry& r) { r.register_handler("", "Pad", 1, infer_pad); }

void register_depth_space_shape_handlers(ShapeInferenceRegistry& r) {
  // Each listed version uses the same handler, since the shape rule does not look at the opset.
  for (uint64_t since : {1, 11, 13}) r.register_handler("", "DepthToSpace", since, infer_depth_to_space);
  for (uint64_t since : {1, 13}) r.register_handler("", "SpaceToDepth", since, infer_space_to_depth);
}

void register_signal_shape_handlers(ShapeInferenceRegistry& r) {
  // Both versions share infer_dft, which itself chooses between the axis attribute and the axis
  // input.
  for (uint64_t since : {17, 20}) r.register_handler("", "DFT", since, infer_dft);
  r.register_handler("", "STFT", 17, infer_stft);
  r.register_handler("", "MelWeightMatrix", 17, infer_mel_weight_matrix);
  // The window operators differ in their values, not in their shape, so one handler serves all
  // three.
  for (const char* op : {"HannWindow", "HammingWindow", "BlackmanWindow"}) r.register_handler("", op, 17, infer_window);
}

}  // namespace ostrel::shape_inference
