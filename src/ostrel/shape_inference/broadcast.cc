/*
 * Works out result extents from pairs of symbolic dimensions. Lists are aligned at their last axis
 * and handed pair by pair to broadcast_dim, which prefers a known constant and falls back to
 * symbols, recording in the context's state how those symbols relate to their sources. Merging
 * with a declared shape touches no state: it only picks, axis by axis, the more specific side.
 */
#include "ostrel/shape_inference/broadcast.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::shape_inference {

tl::expected<DimExpr, ShapeInferenceError> broadcast_dim(ShapeInferenceContext& ctx, const DimExpr& a,
                                                         const DimExpr& b) {
  auto ca = a.as_constant();
  auto cb = b.as_constant();
  if (ca == 1) return b;
  if (cb == 1) return a;
  if (a == b) return a;
  // Equal constants and a 1 on either side have returned by now, so these two really differ, such
  // as 3 and 4.
  if (ca && cb) {
    if (ctx.strict) {
      return tl::unexpected(ShapeInferenceError::invalid(
          ctx.op_type(), fmt::format("incompatible broadcast dims {} and {}", *ca, *cb)));
    }
    return ctx.fresh_symbol();
  }
  // The constant here is not 1. The other side, still unknown, can only broadcast if it turns out
  // to be 1 or that same constant, and the result is the constant either way.
  if (cb) return b;
  if (ca) return a;
  auto sa = a.as_symbol();
  auto sb = b.as_symbol();
  // With at least one inference symbol in the pair, the two are recorded as unified instead of
  // minting a third. Returning the smaller one makes the choice independent of argument order.
  if (sa && sb && (is_inference_symbol(*sa) || is_inference_symbol(*sb))) {
    ctx.state.record_unification(*sa, *sb);
    return *sa < *sb ? a : b;
  }
  // Nothing says which side is the 1, so the result is a new symbol, with one derivation recorded
  // per distinct symbol found in either expression.
  SymbolId u = ctx.state.mint();
  std::vector<SymbolId> sources = a.symbols();
  for (SymbolId s : b.symbols()) {
    if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
  }
  for (SymbolId s : sources) {
    if (s != u) ctx.state.derivations.emplace_back(u, s);
  }
  return DimExpr::symbol(u);
}

tl::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_dim_lists(ShapeInferenceContext& ctx,
                                                                            std::span<const DimExpr> a,
                                                                            std::span<const DimExpr> b) {
  std::size_t n = std::max(a.size(), b.size());
  std::vector<DimExpr> out;
  out.reserve(n);
  const DimExpr one = DimExpr::constant(1);
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter list is padded with leading ones: for a = [3, 4] and b = [2, 3, 4], pad_a is 1,
    // so axis 0 pairs 1 with 2 and axis 1 pairs a[0] with b[1].
    std::size_t pad_a = n - a.size();
    std::size_t pad_b = n - b.size();
    const DimExpr& x = i < pad_a ? one : a[i - pad_a];
    const DimExpr& y = i < pad_b ? one : b[i - pad_b];
    auto r = broadcast_dim(ctx, x, y);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

tl::expected<std::vector<DimExpr>, ShapeInferenceError> merge_declared_shape(ir::ValueId value,
                                                                             std::span<const DimExpr> inferred,
                                                                             std::span<const ir::Dim> declared,
                                                                             bool strict) {
  if (inferred.size() != declared.size()) {
    if (strict) {
      return tl::unexpected(ShapeInferenceError::RankConflict{value, inferred.size(), declared.size()});
    }
    return std::vector<DimExpr>(inferred.begin(), inferred.end());
  }
  std::vector<DimExpr> out;
  out.reserve(inferred.size());
  for (std::size_t axis = 0; axis < inferred.size(); ++axis) {
    DimExpr decl = DimExpr::from_dim(declared[axis]);
    auto ci = inferred[axis].as_constant();
    auto cd = decl.as_constant();
    // An inferred constant wins, and a declared constant only fills in an extent that inference
    // left symbolic. Inferred [s, 4] against declared [2, 5] gives [2, 4], or in strict mode a
    // ShapeConflict on axis 1.
    if (ci) {
      if (cd && *cd != *ci && strict) {
        return tl::unexpected(ShapeInferenceError::ShapeConflict{value, axis, *ci, *cd});
      }
      out.push_back(inferred[axis]);
    } else if (cd) {
      out.push_back(std::move(decl));
    } else {
      out.push_back(inferred[axis]);
    }
  }
  return out;
}

std::vector<DimExpr> dims_from_values(ShapeInferenceContext& ctx, std::span<const int64_t> values) {
  std::vector<DimExpr> out;
  out.reserve(values.size());
  for (int64_t v : values) out.push_back(v >= 0 ? DimExpr::constant(v) : ctx.fresh_symbol());
  return out;
}

// Unlike dims_from_values, this keeps negatives as constants: [-1, 3] stays -1 and 3. No symbol is
// minted, so no context is needed.
std::vector<DimExpr> constants_from_values(std::span<const int64_t> values) {
  std::vector<DimExpr> out;
  out.reserve(values.size());
  for (int64_t v : values) out.push_back(DimExpr::constant(v));
  return out;
}

}  // namespace ostrel::shape_inference
