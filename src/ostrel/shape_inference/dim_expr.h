// DimExpr: the extent of one axis during shape inference, a canonical
// polynomial over symbolic dimensions with signed 64-bit coefficients.
//
// The form is canonical (no zero coefficients, sorted monomials, ordered map),
// so structural equality is polynomial equality and an expression can key a
// hash map. Arithmetic never fails: a coefficient that leaves the i64 range
// turns the result into the overflowed expression, which is simply "not a
// constant". Division is exact or absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/ir/shape.h"

namespace ostrel::shape_inference {

using ir::SymbolId;

// Sorted ascending (unsigned); a repeated id is a power of that symbol.
using Monomial = std::vector<SymbolId>;

class DimExpr {
 public:
  // The constant 0 (no terms).
  DimExpr() = default;

  static DimExpr constant(int64_t value);
  static DimExpr symbol(SymbolId id);
  static DimExpr from_dim(const ir::Dim& dim);
  static DimExpr overflowed();

  std::optional<int64_t> as_constant() const;
  bool is_constant() const { return as_constant().has_value(); }
  // Exactly one term [s] with coefficient 1.
  std::optional<SymbolId> as_symbol() const;

  static DimExpr add(const DimExpr& a, const DimExpr& b);
  static DimExpr sub(const DimExpr& a, const DimExpr& b);
  static DimExpr mul(const DimExpr& a, const DimExpr& b);
  static std::optional<DimExpr> div_exact(const DimExpr& a, const DimExpr& d);
  static DimExpr product(std::span<const DimExpr> factors);
  static DimExpr normalize(DimExpr e);

  // The terms of an expression with a symbol, its constant term under the
  // empty monomial; a constant lists none here (its value is `as_constant`).
  const std::map<Monomial, int64_t>& terms() const { return terms_; }
  bool overflow() const { return overflow_; }

  // Every symbol occurring in the terms, in term order, without repeats.
  std::vector<SymbolId> symbols() const;

  std::size_t hash() const;
  // Diagnostic form, e.g. DimExpr { terms: {[]: 2, [5]: 1}, overflow: false }.
  std::string debug() const;

  friend bool operator==(const DimExpr&, const DimExpr&) = default;

 private:
  static DimExpr combine(const DimExpr& a, const DimExpr& b, bool subtract);
  // Every term, the constant one included (when not 0).
  std::map<Monomial, int64_t> expanded() const;
  // f(monomial, coefficient) for each term of `expanded()`, in its order.
  template <class F>
  void each_term(const F& f) const {
    static const Monomial kConstant;
    if (constant_ != 0) f(kConstant, constant_);
    for (const auto& [m, c] : terms_) f(m, c);
  }
  // The canonical expression of these terms.
  static DimExpr from_terms(std::map<Monomial, int64_t> terms);

  // A constant (shape inference at run time deals in little else) is kept
  // without a map: `terms_` then is empty and `constant_` holds it. An
  // expression with a symbol keeps every term in `terms_` and `constant_` 0,
  // so each polynomial has one form and equality stays structural.
  std::map<Monomial, int64_t> terms_;
  int64_t constant_ = 0;
  bool overflow_ = false;
};

struct DimExprHash {
  std::size_t operator()(const DimExpr& e) const { return e.hash(); }
};

// Convenience for lists of dimensions.
std::vector<DimExpr> dims_to_exprs(std::span<const ir::Dim> dims);

}  // namespace ostrel::shape_inference
