// Run-time output shapes of nodes whose extents load time left open: from
// the concrete input shapes and the small input values the run holds on the
// host, by the rule of the node's operator (Resize, Slice, Compress,
// NonMaxSuppression, GroupQueryAttention, and the plain rules of the shape
// operators a decode step meets at every new past length), the shape graph
// of a fused native plugin, or the node's shape-inference handler.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "ostrel/ep_api/extent_rules.h"
#include "ostrel/session/run/run_state.h"
#include "ostrel/shape_inference/output_types.h"
#include "ostrel/shape_inference/registry.h"
#include "support/checked.h"
#include "support/internal_error.h"
#include "support/small_vec.h"

namespace ostrel::session {

namespace {

using Shapes = std::vector<std::vector<uint64_t>>;
using OptInts = std::optional<std::vector<int64_t>>;
using OptFloats = std::optional<std::vector<double>>;
using SmallFlags = support::SmallVec<uint8_t, 16>;

// An index past the end yields a reference to a static empty entry, not to a temporary, so callers
// may keep the reference or take its address, as the Resize rule does.
const OptInts& ints_at(std::span<const OptInts> ints, size_t i) {
  static const OptInts kNone;
  return i < ints.size() ? ints[i] : kNone;
}

const ir::AttributeValue::Int* int_attribute(const ir::Node& node, const char* name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as<ir::AttributeValue::Int>() : nullptr;
}

// An attribute of another kind gives none, just as a missing one does.
std::optional<std::string> string_attribute(const ir::Node& node, const char* name) {
  const ir::AttributeValue* a = node.attribute(name);
  const auto* s = a != nullptr ? a->as<ir::AttributeValue::String>() : nullptr;
  if (s == nullptr) return std::nullopt;
  return std::string(s->value.begin(), s->value.end());
}

// A normalised axis, or none when it lies outside [0, rank).
std::optional<size_t> normalize_axis(int64_t axis, size_t rank) {
  // With rank 3, axis -1 becomes 2, while -4 becomes -1 and is refused. Rank 0 has no valid axis,
  // so each axis is refused there.
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return std::nullopt;
  return static_cast<size_t>(axis);
}

}  // namespace

// Starts from the input's extents and replaces those of the chosen axes, either by scales or by
// sizes. None means the rule gives no answer for these inputs; runtime_output_shapes then asks the
// shape-inference handler, which can state a reason.
std::optional<Shapes> resize_output_shapes(const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
                                           std::span<const OptInts> ints, std::span<const OptFloats> floats,
                                           uint64_t opset) {
  if (inputs.empty()) return std::nullopt;
  const std::vector<uint64_t>& x = inputs[0];
  const size_t rank = x.size();
  std::vector<size_t> axes;
  const ir::AttributeValue* axes_attr = node.attribute("axes");
  if (const auto* listed = axes_attr != nullptr ? axes_attr->as<ir::AttributeValue::Ints>() : nullptr) {
    // Duplicates are looked for after normalising, so with rank 4 the list {-1, 3} is refused
    // because both entries name axis 3.
    std::unordered_set<size_t> seen;
    for (int64_t a : listed->value) {
      auto axis = normalize_axis(a, rank);
      if (!axis || !seen.insert(*axis).second) return std::nullopt;
      axes.push_back(*axis);
    }
  } else {
    for (size_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  // In ONNX opset 10 the scales are input 1; from opset 11 on, input 1 is the region of interest,
  // the scales move to input 2 and the sizes are input 3. An empty tensor in either place counts
  // as not given.
  const size_t scales_at = opset == 10 ? 1 : 2;
  const OptFloats* scales = scales_at < floats.size() && floats[scales_at] && !floats[scales_at]->empty()
                                ? &floats[scales_at]
                                : nullptr;
  const OptInts* sizes =
      opset >= 11 && ints_at(ints, 3) && !ints_at(ints, 3)->empty() ? &ints_at(ints, 3) : nullptr;
  // True when both are given and also when neither is; exactly one must decide the extents.
  if ((scales == nullptr) == (sizes == nullptr)) return std::nullopt;
  const std::optional<std::string> policy = string_attribute(node, "keep_aspect_ratio_policy");
  std::vector<uint64_t> out = x;
  if (scales != nullptr) {
    const std::vector<double>& s = **scales;
    // The aspect ratio policies are defined for sizes, so together with scales any policy other
    // than the default is left to the handler.
    if (s.size() != axes.size() || (policy && *policy != "stretch")) return std::nullopt;
    for (size_t k = 0; k < axes.size(); ++k) {
      if (!std::isfinite(s[k]) || s[k] <= 0.0) return std::nullopt;
      // Fractions are cut off: an extent of 5 scaled by 0.5 gives 2.5 and so 2.
      const double extent = std::floor(s[k] * static_cast<double>(x[axes[k]]));
      // The constant is 2^64, the first value that does not fit. The test has to come before the
      // cast, since converting a double outside the range of uint64_t is undefined behaviour; it
      // also catches a product that overflowed to infinity.
      if (extent >= 18446744073709551616.0) return std::nullopt;
      out[axes[k]] = static_cast<uint64_t>(extent);
    }
    return Shapes{std::move(out)};
  }
  const std::vector<int64_t>& z = **sizes;
  if (z.size() != axes.size()) return std::nullopt;
  // Checked before any cast, because a negative size would turn into a huge unsigned extent. A
  // size of 0 is allowed.
  for (int64_t v : z)
    if (v < 0) return std::nullopt;
  const std::string mode = policy.value_or("stretch");
  if (mode == "stretch") {
    for (size_t k = 0; k < axes.size(); ++k) out[axes[k]] = static_cast<uint64_t>(z[k]);
    return Shapes{std::move(out)};
  }
  if (mode != "not_larger" && mode != "not_smaller") return std::nullopt;
  // Both policies scale all chosen axes by one common ratio. not_larger takes the smallest size /
  // extent, so that no axis outgrows its requested size, and not_smaller takes the largest.
  const bool smallest = mode == "not_larger";
  // The ratio size / extent, compared exactly as a fraction.
  unsigned __int128 num = 0, den = 0;
  // For extents 4 and 6 with sizes 8 and 9 the ratios are 8/4 and 9/6: not_larger keeps 9/6 and
  // gives 6 and 9, not_smaller keeps 8/4 and gives 8 and 12. Cross-multiplying two 64-bit numbers
  // fits in 128 bits, so no rounding can tip the choice.
  for (size_t k = 0; k < axes.size(); ++k) {
    const uint64_t extent = x[axes[k]];
    // An axis of extent 0 has no ratio, and keeping it would make `den` zero in the division
    // below.
    if (extent == 0) return std::nullopt;
    const unsigned __int128 n = static_cast<uint64_t>(z[k]), d = extent;
    // The first axis is taken without a comparison, as `num` and `den` hold no ratio yet. The
    // sizes are not empty here, so `den` is set once the loop ends.
    if (k == 0 || (smallest ? n * den < num * d : n * den > num * d)) num = n, den = d;
  }
  for (size_t axis : axes) {
    // Adding half the denominator rounds to the nearest integer, with halves going up. For the
    // ratio 2/4 and an extent of 5 this is (10 + 2) / 4 = 3, where the exact value is 2.5. The sum
    // still fits in 128 bits for the largest 64-bit operands.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(x[axis]) * num + den / 2;
    const unsigned __int128 extent = scaled / den;
    if (extent > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    out[axis] = static_cast<uint64_t>(extent);
  }
  return Shapes{std::move(out)};
}

// Starts and ends must have been read by the run, or there is no answer. Axes and steps are
// optional inputs, and slice_axes_and_steps supplies the lists from the number of starts and
// whatever was given.
std::optional<Shapes> slice_output_shapes(std::span<const std::vector<uint64_t>> inputs,
                                          std::span<const OptInts> ints) {
  if (inputs.empty() || !ints_at(ints, 1) || !ints_at(ints, 2)) return std::nullopt;
  const std::vector<int64_t>& starts = *ints_at(ints, 1);
  auto [axes, steps] =
      ep::slice_axes_and_steps(static_cast<int64_t>(starts.size()), ints_at(ints, 3), ints_at(ints, 4));
  auto plans = ep::resolve_slice_params(inputs[0], starts, *ints_at(ints, 2), axes, steps);
  if (!plans) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(plans->size());
  // An extent below 0 stands for an empty range, so it becomes 0 before the cast to unsigned.
  for (const ep::SliceAxisPlan& p : *plans) out.push_back(static_cast<uint64_t>(std::max<int64_t>(p.extent, 0)));
  return Shapes{std::move(out)};
}

std::optional<Shapes> compress_output_shapes(const ir::Node& node, std::span<const std::vector<uint64_t>> inputs,
                                             std::span<const OptInts> ints) {
  if (inputs.empty() || !ints_at(ints, 1)) return std::nullopt;
  const std::vector<int64_t>& condition = *ints_at(ints, 1);
  const std::vector<uint64_t>& x = inputs[0];
  // Counts the true entries that fall inside the compressed extent. The condition may be shorter
  // or longer than that extent: [1, 0, 1, 1] against an extent of 3 looks at the first three
  // entries and keeps 2.
  const auto kept = [&](uint64_t limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(condition.size(), limit));
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i) count += condition[i] != 0 ? 1 : 0;
    return count;
  };
  if (const auto* a = int_attribute(node, "axis")) {
    auto axis = normalize_axis(a->value, x.size());
    if (!axis) return std::nullopt;
    std::vector<uint64_t> out = x;
    out[*axis] = kept(x[*axis]);
    return Shapes{std::move(out)};
  }
  // Without an axis the input is treated as flattened, so the limit is its element count and the
  // result has rank 1. A scalar input counts as one element.
  uint64_t total = 1;
  for (uint64_t e : x) {
    auto next = support::checked_mul(total, e);
    if (!next) return std::nullopt;
    total = *next;
  }
  return Shapes{{kept(total)}};
}

namespace {

using OpsetMap = std::map<std::string, uint64_t, std::less<>>;
using shape_inference::DimExpr;
using shape_inference::InferredValue;
using shape_inference::ShapeData;

// New symbols of a run-time inference never meet the graph's own.
constexpr uint32_t kRuntimeSymbolBase = 0x80000000u;

// The largest extent the plain rules may hand out where they check for it. The handlers state
// extents as int64_t, so a larger one could not be expressed there either.
constexpr uint64_t kMaxExtent = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Input i as a 1-D integer input whose every value the run read.
inline const std::vector<int64_t>* index_list(const ir::Node& node, const NodeInputFacts& in, size_t i) {
  if (i >= node.inputs.size() || !node.inputs[i] || in.shapes[i].size() != 1) return nullptr;
  // A value list is used when its length equals the input's extent, which makes sure no entry is
  // missing. The pointer refers into in.ints and lives as long as those facts do.
  const OptInts& v = ints_at(in.ints, i);
  return v && v->size() == in.shapes[i][0] ? &*v : nullptr;
}

// Handles the form with the axes as second input. They count in the rank of the output, not of the
// input: for x = [3, 4] and axes {0, -1} the output rank is 4, the axes are 0 and 3, and the
// result is [1, 3, 4, 1].
inline bool unsqueeze_shape(const ir::Node& node, const NodeInputFacts& in, std::vector<uint64_t>& out) {
  const std::vector<uint64_t>& x = in.shapes[0];
  const std::vector<int64_t>* axes = node.inputs.size() == 2 ? index_list(node, in, 1) : nullptr;
  if (axes == nullptr) return false;
  const size_t rank = x.size() + axes->size();
  SmallFlags is_axis(rank);
  for (int64_t a : *axes) {
    auto n = normalize_axis(a, rank);
    // Refusing repeated axes is also what keeps the copy below in bounds: with distinct axes
    // exactly x.size() slots stay free, so `next` cannot run past the input's extents.
    if (!n || is_axis[*n]) return false;
    is_axis[*n] = true;
  }
  out.assign(rank, 1);
  for (size_t i = 0, next = 0; i < rank; ++i)
    if (!is_axis[i]) out[i] = x[next++];
  return true;
}

// Fills in the given extents first, then solves for the -1 entry. For x = [2, 3, 4] and target [0,
// -1], the 0 copies extent 2, so `known` is 2, and the open axis gets 24 / 2 = 12.
inline bool reshape_shape(const RuntimeShapeRule& rule, const ir::Node& node, const NodeInputFacts& in,
                          std::vector<uint64_t>& out) {
  const std::vector<uint64_t>& x = in.shapes[0];
  const std::vector<int64_t>* target = node.inputs.size() >= 2 ? index_list(node, in, 1) : nullptr;
  if (target == nullptr) return false;
  const bool allowzero = rule.allowzero;
  out.assign(target->size(), 1);
  std::optional<size_t> minus;
  bool has_zero = false;
  uint64_t known = 1;
  for (size_t i = 0; i < target->size(); ++i) {
    const int64_t t = (*target)[i];
    if (t == -1) {
      // A second -1 would leave two unknowns for one equation.
      if (minus) return false;
      minus = i;
      continue;
    }
    if (t < 0) return false;
    uint64_t e = static_cast<uint64_t>(t);
    // Without allowzero a 0 copies the input's extent at the same index, so that index must exist
    // in the input. With allowzero it stays a real extent of 0.
    if (t == 0) {
      has_zero = true;
      if (!allowzero) {
        if (i >= x.size()) return false;
        e = x[i];
      }
    }
    auto next = support::checked_mul(known, e);
    if (!next) return false;
    known = *next;
    out[i] = e;
  }
  // A real 0 makes the product 0 whatever the open axis is, so -1 would have no single solution.
  if (allowzero && minus && has_zero) return false;
  auto total = support::checked_product(std::span<const uint64_t>(x));
  if (!total) return false;
  if (minus) {
    // A zero product would divide by zero, and a remainder means no whole extent fits: 24 elements
    // cannot fill [5, -1].
    if (known == 0 || *total % known != 0) return false;
    out[*minus] = *total / known;
  } else if (known != *total) {
    return false;
  }
  for (uint64_t e : out)
    if (e > kMaxExtent) return false;
  return true;
}

// Broadcasts both ways with the shapes aligned at their last axis, so the target may have fewer
// axes than the input or hold 1 where the input is larger. For x = [3, 1] and target [2, 1, 6] the
// result is [2, 3, 6].
inline bool expand_shape(const ir::Node& node, const NodeInputFacts& in, std::vector<uint64_t>& out) {
  const std::vector<uint64_t>& x = in.shapes[0];
  const std::vector<int64_t>* target = node.inputs.size() >= 2 ? index_list(node, in, 1) : nullptr;
  if (target == nullptr) return false;
  const size_t rank = std::max(x.size(), target->size());
  out.assign(rank, 0);
  for (size_t i = 0; i < rank; ++i) {
    const size_t pad_x = rank - x.size(), pad_t = rank - target->size();
    const uint64_t a = i < pad_x ? 1 : x[i - pad_x];
    const int64_t bt = i < pad_t ? 1 : (*target)[i - pad_t];
    if (bt < 0) return false;
    const uint64_t b = static_cast<uint64_t>(bt);
    // The extent that is not 1 wins, even when it is 0: an input extent of 1 against a target of 0
    // gives 0. Two different extents that are both not 1 are refused.
    if (a == b || b == 1) {
      out[i] = a;
    } else if (a == 1) {
      out[i] = b;
    } else {
      return false;
    }
  }
  return true;
}

// All present inputs must have the first one's rank and agree with it on each axis but the joined
// one, whose extents add up: [2, 3] and [2, 5] along axis 1 give [2, 8].
inline bool concat_shape(const RuntimeShapeRule& rule, const ir::Node& node, const NodeInputFacts& in,
                         std::vector<uint64_t>& out) {
  const std::vector<uint64_t>& x = in.shapes[0];
  auto axis = normalize_axis(rule.axis, x.size());
  if (!axis) return false;
  out.assign(x.begin(), x.end());
  uint64_t sum = 0;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    // Omitted inputs add nothing. The first one is present whenever runtime_shape_rule chose this
    // kind, so its shape can serve as the reference.
    if (!node.inputs[i]) continue;
    const std::vector<uint64_t>& t = in.shapes[i];
    if (t.size() != x.size()) return false;
    for (size_t k = 0; k < t.size(); ++k)
      if (k != *axis && t[k] != x[k]) return false;
    auto next = support::checked_add(sum, t[*axis]);
    if (!next || *next > kMaxExtent) return false;
    sum = *next;
  }
  out[*axis] = sum;
  return true;
}

inline bool transpose_shape(const RuntimeShapeRule& rule, const NodeInputFacts& in, std::vector<uint64_t>& out) {
  const std::vector<uint64_t>& x = in.shapes[0];
  const size_t rank = x.size();
  out.assign(rank, 0);
  // Without a permutation the axes are reversed, which is the ONNX default.
  if (!rule.has_perm) {
    for (size_t i = 0; i < rank; ++i) out[i] = x[rank - 1 - i];
    return true;
  }
  if (rule.perm.size() != rank) return false;
  SmallFlags seen(rank);
  for (size_t i = 0; i < rank; ++i) {
    auto n = normalize_axis(rule.perm[i], rank);
    // An equal count of entries, each in range and none repeated, proves that the list is a
    // permutation. With x = [2, 3, 4] the list {0, 2, 1} gives [2, 4, 3].
    if (!n || seen[*n]) return false;
    seen[*n] = true;
    out[i] = x[*n];
  }
  return true;
}

// Matches the inner extents, broadcasts the leading batch axes and appends the outer extents. For
// [5, 1, 2, 3] and [4, 3, 6] the inner 3s agree, the batch axes [5, 1] and [4] give [5, 4], and
// the result is [5, 4, 2, 6].
inline bool matmul_shape(const ir::Node& node, const NodeInputFacts& in, std::vector<uint64_t>& out) {
  const std::vector<uint64_t>& x = in.shapes[0];
  if (node.inputs.size() < 2 || !node.inputs[1]) return false;
  const std::vector<uint64_t>& y = in.shapes[1];
  if (x.empty() || y.empty()) return false;
  // Vectors are promoted to matrices and the added axis dropped again.
  const size_t ra = std::max<size_t>(x.size(), 2), rb = std::max<size_t>(y.size(), 2);
  // A vector of length n is read as [1, n] on the left and as [n, 1] on the right, which puts n at
  // the inner position in both cases.
  const auto a_at = [&](size_t i) { return x.size() == 1 ? (i == 0 ? 1 : x[0]) : x[i]; };
  const auto b_at = [&](size_t i) { return y.size() == 1 ? (i == 0 ? y[0] : 1) : y[i]; };
  if (a_at(ra - 1) != b_at(rb - 2)) return false;
  const size_t batch = std::max(ra, rb) - 2;
  out.clear();
  for (size_t i = 0; i < batch; ++i) {
    // The operand with fewer batch axes is padded with 1 in front, so the shapes align at their
    // last batch axis.
    const size_t pad_a = batch - (ra - 2), pad_b = batch - (rb - 2);
    const uint64_t a = i < pad_a ? 1 : a_at(i - pad_a);
    const uint64_t b = i < pad_b ? 1 : b_at(i - pad_b);
    if (a != b && a != 1 && b != 1) return false;
    out.push_back(a == 1 ? b : a);
  }
  // Where an operand was a vector, its added 1 is left out again; two vectors therefore give an
  // empty shape, a scalar.
  if (x.size() != 1) out.push_back(a_at(ra - 2));
  if (y.size() != 1) out.push_back(b_at(rb - 1));
  return true;
}

// The output shape of a one-output node whose extents follow from its input
// shapes (and small index inputs) by a plain rule: the operators that a
// decode step re-evaluates at every new past length. False whenever the
// inputs are anything but well-formed, so that the shape handler runs and
// reports the refusal in its own words; where the rule answers it gives the
// handler's extents, in `out` (whose storage a decode loop's evaluations
// reuse; left in any state on a refusal).
// (The rule's kind stands for the operator, its opset and the node's one
// output and present first input.)
bool plain_output_shape(const RuntimeShapeRule& rule, const ir::Node& node, const NodeInputFacts& in,
                        std::vector<uint64_t>& out) {
  using Kind = RuntimeShapeRule::Kind;
  // The rules index in.shapes by input slot without a test of their own, so this check has to stay
  // in front of them all.
  if (in.shapes.size() < node.inputs.size()) return false;
  switch (rule.kind) {
    case Kind::SameShape:
    case Kind::IsNaN: out.assign(in.shapes[0].begin(), in.shapes[0].end()); return true;
    case Kind::Unsqueeze: return unsqueeze_shape(node, in, out);
    case Kind::Reshape: return reshape_shape(rule, node, in, out);
    case Kind::Expand: return expand_shape(node, in, out);
    case Kind::Concat: return concat_shape(rule, node, in, out);
    case Kind::Transpose: return transpose_shape(rule, in, out);
    case Kind::MatMul: return matmul_shape(node, in, out);
    default: return false;
  }
}

// NonMaxSuppression's [selected, 3], from running the selection on the
// boxes and scores the run holds (none without them or on any refusal).
std::optional<Shapes> nms_output_shape(const ir::Node& node, const NodeInputFacts& in) {
  // The number of rows depends on the data itself, so the boxes and scores must be held as values
  // and not just as shapes.
  if (in.floats.size() < 2 || !in.floats[0] || !in.floats[1] || in.shapes.size() < 2) return std::nullopt;
  const auto narrow = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
  const auto one_float = [&](size_t i, float fallback) {
    // A threshold that is missing, or not a single value, takes the fallback. For the score
    // threshold, input 4, that is minus infinity, so no finite score falls below it.
    return i < in.floats.size() && in.floats[i] && in.floats[i]->size() == 1 ? static_cast<float>((*in.floats[i])[0])
                                                                              : fallback;
  };
  const int64_t max_boxes = in.ints.size() > 2 && in.ints[2] && in.ints[2]->size() == 1 ? (*in.ints[2])[0] : 0;
  const auto* center = int_attribute(node, "center_point_box");
  auto triples = ep::nms_select_boxes(narrow(*in.floats[0]), in.shapes[0], narrow(*in.floats[1]), in.shapes[1],
                                      one_float(3, 0.0f), one_float(4, -std::numeric_limits<float>::infinity()),
                                      max_boxes, center != nullptr && center->value == 1);
  if (!triples) return std::nullopt;
  // The selection comes back as one flat list with three numbers per selected box: 12 numbers mean
  // the shape [4, 3].
  return Shapes{{triples->size() / 3, 3}};
}

// Known values of an input from the host values the run read: integers
// first, then floats; none unless they fill a scalar or a 1-D input.
std::optional<ShapeData> known_from_facts(ir::DataType dtype, std::span<const uint64_t> shape,
                                          const std::optional<std::vector<int64_t>>& ints,
                                          const std::optional<std::vector<double>>& floats) {
  // When integers are present the floats are not looked at, even if the integers fail to fill the
  // shape. In a 1-D input the number of values must match the extent, as a partial list would pass
  // for the whole.
  if (ints) {
    std::vector<DimExpr> values;
    values.reserve(ints->size());
    for (int64_t v : *ints) values.push_back(DimExpr::constant(v));
    if (shape.empty() && values.size() == 1) return ShapeData::scalar_dim(dtype, values[0]);
    if (shape.size() == 1 && values.size() == shape[0]) return ShapeData::from_dims(dtype, std::move(values));
  } else if (floats) {
    if (shape.empty() && floats->size() == 1) return ShapeData::scalar_f64(dtype, (*floats)[0]);
    if (shape.size() == 1 && floats->size() == shape[0]) return ShapeData::from_f64_vec(dtype, *floats);
  }
  return std::nullopt;
}

// The node's shape-inference handler on the concrete inputs: one record per
// output; none when an extent is too large to state; the handler's reason
// when it refused the inputs.
tl::expected<std::optional<std::vector<InferredValue>>, std::string> registry_inference(const ir::Node& node,
                                                                                        const OpsetMap& imports,
                                                                                        const NodeInputFacts& in) {
  // An omitted input keeps a default record, so the positions still match the node's input slots.
  // Element types, integers and floats are read by the same index as the shapes, so in.dtypes,
  // in.ints and in.floats must reach as far as in.shapes does.
  std::vector<InferredValue> inputs(node.inputs.size());
  for (size_t i = 0; i < node.inputs.size() && i < in.shapes.size(); ++i) {
    if (!node.inputs[i]) continue;
    shape_inference::InferredTensorType type;
    type.dtype = in.dtypes[i];
    type.shape.reserve(in.shapes[i].size());
    for (uint64_t e : in.shapes[i]) {
      // DimExpr constants are signed, and a cast above INT64_MAX would come out negative. This is
      // reported as no result, not as a refusal.
      if (e > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      type.shape.push_back(DimExpr::constant(static_cast<int64_t>(e)));
    }
    inputs[i].tensor_type = std::move(type);
    inputs[i].known_values = known_from_facts(in.dtypes[i], in.shapes[i], in.ints[i], in.floats[i]);
  }
  shape_inference::ShapeInferenceState state(ir::SymbolId{kRuntimeSymbolBase});
  auto inferred = shape_inference::infer_node_shapes(shape_inference::ShapeInferenceRegistry::builtin(), node, imports,
                                                     std::move(inputs), false, state);
  // The handler's message becomes the error text. A result whose record count differs from the
  // node's outputs gives none instead, since its records could not be matched to them.
  if (!inferred) return tl::unexpected(inferred.error().message());
  if (inferred->size() != node.outputs.size()) return std::nullopt;
  return std::move(*inferred);
}

// Concrete extents of an inferred output, when every one is a constant >= 0.
std::optional<std::vector<uint64_t>> concrete(const InferredValue& out) {
  if (!out.tensor_type) return std::nullopt;
  std::vector<uint64_t> dims;
  for (const DimExpr& d : out.tensor_type->shape) {
    auto c = d.as_constant();
    if (!c || *c < 0) return std::nullopt;
    dims.push_back(static_cast<uint64_t>(*c));
  }
  return dims;
}

// The element type can be known while the shape is not, so the separate field is used when there
// is no full tensor type.
std::optional<ir::DataType> inferred_dtype(const InferredValue& out) {
  if (out.tensor_type) return out.tensor_type->dtype;
  return out.element_type;
}

// A shape graph's declared dims against concrete dims: equal ranks, equal
// known extents, and each symbol bound to one extent, in order of first
// appearance. Bindings made before a mismatch stay.
bool unify_dims(const ir::Shape& declared, std::span<const uint64_t> dims,
                std::unordered_map<ir::SymbolId, uint64_t>& bindings) {
  if (declared.size() != dims.size()) return false;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (auto e = declared[i].static_extent()) {
      if (*e != dims[i]) return false;
      continue;
    }
    // emplace leaves an existing binding alone and returns it, so a repeated symbol is compared
    // with its first extent. Declared [N, 4, N] accepts [2, 4, 2] with N = 2 and refuses [2, 4,
    // 3], with N still bound to 2.
    auto [it, fresh] = bindings.emplace(*declared[i].symbol(), dims[i]);
    if (!fresh && it->second != dims[i]) return false;
  }
  return true;
}

// One evaluation of a plugin's shape graph.
struct ShapeGraphRun {
  // Held by reference, so the graph must outlive the run. The tables below start empty and fill up
  // as the nodes are visited in order; each node reads what its predecessors recorded.
  const ir::Graph& g;
  OpsetMap imports;
  std::unordered_map<ir::ValueId, std::vector<uint64_t>> shapes;
  // Small values known in advance, such as a target shape computed inside the graph. gather hands
  // them to later nodes as integers or floats.
  std::unordered_map<ir::ValueId, ShapeData> data;
  std::unordered_map<ir::ValueId, ir::DataType> dtypes;
  // One table for the whole graph: an extent learned from an input also fixes the same symbol in
  // each later value.
  std::unordered_map<ir::SymbolId, uint64_t> bindings;

  // A value whose declared shape the model left open takes what the run found.
  bool record(ir::ValueId id, std::vector<uint64_t> dims) {
    if (g.is_shape_known(id) && !unify_dims(g.value(id).shape, dims, bindings)) return false;
    shapes[id] = std::move(dims);
    return true;
  }

  // The node's inputs as shapes, element types and host values; none when a
  // present input's extents are not known.
  bool gather(const ir::Node& n, std::vector<std::vector<uint64_t>>& in_shapes, std::vector<ir::DataType>& in_dtypes,
              std::vector<std::optional<std::vector<int64_t>>>& ints,
              std::vector<std::optional<std::vector<double>>>& floats) {
    const size_t k = n.inputs.size();
    // The vectors are reused from node to node, so each is reset to one default entry per input.
    // For an omitted input the empty shape and Float32 are fillers; whether the input exists is
    // told by n.inputs[i].
    in_shapes.assign(k, {});
    in_dtypes.assign(k, ir::DataType::Float32);
    ints.assign(k, std::nullopt);
    floats.assign(k, std::nullopt);
    for (size_t i = 0; i < k; ++i) {
      if (!n.inputs[i]) continue;
      const ir::ValueId id = *n.inputs[i];
      // A shape found by this run comes first. Otherwise the declared one is used, with its
      // symbols replaced by their bindings, and a single unbound symbol ends the evaluation.
      if (auto it = shapes.find(id); it != shapes.end()) {
        in_shapes[i] = it->second;
      } else {
        if (!g.is_shape_known(id)) return false;
        for (const ir::Dim& d : g.value(id).shape) {
          if (auto e = d.static_extent()) {
            in_shapes[i].push_back(*e);
          } else if (auto b = bindings.find(*d.symbol()); b != bindings.end()) {
            in_shapes[i].push_back(b->second);
          } else {
            return false;
          }
        }
      }
      auto dt = dtypes.find(id);
      in_dtypes[i] = dt != dtypes.end() ? dt->second : g.value(id).dtype;
      if (auto it = data.find(id); it != data.end()) {
        const ShapeData& known = it->second;
        if (known.float_values) {
          floats[i] = known.float_values;
        } else {
          std::vector<int64_t> values;
          // One value that is not a constant discards the whole list, because leaving it out would
          // move the later values to wrong positions.
          bool constant = true;
          for (const DimExpr& d : known.values) {
            auto c = d.as_constant();
            constant = constant && c.has_value();
            if (c) values.push_back(*c);
          }
          if (constant) ints[i] = std::move(values);
        }
      }
    }
    return true;
  }
};

std::optional<uint64_t> node_opset_in(const ir::Node& n, const OpsetMap& imports) {
  // A version set on the node itself wins when it lies between 1 and 1000; any other version falls
  // back to what is imported for the node's domain.
  if (n.version && *n.version >= 1 && *n.version <= 1000) return static_cast<uint64_t>(*n.version);
  auto it = imports.find(n.domain);
  if (it == imports.end()) return std::nullopt;
  return it->second;
}

// Evaluates the shape graph a fused native plugin carries: its inputs bound
// to the node's concrete inputs, each of its nodes inferred in order. None
// on any failure.
std::optional<RuntimeShapes> plugin_shape_graph(const ir::Node& node, const OpsetMap& imports,
                                                const NodeInputFacts& in) {
  const ir::AttributeValue* attr = node.attribute("native_plugin_shape_graph");
  const auto* graph = attr != nullptr ? attr->as<ir::AttributeValue::Graph>() : nullptr;
  // Inputs are matched by position, so a differing count gives no result at once.
  if (graph == nullptr || !graph->value || graph->value->inputs.size() != node.inputs.size()) return std::nullopt;
  ShapeGraphRun run{*graph->value, graph->value->opset_imports, {}, {}, {}, {}};
  const ir::Graph& g = run.g;
  // The shape graph speaks the opsets of the graph that holds it where it
  // imports none of its own.
  for (const auto& [domain, version] : imports) run.imports.try_emplace(domain, version);
  for (size_t i = 0; i < g.inputs.size(); ++i) {
    const ir::ValueId id = g.inputs[i];
    const std::vector<uint64_t> dims = i < in.shapes.size() ? in.shapes[i] : std::vector<uint64_t>{};
    // Binding the inputs comes first because it gives the symbols their extents, on which the
    // shapes of later values depend.
    if (!unify_dims(g.value(id).shape, dims, run.bindings)) return std::nullopt;
    run.shapes[id] = dims;
    run.dtypes[id] = i < in.dtypes.size() ? in.dtypes[i] : g.value(id).dtype;
    if (i < in.ints.size())
      if (auto known = known_from_facts(run.dtypes[id], dims, in.ints[i], in.floats[i])) run.data[id] = *known;
  }
  // Inline weights contribute their dims, type and, where from_tensor_bytes accepts them, their
  // values. External ones contribute dims and type alone; their bytes are not read here.
  for (const auto& [id, init] : g.initializers) {
    std::vector<uint64_t> dims;
    ir::DataType dtype = ir::DataType::Undefined;
    const std::vector<uint8_t>* bytes = nullptr;
    if (const auto* inl = init.as<ir::InitializerData::Inline>()) {
      dims = inl->tensor.dims;
      dtype = inl->tensor.dtype;
      bytes = &inl->tensor.data;
    } else if (const auto* ext = init.as<ir::InitializerData::External>()) {
      dims = ext->dims;
      dtype = ext->dtype;
    }
    if (!unify_dims(g.value(id).shape, dims, run.bindings)) return std::nullopt;
    run.shapes[id] = dims;
    run.dtypes[id] = dtype;
    if (bytes != nullptr)
      if (auto known = ShapeData::from_tensor_bytes(dtype, dims, *bytes)) run.data[id] = std::move(*known);
  }
  // The order guarantees that a node's producers have been visited, so gather can find their
  // shapes. A graph without such an order gives no result.
  auto order = g.topological_order();
  if (!order) return std::nullopt;
  std::vector<std::vector<uint64_t>> in_shapes;
  std::vector<ir::DataType> in_dtypes;
  std::vector<std::optional<std::vector<int64_t>>> ints;
  std::vector<std::optional<std::vector<double>>> floats;
  for (ir::NodeId nid : *order) {
    const ir::Node& n = g.node(nid);
    if (!run.gather(n, in_shapes, in_dtypes, ints, floats)) return std::nullopt;
    const auto opset = node_opset_in(n, run.imports);
    if (!opset)
      throw support::InternalError(fmt::format("internal error: entered unreachable code: internal invariant violated: "
                                               "node #{} ({}::{})",
                                               nid.index, n.domain, n.op_type));
    const NodeInputFacts facts{in_shapes, in_dtypes, ints, floats};
    // Each node gets two chances. The registry is asked first and whatever it settles is recorded;
    // a refusal here is not final, since the run-time rules below are tried for a node that still
    // lacks an output shape.
    auto inferred = registry_inference(n, run.imports, facts);
    if (inferred && *inferred) {
      for (size_t k = 0; k < n.outputs.size(); ++k) {
        const InferredValue& out = (**inferred)[k];
        if (auto dtype = inferred_dtype(out)) run.dtypes[n.outputs[k]] = *dtype;
        auto dims = concrete(out);
        // The element type recorded above is kept although the shape stays open for the second
        // attempt.
        if (!dims) continue;
        if (!run.record(n.outputs[k], std::move(*dims))) return std::nullopt;
        // Larger value lists are dropped, which limits what is carried along; a later node then
        // sees the shape without the values.
        if (out.known_values && out.known_values->values.size() <= shape_inference::kMaxKnownValues)
          run.data[n.outputs[k]] = *out.known_values;
      }
    }
    if (std::all_of(n.outputs.begin(), n.outputs.end(), [&](ir::ValueId id) { return run.shapes.contains(id); }))
      continue;
    // Unlike the first attempt, this one has to settle all outputs of the node. It can come back
    // into plugin_shape_graph when the node is itself a fused plugin.
    auto settled = runtime_output_shapes(n, *opset, run.imports, facts);
    if (!settled || !settled->shapes || settled->shapes->size() != n.outputs.size()) return std::nullopt;
    for (size_t k = 0; k < n.outputs.size(); ++k) {
      if (!run.record(n.outputs[k], std::move((*settled->shapes)[k]))) return std::nullopt;
      if (k < settled->dtypes.size() && settled->dtypes[k]) run.dtypes[n.outputs[k]] = *settled->dtypes[k];
    }
  }
  RuntimeShapes result;
  Shapes shapes;
  // Results follow the order of the graph's outputs. A missing shape voids the whole answer, while
  // a missing element type is reported as none for that output.
  for (ir::ValueId id : g.outputs) {
    auto it = run.shapes.find(id);
    if (it == run.shapes.end()) return std::nullopt;
    shapes.push_back(it->second);
    auto dt = run.dtypes.find(id);
    result.dtypes.push_back(dt != run.dtypes.end() ? std::optional(dt->second) : std::nullopt);
  }
  result.shapes = std::move(shapes);
  return result;
}

}  // namespace

// Makes the choices that depend on the node and opset alone and stores the parsed attributes, so a
// caller can keep the rule and evaluate it for many input shapes. A node that matches no case
// keeps the kind Handler and goes to the shape-inference registry.
RuntimeShapeRule runtime_shape_rule(const ir::Node& node, uint64_t opset) {
  using Kind = RuntimeShapeRule::Kind;
  RuntimeShapeRule rule;
  rule.opset = opset;
  const std::string& op = node.op_type;
  if (node.domain == "pkg.velk") {
    if (op == "NativePluginFused") rule.kind = Kind::Plugin;
    return rule;
  }
  if (node.domain == "com.microsoft") {
    if (op == "GroupQueryAttention") rule.kind = Kind::GroupQueryAttention;
    return rule;
  }
  if (!node.domain.empty()) return rule;
  if (op == "NonMaxSuppression") {
    rule.kind = Kind::NonMaxSuppression;
  } else if (op == "Resize") {
    rule.kind = Kind::Resize;
  } else if (op == "Slice") {
    rule.kind = Kind::Slice;
  } else if (op == "Compress") {
    rule.kind = Kind::Compress;
  }
  // The plain rules answer for a node with one output and its first input.
  if (rule.kind != Kind::Handler || node.outputs.size() != 1 || node.inputs.empty() || !node.inputs[0]) return rule;
  if (op == "Softmax" || op == "LogSoftmax") {
    rule.kind = Kind::SameShape;
  } else if (op == "IsNaN" && opset >= 9) {
    rule.kind = Kind::IsNaN;
  } else if (op == "Unsqueeze" && opset >= 13) {
    // From opset 13 on the axes are an input, which is the form unsqueeze_shape reads; before that
    // they were an attribute.
    rule.kind = Kind::Unsqueeze;
  } else if (op == "Reshape") {
    rule.kind = Kind::Reshape;
    const auto* allow = int_attribute(node, "allowzero");
    rule.allowzero = allow != nullptr && allow->value != 0;
  } else if (op == "Expand" && opset >= 8) {
    rule.kind = Kind::Expand;
  } else if (op == "Concat") {
    // Without an integer axis the handler states the refusal.
    if (const auto* axis = int_attribute(node, "axis")) {
      rule.kind = Kind::Concat;
      rule.axis = axis->value;
    }
  } else if (op == "Transpose") {
    const ir::AttributeValue* perm_attr = node.attribute("perm");
    const auto* perm = perm_attr != nullptr ? perm_attr->as<ir::AttributeValue::Ints>() : nullptr;
    // A missing permutation is valid and means reversal, but one of another kind leaves the node
    // to the handler.
    if (perm_attr == nullptr || perm != nullptr) {
      rule.kind = Kind::Transpose;
      rule.has_perm = perm != nullptr;
      if (perm != nullptr) rule.perm = perm->value;
    }
  } else if (op == "MatMul") {
    rule.kind = Kind::MatMul;
  }
  return rule;
}

// For a single evaluation: works out the rule and starts from an empty result. Callers that
// evaluate a node repeatedly can use the other overload and reuse both.
tl::expected<RuntimeShapes, std::string> runtime_output_shapes(const ir::Node& node, uint64_t opset,
                                                               const OpsetMap& imports, const NodeInputFacts& in) {
  RuntimeShapes out;
  if (auto r = runtime_output_shapes(runtime_shape_rule(node, opset), node, imports, in, out); !r)
    return tl::unexpected(std::move(r.error()));
  return out;
}

// There are three outcomes: shapes are set; the call succeeds without shapes, meaning the extents
// stay unknown; or an error carries the handler's reason. Element types may be filled in even when
// shapes are not.
tl::expected<void, std::string> runtime_output_shapes(const RuntimeShapeRule& rule, const ir::Node& node,
                                                      const OpsetMap& imports, const NodeInputFacts& in,
                                                      RuntimeShapes& out) {
  using Kind = RuntimeShapeRule::Kind;
  // The shapes are left in place for now, because the plain rules write into their storage. Each
  // path below either overwrites or resets them.
  out.dtypes.clear();
  switch (rule.kind) {
    case Kind::Handler: break;
    case Kind::Plugin:
      // A plugin has no second source: when its graph gives no answer, the result is empty and the
      // registry is not asked.
      out = plugin_shape_graph(node, imports, in).value_or(RuntimeShapes{});
      return {};
    case Kind::GroupQueryAttention:
      out.shapes = gqa_output_shapes(node, in.shapes, in.ints.size() > 6 ? in.ints[6] : std::nullopt);
      // Nodes outside the rule (no past key, say) still get the registry's shapes.
      if (out.shapes) {
        // The output and the present key and value all take the query's type.
        if (!in.dtypes.empty()) out.dtypes.assign(node.outputs.size(), in.dtypes[0]);
        return {};
      }
      break;
    case Kind::NonMaxSuppression:
      out.shapes = nms_output_shape(node, in);
      // The type is set even if the selection could not run, as the operator's indices are Int64
      // in any case.
      out.dtypes.assign(1, ir::DataType::Int64);
      return {};
    case Kind::Resize:
    case Kind::Slice:
    case Kind::Compress:
      if (rule.kind == Kind::Resize)
        out.shapes = resize_output_shapes(node, in.shapes, in.ints, in.floats, rule.opset);
      else if (rule.kind == Kind::Slice)
        out.shapes = slice_output_shapes(in.shapes, in.ints);
      else
        out.shapes = compress_output_shapes(node, in.shapes, in.ints);
      // Without an answer the registry is asked, so that a bad slice or size
      // is reported with the handler's reason.
      if (out.shapes) {
        std::vector<std::optional<ir::DataType>> input_types(in.dtypes.begin(), in.dtypes.end());
        for (size_t k = 0; k < node.outputs.size(); ++k)
          out.dtypes.push_back(shape_inference::rule_output_element_type(node, k, input_types));
        return {};
      }
      break;
    default:
      // Reuses the first shape vector from the previous evaluation, which spares a decode loop an
      // allocation per step. One entry is enough, since the plain kinds are chosen for nodes with
      // one output.
      if (!out.shapes) out.shapes.emplace();
      out.shapes->resize(1);
      if (plain_output_shape(rule, node, in, out.shapes->front())) {
        // Every one of these gives its output the element type of its first
        // input, but for IsNaN's Bool.
        out.dtypes.assign(1, rule.kind == Kind::IsNaN ? ir::DataType::Bool : in.dtypes[0]);
        return {};
      }
      break;
  }
  // A rule that gave up may have left a half-written shape behind, and an earlier evaluation its
  // old one, so both lists are emptied before the registry's answer is built.
  out.shapes.reset();
  out.dtypes.clear();
  auto inferred = registry_inference(node, imports, in);
  if (!inferred) return tl::unexpected(std::move(inferred.error()));
  // Success without shapes: the handler did not refuse the inputs, but its answer could not be
  // expressed.
  if (!*inferred) return {};
  Shapes shapes;
  bool settled = true;
  for (size_t k = 0; k < (*inferred)->size(); ++k) {
    const InferredValue& v = (**inferred)[k];
    // A negative constant has to be caught before concrete() runs, which would report it as merely
    // unknown and lose the reason.
    if (v.tensor_type)
      for (size_t axis = 0; axis < v.tensor_type->shape.size(); ++axis)
        if (auto c = v.tensor_type->shape[axis].as_constant(); c && *c < 0)
          return tl::unexpected(fmt::format("output {} would have negative extent {} at axis {}", k, *c, axis));
    out.dtypes.push_back(inferred_dtype(v));
    auto dims = concrete(v);
    settled = settled && dims.has_value();
    if (dims) shapes.push_back(std::move(*dims));
  }
  // Shapes are given for all outputs or for none. With one unsettled output the list would be
  // shorter than the outputs, and its entries would no longer line up with them.
  if (settled) out.shapes = std::move(shapes);
  return {};
}

}  // namespace ostrel::session
