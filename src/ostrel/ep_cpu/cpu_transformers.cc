/*
 * Builds a fresh, ordered list of optimizer passes for the caller; both environment switches are
 * looked up on each call, so a change to them shows only in lists built afterwards.
 */
#include "ostrel/ep_cpu/cpu_transformers.h"

#include <memory>
#include <optional>
#include <string>

#include "ostrel/optimizer/conv_bn_fusion.h"
#include "ostrel/optimizer/fusion/cpu_fusions.h"
#include "ostrel/optimizer/fusion/op_fusion.h"
#include "ostrel/optimizer/fusion/sibling_merge.h"
#include "support/env.h"

namespace ostrel::cpu {

optimizer::PassList cpu_provider_passes() {
  optimizer::PassList passes;
  // Exactly "1": no trimming, no other words.
  const std::optional<std::string> one("1");
  passes.push_back(std::make_unique<optimizer::CpuSiluFusion>());
  if (support::env_value("CORVANE_PROJECTION_FUSION") == one)
    passes.push_back(std::make_unique<optimizer::CpuProjectionFusion>(true));
  passes.push_back(std::make_unique<optimizer::OpFusion>());
  // Switching this on inserts the merge between OpFusion and the bias fusion; the other passes
  // keep their relative order either way.
  if (support::env_value("OSTREL_SIBLING_MERGE") == one)
    passes.push_back(std::make_unique<optimizer::CpuSiblingProjectionMerge>());
  passes.push_back(std::make_unique<optimizer::CpuMatMulNBitsBiasFusion>());
  passes.push_back(std::make_unique<optimizer::CpuConvBatchNormActivationFusion>());
  return passes;
}

}  // namespace ostrel::cpu
