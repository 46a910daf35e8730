// One activation row times a Float16 weight stored transposed, Wt [n, k]
// (the decode case of MatMul and FusedMatMulBias with a constant Float16
// weight): y[j] = x . Wt[j], accumulated in single precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::cpu {

struct TaskPoolRecord;

// Four outputs at a time, weights widened in registers (AVX2/FMA/F16C) or,
// on other CPUs, widened four rows at a time and handed to the f32 dot
// products. Below 500,000 weight elements, or with one thread, it runs on the
// calling thread; otherwise ranges of whole groups run as pool tasks. A
// slice shorter than its stated dimensions is a broken invariant.
void half_gemv_decode(std::span<const float> x, std::span<const uint16_t> wt, std::span<float> y, size_t k,
                      size_t n, const TaskPoolRecord* pool = nullptr);

// Whether the portable path is used even where the wider one is available
// (forced for tests).
void force_portable_half_gemv(bool on);

}  // namespace ostrel::cpu
