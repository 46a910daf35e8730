// How much work a CPU kernel needs before it hands a loop to the task pool,
// and how much work goes into each chunk of the parallel-for. The kernels
// name the kind of work they do here instead of keeping numbers of their own,
// so the policy is read and changed in one place.
#pragma once

#include <cstdint>

namespace ostrel::cpu::grain {

struct Grain {
  uint64_t min_work;  // below this much work the loop stays on the calling thread
  uint64_t chunk;     // work per chunk of the parallel-for
};

// Memory-bound passes over elements: elementwise runs, reductions, scans and
// the Einsum loops and contraction tree (counted in element reads).
inline constexpr Grain kStream{uint64_t{1} << 17, uint64_t{1} << 15};

// Two-operand elementwise runs over flat memory (elements): parallel from
// this many outputs, one slice per thread of at least `chunk` elements.
inline constexpr Grain kFlatRun{uint64_t{1} << 15, uint64_t{1} << 13};

// Element or byte copies: blocked transpose (elements), Concat (bytes).
inline constexpr Grain kCopy{uint64_t{1} << 18, uint64_t{1} << 16};

// Plain memcpy of large blocks (bytes): cheap per byte, so big chunks.
inline constexpr Grain kBlockCopy{uint64_t{1} << 20, uint64_t{1} << 18};

// Activations over elements: heavier per element, large chunks.
inline constexpr Grain kActivation{uint64_t{1} << 20, uint64_t{1} << 18};

// The error-function kinds (Erf and the exact Gelu): tens of operations per
// element, so they split from far fewer elements than the other
// activations: 4K elements are about twice a dispatch's cost of work
// (elements).
inline constexpr Grain kExactGelu{uint64_t{1} << 12, uint64_t{1} << 10};

// Powers by the library's powf (any exponent but 2 on Float32, and the
// other types): an order of magnitude dearer an element than the
// error-function kinds, so they split from fewer elements still (elements).
inline constexpr Grain kLibraryPow{uint64_t{1} << 11, uint64_t{1} << 10};

// Compute-bound loops: multiply-adds per chunk (convolution, matrix-vector
// ranges).
inline constexpr uint64_t kMultiplyAdds = uint64_t{1} << 15;

// Batches of small products (attention heads): multiply-adds per task.
inline constexpr uint64_t kBatchedProducts = uint64_t{1} << 16;

// Matrix-vector products: parallel from this many weight elements, ranges of
// at least 16K multiply-adds. A decode step streams each weight from memory
// once, which one core does at a third of what eight do, so even a small
// projection gains from a few ranges; past about eight ranges more gain
// little.
inline constexpr Grain kGemv{uint64_t{1} << 16, uint64_t{1} << 14};

// Row-wise normalisation: parallel from this many values (and two rows); a
// chunk's row data stays within `chunk` bytes.
inline constexpr Grain kNormRows{16384, 32768};

// Outputs that each take a handful of reads: pooling planes, resize rows,
// rotary embedding items (elements).
inline constexpr Grain kGather{uint64_t{1} << 16, uint64_t{1} << 14};

// Interpolated outputs per chunk (resize, grid sampling).
inline constexpr uint64_t kSampleOutputs = 4096;

// Direct DFT: multiply-adds per chunk of lines or frames.
inline constexpr uint64_t kDftMultiplyAdds = 16384;

// Attention over rows or head groups: below this much work it stays serial.
inline constexpr uint64_t kAttentionSerialWork = 163840;

}  // namespace ostrel::cpu::grain
