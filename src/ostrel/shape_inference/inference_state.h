// ShapeInferenceState: the symbol-minting state of one inference run (a
// whole-graph walk, one eager dispatch or one run-time shape evaluation).
//
// Symbols minted here are assumptions of inference, not facts about the
// model: they stand for extents that could not be named otherwise. The pairs
// in `unifications` are only what broadcasting assumed equal; a pair that
// joins a model symbol with a minted one (`joins_model_symbol`) must never be
// used to size a buffer, since the minted side may just as well be 1 at run
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/ir/shape.h"
#include "ostrel/shape_inference/dim_expr.h"
#include "ostrel/shape_inference/shape_inference_error.h"

namespace ostrel::shape_inference {

// Symbols at or above this id are minted by inference in the whole-graph walk
// and the run-time evaluation.
inline constexpr uint32_t kInferenceSymbolBase = 0x80000000u;
inline constexpr uint32_t kLastSymbol = 0xFFFFFFFFu;

constexpr bool is_inference_symbol(SymbolId s) { return s.index >= kInferenceSymbolBase; }

struct SymbolUnification {
  SymbolId first;
  SymbolId second;
  // One side is a model symbol (below kInferenceSymbolBase): an assumption
  // about a model extent, never a binding.
  bool joins_model_symbol = false;

  bool operator==(const SymbolUnification&) const = default;
};

class ShapeInferenceState {
 public:
  // `first_symbol` is the first id to mint. With `no_symbols_left` every mint
  // fails (used when the ids above the graph's own symbols are all taken).
  explicit ShapeInferenceState(SymbolId first_symbol, bool no_symbols_left = false);

  // Mints the next id. Past the top of the id range nothing is reused: the
  // state records the exhaustion (see `exhaustion_error`) and hands back a
  // placeholder symbol that callers discard with their failed result.
  DimExpr fresh_symbol();
  SymbolId mint();

  // The graph dimension that stands for an expression: constants >= 0 as
  // static extents, a lone symbol as itself, an unknown (overflowed) or
  // negative expression as a fresh opaque symbol, any other expression as a
  // derived symbol shared by equal expressions.
  ir::Dim dim_from_expr(const DimExpr& expr);

  // Appends (symbol, s) to `derivations` for every distinct symbol s of the
  // expression other than `symbol`, in term order.
  void record_derivations(SymbolId symbol, const DimExpr& expr);

  void record_unification(SymbolId a, SymbolId b);

  // Set once a mint was requested with no id left.
  bool exhausted() const { return exhausted_; }
  std::optional<ShapeInferenceError> exhaustion_error() const;

  std::vector<SymbolId> minted;
  std::vector<SymbolUnification> unifications;
  std::vector<std::pair<SymbolId, SymbolId>> derivations;  // (derived, source)
  std::vector<SymbolId> opaque;
  std::unordered_map<DimExpr, SymbolId, DimExprHash> derived_exprs;
  uint32_t next_symbol = 0;
  uint32_t first_symbol = 0;

 private:
  bool top_taken_ = false;  // kLastSymbol itself has been minted
  bool exhausted_ = false;
};

}  // namespace ostrel::shape_inference
