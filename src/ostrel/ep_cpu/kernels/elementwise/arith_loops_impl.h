// The arithmetic inner loops as templates over the storage type. Included
// only by the .cc files that instantiate one family of types each.
#pragma once

#include <bit>
#include <cmath>
#include <immintrin.h>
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
      // Without branches, so that the loops vectorise: the plain select
      // (one min or max instruction) gives b for equal values, and equal
      // values have equal bits except the two zeros, where -0 is the
      // smaller: Min ORs in a's bits and Max ANDs them.
      using U = std::conditional_t<sizeof(C) == 4, uint32_t, uint64_t>;
      const U ua = std::bit_cast<U>(a);
      U r;
      if constexpr (kOp == kMin) r = std::bit_cast<U>(a < b ? a : b) | (a == b ? ua : U{0});
      else r = std::bit_cast<U>(a > b ? a : b) & (a == b ? ua : ~U{0});
      return __builtin_isunordered(a, b) ? canonical_nan<C>() : std::bit_cast<C>(r);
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

// Min and Max of four floats under the rule of `apply`: the min/max
// instruction answers b for equal or unordered lanes, the zeros then take
// a's sign bit through OR (Min) or AND (Max), and unordered lanes the
// canonical NaN. The autovectoriser makes three times as many instructions
// of the scalar form.
template <int kOp>
inline __m128 min_max4(__m128 a, __m128 b) {
  const __m128 r = kOp == kMin ? _mm_or_ps(_mm_min_ps(a, b), _mm_and_ps(_mm_cmpeq_ps(a, b), a))
                               : _mm_and_ps(_mm_max_ps(a, b), _mm_or_ps(_mm_cmpneq_ps(a, b), a));
  return _mm_blendv_ps(r, _mm_castsi128_ps(_mm_set1_epi32(0x7FC00000)), _mm_cmpunord_ps(a, b));
}

// Float32 Min/Max of a run whose strides are 0 or 1 each; the tail goes
// through `apply`.
template <int kOp>
void min_max_run(float* out, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n) {
  auto lanes = [](const std::byte* p, int64_t s, uint64_t i, __m128 held) {
    return s != 0 ? _mm_loadu_ps(reinterpret_cast<const float*>(p) + i) : held;
  };
  const __m128 ha = _mm_set1_ps(load_elem<float>(a)), hb = _mm_set1_ps(load_elem<float>(b));
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_ps(out + i, min_max4<kOp>(lanes(a, sa, i, ha), lanes(b, sb, i, hb)));
    _mm_storeu_ps(out + i + 4, min_max4<kOp>(lanes(a, sa, i + 4, ha), lanes(b, sb, i + 4, hb)));
  }
  for (; i < n; ++i) out[i] = apply<kOp, float>(load_elem<float>(a + i * sa * 4), load_elem<float>(b + i * sb * 4));
}

// acc[i] = f(widen(a[i * sa]), widen(b[i * sb])): two operands in one pass.
template <typename S, int kOp>
void combine2(void* acc, const std::byte* a, int64_t sa, const std::byte* b, int64_t sb, uint64_t n) {
  using C = typename Elem<S>::Compute;
  C* out = static_cast<C*>(acc);
  constexpr int64_t w = static_cast<int64_t>(sizeof(S));
  auto at = [](const std::byte* p, int64_t k) { return Elem<S>::widen(load_elem<S>(p + k * w)); };
  if constexpr ((kOp == kMin || kOp == kMax) && std::is_same_v<S, float>) {
    if ((sa == 0 || sa == 1) && (sb == 0 || sb == 1)) return min_max_run<kOp>(out, a, sa, b, sb, n);
  }
  if (sa == 1 && sb == 1) {
    for (uint64_t i = 0; i < n; ++i) out[i] = apply<kOp, C>(at(a, i), at(b, i));
  } else if (sa == 1 && sb == 0) {
    const C y = at(b, 0);
    for (uint64_t i = 0; i < n; ++i) out[i] = apply<kOp, C>(at(a, i), y);
  } else if (sa == 0 && sb == 1) {
    const C x = at(a, 0);
    for (uint64_t i = 0; i < n; ++i) out[i] = apply<kOp, C>(x, at(b, i));
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t k = static_cast<int64_t>(i);
      out[i] = apply<kOp, C>(at(a, k * sa), at(b, k * sb));
    }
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
  t.combine2[kSub] = &combine2<S, kSub>;
  t.combine2[kMul] = &combine2<S, kMul>;
  t.combine2[kDiv] = &combine2<S, kDiv>;
  t.combine2[kMin] = &combine2<S, kMin>;
  t.combine2[kMax] = &combine2<S, kMax>;
  t.combine2[kSum] = &combine2<S, kSum>;
  t.combine2[kMean] = &combine2<S, kSum>;
  t.store = &store<S>;
  if constexpr (std::is_floating_point_v<C>) t.divide = &divide<S>;
  t.pow = &pow_loop<S>;
  t.to_f64 = &to_f64<S>;
  return t;
}

}  // namespace ostrel::cpu::ew::arith
