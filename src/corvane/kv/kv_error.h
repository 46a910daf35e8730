// KvError: the one error type of the paged KV cache, and the capacity
// bucket rule of growable KV buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/kv/kv_types.h"
#include "ostrel/memory/memory_request.h"

namespace corvane::kv {

// The runtime's refusal of a memory request, which pool and migration
// leases pass through.
using ostrel::memory::MemoryRequestError;

class KvError {
 public:
  enum class Kind : uint8_t {
    PoolNotLeased,
    PoolSizeMismatch,
    MigrationPressure,
    MigrationLeaseInvariant,
    SequenceNotFound,
    OutOfMemory,
    InvalidPosition,
    PositionEvicted,
    RewindBelowSinkNotMaterializable,
    InvalidWindowSize,
    TensorStorageNotConfigured,
    PageNotHostAddressable,
    PageStoreLayoutMismatch,
    PageStoreCopyUnsupported,
    PageStoreWrongResidency,
    PageStoreAllocationFailed,
    StateMigrationFailed,
    InvalidTensorShape,
    UnsupportedKvDType,
    UnsupportedQuantizationAxis,
    InvalidKvLayer,
    InvalidQuantizationConfig,
    PageNotFound,
    PagedInvalidBlockSize,
    PagedNonContiguousSequence,
    PagedQueryExceedsContext,
    PagedMissingPages,
    PagedBlockIdOverflow,
    PagedSlotOverflow,
    LatentGeometryInvalid,
    // A page given back more often than it was taken.
    PageAlreadyFree,
  };

  static KvError pool_not_leased(MemoryRequestError e);
  static KvError pool_size_mismatch(uint64_t planned, uint64_t actual);
  static KvError migration_pressure(MemoryRequestError e);
  static KvError migration_lease_invariant(std::string text);
  static KvError sequence_not_found(uint64_t seq);
  static KvError out_of_memory(uint64_t needed, uint64_t available);
  static KvError invalid_position(uint64_t position, uint64_t length);
  static KvError position_evicted(uint64_t position, uint64_t retained_start);
  static KvError rewind_below_sink(uint64_t position, uint64_t sink_len);
  static KvError invalid_window_size();
  static KvError tensor_storage_not_configured();
  static KvError page_not_host_addressable(uint32_t page);
  static KvError page_store_layout_mismatch();
  static KvError page_store_copy_unsupported(Residency from, Residency to);
  static KvError page_store_wrong_residency(Residency requested, Residency actual);
  static KvError page_store_allocation_failed(std::string text);
  static KvError state_migration_failed(uint32_t page_id, std::string storage_types, std::string backend,
                                        Residency from, Residency to, std::string reason);
  static KvError invalid_tensor_shape(std::string text);
  static KvError unsupported_kv_dtype(std::string text);
  static KvError unsupported_quantization_axis(std::string text);
  static KvError invalid_kv_layer(uint64_t layer, uint64_t num_layers);
  static KvError invalid_quantization_config(std::string text);
  static KvError page_not_found(uint32_t page);
  static KvError paged_invalid_block_size(uint64_t block_size);
  static KvError paged_non_contiguous_sequence(uint64_t seq, uint64_t start, uint64_t sink_len);
  static KvError paged_query_exceeds_context(uint64_t seq, uint64_t query_len, uint64_t context_len);
  static KvError paged_missing_pages(uint64_t seq, uint64_t need_pages, uint64_t have_pages);
  static KvError paged_block_id_overflow(uint32_t page_id);
  static KvError paged_slot_overflow(uint64_t slot);
  static KvError latent_geometry_invalid(std::string text);
  static KvError page_already_free(uint32_t page);

  std::string message() const;
  // Variant name with its fields: OutOfMemory { needed: 1, available: 0 }.
  std::string debug() const;
  bool operator==(const KvError&) const = default;

  Kind kind = Kind::InvalidWindowSize;
  // Numeric fields in the variant's declaration order.
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  Residency from{};
  Residency to{};
  // Owned texts: the variant's text, or storage_types, backend and reason.
  std::string text;
  std::string backend;
  std::string reason;
  std::optional<MemoryRequestError> memory;
};

// The capacity in tokens of a growable KV buffer: the next power of two at
// or above the request, at least CORVANE_KV_MIN_BUCKET (256 by default),
// never above the model maximum. Reads the variable on every call.
uint64_t kv_capacity_bucket(uint64_t requested, uint64_t maximum);

}  // namespace corvane::kv
