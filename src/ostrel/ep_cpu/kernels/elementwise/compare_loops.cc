// Inner loops with Bool results (comparisons), and the element copies that
// Pow, Where and the byte writers share.
#include <cstring>
#include <type_traits>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/loops.h"

namespace ostrel::cpu::ew {
namespace {

// Half-width floats compare on their patterns: a NaN is unordered, +0 and -0
// are equal, and otherwise sign-magnitude order decides. Every relation is
// written without branches so that the run loops vectorise.
template <uint16_t kNanLimit>
struct HalfOrder {
  // Masking off the sign leaves the magnitude, and kNanLimit is the pattern of infinity, so
  // anything above it is a NaN of either sign: for F16, 0x7C00 is infinity and 0x7C01 a NaN.
  static bool is_nan(uint16_t p) { return (p & 0x7FFFu) > kNanLimit; }
  // A key that orders like the value (zeros collapse to one key).
  static int32_t key(uint16_t p) {
    const int32_t mag = p & 0x7FFF;
    // Negating the magnitude reverses the order below zero. In F16, -1 is 0xBC00 and gets -15360,
    // -2 is 0xC000 and gets -16384, which is smaller as it should be; 0x8000 gets -0, the same key
    // as +0. The keys of NaNs mean nothing, so is_nan has to be consulted beside them.
    return (p & 0x8000u) ? -mag : mag;
  }
};

// Bool compares truth values: any nonzero byte is true.
struct BoolTag {
  uint8_t v;
};

template <typename S, CompareCode kCode>
inline bool ordered_relation(S a, S b) {
  if constexpr (kCode == CompareCode::Greater) return a > b;
  if constexpr (kCode == CompareCode::GreaterOrEqual) return a >= b;
  if constexpr (kCode == CompareCode::Less) return a < b;
  if constexpr (kCode == CompareCode::LessOrEqual) return a <= b;
  // Equal has no test of its own: it is what remains once the four orderings are ruled out at
  // compile time.
  return a == b;
}

// The relation of one pair. Integers and the IEEE types compare directly:
// an ordered comparison with a NaN is false, and +0 == -0.
template <typename S, CompareCode kCode>
inline bool relation(S a, S b) {
  if constexpr (std::is_same_v<S, F16> || std::is_same_v<S, BF16>) {
    using O = HalfOrder<std::is_same_v<S, F16> ? uint16_t{0x7C00} : uint16_t{0x7F80}>;
    // The single & evaluates both sides, which keeps the loop free of branches. The keys are
    // compared even for a NaN, and this flag then clears the result, so a NaN is not even equal to
    // itself.
    const bool ordered = !O::is_nan(a.bits) & !O::is_nan(b.bits);
    return ordered & ordered_relation<int32_t, kCode>(O::key(a.bits), O::key(b.bits));
  } else if constexpr (std::is_same_v<S, BoolTag>) {
    // kCode is ignored here: for BoolTag the answer is equality whatever relation was asked for,
    // which is why compare_loop hands out this type for Equal alone. Bytes 1 and 2 are both true
    // and compare equal.
    return (a.v != 0) == (b.v != 0);
  } else {
    return ordered_relation<S, kCode>(a, b);
  }
}

// Applies `op(x, y)` over a run, with a separate loop for each common stride
// pair (both walking, one of them held) so the compiler sees unit strides.
template <typename S, typename Op>
inline void pair_run(uint8_t* res, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n,
                     Op op) {
  // Strides count elements, not bytes; w turns them into byte offsets.
  constexpr int64_t w = static_cast<int64_t>(sizeof(S));
  if (sa == 1 && sb == 1) {
    for (uint64_t i = 0; i < n; ++i) res[i] = op(load_elem<S>(a + i * w), load_elem<S>(b + i * w)) ? 1 : 0;
  } else if (sa == 1 && sb == 0) {
    // The held operand is read once into a local, since a store through the uint8_t pointer `res`
    // could otherwise force a reload per element. The read happens before the loop, so even with n
    // == 0.
    const S y = load_elem<S>(b);
    for (uint64_t i = 0; i < n; ++i) res[i] = op(load_elem<S>(a + i * w), y) ? 1 : 0;
  } else if (sa == 0 && sb == 1) {
    const S x = load_elem<S>(a);
    for (uint64_t i = 0; i < n; ++i) res[i] = op(x, load_elem<S>(b + i * w)) ? 1 : 0;
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      // The index is signed so that a negative stride gives a negative offset: element 2 at stride
      // -1 and width 4 lies 8 bytes before the start.
      const int64_t k = static_cast<int64_t>(i);
      res[i] = op(load_elem<S>(a + k * sa * w), load_elem<S>(b + k * sb * w)) ? 1 : 0;
    }
  }
}

// Gives each type and relation a plain function of one signature. The relation is fixed at compile
// time, so nothing is dispatched per element.
template <typename S, CompareCode kCode>
void compare_run(uint8_t* res, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n) {
  pair_run<S>(res, a, sa, b, sb, n, [](S x, S y) { return relation<S, kCode>(x, y); });
}

// Turns the run-time code into one of the instantiated loops, once per run; a code matching no
// case gives null.
template <typename S>
CompareFn pick(CompareCode code) {
  switch (code) {
    case CompareCode::Greater: return &compare_run<S, CompareCode::Greater>;
    case CompareCode::GreaterOrEqual: return &compare_run<S, CompareCode::GreaterOrEqual>;
    case CompareCode::Less: return &compare_run<S, CompareCode::Less>;
    case CompareCode::LessOrEqual: return &compare_run<S, CompareCode::LessOrEqual>;
    case CompareCode::Equal: return &compare_run<S, CompareCode::Equal>;
  }
  return nullptr;
}

template <size_t W>
void copy_run(std::byte* dst, int64_t dstride, const std::byte* src, int64_t sstride, uint64_t n) {
  // Two unit strides make one block. As this is memcpy, source and destination must not overlap.
  if (dstride == 1 && sstride == 1) {
    std::memcpy(dst, src, n * W);
    return;
  }
  const int64_t dw = dstride * static_cast<int64_t>(W);
  const int64_t sw = sstride * static_cast<int64_t>(W);
  // A source stride of 0 repeats one element, which makes this a fill; a destination stride of 3
  // with W = 4 writes every 12 bytes and leaves the gaps untouched.
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t k = static_cast<int64_t>(i);
    std::memcpy(dst + k * dw, src + k * sw, W);
  }
}

