// Reading a packed B back into plain row-major form. A weight that keeps
// only its packed copy rebuilds from it whatever other form a product asks
// for (the matrix itself, or its transpose), value for value.
#include <algorithm>
#include <cstring>

#include "ostrel/ep_cpu/gemm/packed_sgemm.h"
#include "ostrel/ep_cpu/gemm/sgemm_kernels.h"
#include "ostrel/parallel/task_runtime/parallel_for.h"

namespace ostrel::cpu {

void unpack_b(const PackedB& b, bool transposed, float* out) {
  const size_t k = b.k_, n = b.n_;
  if (k == 0 || n == 0) return;
  const size_t nr = b.table_->nr, kc = b.kc_, panels = b.panels_;
  const float* const data = b.data_.data();
  // The panels of one K block lie side by side from p0 * panels * nr, each
  // [depth][nr] with the columns past n zero-padded.
  auto copy_panels = [&](size_t first, size_t end) {
    for (size_t p0 = 0; p0 < k; p0 += kc) {
      const size_t depth = std::min(kc, k - p0);
      const float* block = data + p0 * panels * nr;
      for (size_t pi = first; pi < end; ++pi) {
        const float* panel = block + pi * nr * depth;
        const size_t j0 = pi * nr, w = std::min(nr, n - j0);
        if (transposed) {
          for (size_t p = 0; p < depth; ++p) {
            const float* src = panel + p * nr;
            for (size_t j = 0; j < w; ++j) out[(j0 + j) * k + p0 + p] = src[j];
          }
        } else {
          for (size_t p = 0; p < depth; ++p)
            std::memcpy(out + (p0 + p) * n + j0, panel + p * nr, w * sizeof(float));
        }
      }
    }
  };
  if (k * n < (size_t{1} << 18)) {
    copy_panels(0, panels);
  } else {
    parallel_for(panels, 1, 4, [&](uint64_t first, uint64_t end) { copy_panels(first, end); });
  }
}

}  // namespace ostrel::cpu
