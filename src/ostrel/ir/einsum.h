// Einsum equations and plans: the equation language (normalisation, terms,
// implicit output), the admission of element types and shapes, the semantic
// plan (axis classes, extent rules, strategy, GEMM lowering), its binding to
// concrete shapes, and the contraction trees of multi-operand nodes with
// their cost model. The loader, shape inference, the CPU claim check and the
// CPU Einsum kernel all plan through here, so they accept the same nodes.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ir/dtype.h"
#include "ostrel/ir/shape.h"

namespace ostrel::ir {

// One logical axis: a named label or the index-th axis of the ellipsis.
// Ellipsis axes sort before labels; labels by byte value.
struct EinsumAxis {
  bool ellipsis = false;
  uint64_t value = 0;  // the label byte, or the ellipsis index

  static EinsumAxis label(char c) { return {false, static_cast<uint8_t>(c)}; }
  static EinsumAxis ellipsis_axis(uint64_t i) { return {true, i}; }
  auto operator<=>(const EinsumAxis& o) const {
    if (ellipsis != o.ellipsis) return ellipsis ? std::strong_ordering::less : std::strong_ordering::greater;
    return value <=> o.value;
  }
  bool operator==(const EinsumAxis&) const = default;
};
std::string einsum_axis_text(const EinsumAxis& axis);  // "label `i`" / "ellipsis axis #0"

struct EinsumTerm {
  std::string before;  // labels before the ellipsis (all of them without one)
  std::string after;   // labels after the ellipsis
  bool has_ellipsis = false;
  size_t named_count() const { return before.size() + after.size(); }
};

enum class EinsumErrorKind : uint8_t {
  NoInputs, TermCount, SeveralOutputs, InvalidCharacter, SeveralEllipses, MissingDtype, MissingShape,
  DtypeNotAdmitted, DtypeMismatch, RankMismatch, EllipsisRankMismatch, PlanInputCount, PlanRank, PlanExtent,
  LabelCountOverflow, RepeatedOutputLabel, OutputLabelAbsent, UnequalExtents, BroadcastConflict, SizeOverflow,
};

// The failure of an Einsum rule: the normalised equation, the rule and its
// rendered text.
struct EinsumError {
  std::string equation;
  EinsumErrorKind kind = EinsumErrorKind::NoInputs;
  std::string detail;
  std::string message() const { return fmt::format("Einsum equation `{}`: {}", equation, detail); }
};

// What the loader and shape inference report for an Einsum node.
struct EinsumValidationError {
  bool opset_too_old = false;
  uint64_t opset = 0;
  EinsumError error;  // the equation is set for both kinds
  std::string message() const;
};

struct EinsumEquation {
  std::vector<EinsumTerm> inputs;
  std::optional<EinsumTerm> output;
  static tl::expected<EinsumEquation, EinsumError> parse(std::string_view normalized, size_t input_count);
};

std::string normalize_einsum_equation(std::string_view equation);
std::string einsum_opset_error(uint64_t opset);

struct EinsumNumeric {
  DataType storage = DataType::Undefined;
  DataType compute = DataType::Undefined;
  bool integer = false;
  bool reduced_precision = false;
};
EinsumNumeric einsum_numeric_dtype(DataType dtype);
bool einsum_admits(DataType dtype, bool admits_bfloat16);
std::string einsum_not_admitted_text(size_t input, DataType dtype, bool admits_bfloat16);

// Admission of the inputs' known element types (nullopt: unknown) and shapes
// (nullopt: unknown); returns the homogeneous element type.
tl::expected<DataType, EinsumError> einsum_admit_inputs(const std::string& equation,
                                                        std::span<const std::optional<DataType>> dtypes,
                                                        std::span<const std::optional<Shape>> shapes,
                                                        bool admits_bfloat16);

struct ContractionSearchLimits {
  uint64_t max_exhaustive_operands = 5;
  uint64_t max_subset_entries = 64;
  uint64_t exhaustive_budget = 4096;
  uint64_t max_axes = 64;
  uint64_t greedy_budget = 4096;
};

struct EinsumOccurrence {
  size_t input = 0;
  size_t dim = 0;
  bool operator==(const EinsumOccurrence&) const = default;
};

struct EinsumOperandAxis {
  EinsumAxis axis;
  std::vector<size_t> positions;
  Dim dim = Dim::Static(1);
};

struct EinsumOperand {
  size_t input_index = 0;
  size_t rank = 0;
  Shape shape;
  std::vector<EinsumAxis> axes;
  std::vector<EinsumOperandAxis> unique_axes;
  std::vector<size_t> diagonal_axes;
  bool has_ellipsis = false;
  size_t ellipsis_rank = 0;
  std::optional<uint64_t> element_count;
  // Index of `axis` in unique_axes, or nothing.
  std::optional<size_t> find(const EinsumAxis& axis) const;
};

struct EinsumUniqueAxis {
  EinsumAxis axis;
  std::vector<EinsumOccurrence> occurrences;
  bool broadcast = false;  // the rule: broadcast for ellipsis axes, equal for labels
  Dim dim = Dim::Static(1);
  EinsumOccurrence source;
  std::optional<size_t> output_position;
};

// ---- Contraction trees ----

// A count at plan time: known (128-bit) or unknown.
struct CostValue {
  bool known = true;
  unsigned __int128 value = 0;
  static CostValue unknown() { return {false, 0}; }
  static CostValue of(unsigned __int128 v) { return {true, v}; }
};
int compare_cost_values(const CostValue& a, const CostValue& b);

struct ContractionNode {
  std::string name;
  std::optional<size_t> leaf;  // input index of a leaf
  std::shared_ptr<const ContractionNode> left, right;
  std::vector<size_t> operands;  // ordered set
  uint64_t depth = 0;
  uint64_t footprint = 2;
};

struct ViewStep {
  size_t input = 0;
  CostValue input_elements, retained_elements, reduced_extent;
  std::vector<EinsumAxis> reduced_axes, input_axes, retained_axes;
  size_t output = 0;
};

struct GemmStep {
  CostValue left_elements, right_elements, output_elements;
  CostValue batch, m, k, n;
  std::vector<size_t> left_inputs, right_inputs;
  std::vector<EinsumAxis> left_axes, right_axes;
  std::vector<EinsumAxis> batch_axes, m_axes, k_axes, n_axes;
  std::vector<EinsumAxis> output_axes;
  std::vector<size_t> output_permutation;
  size_t left = 0, right = 0, output = 0;
  bool copy_left = false, copy_right = false;
};

struct ContractionStep {
  bool is_gemm = false;
  GemmStep gemm;
  ViewStep view;
};

struct ContractionTemporary {
  CostValue element_count;
  std::vector<EinsumAxis> axes;
  std::vector<size_t> inputs;
  size_t value = 0;
  uint64_t slot = 0;
  size_t first_step = 0, last_step = 0;
};

struct SymbolicContractionCost {
  CostValue work, scalar_work, temporary_elements, peak_live_elements, temporary_traffic, copy_traffic,
      broadcast_elements;
  uint64_t slots = 0;
};

struct ContractionCost {
  unsigned __int128 work = 0, scalar_work = 0, temporary_elements = 0, temporary_bytes = 0, peak_live_bytes = 0,
                    temporary_traffic_bytes = 0, copy_traffic_bytes = 0, broadcast_elements = 0;
  uint64_t slots = 0;
};
int compare_contraction_costs(const ContractionCost& a, const ContractionCost& b);

struct ScoredContraction {
  SymbolicContractionCost cost;
  std::optional<ContractionCost> exact;
  std::vector<ContractionStep> steps;
  std::vector<ContractionTemporary> temporaries;
  std::vector<size_t> output_permutation;
  size_t root = 0;
  std::vector<EinsumAxis> root_axes;
};

// Scored candidates are shared, so that copies of a plan stay cheap.
struct ContractionCandidate {
  std::string name;
  std::shared_ptr<const ScoredContraction> scored;  // null: the candidate failed
  std::string error;
};

enum class ContractionSearchKind : uint8_t { Exhaustive, Greedy, None };
enum class ContractionFailure : uint8_t { NoFailure, Budget, Depth, Overflow };

struct ContractionTree {
  ContractionSearchKind kind = ContractionSearchKind::None;
  ContractionFailure failure = ContractionFailure::NoFailure;
  std::vector<ContractionCandidate> candidates;  // sorted by name
  std::optional<size_t> selected;
  bool has_unknown_costs = false;
  size_t inputs = 0;
  ContractionSearchLimits limits;
};

struct ConcreteCandidate {
  std::string name;
  std::shared_ptr<const ScoredContraction> scored;  // re-scored with exact counts; null: failed
  std::string error;
};
struct ConcreteContractionChoice {
  bool found = false;
  size_t index = 0;
  std::vector<ConcreteCandidate> candidates;
};

// ---- Plans ----

enum class EinsumStrategyKind : uint8_t { View, DiagonalView, Generic, Gemm, Tree };

struct EinsumGemmPlan {
  std::vector<EinsumAxis> batch_axes, m_axes, n_axes, k_axes;
  std::vector<std::optional<size_t>> a_order, b_order;
  std::vector<EinsumAxis> result_axes;
  std::vector<size_t> output_permutation;
  std::vector<Dim> batch_dims;
  std::optional<uint64_t> flat_batch, flat_m, flat_k, flat_n;
};

struct EinsumGemmGeometry {
  std::vector<uint64_t> batch_shape;
  uint64_t batch = 1, m = 1, k = 1, n = 1;
};

struct EinsumOperandMap {
  size_t input_index = 0;
  std::vector<size_t> logical;   // per dimension: position in logical_axes
  std::vector<bool> broadcast;   // per dimension: an ellipsis axis
};

struct EinsumPlan {
  std::string equation;
  std::vector<EinsumOperand> operands;
  std::vector<EinsumUniqueAxis> unique_axes;
  std::vector<EinsumAxis> output_axes;
  std::vector<Dim> output_dims;
  std::optional<uint64_t> output_element_count;
  std::vector<EinsumAxis> reduced_axes;
  std::vector<EinsumAxis> logical_axes;
  std::vector<EinsumOperandMap> operand_axis_maps;
  std::optional<ContractionTree> contraction_tree;
  EinsumStrategyKind strategy = EinsumStrategyKind::Generic;
  // View / DiagonalView: source input and permutation into its unique axes.
  size_t view_input = 0;
  std::vector<size_t> view_permutation;
  // Generic / Tree: per operand, per unique axis, the logical position.
  std::vector<std::vector<size_t>> generic_maps;
  EinsumGemmPlan gemm;
  bool admits_bfloat16 = false;

