// CpuConvBatchNormActivationFusion: folds an inference BatchNormalization
// into the Conv that feeds it (per-channel rescaled weights and a new bias),
// and absorbs a following Relu as the Conv's "activation" attribute, which
// the CPU Conv kernel applies. Single-precision initializers only.
// Then, in the same run: a residual Add (or two-input Sum) of a Conv's
// output and a tensor of its shape becomes the Conv's fourth input (with a
// following Relu as its activation), and a per-channel Mul/Add (and Relu)
// that no Conv took in becomes one Mul node with the shift as a third input;
// a single-precision BatchNormalization that no Conv took in takes the Relu
// after it and, where a pointwise Conv alone reads it, goes into that Conv
// as its inputs 4 to 7 (the Conv normalises X as it reads it), as does such
// a Mul's scale and shift (inputs 4 and 5). Last, a Relu alone reading a
// Conv that none of these gave an activation becomes that Conv's activation.
// All give every element the bits of the nodes they replace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::optimizer {

class CpuConvBatchNormActivationFusion final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuConvBatchNormActivationFusion"; }
  // Fails only when the graph is structurally broken after a fold.
  PassResult run(ir::Graph& graph, const PassContextRef& context) override;
};

// Little-endian f32 values, or none when the length is not a multiple of 4.
std::optional<std::vector<float>> bytes_to_f32_vec(std::span<const uint8_t> bytes);

}  // namespace ostrel::optimizer
