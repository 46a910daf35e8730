// The CPU provider's transformer list: the graph passes every session runs
// over its graph before kernels are created, shaped by two switches read
// afresh for every list (CORVANE_PROJECTION_FUSION, OSTREL_SIBLING_MERGE).
#pragma once

#include "ostrel/optimizer/graph_pass.h"

namespace ostrel::cpu {

// CpuSiluFusion, [CpuProjectionFusion], OpFusion, [CpuSiblingProjectionMerge],
// CpuMatMulNBitsBiasFusion; the bracketed ones only when their switch is
// exactly "1".
optimizer::PassList cpu_provider_passes();

}  // namespace ostrel::cpu
