// The matrix products that read their input 1 as a weight matrix: the
// operators whose weights the session prepares (packs, transposes, gives
// up the originals of) and the provider keeps under the weight's identity.
#pragma once

#include <cstdint>
#include <optional>

#include "ostrel/ir/domain.h"
#include "ostrel/ir/graph.h"

namespace ostrel::ir {

// MatMul and Gemm of the default domain (either spelling), and the fused
// forms the optimizer writes in "com.microsoft" (MatMul plus bias, and
// MatMul plus bias and Relu).
enum class ProductOp : uint8_t { MatMul, FusedMatMulBias, FusedGemm, Gemm };

inline std::optional<ProductOp> product_op(const Node& node) {
  if (is_default_domain(node.domain)) {
    if (node.op_type == "MatMul") return ProductOp::MatMul;
    if (node.op_type == "Gemm") return ProductOp::Gemm;
  } else if (node.domain == "com.microsoft") {
    if (node.op_type == "FusedMatMulBias") return ProductOp::FusedMatMulBias;
    if (node.op_type == "FusedGemm") return ProductOp::FusedGemm;
  }
  return std::nullopt;
}

inline bool is_product(const Node& node) { return product_op(node).has_value(); }

}  // namespace ostrel::ir
