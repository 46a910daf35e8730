// Resize shape handlers: exact integer extents from floating-point scales
// (the product is formed on the scale's binary value, so 15 x 0.3 gives 4),
// aspect-ratio policies in exact fractions, fresh symbols for whatever the
// known values do not settle.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/handlers/handler_families.h"
#include "ostrel/shape_inference/registry.h"

namespace ostrel::shape_inference {
namespace {

// Kept in 128 bits so that wide intermediate results are compared with the limit before they are
// narrowed.
constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
constexpr std::string_view kResize = "Resize";

ShapeInferenceError invalid(std::string detail) {
  return ShapeInferenceError::invalid(std::string(kResize), std::move(detail));
}

// The shortest text that reads back to x, in plain decimal notation.
std::string plain_decimal(double x) {
  // The formatter may choose exponent form, as in 1e-07. The rest splits that into bare digits and
  // a decimal point position, then moves the point by the exponent: "1" has point 1, 1 - 7 gives
  // -6, and the result is 0.0000001. Infinity and NaN contain no 'e' and return here unchanged.
  std::string s = fmt::format("{}", x);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;  // digits before the decimal point
  for (char c : mant) {
    if (c == '.') point = static_cast<int>(digits.size());
    else digits.push_back(c);
  }
  // Without a point in the mantissa, the point sits after its last digit.
  if (mant.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    // The point lies at or past the last digit, so zeros fill the gap: 1.5e20 has digits "15" and
    // point 21, which adds 19 zeros.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

// Computes the floor of e * x in integers, so no floating-point product can round up across a
// whole number. For e = 3 and x = 1.5, m is 0.75 and exp is 1, so f is 0.75 * 2^53 and k is -52;
// shifting 3 * f right by 52 drops the half of 4.5 and leaves 4.
tl::expected<int64_t, ShapeInferenceError> resize_scaled_extent(int64_t e, double x) {
  if (e < 0 || !std::isfinite(x) || !(x > 0.0))
    return tl::unexpected(invalid(fmt::format("invalid scale {}", plain_decimal(x))));
  // Comes after the scale check, so a bad scale is reported even for an empty axis.
  if (e == 0) return 0;
  int exp = 0;
  const double m = std::frexp(x, &exp);  // x = m * 2^exp, m in [0.5, 1)
  // A double has 53 significant bits, so this scaling makes m a whole number below 2^53 and the
  // conversion loses nothing.
  const auto f = static_cast<uint64_t>(std::ldexp(m, 53));
  const int k = exp - 53;
  // Below 2^63 times below 2^53 stays under 2^116, so the product cannot overflow.
  const unsigned __int128 product = static_cast<unsigned __int128>(e) * f;
  if (k < 0) {
    // Shifting a 128-bit value by 128 or more is undefined, and for such tiny scales the floor is
    // 0 anyway.
    const unsigned __int128 v = -k >= 128 ? 0 : product >> (-k);
    if (v > static_cast<unsigned __int128>(kMax))
      return tl::unexpected(invalid(fmt::format("inferred extent {} exceeds isize::MAX", static_cast<uint64_t>(v))));
    return static_cast<int64_t>(v);
  }
  // The limit is shifted right instead of the product left, so an overflow is detected before the
  // shift below could lose bits.
  if (k >= 128 || (product >> 64) != 0 || product > (static_cast<unsigned __int128>(kMax) >> k))
    return tl::unexpected(invalid("inferred extent exceeds isize::MAX"));
  return static_cast<int64_t>(product << k);
}

// Computes e * num / den rounded to nearest, halves upward: 5 * 3 / 2 has quotient 7 and remainder
// 1, and 2 * 1 >= 2 lifts it to 8. It relies on den being positive and the product not negative,
// which the caller ensures by requiring extents and sizes of at least 1.
tl::expected<int64_t, ShapeInferenceError> resize_rounded_extent(int64_t e, int64_t num, int64_t den) {
  const __int128 p = static_cast<__int128>(e) * num;
  __int128 q = p / den;
  if (2 * (p % den) >= den) ++q;
  if (q > kMax) return tl::unexpected(invalid(fmt::format("inferred extent {} exceeds isize::MAX", static_cast<uint64_t>(q))));
  return static_cast<int64_t>(q);
}

// True only when the type alone proves that the input holds no elements; a symbolic length or an
// untyped input gives false.
bool is_empty_1d_input(const ShapeInferenceContext& ctx, size_t i) {
  const auto* t = i < ctx.inputs.size() ? ctx.input_type(i) : nullptr;
  return t != nullptr && t->rank() == 1 && t->shape[0].as_constant() == std::optional<int64_t>(0);
}

// An empty result means that the values are not known as a 1-D float list. It does not mean that
// the input is absent, which callers test separately.
std::optional<std::vector<double>> known_floats(const ShapeInferenceContext& ctx, size_t i) {
  if (ctx.inputs.size() <= i) return std::nullopt;
  const ShapeData* k = ctx.input_known(i);
  if (k == nullptr || !k->float_values || k->shape.size() != 1) return std::nullopt;
  return *k->float_values;
}

std::vector<DimExpr> fresh(ShapeInferenceContext& ctx, size_t r) {
  std::vector<DimExpr> v;
  for (size_t i = 0; i < r; ++i) v.push_back(ctx.fresh_symbol());
  return v;
}

// In this version the scales are input 1 and there must be one per axis of X. Unknown scales still
// leave the rank known, so the output gets r fresh symbols.
InferStatus infer_resize_v10(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  if (auto s = ctx.require_1d_input(1, kResize); !s) return s;
  const size_t r = x->rank();
  auto scales = known_floats(ctx, 1);
  if (!scales) {
    ctx.set_output_type(0, {x->dtype, fresh(ctx, r)});
    return {};
  }
  if (scales->size() != r)
    return tl::unexpected(invalid(fmt::format("scales has {} values but input rank is {}", scales->size(), r)));
  std::vector<DimExpr> out;
  for (size_t i = 0; i < r; ++i) {
    if (auto c = x->shape[i].as_constant()) {
      auto v = resize_scaled_extent(*c, (*scales)[i]);
      if (!v) return tl::unexpected(v.error());
      out.push_back(DimExpr::constant(*v));
    } else {
      // A symbolic extent cannot be multiplied and floored here, so the result is a new symbol,
      // even for a scale of 1.
      out.push_back(ctx.fresh_symbol());
    }
  }
  ctx.set_output_type(0, {x->dtype, std::move(out)});
  return {};
}

std::optional<std::string_view> string_attr(const ir::Node& node, std::string_view name) {
  const auto* a = node.attribute(name);
  return a != nullptr ? a->as_str() : std::nullopt;
}

// First decides whether scales or sizes drive the result, then resolves the axes, and then takes
// one of three exits: sizes, scales, or neither. Errors in the axes are therefore reported even
// when the driving values are unknown.
InferStatus infer_resize(ShapeInferenceContext& ctx) {
  const auto* x = ctx.input_type(0);
  if (x == nullptr) return {};
  // Input 1 has its rank checked only in the one coordinate mode that names it here.
  if (string_attr(ctx.node, "coordinate_transformation_mode") == std::optional<std::string_view>("tf_crop_and_resize"))
    if (auto s = ctx.require_1d_input(1, kResize); !s) return s;
  if (auto s = ctx.require_1d_input(2, kResize); !s) return s;
  if (auto s = ctx.require_1d_input(3, kResize); !s) return s;
  const size_t r = x->rank();
  const auto scales = ctx.inputs.size() >= 3 ? known_floats(ctx, 2) : std::nullopt;
  const auto sizes = ctx.inputs.size() >= 4 ? ctx.input_ints(3) : std::nullopt;
  // An input counts as given unless it is missing, typed as an empty 1-D tensor, or known to hold
  // no values. This lets a node pass an empty scales tensor as a placeholder next to real sizes
  // without triggering the conflict error below.
  const bool scales_given = ctx.node_input_count() >= 3 && ctx.node_input_present(2) && !is_empty_1d_input(ctx, 2) &&
                            (!scales || !scales->empty());
  const bool sizes_given = ctx.node_input_count() >= 4 && ctx.node_input_present(3) && !is_empty_1d_input(ctx, 3) &&
                           (!sizes || !sizes->empty());
  if (scales_given && sizes_given) return tl::unexpected(invalid("scales and sizes cannot both be provided"));
  std::vector<size_t> axes;
  auto attr_axes = ctx.attribute_ints("axes");
  if (attr_axes && !attr_axes->empty()) {
    // Duplicates are tracked after normalization, so for rank 4 the axes -1 and 3 collide.
    std::vector<bool> seen(r, false);
    for (int64_t a : *attr_axes) {
      const int64_t n = a < 0 ? a + static_cast<int64_t>(r) : a;
      if (n < 0 || n >= static_cast<int64_t>(r))
        return tl::unexpected(invalid(fmt::format("axis {} is out of range for rank {}", a, r)));
      if (seen[static_cast<size_t>(n)]) return tl::unexpected(invalid(fmt::format("axis {} appears more than once", n)));
      seen[static_cast<size_t>(n)] = true;
      axes.push_back(static_cast<size_t>(n));
    }
  } else {
    for (size_t a = 0; a < r; ++a) axes.push_back(a);
  }
  const auto policy = string_attr(ctx.node, "keep_aspect_ratio_policy");
  // Starts from the input shape so that axes outside the selection keep their extents, symbolic
  // ones included.
  std::vector<DimExpr> out = x->shape;
  if (sizes_given) {
    if (!sizes) {
      ctx.set_output_type(0, {x->dtype, fresh(ctx, r)});
      return {};
    }
    if (sizes->size() != axes.size())
      return tl::unexpected(
          invalid(fmt::format("sizes has {} values but {} resize axes were selected", sizes->size(), axes.size())));
    const std::string_view p = policy.value_or("stretch");
    if (p != "stretch" && p != "not_larger" && p != "not_smaller")
      return tl::unexpected(invalid(fmt::format("unknown keep_aspect_ratio_policy {}", p)));
    std::vector<int64_t> s = *sizes;
    // The aspect-ratio policies apply one common ratio to all selected axes, so a single unknown
    // or non-positive extent or size leaves the ratio open and the whole output becomes fresh
    // symbols.
    if (p != "stretch") {
      std::vector<int64_t> extents;
      bool ok = true;
      for (size_t a : axes) {
        auto c = x->shape[a].as_constant();
        if (!c || *c <= 0) ok = false;
        extents.push_back(c.value_or(0));
      }
      for (int64_t v : s) ok = ok && v >= 1;
      if (!ok) {
        ctx.set_output_type(0, {x->dtype, fresh(ctx, r)});
        return {};
      }
      // Finds the axis whose ratio of size to extent is smallest for not_larger and largest for
      // not_smaller. Cross-multiplying avoids rounding and is valid because the extents are
      // positive here. Extents 4, 6 with sizes 8, 6 have ratios 2 and 1: not_larger yields 4, 6
      // and not_smaller yields 8, 12. Ties keep the earlier axis.
      size_t win = 0;
      for (size_t i = 1; i < s.size(); ++i) {
        const __int128 lhs = static_cast<__int128>(s[i]) * extents[win], rhs = static_cast<__int128>(s[win]) * extents[i];
        if (p == "not_larger" ? lhs < rhs : lhs > rhs) win = i;
      }
      // The ratio is copied out before the loop overwrites s, including the winning entry itself.
      const int64_t num = s.empty() ? 1 : s[win], den = s.empty() ? 1 : extents[win];
      for (size_t i = 0; i < s.size(); ++i) {
        auto v = resize_rounded_extent(extents[i], num, den);
        if (!v) return tl::unexpected(v.error());
        s[i] = *v;
      }
    }
    // Under "stretch" a size below 1 can still arrive here, and that axis becomes a fresh symbol.
    for (size_t i = 0; i < axes.size(); ++i) out[axes[i]] = s[i] >= 1 ? DimExpr::constant(s[i]) : ctx.fresh_symbol();
    ctx.set_output_type(0, {x->dtype, std::move(out)});
    return {};
  }
  if (scales_given) {
    if (policy && *policy != "stretch") return tl::unexpected(invalid("scales requires keep_aspect_ratio_policy=stretch"));
    if (!scales) {
      ctx.set_output_type(0, {x->dtype, fresh(ctx, r)});
      return {};
    }
    if (scales->size() != axes.size())
      return tl::unexpected(
          invalid(fmt::format("scales has {} values but {} resize axes were selected", scales->size(), axes.size())));
    for (size_t i = 0; i < axes.size(); ++i) {
      if (auto c = x->shape[axes[i]].as_constant()) {
        auto v = resize_scaled_extent(*c, (*scales)[i]);
        if (!v) return tl::unexpected(v.error());
        out[axes[i]] = DimExpr::constant(*v);
      } else {
        out[axes[i]] = ctx.fresh_symbol();
      }
    }
    ctx.set_output_type(0, {x->dtype, std::move(out)});
    return {};
  }
  // Neither input was given, so only the rank and the element type carry over.
  ctx.set_output_type(0, {x->dtype, fresh(ctx, r)});
  return {};
}

}  // namespace

// The two handlers are not interchangeable: version 10 finds its scales in input 1, while version
// 11 reads them from input 2 and adds sizes as input 3.
void register_resize_shape_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Resize", 10, infer_resize_v10);
  r.register_handler("", "Resize", 11, infer_resize);
}

}  // namespace ostrel::shape_inference
