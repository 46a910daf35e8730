// Identity of a constant packed weight's storage and the per-kernel caches
// built on it, shared by BlockQuantizedMatMul (one record per weight) and the
// BlockQuantizedMoE projections (one record per expert slice):
//  - PackedIdentitySlot recognises that the bytes bound to a weight input are
//    still the same weight (same storage, offset and length, same element
//    type, format, shape and strides) without reading them, and hands out one
//    shared metadata record per slice;
//  - DenseWeightCache keeps the dequantised f32 weights of each record under
//    a byte budget, least recently used evicted first.
// The two locks are never held together; a dense-cache miss dequantises
// under the cache lock, so concurrent first runs dequantise a weight once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/ep_api/kernel.h"
#include "ostrel/ep_cpu/kernels/frame/front_end.h"
#include "ostrel/ep_cpu/kernels/quant/block_formats.h"

namespace ostrel::cpu {

// Where a packed weight's bytes live. Host memory: its address, the view's
// byte offset and length. A mapped external window: the mapping's identity
// (never reused), the byte offset in the file and the window's length.
struct PackedWeightIdentity {
  bool host = true;
  uint64_t base = 0;
  uint64_t offset = 0, extent = 0, byte_len = 0;
  bool operator==(const PackedWeightIdentity&) const = default;
};

// Any storage the CPU cannot read is refused.
ep::EpResult<PackedWeightIdentity> packed_weight_identity(const ep::TensorView& view);

// (row bytes, expert bytes) of a bank of `experts` experts of `rows` rows of
// K values.
ep::EpResult<std::pair<uint64_t, uint64_t>> packed_strides(uint64_t k, uint64_t rows, uint64_t experts,
                                                           BlockFormat format);

// Packed bytes borrowed from a view, or an owned contiguous copy.
using PackedBytes = InputBytes;
// A Uint8 view's bytes in row-major order (borrowed when contiguous).
ep::EpResult<PackedBytes> packed_weight_bytes(const ep::TensorView& view);

// One weight slice's description, made on the miss that first read it (with
// the FNV-1a 64 hash of its bytes). `expert` is absent for a whole weight.
struct PackedSliceRecord {
  PackedWeightIdentity identity;
  std::optional<uint64_t> expert;
  uint64_t generation = 0, k = 0, rows = 0, byte_len = 0, hash = 0;
  BlockFormat format{};
  ir::DataType dtype = ir::DataType::Undefined;
  uint8_t projection = 0;  // 1, 2, 3 for fc1, fc2, fc3; 0 for a matrix product
};
using PackedRecord = std::shared_ptr<const PackedSliceRecord>;

uint64_t fnv1a64(std::span<const uint8_t> bytes);

// Reads the bytes of the slice a record describes.
using PackedReader = std::function<ep::EpResult<PackedBytes>()>;

// The identity of one constant weight input and the records of its slices.
class PackedIdentitySlot {
 public:
  struct Lookup {
    PackedRecord record;
    std::optional<PackedBytes> bytes;  // read for a new record (a miss)
  };
  // The record of slice (expert, k, rows) of the weight bound as `view`.
  // A changed identity starts a new generation and drops the old records.
  ep::EpResult<Lookup> lookup(const ep::TensorView& view, BlockFormat format, const PackedWeightIdentity& identity,
                              std::optional<uint64_t> expert, uint64_t k, uint64_t rows, uint8_t projection,
                              const PackedReader& read);
  uint64_t generation() const;

 private:
  bool matches(const ep::TensorView& view, BlockFormat format, const PackedWeightIdentity& identity) const;

  mutable std::mutex mu_;
  std::optional<PackedWeightIdentity> identity_;
  ir::DataType dtype_ = ir::DataType::Undefined;
  BlockFormat format_{};
  std::shared_ptr<const std::vector<uint64_t>> dims_;
  std::shared_ptr<const std::vector<int64_t>> strides_;
  uint64_t byte_len_ = 0, generation_ = 0;
  std::map<std::tuple<std::optional<uint64_t>, uint64_t, uint64_t>, PackedRecord> records_;
};

using DenseWeight = std::shared_ptr<const std::vector<float>>;

// How a dense weight was obtained.
enum class DenseStatus : uint8_t { Found = 0, BuiltCached = 1, BuiltUncached = 2 };

// Dense f32 weights keyed by their record, least recently used evicted first
// once the byte budget is exceeded. A zero budget caches nothing.
class DenseWeightCache {
 public:
  using Dequantize = std::function<ep::EpResult<std::vector<float>>(std::span<const uint8_t>)>;

  explicit DenseWeightCache(uint64_t budget) : budget_(budget) {}

  // The dense weight of `record`: found, or dequantised (from `pending`, the
  // bytes the identity lookup read, else from `read`) and kept within budget.
  ep::EpResult<std::pair<DenseWeight, DenseStatus>> get(const PackedRecord& record,
                                                        std::optional<PackedBytes> pending, const PackedReader& read,
                                                        const Dequantize& dequantize);

  uint64_t cached_bytes() const;
  uint64_t entries() const;
  // How many dense weights this cache has dequantised.
  uint64_t builds() const;

 private:
  struct Entry {
    DenseWeight dense;
    uint64_t bytes = 0, tick = 0;
  };
  mutable std::mutex mu_;
  uint64_t budget_, tick_ = 0, bytes_ = 0, builds_ = 0;
  std::map<PackedRecord, Entry> entries_;
};

// The dense rows × K f32 weights of `expert` in a packed bank of `experts`
// experts (projection 1, 2 or 3 for fc1, fc2, fc3); cached under `slot`
// when the bank is a constant input, else built afresh each call.
ep::EpResult<DenseWeight> block_quantized_packed_projection(DenseWeightCache& cache, PackedIdentitySlot* slot,
                                                            uint8_t projection, const ep::TensorView& bank,
                                                            uint64_t expert, uint64_t rows, uint64_t k,
                                                            uint64_t experts, BlockFormat format);

}  // namespace ostrel::cpu
