/*
 * Carries out polynomial arithmetic on extents held in two forms: a plain constant in `constant_`,
 * or a map with all terms once a symbol is present. Operations read both forms through `each_term`
 * or `expanded`, gather a plain term map, and pass it to `from_terms`, which restores the
 * canonical form. Pairs of constants take a shorter path that builds no map. Coefficient
 * arithmetic is checked; an overflow yields the overflowed expression, which then spreads through
 * add, sub and mul and makes `div_exact` return nothing.
 */
#include "ostrel/shape_inference/dim_expr.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/checked.h"

namespace ostrel::shape_inference {

DimExpr DimExpr::constant(int64_t value) {
  DimExpr e;
  e.constant_ = value;
  return e;
}

// The emplace cannot collide with an existing entry, because `constant_` is nonzero only while
// `terms_` is empty.
std::map<Monomial, int64_t> DimExpr::expanded() const {
  std::map<Monomial, int64_t> terms = terms_;
  if (constant_ != 0) terms.emplace(Monomial{}, constant_);
  return terms;
}

DimExpr DimExpr::from_terms(std::map<Monomial, int64_t> terms) {
  // Cancelled terms must go, or equal polynomials would compare unequal. For (N + 3) - N the map
  // holds 3 under the empty monomial and 0 under [N]; after the erase only the 3 is left, and it
  // moves back into `constant_`.
  std::erase_if(terms, [](const auto& entry) { return entry.second == 0; });
  if (terms.empty()) return DimExpr();
  if (terms.size() == 1 && terms.begin()->first.empty()) return constant(terms.begin()->second);
  DimExpr e;
  e.terms_ = std::move(terms);
  return e;
}

DimExpr DimExpr::symbol(SymbolId id) {
  DimExpr e;
  e.terms_.emplace(Monomial{id}, 1);
  return e;
}

DimExpr DimExpr::from_dim(const ir::Dim& dim) {
  if (auto s = dim.symbol()) return symbol(*s);
  // A static extent beyond the i64 range cannot be a coefficient: it becomes
  // the overflowed (non-constant) expression rather than wrapping.
  auto v = support::checked_cast<int64_t>(*dim.static_extent());
  if (!v) return overflowed();
  return constant(*v);
}

std::vector<DimExpr> dims_to_exprs(std::span<const ir::Dim> dims) {
  std::vector<DimExpr> out;
  out.reserve(dims.size());
  for (const auto& d : dims) out.push_back(DimExpr::from_dim(d));
  return out;
}

DimExpr DimExpr::overflowed() {
  DimExpr e;
  e.overflow_ = true;
  return e;
}

std::optional<int64_t> DimExpr::as_constant() const {
  // The flag has to be tested, since an overflowed expression also has no terms and would
  // otherwise read as the constant 0.
  if (overflow_ || !terms_.empty()) return std::nullopt;
  return constant_;
}

std::optional<SymbolId> DimExpr::as_symbol() const {
  if (overflow_ || terms_.size() != 1) return std::nullopt;
  const auto& [m, c] = *terms_.begin();
  // Rejects N*N, whose monomial has two ids, and 2*N, whose coefficient is 2.
  if (m.size() != 1 || c != 1) return std::nullopt;
  return m[0];
}

DimExpr DimExpr::combine(const DimExpr& a, const DimExpr& b, bool subtract) {
  if (a.overflow_ || b.overflow_) return overflowed();
  if (a.terms_.empty() && b.terms_.empty()) {
    auto r = subtract ? support::checked_sub(a.constant_, b.constant_) : support::checked_add(a.constant_, b.constant_);
    return r ? constant(*r) : overflowed();
  }
  std::map<Monomial, int64_t> out = a.expanded();
  bool overflow = false;
  b.each_term([&](const Monomial& m, int64_t c) {
    // The visitor cannot stop `each_term` early, so the flag turns the remaining calls into
    // no-ops.
    if (overflow) return;
    auto it = out.find(m);
    // A term missing from `a` counts as 0, so subtracting M from N stores -1 under [M].
    int64_t base = it == out.end() ? 0 : it->second;
    auto r = subtract ? support::checked_sub(base, c) : support::checked_add(base, c);
    if (!r) {
      overflow = true;
    } else if (it == out.end()) {
      out.emplace(m, *r);
    } else {
      it->second = *r;
    }
  });
  if (overflow) return overflowed();
  return from_terms(std::move(out));
}

DimExpr DimExpr::add(const DimExpr& a, const DimExpr& b) { return combine(a, b, false); }

DimExpr DimExpr::sub(const DimExpr& a, const DimExpr& b) { return combine(a, b, true); }

DimExpr DimExpr::mul(const DimExpr& a, const DimExpr& b) {
  // Comes before the zero shortcut, so zero times an overflowed expression stays overflowed.
  if (a.overflow_ || b.overflow_) return overflowed();
  if (a.terms_.empty() && b.terms_.empty()) {
    // (A zero factor gives 0 whatever the other, as an empty sum of terms.)
    if (a.constant_ == 0 || b.constant_ == 0) return DimExpr();
    auto c = support::checked_mul(a.constant_, b.constant_);
    return c ? constant(*c) : overflowed();
  }
  // Multiplies each term by each other term and sums equal monomials. (N + 2) * (N + 3) gives 1
  // for [N, N], 3 + 2 = 5 for [N] and 6 for the empty monomial.
  std::map<Monomial, int64_t> out;
  bool overflow = false;
  a.each_term([&](const Monomial& m1, int64_t c1) {
    b.each_term([&](const Monomial& m2, int64_t c2) {
      if (overflow) return;
      auto c = support::checked_mul(c1, c2);
      if (!c) {
        overflow = true;
        return;
      }
      Monomial m = m1;
      m.insert(m.end(), m2.begin(), m2.end());
      // Sorting makes N*M and M*N the same key, so their coefficients are added together.
      std::sort(m.begin(), m.end());
      auto it = out.find(m);
      if (it == out.end()) {
        out.emplace(std::move(m), *c);
      } else if (auto sum = support::checked_add(it->second, *c)) {
        it->second = *sum;
      } else {
        overflow = true;
      }
    });
  });
  if (overflow) return overflowed();
  return from_terms(std::move(out));
}

std::optional<DimExpr> DimExpr::div_exact(const DimExpr& a, const DimExpr& d) {
  if (a.overflow_ || d.overflow_) return std::nullopt;
  // A zero dividend is answered before the divisor is examined, so a zero or many-term divisor
  // also gives 0 here.
  if (a.terms_.empty() && a.constant_ == 0) return DimExpr();
  if (a.terms_.empty() && d.terms_.empty()) {
    const int64_t c = a.constant_, cd = d.constant_;
    // The most negative value divided by -1 does not fit in 64 bits and is undefined behaviour in
    // C++, so it counts as not divisible. The same guard protects the coefficients below.
    if (cd == 0 || (cd == -1 && c == std::numeric_limits<int64_t>::min())) return std::nullopt;
    if ((c / cd) * cd != c) return std::nullopt;
    return constant(c / cd);
  }
  // The divisor is one term: a constant, or a map form's single entry.
  static const Monomial kNone;
  // A divisor with several terms is refused, so even (N + 1) / (N + 1) gives nothing.
  if (d.terms_.empty() ? d.constant_ == 0 : d.terms_.size() != 1) return std::nullopt;
  const Monomial& md = d.terms_.empty() ? kNone : d.terms_.begin()->first;
  const int64_t cd = d.terms_.empty() ? d.constant_ : d.terms_.begin()->second;
  if (cd == 0) return std::nullopt;
  std::map<Monomial, int64_t> out;
  bool exact = true;
  a.each_term([&](const Monomial& m, int64_t c) {
    if (!exact) return;
    if ((cd == -1 && c == std::numeric_limits<int64_t>::min()) || (c / cd) * cd != c) {
      exact = false;
      return;
    }
    Monomial rest = m;
    // Removes one occurrence for each symbol of the divisor, so powers count: 6*N*N*M divided by
    // 2*N leaves 3*N*M. Erasing keeps the monomial sorted.
    for (SymbolId s : md) {
      auto it = std::find(rest.begin(), rest.end(), s);
      if (it == rest.end()) {
        exact = false;
        return;
      }
      rest.erase(it);
    }
    // Different monomials remain different after losing the same symbols, so no two quotient terms
    // share a key.
    out.emplace(std::move(rest), c / cd);
  });
  if (!exact) return std::nullopt;
  return from_terms(std::move(out));
}

DimExpr DimExpr::product(std::span<const DimExpr> factors) {
  // An empty list gives 1, the element count of a scalar.
  DimExpr acc = constant(1);
  for (const auto& f : factors) acc = mul(acc, f);
  return acc;
}

DimExpr DimExpr::normalize(DimExpr e) {
  if (e.overflow_ || e.terms_.empty()) return e;
  return from_terms(std::move(e.terms_));
}

std::vector<SymbolId> DimExpr::symbols() const {
  std::vector<SymbolId> out;
  for (const auto& [m, c] : terms_) {
    for (SymbolId s : m) {
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

// Equal expressions hash alike because each polynomial has just one stored form. Mixing each
// monomial's length before its ids separates one term from the next.
std::size_t DimExpr::hash() const {
  // FNV-1a over the entries in map order and the flag.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (i * 8)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  // (A constant's one term is the empty monomial's, as the map would hold it.)
  if (constant_ != 0) {
    mix(0);
    mix(static_cast<uint64_t>(constant_));
  }
  for (const auto& [m, c] : terms_) {
    mix(m.size());
    for (SymbolId s : m) mix(s.index);
    mix(static_cast<uint64_t>(c));
  }
  mix(overflow_ ? 1 : 0);
  return static_cast<std::size_t>(h);
}

std::string DimExpr::debug() const {
  std::string out = "DimExpr { terms: {";
  bool first = true;
  // Walks `expanded()` so that a plain constant prints as a term under []; the constant 0 prints
  // no terms.
  for (const auto& [m, c] : expanded()) {
    if (!first) out += ", ";
    first = false;
    out += "[";
    for (std::size_t i = 0; i < m.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", m[i].index);
    out += fmt::format("]: {}", c);
  }
  out += fmt::format("}}, overflow: {} }}", overflow_ ? "true" : "false");
  return out;
}

}  // namespace ostrel::shape_inference
