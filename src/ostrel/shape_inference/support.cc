/*
 * Combines and reads lists of dimension expressions for the walk and the handlers. Apart from
 * merge_dims, which may draw new symbols from the shared state, the routines depend on their
 * arguments alone. Those others answer std::nullopt when a result cannot be worked out, so callers
 * must treat it as "not known" and not as an error.
 */
#include "ostrel/shape_inference/support.h"

#include "ostrel/shape_inference/inference_state.h"

namespace ostrel::shape_inference {

std::vector<DimExpr> merge_dims(std::span<const DimExpr> a, std::span<const DimExpr> b, ShapeInferenceState& state) {
  std::vector<DimExpr> out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Merging [2, 3] with [2, 5] keeps 2 and mints one symbol for the second axis. fresh_symbol()
    // runs only where the entries differ, so equal axes use up no ids.
    out.push_back(a[i] == b[i] ? a[i] : state.fresh_symbol());
  }
  return out;
}

std::optional<DimExpr> known_value_binary(std::string_view op, const DimExpr& a, const DimExpr& b) {
  if (op == "Add") return DimExpr::add(a, b);
  if (op == "Sub") return DimExpr::sub(a, b);
  if (op == "Mul") return DimExpr::mul(a, b);
  if (op == "Div") return DimExpr::div_exact(a, b);
  if (op == "Min" || op == "Max") {
    auto x = a.as_constant();
    auto y = b.as_constant();
    // Min of 4 and 6 folds to 4, but Min of 4 and a symbol gives nothing.
    if (!x || !y) return std::nullopt;
    return DimExpr::constant(op == "Min" ? std::min(*x, *y) : std::max(*x, *y));
  }
  return std::nullopt;
}

std::optional<std::vector<int64_t>> known_constants(std::span<const DimExpr> values) {
  std::vector<int64_t> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto c = v.as_constant();
    // One symbolic entry drops the whole list, so positions never shift. An empty input still
    // yields an empty list, which is different from nullopt.
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::optional<std::vector<DimExpr>> gather_known_values(std::span<const int64_t> indices, int64_t n,
                                                        std::span<const DimExpr> values) {
  std::vector<DimExpr> out;
  out.reserve(indices.size());
  for (int64_t k : indices) {
    if (k < 0) {
      // k + n cannot overflow: k is negative and n is a count.
      k += n;
    }
    // The bound is the length of `values`, not n, so the access below stays in range even if the
    // two differ. With n = 4, index -1 becomes 3, while -5 becomes -1 and is rejected.
    if (k < 0 || static_cast<uint64_t>(k) >= values.size()) return std::nullopt;
    out.push_back(values[static_cast<std::size_t>(k)]);
  }
  return out;
}

}  // namespace ostrel::shape_inference
