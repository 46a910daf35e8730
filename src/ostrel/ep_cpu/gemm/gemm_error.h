// Errors of the matrix-product entry points. Each variant carries the
// offending items and renders the exact text that the MatMul and Gemm
// kernels report (as a kernel failure of the provider error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::cpu {

struct GemmError {
  enum class Kind : uint8_t {
    OperandRank,        // "MatMul: operands must be at least 1-D"
    InnerDims,          // "MatMul: inner dims disagree ({} vs {})"
    Broadcast,          // "broadcast incompatible: {} vs {}"
    OutputLength,       // "MatMul: output buffer length {} does not match result length {}"
    FusedOutputLength,  // "FusedMatMulBias direct: output buffer {} < result length {}"
    GemmRank,           // "Gemm: A and B must be 2-D, got {} and {}"
    GemmInnerDims,      // "Gemm: inner dims disagree ({} vs {})"
    InputLength,        // "{}: input {} holds {} elements, expected {}"
    CountOverflow,      // "{}: {} element count overflows"
  };
  explicit GemmError(Kind k, uint64_t first_value = 0, uint64_t second_value = 0)
      : kind(k), first(first_value), second(second_value) {}

  Kind kind;
  uint64_t first = 0;   // inner dims: left operand's k; lengths: the buffer's or input's length
  uint64_t second = 0;  // inner dims: right operand's k; lengths: the expected length
  std::vector<uint64_t> shape_a, shape_b;  // broadcast and Gemm rank errors
  std::string op;                          // InputLength, CountOverflow: operator label
  std::string what;                        // InputLength: input name; CountOverflow: what overflowed

  std::string message() const;
};

}  // namespace ostrel::cpu
