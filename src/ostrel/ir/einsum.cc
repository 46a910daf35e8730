/*
 * Turns an Einsum equation and its operand shapes into an execution plan, then resolves that plan
 * against concrete sizes. The equation loses its spaces, is split into terms, and is combined with
 * the shapes in EinsumPlan::build, which settles axis extents, output order, reduced axes and a
 * strategy. Dimensions may be symbolic at that stage, so build rejects just what static extents
 * can disprove. The resolve methods later repeat the extent rules on real sizes and need a plan
 * that build has filled in. Bad equations and shapes come back as error values, while broken
 * internal assumptions throw InternalError.
 */
#include "ostrel/ir/einsum.h"

#include <algorithm>
#include <set>

#include "support/internal_error.h"

namespace ostrel::ir {

namespace {

EinsumError err(const std::string& eq, EinsumErrorKind kind, std::string detail) {
  return EinsumError{eq, kind, std::move(detail)};
}

// An absent index stands for the output, so parse_term can serve both sides of the equation and
// still name the right term in its errors.
std::string term_text(std::optional<size_t> input) {
  return input ? fmt::format("input term #{}", *input) : std::string("output term");
}

// The UTF-8 character starting at byte i (the byte alone when malformed).
std::string char_at(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  // The length is read from the high bits of the lead byte: 0xC3 >> 5 is 6, giving two bytes, and
  // 0xE2 >> 4 is 14, giving three. Anything unmatched, such as a stray continuation byte, counts
  // as one.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the term falls back to one byte.
  if (i + len > s.size()) len = 1;
  return std::string(s.substr(i, len));
}

// Letters go to `before` until an ellipsis is met and to `after` from then on, so "ab...c" gives
// {a, b}, the flag, and {c}. Empty text is valid and yields a term without axes, which is a
// scalar. Repeated letters are accepted here; build treats them as a diagonal in an input and
// rejects them in an output.
tl::expected<EinsumTerm, EinsumError> parse_term(const std::string& eq, std::string_view text,
                                                 std::optional<size_t> ref) {
  EinsumTerm t;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      (t.has_ellipsis ? t.after : t.before).push_back(c);
      ++i;
    } else if (text.size() - i >= 3 && text.substr(i, 3) == "...") {
      if (t.has_ellipsis)
        return tl::unexpected(err(eq, EinsumErrorKind::SeveralEllipses,
                                  fmt::format("{} contains more than one ellipsis", term_text(ref))));
      t.has_ellipsis = true;
      i += 3;
    } else {
      // The offset counts from the start of this term, not of the equation: for "ab,c1" the error
      // names input term #1 and offset 1. Spaces are already gone when the callers below reach
      // this point. A lone `.` or `-`, a tab, or a comma in the output also ends here.
      return tl::unexpected(err(eq, EinsumErrorKind::InvalidCharacter,
                                fmt::format("{} has invalid character `{}` at normalized byte offset {}; expected "
                                            "case-sensitive ASCII letters or one `...`",
                                            term_text(ref), char_at(text, i), i)));
    }
  }
  return t;
}

// Product under the build-time rule: 0 wins, a symbolic extent ends it
// (absent), overflow before that point fails.
tl::expected<std::optional<uint64_t>, bool> build_product(std::span<const Dim> dims) {
  // Zeros are looked for first so that neither a symbol nor an overflow ahead of them can hide
  // them: {N, 0} gives 0.
  for (const Dim& d : dims)
    if (d.static_extent() == 0u) return std::optional<uint64_t>(0);
  uint64_t p = 1;
  for (const Dim& d : dims) {
    auto e = d.static_extent();
    // The order of dimensions matters: {N, 2^40, 2^40} is absent because the symbol comes first,
    // while {2^40, 2^40, N} fails, since the overflow happens before the symbol is reached.
    if (!e) return std::optional<uint64_t>();
    if (__builtin_mul_overflow(p, *e, &p)) return tl::unexpected(true);
  }
  // An empty list gives 1, the element count of a scalar and the extent of an empty axis group.
  return std::optional<uint64_t>(p);
}

// Same rule for sizes that are all known, so an empty result here means overflow and nothing else.
// The zero scan comes first, hence {2^40, 2^40, 0} is 0 and not an overflow.
std::optional<uint64_t> concrete_product(std::span<const uint64_t> v) {
  for (uint64_t e : v)
    if (e == 0) return 0;
  uint64_t p = 1;
  for (uint64_t e : v)
    if (__builtin_mul_overflow(p, e, &p)) return std::nullopt;
  return p;
}

std::string dim_text(const Dim& d) {
  if (auto e = d.static_extent()) return fmt::format("{}", *e);
  return debug(d);
}

}  // namespace

std::string einsum_axis_text(const EinsumAxis& a) {
  if (a.ellipsis) return fmt::format("ellipsis axis #{}", a.value);
  return fmt::format("label `{}`", static_cast<char>(a.value));
}

// The opset case is worded here from the equation and opset alone, because its callers leave the
// inner error's kind and detail empty.
std::string EinsumValidationError::message() const {
  if (opset_too_old)
    return fmt::format(
        "Einsum equation `{}`: effective ai.onnx opset {} predates Einsum-12; HOW: export this node with ai.onnx "
        "opset >= 12",
        error.equation, opset);
  return error.message();
}

