// The arithmetic inner loops as templates over the storage type. Included
// only by the .cc files that instantiate one family of types each.
#pragma once

#include <cmath>
#include <type_traits>

#include "ostrel/ep_cpu/kernels/elementwise/element.h"
#include "ostrel/ep_cpu/kernels/elementwise/loops.h"

namespace ostrel::cpu::ew::arith {

enum Op : int { kSub = 0, kMul = 1, kDiv = 2, kPow = 3, kMin = 4, kMax = 5, kSum = 6, kMean = 7 };

template <typename C>
constexpr C canonical_nan() {
  return std::numeric_limits<C>::quiet_NaN();
}

template <int kOp, typename C>
inline C apply(C a, C b) {
  if constexpr (std::is_floating_point_v<C>) {
    if constexpr (kOp == kSub) return a - b;
    if constexpr (kOp == kMul) return a * b;
    if constexpr (kOp == kDiv) return a / b;
    if constexpr (kOp == kSum) return a + b;
    if constexpr (kOp == kMin || kOp == kMax) {
      if (std::isnan(a) || std::isnan(b)) return canonical_nan<C>();
      if (a == b) {
        // Only the zeros compare equal with different bits: -0 is the smaller.
        const bool a_neg = std::signbit(a);
        if constexpr (kOp == kMin) return a_neg ? a : b;
        return a_neg ? b : a;
      }
      if constexpr (kOp == kMin) return a < b ? a : b;
      return a > b ? a : b;
    }
  } else {
    using U = std::make_unsigned_t<C>;
    if constexpr (kOp == kSub) return static_cast<C>(static_cast<U>(a) - static_cast<U>(b));
    if constexpr (kOp == kSum) return static_cast<C>(static_cast<U>(a) + static_cast<U>(b));
    if constexpr (kOp == kMul) {
      // Promote to at least unsigned int so that the product wraps, never overflows.
      using W = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
      return static_cast<C>(static_cast<W>(static_cast<U>(a)) * static_cast<W>(static_cast<U>(b)));
    }
    if constexpr (kOp == kDiv) {
      if (b == 0) return 0;
      if constexpr (std::is_signed_v<C>) {
        if (a == std::numeric_limits<C>::min() && b == C(-1)) return a;
      }
      return static_cast<C>(a / b);
    }
    if constexpr (kOp == kMin) return a < b ? a : b;
    if constexpr (kOp == kMax) return a > b ? a : b;
  }
  return a;
}

template <typename S>
void load(void* acc, const std::byte* src, int64_t stride, uint64_t n) {
  using C = typename Elem<S>::Compute;
  C* out = static_cast<C*>(acc);
  if (stride == 1) {
    for (uint64_t i = 0; i < n; ++i) out[i] = Elem<S>::widen(load_elem<S>(src + i * sizeof(S)));
  } else if (stride == 0) {
    const C v = Elem<S>::widen(load_elem<S>(src));
    for (uint64_t i = 0; i < n; ++i) out[i] = v;
  } else {
    for (uint64_t i = 0; i < n; ++i)
      out[i] = Elem<S>::widen(load_elem<S>(src + static_cast<int64_t>(i) * stride * static_cast<int64_t>(sizeof(S))));
  }
}

template <typename S, int kOp>
void combine(void* acc, const std::byte* src, int64_t stride, uint64_t n) {
  using C = typename Elem<S>::Compute;
  C* out = static_cast<C*>(acc);
  if (stride == 1) {
    for (uint64_t i = 0; i < n; ++i) out[i] = apply<kOp, C>(out[i], Elem<S>::widen(load_elem<S>(src + i * sizeof(S))));
  } else if (stride == 0) {
    const C v = Elem<S>::widen(load_elem<S>(src));
    for (uint64_t i = 0; i < n; ++i) out[i] = apply<kOp, C>(out[i], v);
  } else {
    for (uint64_t i = 0; i < n; ++i)
      out[i] = apply<kOp, C>(
          out[i], Elem<S>::widen(load_elem<S>(src + static_cast<int64_t>(i) * stride * static_cast<int64_t>(sizeof(S)))));
  }
}

template <typename S>
void store(std::byte* dst, int64_t stride, const void* acc, uint64_t n) {
  using C = typename Elem<S>::Compute;
  const C* in = static_cast<const C*>(acc);
  for (uint64_t i = 0; i < n; ++i)
    store_elem<S>(dst + static_cast<int64_t>(i) * stride * static_cast<int64_t>(sizeof(S)), Elem<S>::narrow(in[i]));
}

template <typename S>
void divide(void* acc, uint64_t n, uint64_t count) {
  using C = typename Elem<S>::Compute;
  C* out = static_cast<C*>(acc);
  const C d = static_cast<C>(count);
  for (uint64_t i = 0; i < n; ++i) out[i] = out[i] / d;
}

template <typename S>
void to_f64(double* dst, const std::byte* src, int64_t stride, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    dst[i] = static_cast<double>(
        Elem<S>::widen(load_elem<S>(src + static_cast<int64_t>(i) * stride * static_cast<int64_t>(sizeof(S)))));
}

// One power in the base's own storage type.
template <typename S>
inline S power(S x, double e) {
  if constexpr (std::is_same_v<S, float>) {
    return std::pow(x, static_cast<float>(e));
  } else if constexpr (std::is_same_v<S, double>) {
    return std::pow(x, e);
  } else if constexpr (std::is_same_v<S, F16> || std::is_same_v<S, BF16>) {
    return Elem<S>::narrow(std::pow(Elem<S>::widen(x), static_cast<float>(e)));
  } else {
    return saturate_cast<S>(std::pow(static_cast<double>(x), e));
  }
}

template <typename S>
void pow_loop(void* acc, const double* e, int64_t stride, uint64_t n) {
  S* out = static_cast<S*>(acc);
  for (uint64_t i = 0; i < n; ++i) out[i] = power<S>(out[i], e[static_cast<int64_t>(i) * stride]);
}

template <typename S>
ArithLoops make_table() {
  using C = typename Elem<S>::Compute;
  ArithLoops t;
  t.storage_width = sizeof(S);
  t.compute_width = sizeof(C);
  t.load = &load<S>;
  t.combine[kSub] = &combine<S, kSub>;
  t.combine[kMul] = &combine<S, kMul>;
  t.combine[kDiv] = &combine<S, kDiv>;
  t.combine[kMin] = &combine<S, kMin>;
  t.combine[kMax] = &combine<S, kMax>;
  t.combine[kSum] = &combine<S, kSum>;
  t.combine[kMean] = &combine<S, kSum>;
  t.store = &store<S>;
  if constexpr (std::is_floating_point_v<C>) t.divide = &divide<S>;
  t.pow = &pow_loop<S>;
  t.to_f64 = &to_f64<S>;
  return t;
}

}  // namespace ostrel::cpu::ew::arith
