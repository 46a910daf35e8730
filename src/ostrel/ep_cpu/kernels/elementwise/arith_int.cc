// Arithmetic loop tables of the eight integer types.
#include "ostrel/ep_cpu/kernels/elementwise/arith_loops_impl.h"

namespace ostrel::cpu::ew {

// Works like arith_loops_float: the first call builds all eight tables, the returned pointer is to
// static storage, and a type outside the switch gives null.
const ArithLoops* arith_loops_int(ir::DataType dtype) {
  static const ArithLoops kI8 = arith::make_table<int8_t>();
  static const ArithLoops kU8 = arith::make_table<uint8_t>();
  static const ArithLoops kI16 = arith::make_table<int16_t>();
  static const ArithLoops kU16 = arith::make_table<uint16_t>();
  static const ArithLoops kI32 = arith::make_table<int32_t>();
  static const ArithLoops kU32 = arith::make_table<uint32_t>();
  static const ArithLoops kI64 = arith::make_table<int64_t>();
  static const ArithLoops kU64 = arith::make_table<uint64_t>();
  switch (dtype) {
    case ir::DataType::Int8: return &kI8;
    case ir::DataType::Uint8: return &kU8;
    case ir::DataType::Int16: return &kI16;
    case ir::DataType::Uint16: return &kU16;
    case ir::DataType::Int32: return &kI32;
    case ir::DataType::Uint32: return &kU32;
    case ir::DataType::Int64: return &kI64;
    case ir::DataType::Uint64: return &kU64;
    default: return nullptr;
  }
}

// The two lookups cover separate types, so their order does not affect the result. Int32 gets null
// from the float lookup and then its table from the integer one; a type in neither gives null, so
// callers must check.
const ArithLoops* arith_loops(ir::DataType dtype) {
  if (const ArithLoops* t = arith_loops_float(dtype)) return t;
  return arith_loops_int(dtype);
}

}  // namespace ostrel::cpu::ew