template <int kOp>
void logical_loop(uint8_t* res, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint64_t n) {
  pair_run<uint8_t>(res, reinterpret_cast<const std::byte*>(a), sa, reinterpret_cast<const std::byte*>(b), sb, n,
                    [](uint8_t x, uint8_t y) {
                      // Operands become truth values before they are combined: the bytes 1 and 2
                      // are both true, yet 1 & 2 taken bitwise would be 0, and 1 != 2 would make
                      // their exclusive or true.
                      const bool p = x != 0;
                      const bool t = y != 0;
                      if constexpr (kOp == 0) return p & t;
                      else if constexpr (kOp == 1) return p | t;
                      else return p != t;
                    });
}

// The destination is dense and has no stride, while the condition and both sources may be held or
// walked. Elements move as W raw bytes, so NaN payloads survive.
template <size_t W>
void where_loop(std::byte* dst, const uint8_t* cond, int64_t sc, const std::byte* x, int64_t sx, const std::byte* y,
                int64_t sy, uint64_t n) {
  const int64_t xw = sx * static_cast<int64_t>(W);
  const int64_t yw = sy * static_cast<int64_t>(W);
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t k = static_cast<int64_t>(i);
    // The choice is between addresses, so just the selected source is read at each position.
    const std::byte* src = cond[k * sc] != 0 ? x + k * xw : y + k * yw;
    std::memcpy(dst + i * W, src, W);
  }
}

}  // namespace

