// One dimension of a shape (a static extent or a graph symbol) and the
// checked helpers over static shapes: broadcasting, row-major strides and the
// dense-layout test.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ir/ids.h"
#include "ostrel/ir/ir_error.h"

namespace ostrel::ir {

class Dim {
 public:
  enum class Kind : uint8_t { Static, Symbolic };

  static constexpr Dim Static(uint64_t extent) { return Dim(Kind::Static, extent); }
  static constexpr Dim Symbolic(SymbolId symbol) { return Dim(Kind::Symbolic, symbol.index); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_static() const { return kind_ == Kind::Static; }
  constexpr bool is_symbolic() const { return kind_ == Kind::Symbolic; }
  // The extent of a Static dim, else nothing.
  constexpr std::optional<uint64_t> static_extent() const {
    if (kind_ != Kind::Static) return std::nullopt;
    return payload_;
  }
  // The symbol of a Symbolic dim, else nothing.
  constexpr std::optional<SymbolId> symbol() const {
    if (kind_ != Kind::Symbolic) return std::nullopt;
    return SymbolId{static_cast<uint32_t>(payload_)};
  }

  constexpr bool operator==(const Dim&) const = default;

 private:
  constexpr Dim(Kind kind, uint64_t payload) : kind_(kind), payload_(payload) {}
  Kind kind_;
  uint64_t payload_;
};

using Shape = std::vector<Dim>;

// Debug forms: Static(4), Symbolic(SymbolId(2)), and a shape as [Static(2), ...].
std::string debug(const Dim& dim);
std::string debug_shape(std::span<const Dim> dims);
// A list of extents as [2, 3].
std::string debug_extents(std::span<const uint64_t> extents);

// The extents when every dim is static, else nothing.
std::optional<std::vector<uint64_t>> static_dims(std::span<const Dim> dims);
// True when no dim is symbolic (true for a scalar).
bool dims_all_static(std::span<const Dim> dims);

// Numpy-style broadcast of two static shapes; an extent 0 broadcasts like any
// other number (0 with 1 gives 0, 0 with 5 is incompatible).
tl::expected<std::vector<uint64_t>, IrError> broadcast_shapes(std::span<const uint64_t> a,
                                                              std::span<const uint64_t> b);

// Row-major strides in elements; the last stride is 1.
std::vector<int64_t> contiguous_strides(std::span<const uint64_t> shape);

// Whether the strides address every element exactly once without gaps, in
// some axis order. Axes of extent 0 or 1 do not matter; negative strides
// count by magnitude.
bool is_dense_layout(std::span<const uint64_t> shape, std::span<const int64_t> strides);

}  // namespace ostrel::ir

template <>
struct fmt::formatter<ostrel::ir::Dim> : fmt::formatter<std::string_view> {
  auto format(const ostrel::ir::Dim& dim, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::ir::debug(dim), ctx);
  }
};
