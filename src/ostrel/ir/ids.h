// Ids of graph records and symbolic dimensions: plain 32-bit indices into the
// slot stores (or symbol tables) of one graph.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::ir {

// A type of its own, so that a node id cannot be passed where a value id is wanted. A default id
// has index 0, which is an ordinary index and no marker for "none"; absence needs std::optional.
struct NodeId {
  uint32_t index = 0;
  constexpr auto operator<=>(const NodeId&) const = default;
};

// Ordered by index, which lets values be sorted and kept in ordered sets.
struct ValueId {
  uint32_t index = 0;
  constexpr auto operator<=>(const ValueId&) const = default;
};

struct SymbolId {
  uint32_t index = 0;
  constexpr auto operator<=>(const SymbolId&) const = default;
};

// Debug forms: NodeId(3), ValueId(7), SymbolId(2).
std::string debug(NodeId id);
std::string debug(ValueId id);
std::string debug(SymbolId id);

}  // namespace ostrel::ir

// Hashes the index alone, the same field that equality compares, so equal ids hash alike.
template <>
struct std::hash<ostrel::ir::NodeId> {
  size_t operator()(ostrel::ir::NodeId id) const noexcept { return std::hash<uint32_t>()(id.index); }
};
template <>
struct std::hash<ostrel::ir::ValueId> {
  size_t operator()(ostrel::ir::ValueId id) const noexcept { return std::hash<uint32_t>()(id.index); }
};
template <>
struct std::hash<ostrel::ir::SymbolId> {
  size_t operator()(ostrel::ir::SymbolId id) const noexcept { return std::hash<uint32_t>()(id.index); }
};

// fmt::format("{}", id) prints the debug form.
template <>
struct fmt::formatter<ostrel::ir::NodeId> : fmt::formatter<std::string_view> {
  // The string made by debug lives until the return expression ends, long enough for the base to
  // write it. Parsing is inherited, so string specs work: "{:>10}" puts one space before
  // NodeId(3).
  auto format(ostrel::ir::NodeId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::debug(id), ctx);
  }
};
template <>
struct fmt::formatter<ostrel::ir::ValueId> : fmt::formatter<std::string_view> {
  auto format(ostrel::ir::ValueId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::debug(id), ctx);
  }
};
template <>
struct fmt::formatter<ostrel::ir::SymbolId> : fmt::formatter<std::string_view> {
  auto format(ostrel::ir::SymbolId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::debug(id), ctx);
  }
};
