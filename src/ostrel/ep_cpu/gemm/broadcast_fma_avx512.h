// The depth step shared by the AVX-512 tiles that keep two vectors of
// accumulators per row: one float broadcast, two multiply-adds. Include only
// from sources compiled for AVX-512.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace ostrel::cpu {

// acc0 += x * b0 and acc1 += x * b1, x the float at Disp bytes past
// base + Scale * stride (Scale 0: past base; stride is then unused),
// broadcast into a register of its own. Written in assembly so that each
// accumulator keeps its register: in unrolled depth loops GCC otherwise
// hoists later steps' broadcasts, rotates the accumulators through
// three-operand forms that overwrite the broadcast register, copies them
// and spills. Each multiply-add rounds once, as _mm512_fmadd_ps does.
template <int Disp, int Scale = 0>
__attribute__((always_inline)) inline void broadcast_fma2(const void* base, size_t stride, __m512 b0, __m512 b1,
                                                          __m512& acc0, __m512& acc1) {
  static_assert(Scale == 0 || Scale == 1 || Scale == 2 || Scale == 4 || Scale == 8);
  __m512 v;
  if constexpr (Scale == 0) {
    (void)stride;
    __asm__("vbroadcastss %c[d](%[p]), %[v]\n\t"
            "vfmadd231ps %[b0], %[v], %[a0]\n\t"
            "vfmadd231ps %[b1], %[v], %[a1]"
            : [a0] "+v"(acc0), [a1] "+v"(acc1), [v] "=&v"(v)
            : [p] "r"(base), [b0] "v"(b0), [b1] "v"(b1), [d] "i"(Disp));
  } else {
    __asm__("vbroadcastss %c[d](%[p],%[s],%c[sc]), %[v]\n\t"
            "vfmadd231ps %[b0], %[v], %[a0]\n\t"
            "vfmadd231ps %[b1], %[v], %[a1]"
            : [a0] "+v"(acc0), [a1] "+v"(acc1), [v] "=&v"(v)
            : [p] "r"(base), [s] "r"(stride), [sc] "i"(Scale), [b0] "v"(b0), [b1] "v"(b1), [d] "i"(Disp));
  }
}

}  // namespace ostrel::cpu