// Operation 0 is and, 1 is or, and any other value is exclusive or.
void logical_run(int op, uint8_t* res, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint64_t n) {
  switch (op) {
    case 0: return logical_loop<0>(res, a, sa, b, sb, n);
    case 1: return logical_loop<1>(res, a, sa, b, sb, n);
    default: return logical_loop<2>(res, a, sa, b, sb, n);
  }
}

// The result is normalised to 0 or 1: a source byte of 2 counts as true and gives 0.
void not_run(uint8_t* res, const uint8_t* src, int64_t stride, uint64_t n) {
  if (stride == 1) {
    for (uint64_t i = 0; i < n; ++i) res[i] = src[i] == 0 ? 1 : 0;
  } else {
    for (uint64_t i = 0; i < n; ++i) res[i] = src[static_cast<int64_t>(i) * stride] == 0 ? 1 : 0;
  }
}

// The width selects a loop whose copy size is a constant. Any width but 1, 2, 4 or 8 is taken as
// 16 bytes, so callers must pass one of these five.
void where_run(size_t width, std::byte* dst, const uint8_t* cond, int64_t sc, const std::byte* x, int64_t sx,
               const std::byte* y, int64_t sy, uint64_t n) {
  switch (width) {
    case 1: return where_loop<1>(dst, cond, sc, x, sx, y, sy, n);
    case 2: return where_loop<2>(dst, cond, sc, x, sx, y, sy, n);
    case 4: return where_loop<4>(dst, cond, sc, x, sx, y, sy, n);
    case 8: return where_loop<8>(dst, cond, sc, x, sx, y, sy, n);
    default: return where_loop<16>(dst, cond, sc, x, sx, y, sy, n);
  }
}

// Null means that there is no loop for this type and relation, so a caller has to test the result
// before calling it.
CompareFn compare_loop(ir::DataType dtype, CompareCode code) {
  using ir::DataType;
  switch (dtype) {
    case DataType::Float32: return pick<float>(code);
    case DataType::Float64: return pick<double>(code);
    case DataType::Float16: return pick<F16>(code);
    case DataType::BFloat16: return pick<BF16>(code);
    // Equality of integers is equality of bit patterns: one loop per width.
    case DataType::Int8: return code == CompareCode::Equal ? pick<uint8_t>(code) : pick<int8_t>(code);
    case DataType::Uint8: return pick<uint8_t>(code);
    // Orderings do need the signed type: 0xFFFF is below 1 as int16_t but above it as uint16_t.
    case DataType::Int16: return code == CompareCode::Equal ? pick<uint16_t>(code) : pick<int16_t>(code);
    case DataType::Uint16: return pick<uint16_t>(code);
    case DataType::Int32: return code == CompareCode::Equal ? pick<uint32_t>(code) : pick<int32_t>(code);
    case DataType::Uint32: return pick<uint32_t>(code);
    case DataType::Int64: return code == CompareCode::Equal ? pick<uint64_t>(code) : pick<int64_t>(code);
    case DataType::Uint64: return pick<uint64_t>(code);
    // Truth values have no ordering here, so every relation but Equal answers null.
    case DataType::Bool: return code == CompareCode::Equal ? &compare_run<BoolTag, CompareCode::Equal> : nullptr;
    default: return nullptr;
  }
}

// As in where_run, a width outside 1, 2, 4 and 8 is copied as 16 bytes.
void copy_elements(size_t width, std::byte* dst, int64_t dstride, const std::byte* src, int64_t sstride,
                   uint64_t n) {
  switch (width) {
    case 1: return copy_run<1>(dst, dstride, src, sstride, n);
    case 2: return copy_run<2>(dst, dstride, src, sstride, n);
    case 4: return copy_run<4>(dst, dstride, src, sstride, n);
    case 8: return copy_run<8>(dst, dstride, src, sstride, n);
    default: return copy_run<16>(dst, dstride, src, sstride, n);
  }
}

}  // namespace ostrel::cpu::ew
