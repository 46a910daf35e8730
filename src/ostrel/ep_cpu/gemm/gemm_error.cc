/*
 * Renders a GemmError as text: the kind picks the wording, and the shared fields (first, second,
 * the two shapes, op, what) fill the placeholders in the sense that kind gives them.
 */
#include "ostrel/ep_cpu/gemm/gemm_error.h"

#include <fmt/format.h>

#include "support/debug_fmt.h"

namespace ostrel::cpu {

std::string GemmError::message() const {
  switch (kind) {
    case Kind::OperandRank: return "MatMul: operands must be at least 1-D";
    case Kind::InnerDims: return fmt::format("MatMul: inner dims disagree ({} vs {})", first, second);
    case Kind::Broadcast:
      return fmt::format("broadcast incompatible: {} vs {}", support::debug_list(shape_a), support::debug_list(shape_b));
    case Kind::OutputLength:
      return fmt::format("MatMul: output buffer length {} does not match result length {}", first, second);
    case Kind::FusedOutputLength:
      return fmt::format("FusedMatMulBias direct: output buffer {} < result length {}", first, second);
    case Kind::GemmRank:
      return fmt::format("Gemm: A and B must be 2-D, got {} and {}", support::debug_list(shape_a),
                         support::debug_list(shape_b));
    case Kind::GemmInnerDims: return fmt::format("Gemm: inner dims disagree ({} vs {})", first, second);
    // An A of 10 floats where 12 are needed, with op "Gemm", reads "Gemm: input A holds 10
    // elements, expected 12".
    case Kind::InputLength: return fmt::format("{}: input {} holds {} elements, expected {}", op, what, first, second);
    case Kind::CountOverflow: return fmt::format("{}: {} element count overflows", op, what);
  }
  // The switch handles the nine declared kinds, so an empty text comes only from a value outside
  // the enumeration.
  return {};
}

}  // namespace ostrel::cpu