// Only the space character is dropped, so "i j -> j i" becomes "ij->ji" and ". . ." becomes an
// ellipsis. Tabs and newlines stay and are later refused by parse_term.
std::string normalize_einsum_equation(std::string_view equation) {
  std::string out;
  for (char c : equation)
    if (c != ' ') out.push_back(c);
  return out;
}

std::string einsum_opset_error(uint64_t opset) {
  return fmt::format("ai.onnx opset {} cannot select Einsum: the operator was introduced in opset 12", opset);
}

// Splits at the first `->`, then at commas, and hands each piece to parse_term. It expects text
// that is already normalized, because a space would be an invalid character. Shapes play no part
// yet; just the number of terms is compared with the number of inputs.
tl::expected<EinsumEquation, EinsumError> EinsumEquation::parse(std::string_view text, size_t input_count) {
  const std::string eq(text);
  if (input_count == 0) return tl::unexpected(err(eq, EinsumErrorKind::NoInputs, "expected at least one input, found none"));
  std::string_view in_part = text, out_part;
  // Kept apart from out_part because "ab->" asks for a scalar output, while "ab" has no output
  // term and lets build derive one. In both cases out_part is empty.
  bool has_output = false;
  if (auto p = text.find("->"); p != std::string_view::npos) {
    in_part = text.substr(0, p);
    out_part = text.substr(p + 2);
    has_output = true;
    if (out_part.find("->") != std::string_view::npos)
      return tl::unexpected(
          err(eq, EinsumErrorKind::SeveralOutputs, "contains more than one `->` output separator"));
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Running one step past the end flushes the last piece. An empty input side therefore still
  // gives one empty term, so "->" is valid for one scalar input, and "a," gives two terms.
  for (size_t i = 0; i <= in_part.size(); ++i) {
    if (i == in_part.size() || in_part[i] == ',') {
      pieces.push_back(in_part.substr(start, i - start));
      start = i + 1;
    }
  }
  // Checked before the terms are parsed, so a wrong operand count is reported ahead of any invalid
  // character.
  if (pieces.size() != input_count)
    return tl::unexpected(err(eq, EinsumErrorKind::TermCount,
                              fmt::format("equation has {} input terms but the node has {} inputs", pieces.size(),
                                          input_count)));
  EinsumEquation e;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto t = parse_term(eq, pieces[i], i);
    if (!t) return tl::unexpected(t.error());
    e.inputs.push_back(std::move(*t));
  }
  if (has_output) {
    auto t = parse_term(eq, out_part, std::nullopt);
    if (!t) return tl::unexpected(t.error());
    e.output = std::move(*t);
  }
  return e;
}

bool einsum_admits(DataType t, bool bf16) {
  switch (t) {
    case DataType::Float32: case DataType::Uint8: case DataType::Int8: case DataType::Uint16: case DataType::Int16:
    case DataType::Int32: case DataType::Int64: case DataType::Float16: case DataType::Float64: case DataType::Uint32:
    case DataType::Uint64:
      return true;
    case DataType::BFloat16:
      return bf16;
    default:
      return false;
  }
}

// Integers keep their own dtype in both slots, and so do the two wider floats. Float16 and
// BFloat16 are paired with Float32 and set the last flag, while integers set the one before it.
// Other dtypes throw, so einsum_admits must have accepted the dtype first. BFloat16 is taken here
// whatever the opset.
EinsumNumeric einsum_numeric_dtype(DataType t) {
  switch (t) {
    case DataType::Float32: return {t, t, false, false};
    case DataType::Float64: return {t, t, false, false};
    case DataType::Float16: case DataType::BFloat16: return {t, DataType::Float32, false, true};
    case DataType::Uint8: case DataType::Int8: case DataType::Uint16: case DataType::Int16: case DataType::Uint32:
    case DataType::Int32: case DataType::Uint64: case DataType::Int64:
      return {t, t, true, false};
    default:
      throw support::InternalError(
          "internal error: entered unreachable code: schema validation admits only Einsum numeric dtypes");
  }
}

std::string einsum_not_admitted_text(size_t input, DataType t, bool bf16) {
  return fmt::format(
      "input #{} has dtype {}, which is not admitted by Einsum-{}; expected Uint8, Uint16, Uint32, Uint64, Int8, "
      "Int16, Int32, Int64, Float16, Float32, or Float64{}. HOW: cast every operand to a schema-supported "
      "homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required",
      input, t, bf16 ? 28 : 12, bf16 ? ", or BFloat16" : "");
}

