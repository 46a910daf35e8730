/*
 * Hands out symbol ids in rising order and turns shape expressions into graph dimensions. Both
 * fresh_symbol and dim_from_expr draw on mint, which lists each new id in minted and flags
 * exhaustion once none is left. Equal compound expressions share one symbol through derived_exprs,
 * so a conversion depends on what the same state converted before.
 */
#include "ostrel/shape_inference/inference_state.h"

namespace ostrel::shape_inference {

ShapeInferenceState::ShapeInferenceState(SymbolId first, bool no_symbols_left)
    : next_symbol(first.index), first_symbol(first.index), top_taken_(no_symbols_left) {}

SymbolId ShapeInferenceState::mint() {
  if (top_taken_) {
    exhausted_ = true;
    return SymbolId{kLastSymbol};
  }
  SymbolId id{next_symbol};
  // Incrementing past kLastSymbol would wrap to 0 and hand out low ids, so a flag marks the top id
  // as used instead.
  if (next_symbol == kLastSymbol) {
    top_taken_ = true;
  } else {
    ++next_symbol;
  }
  minted.push_back(id);
  return id;
}

DimExpr ShapeInferenceState::fresh_symbol() { return DimExpr::symbol(mint()); }

std::optional<ShapeInferenceError> ShapeInferenceState::exhaustion_error() const {
  if (!exhausted_) return std::nullopt;
  return ShapeInferenceError::SymbolsExhausted{first_symbol};
}

void ShapeInferenceState::record_derivations(SymbolId symbol, const DimExpr& expr) {
  for (SymbolId s : expr.symbols()) {
    if (s != symbol) derivations.emplace_back(symbol, s);
  }
}

void ShapeInferenceState::record_unification(SymbolId a, SymbolId b) {
  bool joins_model = is_inference_symbol(a) != is_inference_symbol(b);
  unifications.push_back(SymbolUnification{a, b, joins_model});
}

ir::Dim ShapeInferenceState::dim_from_expr(const DimExpr& expr) {
  auto opaque_symbol = [this] {
    SymbolId s = mint();
    opaque.push_back(s);
    return ir::Dim::Symbolic(s);
  };
  if (expr.overflow()) return opaque_symbol();
  if (auto c = expr.as_constant()) {
    if (*c < 0) return opaque_symbol();
    return ir::Dim::Static(static_cast<uint64_t>(*c));
  }
  if (auto s = expr.as_symbol()) return ir::Dim::Symbolic(*s);
  if (auto it = derived_exprs.find(expr); it != derived_exprs.end()) {
    SymbolId s = it->second;
    record_derivations(s, expr);
    return ir::Dim::Symbolic(s);
  }
  SymbolId s = mint();
  // The placeholder from an exhausted mint must not be remembered as this expression's symbol.
  if (!exhausted_) derived_exprs.emplace(expr, s);
  record_derivations(s, expr);
  return ir::Dim::Symbolic(s);
}

}  // namespace ostrel::shape_inference
