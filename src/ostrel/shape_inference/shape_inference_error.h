// ShapeInferenceError: the one error type of shape inference. Handlers, the
// node-level entry and the whole-graph walk return it; other components carry
// it unchanged and show its message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ostrel/ir/ids.h"

namespace ostrel::shape_inference {

class ShapeInferenceError {
 public:
  struct CycleDetected {
    bool operator==(const CycleDetected&) const = default;
  };
  struct Arity {
    std::string op;
    std::string expected;  // a ready-made phrase, e.g. "exactly 1 output(s)"
    uint64_t found = 0;
    bool operator==(const Arity&) const = default;
  };
  struct InvalidRank {
    std::string op;
    uint64_t index = 0;
    uint64_t rank = 0;
    std::string detail;
    bool operator==(const InvalidRank&) const = default;
  };
  struct MissingAttribute {
    std::string op;
    std::string attr;
    bool operator==(const MissingAttribute&) const = default;
  };
  struct Invalid {
    std::string op;
    std::string detail;
    bool operator==(const Invalid&) const = default;
  };
  struct ShapeConflict {
    ir::ValueId value;
    uint64_t axis = 0;
    int64_t inferred = 0;
    int64_t declared = 0;
    bool operator==(const ShapeConflict&) const = default;
  };
  struct RankConflict {
    ir::ValueId value;
    uint64_t inferred = 0;
    uint64_t declared = 0;
    bool operator==(const RankConflict&) const = default;
  };
  // Inference needed a new symbol but every id above its first one is taken;
  // reusing an id would silently equate unrelated extents.
  struct SymbolsExhausted {
    uint32_t first_symbol = 0;
    bool operator==(const SymbolsExhausted&) const = default;
  };

  using Variant = std::variant<CycleDetected, Arity, InvalidRank, MissingAttribute, Invalid, ShapeConflict,
                               RankConflict, SymbolsExhausted>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  ShapeInferenceError(T&& v) : v(std::forward<T>(v)) {}  // NOLINT: implicit from a variant struct

  static ShapeInferenceError invalid(std::string op, std::string detail) {
    return Invalid{std::move(op), std::move(detail)};
  }

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v); }

  std::string message() const;
  // Variant name with its named fields, e.g. Invalid { op: "MatMul", detail: "..." }.
  std::string debug() const;

  bool operator==(const ShapeInferenceError&) const = default;

  Variant v;
};

}  // namespace ostrel::shape_inference

template <>
struct fmt::formatter<ostrel::shape_inference::ShapeInferenceError> : fmt::formatter<std::string_view> {
  auto format(const ostrel::shape_inference::ShapeInferenceError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