// Fixes which problem is reported first: a known dtype that is refused or differs from an earlier
// one, then a missing dtype, then a missing shape. Success means every entry of both spans is
// present, which validate_einsum_node relies on when it dereferences the shapes.
tl::expected<DataType, EinsumError> einsum_admit_inputs(const std::string& eq,
                                                        std::span<const std::optional<DataType>> dtypes,
                                                        std::span<const std::optional<Shape>> shapes, bool bf16) {
  std::optional<size_t> first_missing;
  std::optional<DataType> established;
  for (size_t i = 0; i < dtypes.size(); ++i) {
    if (!dtypes[i]) {
      // Remembered and not returned at once, so that a bad dtype on a later input still wins over
      // the missing one.
      if (!first_missing) first_missing = i;
      continue;
    }
    DataType t = *dtypes[i];
    if (!einsum_admits(t, bf16))
      return tl::unexpected(err(eq, EinsumErrorKind::DtypeNotAdmitted, einsum_not_admitted_text(i, t, bf16)));
    if (established && *established != t)
      return tl::unexpected(err(eq, EinsumErrorKind::DtypeMismatch,
                                fmt::format("input #{} has dtype {}, but another known input established "
                                            "homogeneous dtype {}",
                                            i, t, *established)));
    if (!established) established = t;
  }
  if (first_missing)
    return tl::unexpected(err(eq, EinsumErrorKind::MissingDtype,
                              fmt::format("input #{} has no available tensor dtype", *first_missing)));
  for (size_t i = 0; i < shapes.size(); ++i)
    if (!shapes[i])
      return tl::unexpected(
          err(eq, EinsumErrorKind::MissingShape, fmt::format("input #{} has no available tensor shape/rank", i)));
  // Reached just when there are no dtypes at all, since a missing one has already returned above.
  if (!established) return tl::unexpected(err(eq, EinsumErrorKind::NoInputs, "expected at least one input, found none"));
  return *established;
}

// The result is an index into unique_axes, not a tensor dimension. For "iij" the label j is at
// index 1 although it sits in dimension 2; `positions` gives the dimensions.
std::optional<size_t> EinsumOperand::find(const EinsumAxis& axis) const {
  for (size_t i = 0; i < unique_axes.size(); ++i)
    if (unique_axes[i].axis == axis) return i;
  return std::nullopt;
}

std::string_view einsum_strategy_name(EinsumStrategyKind k) {
  switch (k) {
    case EinsumStrategyKind::View: return "View";
    case EinsumStrategyKind::DiagonalView: return "DiagonalView";
    case EinsumStrategyKind::Generic: return "Generic";
    case EinsumStrategyKind::Gemm: return "Gemm";
    case EinsumStrategyKind::Tree: return "Tree";
  }
  return "?";
}

// Throws for an unknown axis, so call it only with axes taken from this plan and after unique_axes
// has been filled. In build that means from step 6 onward.
const EinsumUniqueAxis& EinsumPlan::unique(const EinsumAxis& axis) const {
  for (const auto& u : unique_axes)
    if (u.axis == axis) return u;
  throw support::InternalError("no entry found for key");
}

