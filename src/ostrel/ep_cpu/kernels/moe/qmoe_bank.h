// QMoE projection banks: one projection's packed integer weights, block
// scales and optional zero points for every expert, validated against the
// expert count, rows, input features, bit width and block size. A bank is
// pageable when weight offload is on and every tensor is a window of a
// memory-mapped external weight file: it then borrows the mapped bytes and
// knows each expert's byte ranges in the files (read only when the expert is
// dequantised). Otherwise it holds the tensors' bytes for this execution.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "ostrel/ep_api/tensor_view.h"
#include "ostrel/loader/weights.h"

namespace ostrel::cpu {

struct DequantizedExpert;

struct QmoeProjectionBank {
  // Packed weights, scales, then zero points when wired.
  std::vector<loader::ExpertRegionCatalog> catalogs;
  // (mapping identity, byte offset in its file, byte length) of each tensor,
  // same order; empty unless pageable.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> source_regions;
  std::span<const uint8_t> weights;             // E × rows × row_bytes
  std::span<const float> scales;                // E × rows × blocks
  std::optional<std::span<const uint8_t>> zero_points;  // E × rows × zp_row_bytes
  uint64_t experts = 0, rows = 0, cols = 0;
  uint64_t row_bytes = 0, blocks = 0, zp_row_bytes = 0, expert_elements = 0;
  uint64_t bits = 4, block = 0;
  bool pageable = false;

  QmoeProjectionBank() = default;
  QmoeProjectionBank(QmoeProjectionBank&&) = default;
  QmoeProjectionBank& operator=(QmoeProjectionBank&&) = default;
  QmoeProjectionBank(const QmoeProjectionBank&) = delete;
  QmoeProjectionBank& operator=(const QmoeProjectionBank&) = delete;

  // Copies of tensors that could not be borrowed; the spans above point
  // into them (a move keeps their storage in place).
  std::vector<uint8_t> owned_weights, owned_zero_points;
  std::vector<float> owned_scales;
};

// `prefix` is "fc1", "fc2" or "fc3"; `zero_points` may be null.
ep::EpResult<QmoeProjectionBank> build_projection_bank(std::string_view prefix, const ep::TensorView& weights,
                                                       const ep::TensorView& scales,
                                                       const ep::TensorView* zero_points, uint64_t experts,
                                                       uint64_t rows, uint64_t cols, uint64_t bits, uint64_t block,
                                                       bool offload);

// The bytes of a contiguous host-accessible Uint8 view.
ep::EpResult<std::span<const uint8_t>> direct_u8_slice(const ep::TensorView& view);

// Rows [row_begin, row_end) of expert e's rows × cols weights, dequantised
// (scale × (q − zero point)) into `out`, the whole rows × cols matrix. The
// vector body (where the CPU has one) returns the scalar loop's bits;
// `vector` = false forces the scalar loop.
void dequantize_expert_rows(const QmoeProjectionBank& bank, uint64_t expert, std::span<float> out,
                            uint64_t row_begin, uint64_t row_end, bool vector = true);

// The expert's fc1, fc2 (and fc3) weights; `parallel` splits the rows over
// the task pool. Refuses an expert beyond the banks.
ep::EpResult<std::shared_ptr<DequantizedExpert>> dequantize_selected_expert(uint64_t expert,
                                                                            const QmoeProjectionBank& fc1,
                                                                            const QmoeProjectionBank& fc2,
                                                                            const QmoeProjectionBank* fc3,
                                                                            bool parallel);

// Bytes an expert's dequantisation reads from the mapped banks (its catalog
// ranges).
ep::EpResult<uint64_t> expert_source_bytes(uint64_t expert, std::span<const QmoeProjectionBank* const> banks);

}  // namespace ostrel::cpu
