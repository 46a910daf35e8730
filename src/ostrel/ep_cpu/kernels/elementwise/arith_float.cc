// Arithmetic loop tables of the four floating-point types.
#include "ostrel/ep_cpu/kernels/elementwise/arith_loops_impl.h"

namespace ostrel::cpu::ew {

// The first call builds all four tables, whichever type it asks for. They are function-local
// statics, so initialisation is thread-safe and callers may keep the pointer. Any other type gives
// null, which arith_loops relies on.
const ArithLoops* arith_loops_float(ir::DataType dtype) {
  static const ArithLoops kF32 = arith::make_table<float>();
  static const ArithLoops kF64 = arith::make_table<double>();
  static const ArithLoops kF16 = arith::make_table<F16>();
  static const ArithLoops kBF16 = arith::make_table<BF16>();
  switch (dtype) {
    case ir::DataType::Float32: return &kF32;
    case ir::DataType::Float64: return &kF64;
    case ir::DataType::Float16: return &kF16;
    case ir::DataType::BFloat16: return &kBF16;
    default: return nullptr;
  }
}

}  // namespace ostrel::cpu::ew