// The steps depend on each other: ranks must agree before shapes are indexed by axis, extents must
// be settled before output dims are read, and the tree must exist before a strategy is picked.
// Symbolic dimensions pass wherever a static extent cannot contradict them, and
// check_dimension_rules tests the real sizes later.
tl::expected<EinsumPlan, EinsumError> EinsumPlan::build(const std::string& eq, const EinsumEquation& parsed,
                                                        std::span<const Shape> input_shapes, bool bf16,
                                                        const ContractionSearchLimits& limits) {
  using K = EinsumErrorKind;
  EinsumPlan plan;
  plan.equation = eq;
  plan.admits_bfloat16 = bf16;
  const size_t n = parsed.inputs.size();
  support::check_invariant(input_shapes.size() == n, "Einsum plan receives one shape per input term");
  // 1. Ranks and the common ellipsis rank.
  std::optional<std::pair<size_t, size_t>> first_ellipsis;  // (term, rank)
  for (size_t i = 0; i < n; ++i) {
    const auto& t = parsed.inputs[i];
    size_t r = input_shapes[i].size(), named = t.named_count();
    if (!t.has_ellipsis && r != named)
      return tl::unexpected(err(eq, K::RankMismatch,
                                fmt::format("input #{} rank {} does not match its {} equation labels", i, r, named)));
    if (t.has_ellipsis) {
      if (r < named)
        return tl::unexpected(err(eq, K::RankMismatch,
                                  fmt::format("input #{} rank {} is smaller than its {} named labels, so `...` cannot "
                                              "expand",
                                              i, r, named)));
      // What the named labels leave over belongs to the ellipsis: "a...b" on a rank 5 input gives
      // 5 - 2 = 3. Zero is allowed. Every explicit ellipsis must expand to the same rank, even
      // though its extents may broadcast.
      size_t e = r - named;
      if (!first_ellipsis) {
        first_ellipsis = {i, e};
      } else if (first_ellipsis->second != e) {
        return tl::unexpected(err(eq, K::EllipsisRankMismatch,
                                  fmt::format("input term #{} explicit ellipsis has expansion rank {}, but input term "
                                              "#{} explicit ellipsis has expansion rank {}; ONNX Einsum requires every "
                                              "explicit ellipsis to represent the same number of dimensions",
                                              i, e, first_ellipsis->first, first_ellipsis->second)));
      }
    }
  }
  // Zero also when no input has an ellipsis, so an ellipsis written in the output alone adds no
  // axes.
  const size_t E = first_ellipsis ? first_ellipsis->second : 0;
  // 2. Operands.
  std::map<EinsumAxis, std::vector<EinsumOccurrence>> occurrences;
  for (size_t i = 0; i < n; ++i) {
    const auto& t = parsed.inputs[i];
    EinsumOperand op;
    op.input_index = i;
    op.rank = input_shapes[i].size();
    op.shape = input_shapes[i];
    op.has_ellipsis = t.has_ellipsis;
    op.ellipsis_rank = t.has_ellipsis ? E : 0;
    // After the rank checks in step 1, axes has exactly one entry per dimension, which makes
    // op.shape[d] below a valid index. Ellipsis axes are numbered from the left, the same way in
    // each input that has them.
    for (char c : t.before) op.axes.push_back(EinsumAxis::label(c));
    if (t.has_ellipsis)
      for (size_t e = 0; e < E; ++e) op.axes.push_back(EinsumAxis::ellipsis_axis(e));
    for (char c : t.after) op.axes.push_back(EinsumAxis::label(c));
    auto count = build_product(op.shape);
    if (!count)
      return tl::unexpected(
          err(eq, K::SizeOverflow, fmt::format("input #{} element count overflows `usize`; use smaller dimensions", i)));
    op.element_count = *count;
    for (size_t d = 0; d < op.axes.size(); ++d) {
      // Filled by input and then by dimension, so the first entry of each list is the earliest use
      // of that axis. Step 5 starts from it, and error messages name it first.
      occurrences[op.axes[d]].push_back({i, d});
      auto u = op.find(op.axes[d]);
      // A label repeated inside one operand is folded into one unique axis. For "iij", unique_axes
      // holds i with positions {0, 1} and j with {2}, and diagonal_axes becomes {0}.
      if (!u) {
        op.unique_axes.push_back({op.axes[d], {d}, op.shape[d]});
      } else {
        auto& ua = op.unique_axes[*u];
        ua.positions.push_back(d);
        // A static extent replaces a symbolic one, so [N, 4] under "ii" is recorded as 4. Two
        // differing static extents are not caught here but in step 5.
        if (!ua.dim.is_static()) ua.dim = op.shape[d];
      }
    }
    for (size_t u = 0; u < op.unique_axes.size(); ++u)
      if (op.unique_axes[u].positions.size() > 1) op.diagonal_axes.push_back(u);
    plan.operands.push_back(std::move(op));
  }
  // 3. Label counts.
  std::map<char, uint64_t> label_counts;
  // Counts uses, not operands: "ii" gives i a count of 2, so with no output term i is summed and
  // the result is the trace. The ordered map also supplies the sorted order needed for an implicit
  // output.
  for (const auto& t : parsed.inputs) {
    for (char c : t.before) ++label_counts[c];
    for (char c : t.after) ++label_counts[c];
  }
  // 4. Output axes.
  if (parsed.output) {
    const auto& o = *parsed.output;
    std::set<char> seen;
    // Guarantees that each output label is unique and has an input occurrence, so the later
    // plan.unique lookups for it cannot throw.
    auto place = [&](char c) -> tl::expected<void, EinsumError> {
      if (seen.contains(c))
        return tl::unexpected(err(eq, K::RepeatedOutputLabel, fmt::format("output label `{}` appears more than once", c)));
      if (!label_counts.contains(c))
        return tl::unexpected(
            err(eq, K::OutputLabelAbsent, fmt::format("output label `{}` does not appear in any input", c)));
      seen.insert(c);
      plan.output_axes.push_back(EinsumAxis::label(c));
      return {};
    };
    for (char c : o.before)
      if (auto r = place(c); !r) return tl::unexpected(r.error());
    // If the explicit output leaves out the ellipsis, its axes get no output position and end up
    // among the reduced axes.
    if (o.has_ellipsis)
      for (size_t e = 0; e < E; ++e) plan.output_axes.push_back(EinsumAxis::ellipsis_axis(e));
    for (char c : o.after)
      if (auto r = place(c); !r) return tl::unexpected(r.error());
  } else {
    // Implicit output puts ellipsis axes first, then the labels used exactly once in character
    // order, uppercase before lowercase. "ij,jk" gives ik, and "ba" gives ab, which is a
    // transpose.
    for (size_t e = 0; e < E; ++e) plan.output_axes.push_back(EinsumAxis::ellipsis_axis(e));
    for (auto [c, count] : label_counts)
      if (count == 1) plan.output_axes.push_back(EinsumAxis::label(c));
  }
  // 5. Unique axes under the extent rules.
  for (auto& [axis, occ] : occurrences) {
    EinsumUniqueAxis u;
    u.axis = axis;
    u.occurrences = occ;
    // This flag separates the two extent rules: ellipsis axes may stretch a 1, while named labels
    // must match exactly, so 1 against 5 under a label is an error.
    u.broadcast = axis.ellipsis;
    auto dim_of = [&](const EinsumOccurrence& o) { return plan.operands[o.input].shape[o.dim]; };
    // `source` follows whichever occurrence supplied the current dim, so a conflict message points
    // at the two inputs that really disagree.
    u.source = occ[0];
    u.dim = dim_of(occ[0]);
    for (size_t j = 1; j < occ.size(); ++j) {
      Dim d = dim_of(occ[j]);
      if (!u.broadcast) {
        // A symbol gives way to the next occurrence, static or not. Sizes N, 4, 4 settle on 4, and
        // a later 5 is refused against the input that brought the 4.
        if (!u.dim.is_static()) {
          u.dim = d;
          u.source = occ[j];
        } else if (d.is_static() && d != u.dim) {
          return tl::unexpected(err(eq, K::UnequalExtents,
                                    fmt::format("label `{}` requires equal dimensions, but input #{} axis {} is {} and "
                                                "input #{} axis {} is {}",
                                                static_cast<char>(axis.value), u.source.input, u.source.dim,
                                                dim_text(u.dim), occ[j].input, occ[j].dim, dim_text(d))));
        }
      } else {
        if (d.is_static()) {
          // An extent of 1 never changes the result, so it is skipped even when the current dim is
          // symbolic: N with 1 stays N.
          if (d == u.dim || *d.static_extent() == 1) continue;
          // Here d is static and not 1, so it decides the result over a 1 or a symbol. The run 1,
          // N, 5 goes from 1 to N to 5, whereas 5 followed by 3 falls through to the error.
          if (u.dim.static_extent() == 1u || !u.dim.is_static()) {
            u.dim = d;
            u.source = occ[j];
            continue;
          }
          return tl::unexpected(err(eq, K::BroadcastConflict,
                                    fmt::format("ellipsis axis #{} cannot broadcast input #{} axis {} ({}) with input "
                                                "#{} axis {} ({})",
                                                axis.value, u.source.input, u.source.dim, dim_text(u.dim),
                                                occ[j].input, occ[j].dim, dim_text(d))));
        }
        // A symbolic extent replaces just a 1. Against a larger static extent it is left alone,
        // because whether it is 1 or equal can be tested only with real sizes.
        if (u.dim.static_extent() == 1u) {
          u.dim = d;
          u.source = occ[j];
        }
      }
    }
    for (size_t p = 0; p < plan.output_axes.size(); ++p)
      if (plan.output_axes[p] == axis) u.output_position = p;
    plan.unique_axes.push_back(std::move(u));
  }
  // 6. Output dims.
  for (const auto& a : plan.output_axes) plan.output_dims.push_back(plan.unique(a).dim);
  // The count stays absent when a symbolic output dimension is met before the product is complete,
  // provided no dimension is 0.
  auto out_count = build_product(plan.output_dims);
  if (!out_count)
    return tl::unexpected(err(eq, K::SizeOverflow, "output element count overflows `usize`; use smaller dimensions"));
  plan.output_element_count = *out_count;
  // 7. Derived orders.
  for (const auto& u : plan.unique_axes)
    if (!u.output_position) plan.reduced_axes.push_back(u.axis);
  // Output axes come first and reduced axes after them, so the leading logical positions are the
  // output positions. For "ij,jk->ik" the logical order is i, k, j.
  plan.logical_axes = plan.output_axes;
  plan.logical_axes.insert(plan.logical_axes.end(), plan.reduced_axes.begin(), plan.reduced_axes.end());
  auto logical_pos = [&](const EinsumAxis& a) -> size_t {
    for (size_t p = 0; p < plan.logical_axes.size(); ++p)
      if (plan.logical_axes[p] == a) return p;
    throw support::InternalError("every logical operand axis is retained or reduced");
  };
  // Two maps into the logical order are built per operand. The first has an entry per physical
  // dimension, the second an entry per unique axis: "ii->i" gives [0, 0] and [0]. For "ij,jk->ik"
  // both maps are [0, 2] and [2, 1].
  for (const auto& op : plan.operands) {
    EinsumOperandMap m;
    m.input_index = op.input_index;
    for (const auto& a : op.axes) {
      m.logical.push_back(logical_pos(a));
      m.broadcast.push_back(a.ellipsis);
    }
    plan.operand_axis_maps.push_back(std::move(m));
    std::vector<size_t> g;
    for (const auto& ua : op.unique_axes) g.push_back(logical_pos(ua.axis));
    plan.generic_maps.push_back(std::move(g));
  }
  // 8. Contraction tree.
  if (n >= 2)
    plan.contraction_tree =
        plan_contraction_tree(plan.operands, plan.unique_axes, plan.output_axes, plan.reduced_axes, limits);
  // 9. Strategy.
  auto operand_count = [&](const EinsumAxis& a) {
    std::set<size_t> s;
    for (const auto& o : plan.unique(a).occurrences) s.insert(o.input);
    return s.size();
  };
  std::vector<EinsumAxis> contracted;
  bool operand_reduced = false;
  for (const auto& a : plan.reduced_axes) {
    if (operand_count(a) >= 2)
      contracted.push_back(a);
    else
      operand_reduced = true;
  }
  // One input with nothing summed can only be permuted, or read along a diagonal when a label
  // repeats. One input with a sum falls to Generic, since a contracted axis needs two operands.
  if (n == 1 && plan.reduced_axes.empty()) {
    const auto& op = plan.operands[0];
    plan.strategy = op.diagonal_axes.empty() ? EinsumStrategyKind::View : EinsumStrategyKind::DiagonalView;
    plan.view_input = 0;
    for (const auto& a : plan.output_axes) {
      auto u = op.find(a);
      support::check_invariant(u.has_value(), "view output retains every unique operand axis");
      // The permutation indexes unique_axes after diagonals are folded: "ij->ji" gives [1, 0], and
      // so does "iij->ji".
      plan.view_permutation.push_back(*u);
    }
  } else if (contracted.empty()) {
    plan.strategy = EinsumStrategyKind::Generic;
  } else if (n == 2 && !operand_reduced &&
             std::none_of(contracted.begin(), contracted.end(), [](const EinsumAxis& a) { return a.ellipsis; })) {
    plan.strategy = EinsumStrategyKind::Gemm;
    const auto &A = plan.operands[0], &B = plan.operands[1];
    auto& g = plan.gemm;
    for (const auto& a : plan.output_axes) {
      bool in_a = A.find(a).has_value(), in_b = B.find(a).has_value();
      // Ellipsis axes count as batch even if one operand lacks them, since they broadcast. For
      // "bij,bjk->bik" this gives batch b, M i and N k, with j as K.
      if (a.ellipsis || (in_a && in_b))
        g.batch_axes.push_back(a);
      else if (in_a)
        g.m_axes.push_back(a);
      else if (in_b)
        g.n_axes.push_back(a);
      else
        throw support::InternalError("GEMM output axis belongs to batch, M, or N");
    }
    g.k_axes = contracted;
    // Operand A is laid out as batch, M, K and operand B as batch, K, N, with the K axes in the
    // same order in both so that the flattened K indices line up. Entries index unique_axes and
    // are empty where an operand lacks a batch ellipsis axis; M, N and K axes are always found.
    for (const auto* list : {&g.batch_axes, &g.m_axes, &g.k_axes})
      for (const auto& a : *list) g.a_order.push_back(A.find(a));
    for (const auto* list : {&g.batch_axes, &g.k_axes, &g.n_axes})
      for (const auto& a : *list) g.b_order.push_back(B.find(a));
    g.result_axes = g.batch_axes;
    g.result_axes.insert(g.result_axes.end(), g.m_axes.begin(), g.m_axes.end());
    g.result_axes.insert(g.result_axes.end(), g.n_axes.begin(), g.n_axes.end());
    // Maps the batch, M, N order of the product back to the requested output. For "ij,jk->ki"
    // result_axes is i, k and the permutation is [1, 0].
    for (const auto& a : plan.output_axes)
      for (size_t p = 0; p < g.result_axes.size(); ++p)
        if (g.result_axes[p] == a) g.output_permutation.push_back(p);
    for (const auto& a : g.batch_axes) g.batch_dims.push_back(plan.unique(a).dim);
    // 10. Flattened extents.
    const char* names[] = {"flattened GEMM batch", "flattened GEMM M", "flattened GEMM K", "flattened GEMM N"};
    std::optional<uint64_t>* slots[] = {&g.flat_batch, &g.flat_m, &g.flat_k, &g.flat_n};
    const std::vector<EinsumAxis>* lists[] = {&g.batch_axes, &g.m_axes, &g.k_axes, &g.n_axes};
    // The three arrays above are parallel, so their order must stay in step. A group without axes
    // flattens to 1, and a group with a symbolic extent is left absent unless it also holds a 0.
    for (int c = 0; c < 4; ++c) {
      std::vector<Dim> dims;
      for (const auto& a : *lists[c]) dims.push_back(plan.unique(a).dim);
      auto p = build_product(dims);
      if (!p)
        return tl::unexpected(err(eq, K::SizeOverflow, fmt::format("{} overflows `usize`; use smaller dimensions", names[c])));
      *slots[c] = *p;
    }
  } else {
    support::check_invariant(plan.contraction_tree.has_value(), "multi-operand semantic plans always include a tree");
    plan.strategy = EinsumStrategyKind::Tree;
  }
  return plan;
}

