/*
 * Nothing here keeps state between calls, and apart from shapes_to_static_dims, which refills a
 * caller's list, results are returned as new objects. The four typed readers share one template
 * that copies raw bytes, and dim_exprs_to_extents builds on dim_exprs_to_constants by adding a
 * sign test. Conversions that return an optional are all or nothing: one unsuitable element
 * discards the whole list. An empty input gives an empty list, which counts as success and differs
 * from nullopt.
 */
#include "ostrel/session/record_utils.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace ostrel::session {

namespace {

// T must be trivially copyable because memcpy fills the elements. Copying also means `bytes` need
// not be aligned for T.
template <typename T>
std::vector<T> read_values(std::span<const uint8_t> bytes) {
  // Integer division drops an incomplete tail: 10 bytes read as 4-byte elements give 2 values, and
  // the last 2 bytes are not copied.
  std::vector<T> out(bytes.size() / sizeof(T));
  // The host is little-endian, like the stored elements.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

std::vector<float> read_f32_values(std::span<const uint8_t> bytes) { return read_values<float>(bytes); }
std::vector<double> read_f64_values(std::span<const uint8_t> bytes) { return read_values<double>(bytes); }
std::vector<uint32_t> read_u32_values(std::span<const uint8_t> bytes) { return read_values<uint32_t>(bytes); }
std::vector<uint64_t> read_u64_values(std::span<const uint8_t> bytes) { return read_values<uint64_t>(bytes); }

std::optional<std::vector<int64_t>> dim_exprs_to_constants(std::span<const DimExpr> exprs) {
  std::vector<int64_t> out;
  out.reserve(exprs.size());
  for (const DimExpr& e : exprs) {
    auto c = e.as_constant();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::optional<std::vector<int64_t>> dim_exprs_to_extents(std::span<const DimExpr> exprs) {
  auto out = dim_exprs_to_constants(exprs);
  if (!out) return std::nullopt;
  // Zero passes here, so an empty dimension is a valid extent, unlike in positive_extents.
  for (int64_t v : *out)
    if (v < 0) return std::nullopt;
  return out;
}

std::optional<std::vector<int64_t>> positive_extents(std::span<const int64_t> values) {
  for (int64_t v : values)
    if (v < 1) return std::nullopt;
  return std::vector<int64_t>(values.begin(), values.end());
}

std::vector<DimExpr> dims_to_dim_exprs(std::span<const uint64_t> extents) {
  std::vector<DimExpr> out;
  out.reserve(extents.size());
  for (uint64_t e : extents) {
    // The largest int64_t value still becomes a constant; 2^63 and above take the overflow branch.
    if (e > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out.push_back(DimExpr::overflowed());
    } else {
      out.push_back(DimExpr::constant(static_cast<int64_t>(e)));
    }
  }
  return out;
}

ir::Shape extents_to_static_dims(std::span<const uint64_t> extents) {
  ir::Shape out;
  out.reserve(extents.size());
  for (uint64_t e : extents) out.push_back(ir::Dim::Static(e));
  return out;
}

void shapes_to_static_dims(std::span<const std::vector<uint64_t>> shapes, std::vector<ir::Shape>& out) {
  out.resize(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    // resize keeps the shapes already in `out`, so without this clear a reused list would hold its
    // old dims in front of the new ones.
    out[i].clear();
    for (uint64_t e : shapes[i]) out[i].push_back(ir::Dim::Static(e));
  }
}

std::vector<std::string> display_optional_name(const ir::Graph& graph,
                                               std::span<const std::optional<ir::ValueId>> slots) {
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    if (!slot) {
      // An absent slot still adds a text, so text i describes slot i.
      out.emplace_back("<absent>");
      continue;
    }
    const ir::Value& v = graph.value(*slot);
    out.push_back(v.name ? *v.name : std::string("<unnamed>"));
  }
  return out;
}

std::vector<std::string> display_input_name(const ir::Graph& graph, std::span<const ir::ValueId> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (ir::ValueId id : ids) {
    const ir::Value& v = graph.value(id);
    out.push_back(v.name ? *v.name : std::string("<unnamed>"));
  }
  return out;
}

std::vector<std::string> provider_support_lines(
    std::span<const std::pair<std::shared_ptr<ep::ExecutionProvider>, ep::ClaimOutcome>> outcomes) {
  std::vector<std::string> out;
  out.reserve(outcomes.size());
  for (const auto& [provider, outcome] : outcomes) {
    const std::string* reason = outcome.reason();
    out.push_back(fmt::format("{}: {}", provider->name(), reason ? *reason : std::string("supported")));
  }
  return out;
}

std::string value_label(const ir::Graph& graph, ir::ValueId id) {
  // The lookup may give null, so an id without a value still gets a label made from its index.
  const ir::Value* v = graph.try_value(id);
  if (v && v->name) return *v->name;
  return fmt::format("value#{}", id.index);
}

}  // namespace ostrel::session