  static tl::expected<EinsumPlan, EinsumError> build(const std::string& equation, const EinsumEquation& parsed,
                                                     std::span<const Shape> input_shapes, bool admits_bfloat16,
                                                     const ContractionSearchLimits& limits = {});
  const EinsumUniqueAxis& unique(const EinsumAxis& axis) const;
  tl::expected<std::map<EinsumAxis, uint64_t>, EinsumError> check_dimension_rules(
      std::span<const std::vector<uint64_t>> shapes) const;
  tl::expected<std::vector<uint64_t>, EinsumError> resolve_operands(std::span<const std::vector<uint64_t>> shapes) const;
  tl::expected<std::optional<EinsumGemmGeometry>, EinsumError> resolve_for_execution(
      std::span<const std::vector<uint64_t>> shapes) const;
  // Nothing without a tree; an error text for element size 0 or a shape
  // error.
  tl::expected<std::optional<ConcreteContractionChoice>, std::string> resolve_with_tree_search(
      std::span<const std::vector<uint64_t>> shapes, uint64_t element_size) const;
};

std::string_view einsum_strategy_name(EinsumStrategyKind kind);

// The tree search over a plan's operands (two or more).
ContractionTree plan_contraction_tree(const std::vector<EinsumOperand>& operands,
                                      const std::vector<EinsumUniqueAxis>& unique_axes,
                                      const std::vector<EinsumAxis>& output_axes,
                                      const std::vector<EinsumAxis>& reduced_axes, const ContractionSearchLimits& limits);
ConcreteContractionChoice search_contraction_tree(const ContractionTree& tree, const EinsumPlan& plan,
                                                  const std::map<EinsumAxis, uint64_t>& extents,
                                                  std::span<const std::vector<uint64_t>> shapes,
                                                  uint64_t element_size);

// The check that the loader and shape inference run on one Einsum node:
// opset gate, parse, partial check for unknown shapes, admission, plan.
struct EinsumNodeInput {
  std::optional<Shape> shape;
  std::optional<DataType> dtype;
};
struct ValidatedEinsum {
  EinsumPlan plan;
  DataType dtype = DataType::Undefined;
};
tl::expected<ValidatedEinsum, EinsumValidationError> validate_einsum_node(std::string_view equation,
                                                                          std::span<const EinsumNodeInput> inputs,
                                                                          uint64_t opset);
tl::expected<EinsumPlan, EinsumValidationError> plan_einsum_from_shapes(std::string_view equation,
                                                                        std::span<const Shape> shapes, uint64_t opset);

}  // namespace ostrel::ir