// Applies the build rules again to concrete sizes and returns one extent per axis of the plan.
// Count and rank are compared first because everything after them indexes shapes by the planned
// positions.
tl::expected<std::map<EinsumAxis, uint64_t>, EinsumError> EinsumPlan::check_dimension_rules(
    std::span<const std::vector<uint64_t>> shapes) const {
  using K = EinsumErrorKind;
  if (shapes.size() != operands.size())
    return tl::unexpected(err(equation, K::PlanInputCount,
                              fmt::format("plan was built for {} inputs, but execution supplied {}", operands.size(),
                                          shapes.size())));
  for (size_t i = 0; i < operands.size(); ++i) {
    const auto& op = operands[i];
    if (shapes[i].size() != op.rank)
      return tl::unexpected(err(equation, K::PlanRank,
                                fmt::format("plan was built for input #{} rank {}, but execution supplied rank {}", i,
                                            op.rank, shapes[i].size())));
    for (size_t d = 0; d < op.rank; ++d) {
      // Only extents that were static at build time are compared here. Symbolic ones are free at
      // this point and are tested against the other occurrences of their axis below.
      auto planned = op.shape[d].static_extent();
      if (planned && *planned != shapes[i][d])
        return tl::unexpected(err(equation, K::PlanExtent,
                                  fmt::format("plan fixed input #{} axis {} at {}, but execution supplied {}", i, d,
                                              *planned, shapes[i][d])));
    }
    if (!concrete_product(shapes[i]))
      return tl::unexpected(err(equation, K::SizeOverflow,
                                fmt::format("input #{} element count overflows `usize`; use smaller dimensions", i)));
  }
  std::map<EinsumAxis, uint64_t> extents;
  for (const auto& u : unique_axes) {
    auto at = [&](const EinsumOccurrence& o) { return shapes[o.input][o.dim]; };
    EinsumOccurrence src = u.occurrences[0];
    uint64_t cur = at(src);
    for (size_t j = 1; j < u.occurrences.size(); ++j) {
      const auto& o = u.occurrences[j];
      uint64_t e = at(o);
      if (!u.broadcast) {
        // build copies `broadcast` from axis.ellipsis, so this check and its counterpart below
        // guard against a plan whose two flags have come to disagree.
        if (u.axis.ellipsis) throw support::InternalError("internal error: entered unreachable code: equal rule belongs to a named label");
        if (e != cur)
          return tl::unexpected(err(equation, K::UnequalExtents,
                                    fmt::format("label `{}` requires equal dimensions, but input #{} axis {} is {} and "
                                                "input #{} axis {} is {}",
                                                static_cast<char>(u.axis.value), src.input, src.dim, cur, o.input,
                                                o.dim, e)));
      } else {
        if (!u.axis.ellipsis) throw support::InternalError("internal error: entered unreachable code: broadcast rule belongs to ellipsis");
        // With sizes 1, 5, 1 the extent moves from 1 to 5 and the last 1 is ignored, while 5
        // followed by 3 is a conflict. A 0 replaces a 1 just as any other size does.
        if (e == cur || e == 1) continue;
        if (cur == 1) {
          cur = e;
          src = o;
          continue;
        }
        return tl::unexpected(err(equation, K::BroadcastConflict,
                                  fmt::format("ellipsis axis #{} cannot broadcast input #{} axis {} ({}) with input "
                                              "#{} axis {} ({})",
                                              u.axis.value, src.input, src.dim, cur, o.input, o.dim, e)));
      }
    }
    extents[u.axis] = cur;
  }
  return extents;
}

