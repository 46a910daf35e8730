// The CPU provider's own fusions: a product's operand scaled by one read
// unscaled, Sigmoid·x into Swish, gate and up 4-bit
// projections into one wider MatMulNBits with a Split, and a bias Add folded
// into the MatMulNBits that feeds it. Each checks every condition before its
// first change and validates the graph when it changed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/ir/graph.h"
#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::optimizer {

// A Mul by a constant single 1.0 whose result only MatMul nodes read: they
// read the other operand instead (x · 1 is x, and a product quiets a
// signalling NaN either way). Attention exports scale their query and
// transposed keys by sqrt(scale), 1.0 when the query was scaled before; the
// product then reads the keys through their Transpose view, uncopied.
class CpuUnitScaleElimination final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuUnitScaleElimination"; }
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
};

class CpuSiluFusion final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuSiluFusion"; }
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
};

class CpuMatMulNBitsBiasFusion final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuMatMulNBitsBiasFusion"; }
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
};

// One qualifying 4-bit projection, with copies of its weight and scale bytes.
struct MatMulNBitsProjection {
  std::vector<uint8_t> weight_bytes;
  std::vector<uint8_t> scale_bytes;
  uint64_t k = 0;
  uint64_t n = 0;
  uint64_t bits = 4;
  uint64_t block_size = 0;
  int64_t accuracy_level = 0;
  ir::NodeId node;
  ir::ValueId input;
  ir::ValueId output;
  ir::ValueId weight;
  ir::ValueId scales;
};

std::optional<MatMulNBitsProjection> matmul_nbits_projection(const ir::Graph& graph, ir::NodeId id,
                                                             const PassContextRef& context);
bool projections_compatible(const MatMulNBitsProjection& a, const MatMulNBitsProjection& b, const ir::Graph& graph);

class CpuProjectionFusion final : public GraphPass {
 public:
  explicit CpuProjectionFusion(bool enabled = true) : enabled_(enabled) {}
  std::string_view name() const override { return "CpuProjectionFusion"; }
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;

 private:
  bool enabled_;
};

}  // namespace ostrel::optimizer
