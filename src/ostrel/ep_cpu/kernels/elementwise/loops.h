// Tables of the typed inner loops, one table per element type. The untyped
// frame picks a table once per call and hands it runs of elements; strides
// count elements of the source and may be 0 or negative.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel/ir/dtype.h"

namespace ostrel::cpu::ew {

// Element operations of the arithmetic loops, in ArithmeticOp order.
inline constexpr int kArithOps = 8;

struct ArithLoops {
  size_t storage_width = 0;
  size_t compute_width = 0;  // accumulator element (single precision for the half types)
  // acc[i] = widen(src[i * stride])
  void (*load)(void* acc, const std::byte* src, int64_t stride, uint64_t n) = nullptr;
  // acc[i] = f(acc[i], widen(src[i * stride])), indexed by ArithmeticOp (Pow: none).
  void (*combine[kArithOps])(void* acc, const std::byte* src, int64_t stride, uint64_t n) = {};
  // acc[i] = f(widen(a[i * sa]), widen(b[i * sb])), the first two operands in
  // one pass; indexed like `combine`.
  void (*combine2[kArithOps])(void* acc, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb,
                              uint64_t n) = {};
  // dst[i * stride] = narrow(acc[i])
  void (*store)(std::byte* dst, int64_t stride, const void* acc, uint64_t n) = nullptr;
  // acc[i] /= count (float types only)
  void (*divide)(void* acc, uint64_t n, uint64_t count) = nullptr;
  // acc[i] = pow(acc[i], e[i * stride]) with acc in the storage type
  void (*pow)(void* acc, const double* e, int64_t stride, uint64_t n) = nullptr;
  // dst[i] = src[i * stride] as double precision (the exponent reader)
  void (*to_f64)(double* dst, const std::byte* src, int64_t stride, uint64_t n) = nullptr;
};

// The arithmetic table of a numeric type, or null.
const ArithLoops* arith_loops(ir::DataType dtype);
const ArithLoops* arith_loops_float(ir::DataType dtype);
const ArithLoops* arith_loops_int(ir::DataType dtype);

// Comparison codes of the Bool-result loops.
enum class CompareCode : uint8_t { Greater = 0, GreaterOrEqual = 1, Less = 2, LessOrEqual = 3, Equal = 4 };

// res[i] = a[i * sa] <rel> b[i * sb] as 0 or 1.
using CompareFn = void (*)(uint8_t* res, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb,
                           uint64_t n);
// The loop of a type and code, or null (Bool has Equal only).
CompareFn compare_loop(ir::DataType dtype, CompareCode code);

// res[i] = a[i * sa] <op> b[i * sb] over truth bytes (nonzero is true):
// op 0 And, 1 Or, 2 Xor; results are 0 or 1.
void logical_run(int op, uint8_t* res, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint64_t n);

// res[i] = 1 where src[i * stride] is 0, else 0 (truth bytes, nonzero is true).
void not_run(uint8_t* res, const uint8_t* src, int64_t stride, uint64_t n);

// dst[i] = cond[i * sc] ? x[i * sx] : y[i * sy] for elements of `width` bytes.
void where_run(size_t width, std::byte* dst, const uint8_t* cond, int64_t sc, const std::byte* x, int64_t sx,
               const std::byte* y, int64_t sy, uint64_t n);

// Copies n elements of `width` bytes: dst[i * dstride] = src[i * sstride].
void copy_elements(size_t width, std::byte* dst, int64_t dstride, const std::byte* src, int64_t sstride,
                   uint64_t n);

}  // namespace ostrel::cpu::ew