// Returns the concrete output shape in output_axes order, empty for a scalar. Inputs that fit can
// still produce an output that does not, as in an outer product, hence the separate product check.
tl::expected<std::vector<uint64_t>, EinsumError> EinsumPlan::resolve_operands(
    std::span<const std::vector<uint64_t>> shapes) const {
  auto ext = check_dimension_rules(shapes);
  if (!ext) return tl::unexpected(ext.error());
  std::vector<uint64_t> out;
  for (const auto& a : output_axes) out.push_back(ext->at(a));
  if (!concrete_product(out))
    return tl::unexpected(
        err(equation, EinsumErrorKind::SizeOverflow, "output element count overflows `usize`; use smaller dimensions"));
  return out;
}

tl::expected<std::optional<EinsumGemmGeometry>, EinsumError> EinsumPlan::resolve_for_execution(
    std::span<const std::vector<uint64_t>> shapes) const {
  // Other strategies return an empty value without looking at the shapes, so an empty success does
  // not mean the shapes were checked.
  if (strategy != EinsumStrategyKind::Gemm) return std::optional<EinsumGemmGeometry>();
  auto ext = check_dimension_rules(shapes);
  if (!ext) return tl::unexpected(ext.error());
  // The output shape itself is not used; the call is here for its output overflow check.
  if (auto out = resolve_operands(shapes); !out) return tl::unexpected(out.error());
  EinsumGemmGeometry geo;
  for (const auto& a : gemm.batch_axes) geo.batch_shape.push_back(ext->at(a));
  const char* names[] = {"flattened GEMM batch", "flattened GEMM M", "flattened GEMM K", "flattened GEMM N"};
  uint64_t* slots[] = {&geo.batch, &geo.m, &geo.k, &geo.n};
  const std::vector<EinsumAxis>* lists[] = {&gemm.batch_axes, &gemm.m_axes, &gemm.k_axes, &gemm.n_axes};
  // For "bij,bjk->bik" with shapes [2, 3, 4] and [2, 4, 5] this yields batch 2, M 3, K 4 and N 5.
  // As in build, the arrays are parallel and an empty group gives 1.
  for (int c = 0; c < 4; ++c) {
    std::vector<uint64_t> v;
    for (const auto& a : *lists[c]) v.push_back(ext->at(a));
    auto p = concrete_product(v);
    if (!p)
      return tl::unexpected(err(equation, EinsumErrorKind::SizeOverflow,
                                fmt::format("{} overflows `usize`; use smaller dimensions", names[c])));
    *slots[c] = *p;
  }
  return std::optional<EinsumGemmGeometry>(geo);
}

