// The numpy matrix-product shape rule shared by the matmul-like handlers
// (and the fused attention handler).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/shape_inference/context.h"

namespace ostrel::shape_inference {

// Rank-1 operands are promoted and their axis dropped again; known
// contraction extents must agree; batch axes broadcast.
tl::expected<std::vector<DimExpr>, ShapeInferenceError> matmul_result_shape(std::string_view op,
                                                                            ShapeInferenceContext& ctx,
                                                                            std::span<const DimExpr> a,
                                                                            std::span<const DimExpr> b);

// A FusedMatMul operand after its transpose flags.
std::vector<DimExpr> fused_matmul_operand_shape(std::span<const DimExpr> d, bool trans, bool trans_batch);

// Einsum: the output type from the shared Einsum planner.
InferStatus infer_einsum(ShapeInferenceContext& ctx);

}  // namespace ostrel::shape_inference
