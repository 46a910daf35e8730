// Identity of a constant packed weight's storage, and the dense-weight cache
// of the BlockQuantizedMoE projections built on it. A dequantised copy is
// reused only while the weight view provably names the same bytes: same
// storage, offset and length, same element type, format, shape and strides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_cpu/kernels/quant/block_formats.h"

namespace ostrel::cpu {

struct PackedWeightIdentity {
  bool host = true;
  const void* base = nullptr;
  uint64_t offset = 0, extent = 0, byte_len = 0;
  bool operator==(const PackedWeightIdentity&) const = default;
};

// Host views only: any other storage is refused.
ep::EpResult<PackedWeightIdentity> packed_weight_identity(const ep::TensorView& view);

// (row bytes, expert bytes) of a bank of `experts` experts of `rows` rows of
// K values.
ep::EpResult<std::pair<uint64_t, uint64_t>> packed_strides(uint64_t k, uint64_t rows, uint64_t experts,
                                                           BlockFormat format);

// One dequantised expert slice's description, made on the miss that first
// read it (with the FNV-1a 64 hash of its bytes).
struct PackedSliceRecord {
  PackedWeightIdentity identity;
  uint64_t generation = 0, k = 0, rows = 0, byte_len = 0, hash = 0;
  BlockFormat format{};
  ir::DataType dtype = ir::DataType::Undefined;
  uint8_t projection = 0;
};

uint64_t fnv1a64(std::span<const uint8_t> bytes);

// The identity of one constant weight input and the records of its slices.
class PackedIdentitySlot {
 public:
  uint64_t generation() const;

 private:
  friend ep::EpResult<std::shared_ptr<const std::vector<float>>> block_quantized_packed_projection(
      class DenseWeightCache&, PackedIdentitySlot*, uint8_t, const ep::TensorView&, uint64_t, uint64_t, uint64_t,
      uint64_t, BlockFormat);
  bool matches(const ep::TensorView& view, BlockFormat format, const PackedWeightIdentity& identity) const;

  mutable std::mutex mu_;
  std::optional<PackedWeightIdentity> identity_;
  ir::DataType dtype_ = ir::DataType::Undefined;
  BlockFormat format_{};
  std::shared_ptr<const std::vector<uint64_t>> dims_;
  std::shared_ptr<const std::vector<int64_t>> strides_;
  uint64_t byte_len_ = 0, generation_ = 0;
  std::map<std::tuple<std::optional<uint64_t>, uint64_t, uint64_t>, std::shared_ptr<const PackedSliceRecord>> records_;
};

// Dense f32 slices keyed by their record, least recently used evicted first
// once the byte budget is exceeded. A zero budget caches nothing.
class DenseWeightCache {
 public:
  explicit DenseWeightCache(uint64_t budget) : budget_(budget) {}
  uint64_t cached_bytes() const;
  uint64_t builds() const;

 private:
  friend ep::EpResult<std::shared_ptr<const std::vector<float>>> block_quantized_packed_projection(
      DenseWeightCache&, PackedIdentitySlot*, uint8_t, const ep::TensorView&, uint64_t, uint64_t, uint64_t, uint64_t,
      BlockFormat);
  struct Entry {
    std::shared_ptr<const std::vector<float>> dense;
    uint64_t tick = 0;
  };
  mutable std::mutex mu_;
  uint64_t budget_, tick_ = 0, bytes_ = 0, builds_ = 0;
  std::map<std::shared_ptr<const PackedSliceRecord>, Entry> entries_;
};

// The dense rows × K f32 weights of `expert` in a packed bank of `experts`
// experts (projection 1, 2 or 3 for fc1, fc2, fc3); cached under `slot`
// when the bank is a constant input, else built afresh each call.
ep::EpResult<std::shared_ptr<const std::vector<float>>> block_quantized_packed_projection(
    DenseWeightCache& cache, PackedIdentitySlot* slot, uint8_t projection, const ep::TensorView& bank,
    uint64_t expert, uint64_t rows, uint64_t k, uint64_t experts, BlockFormat format);

}  // namespace ostrel::cpu