tl::expected<std::optional<ConcreteContractionChoice>, std::string> EinsumPlan::resolve_with_tree_search(
    std::span<const std::vector<uint64_t>> shapes, uint64_t element_size) const {
  // Single-input plans never get a tree, since build makes one just for two or more inputs. This
  // return comes first, so neither the element size nor the shapes are checked for them.
  if (!contraction_tree) return std::optional<ConcreteContractionChoice>();
  if (element_size == 0)
    return tl::unexpected(fmt::format(
        "Einsum equation `{}`: runtime contraction-tree re-score received element size {}; provide a non-zero "
        "fixed-width dtype byte size",
        equation, element_size));
  auto ext = check_dimension_rules(shapes);
  if (!ext) return tl::unexpected(ext.error().message());
  return std::optional<ConcreteContractionChoice>(
      search_contraction_tree(*contraction_tree, *this, *ext, shapes, element_size));
}

namespace {

EinsumValidationError verr(EinsumError e) { return EinsumValidationError{false, 0, std::move(e)}; }

}  // namespace

// Goes from node to plan in a fixed order: opset, equation, rank and extent conflicts among the
// known shapes, dtypes, missing shapes, and last the real plan. The opset test precedes parsing,
// so an old opset is reported even when the equation is malformed too.
tl::expected<ValidatedEinsum, EinsumValidationError> validate_einsum_node(std::string_view equation,
                                                                          std::span<const EinsumNodeInput> inputs,
                                                                          uint64_t opset) {
  const std::string eq = normalize_einsum_equation(equation);
  if (opset < 12) return tl::unexpected(EinsumValidationError{true, opset, EinsumError{eq, {}, {}}});
  auto parsed = EinsumEquation::parse(eq, inputs.size());
  if (!parsed) return tl::unexpected(verr(parsed.error()));
  const bool bf16 = opset >= 28;
  bool some_unknown = std::any_of(inputs.begin(), inputs.end(), [](const auto& i) { return !i.shape; });
  // A missing shape makes the call fail in any case, at the latest in einsum_admit_inputs. This
  // block lets a contradiction between the equation and the known shapes be reported before the
  // missing information.
  if (some_unknown) {
    std::optional<std::pair<size_t, size_t>> first;
    // The known inputs are checked up front because the ellipsis rank they agree on is needed to
    // size the made-up shapes below.
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!inputs[i].shape) continue;
      const auto& t = parsed->inputs[i];
      size_t r = inputs[i].shape->size(), named = t.named_count();
      if (!t.has_ellipsis && r != named)
        return tl::unexpected(verr(err(eq, EinsumErrorKind::RankMismatch,
                                       fmt::format("input #{} rank {} does not match its {} equation labels", i, r,
                                                   named))));
      if (t.has_ellipsis && r < named)
        return tl::unexpected(verr(err(eq, EinsumErrorKind::RankMismatch,
                                       fmt::format("input #{} rank {} is smaller than its {} named labels, so `...` "
                                                   "cannot expand",
                                                   i, r, named))));
      if (t.has_ellipsis) {
        if (!first)
          first = {i, r - named};
        else if (first->second != r - named)
          return tl::unexpected(verr(err(
              eq, EinsumErrorKind::EllipsisRankMismatch,
              fmt::format("input term #{} explicit ellipsis has expansion rank {}, but input term #{} explicit "
                          "ellipsis has expansion rank {}; ONNX Einsum requires every explicit ellipsis to represent "
                          "the same number of dimensions",
                          i, r - named, first->first, first->second))));
      }
    }
    std::vector<Shape> shapes;
    uint32_t next_symbol = 0x7fff0000u;  // private symbols, never compared with graph ones
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].shape) {
        shapes.push_back(*inputs[i].shape);
        continue;
      }
      const auto& t = parsed->inputs[i];
      // With "a...,...b" and a known first shape of rank 3, the ellipsis rank is 2, so the unknown
      // second input gets rank 3. If no known input has an ellipsis, it is taken as rank 0.
      size_t r = t.named_count() + (t.has_ellipsis && first ? first->second : 0);
      Shape s;
      // Each dimension gets its own symbol, so the made-up shapes conflict with nothing and just
      // the known extents can make build fail.
      for (size_t d = 0; d < r; ++d) s.push_back(Dim::Symbolic(SymbolId{next_symbol++}));
      shapes.push_back(std::move(s));
    }
    // A trial run for its errors; the plan is discarded because it holds made-up dimensions.
    if (auto p = EinsumPlan::build(eq, *parsed, shapes, bf16); !p) return tl::unexpected(verr(p.error()));
  }
  std::vector<std::optional<DataType>> dtypes;
  std::vector<std::optional<Shape>> shapes;
  for (const auto& i : inputs) {
    dtypes.push_back(i.dtype);
    shapes.push_back(i.shape);
  }
  auto dtype = einsum_admit_inputs(eq, dtypes, shapes, bf16);
  if (!dtype) return tl::unexpected(verr(dtype.error()));
  std::vector<Shape> known;
  // Every shape is present here, as einsum_admit_inputs has returned an error for any missing one.
  for (const auto& s : shapes) known.push_back(*s);
  auto plan = EinsumPlan::build(eq, *parsed, known, bf16);
  if (!plan) return tl::unexpected(verr(plan.error()));
  return ValidatedEinsum{std::move(*plan), *dtype};
}

// Shape-only counterpart of validate_einsum_node for callers without dtypes. Nothing checks dtypes
// here; the opset 28 threshold is merely recorded in the plan as admits_bfloat16.
tl::expected<EinsumPlan, EinsumValidationError> plan_einsum_from_shapes(std::string_view equation,
                                                                        std::span<const Shape> shapes, uint64_t opset) {
  const std::string eq = normalize_einsum_equation(equation);
  if (opset < 12) return tl::unexpected(EinsumValidationError{true, opset, EinsumError{eq, {}, {}}});
  auto parsed = EinsumEquation::parse(eq, shapes.size());
  if (!parsed) return tl::unexpected(verr(parsed.error()));
  auto plan = EinsumPlan::build(eq, *parsed, shapes, opset >= 28);
  if (!plan) return tl::unexpected(verr(plan.error()));
  return std::move(*plan);
}

}  // namespace ostrel::ir
