// The MoE and QMoE kernels of the CPU provider.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_cpu/kernels/moe/moe_core.h"

namespace ostrel::cpu {

class QmoeHostCache;

struct QmoeSettings {
  MoeConfig moe;
  uint64_t expert_weight_bits = 4;
  uint64_t block_size = 0;
  uint32_t node_id = 0;
  // CORVANE_WEIGHT_OFFLOAD is exactly "1" at creation.
  bool offload = false;
  // CORVANE_WEIGHT_OFFLOAD_PREFETCH is unset or not exactly "0" at creation.
  bool prefetch = true;
  std::shared_ptr<QmoeHostCache> cache;
};

std::unique_ptr<ep::Kernel> make_moe_kernel(const MoeConfig& config);
std::unique_ptr<ep::Kernel> make_qmoe_kernel(QmoeSettings settings);

// The configuration a built kernel holds; null for another kernel type.
const MoeConfig* moe_kernel_config(const ep::Kernel& kernel);
const QmoeSettings* qmoe_kernel_settings(const ep::Kernel& kernel);

}  // namespace ostrel::cpu

namespace ostrel::cpu {

enum class BlockFormat : uint8_t;

struct BlockQuantizedMoeSettings {
  MoeConfig moe;
  BlockFormat fc1_format{}, fc2_format{};
  std::optional<BlockFormat> fc3_format;
  // Byte budget of the kernel's cache of dense expert weights (0: none).
  uint64_t cache_bytes = 0;
};

ep::EpResult<std::unique_ptr<ep::Kernel>> make_block_quantized_moe_kernel(const BlockQuantizedMoeSettings& settings);
const BlockQuantizedMoeSettings* block_quantized_moe_kernel_settings(const ep::Kernel& kernel);

}  // namespace ostrel::cpu
