// Small value-level helpers shared by session construction and execution:
// little-endian number decoders, conversions between extents, static shapes
// and dimension expressions, and the texts that name values and providers in
// messages. They keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ep_api/execution_provider.h"
#include "ostrel/ir/graph.h"
#include "ostrel/shape_inference/dim_expr.h"

namespace ostrel::session {

// Whole little-endian elements from the start of `bytes`; trailing bytes
// that do not fill an element are ignored.
std::vector<float> read_f32_values(std::span<const uint8_t> bytes);
std::vector<double> read_f64_values(std::span<const uint8_t> bytes);
std::vector<uint32_t> read_u32_values(std::span<const uint8_t> bytes);
std::vector<uint64_t> read_u64_values(std::span<const uint8_t> bytes);

using shape_inference::DimExpr;

// Nothing when any expression is not constant.
std::optional<std::vector<int64_t>> dim_exprs_to_constants(std::span<const DimExpr> exprs);
// Nothing when any expression is not constant or is negative.
std::optional<std::vector<int64_t>> dim_exprs_to_extents(std::span<const DimExpr> exprs);
// Nothing when any value is below 1.
std::optional<std::vector<int64_t>> positive_extents(std::span<const int64_t> values);
// Extents beyond the signed 64-bit range have no constant expression; they
// become an overflowed expression rather than a wrapped negative one.
std::vector<DimExpr> dims_to_dim_exprs(std::span<const uint64_t> extents);
ir::Shape extents_to_static_dims(std::span<const uint64_t> extents);
// Into `out`, reusing its lists' storage.
void shapes_to_static_dims(std::span<const std::vector<uint64_t>> shapes, std::vector<ir::Shape>& out);

// One text per slot: "<absent>", "<unnamed>" or the value's name.
std::vector<std::string> display_optional_name(const ir::Graph& graph,
                                               std::span<const std::optional<ir::ValueId>> slots);
// One text per value: "<unnamed>" or the value's name.
std::vector<std::string> display_input_name(const ir::Graph& graph, std::span<const ir::ValueId> ids);

// "{provider}: supported" or "{provider}: {refusal}", one line per pair.
std::vector<std::string> provider_support_lines(
    std::span<const std::pair<std::shared_ptr<ep::ExecutionProvider>, ep::ClaimOutcome>> outcomes);

// The value's graph name, or "value#{}".
std::string value_label(const ir::Graph& graph, ir::ValueId id);

}  // namespace ostrel::session
