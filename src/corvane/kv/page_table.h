// PageTable: the paged KV cache of one model. It owns the page pool (pages,
// free lists per residency, the use clock and counters, the optional pool
// lease) and the per-sequence tables that map token positions to slots.
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/kv/kv_error.h"
#include "corvane/kv/page_store.h"
#include "ostrel/memory/lease_ledger.h"

namespace corvane::kv {

// The pool leases its bytes from the runtime's lease accounting.
using ostrel::memory::LeaseAccounting;
using ostrel::memory::MemoryKind;
using ostrel::memory::MemoryTier;
using ostrel::memory::PoolLease;

struct KvLayerConfig {
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
  bool operator==(const KvLayerConfig&) const = default;
};

struct PageTensorConfig {
  uint64_t num_layers = 0;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t page_size = 0;
  KvStorageType storage = KvStorageType::F32;
  bool operator==(const PageTensorConfig&) const = default;
};

// Where one tensor (a layer's key or value) lies in a page's store.
struct PageSlot {
  uint64_t f32_offset = 0;
  uint64_t int8_offset = 0;
  uint64_t fp8_offset = 0;
  uint64_t scale_offset = 0;
  KvStorageType storage = KvStorageType::F32;
  bool operator==(const PageSlot&) const = default;
};

// Storage types of every tensor: key and value of layer 0, then layer 1, ...
using StorageTypes = std::vector<KvStorageType>;

// The storage-type list of `num_layers` layers, all of one type.
StorageTypes uniform_storage_types(uint64_t num_layers, KvStorageType type);

// Rows of one key or value tensor for `PageTable::write_kv_rows`: element
// (head, row, dim) of the rows written is at `data` + head * head_stride +
// row * row_stride + dim * dim_stride (in floats).
struct KvRowSource {
  const float* data = nullptr;
  uint64_t heads = 0;
  uint64_t head_dim = 0;
  uint64_t head_stride = 0;
  uint64_t row_stride = 0;
  uint64_t dim_stride = 1;
};

struct Page {
  uint32_t id = 0;
  uint32_t ref_count = 0;
  std::vector<PageSlot> slots;
  PageStoreLayout layout;
  std::unique_ptr<PageStore> store;
  uint64_t filled = 0;
  uint64_t last_used = 0;

  static Page create(uint32_t id, uint64_t device, uint64_t page_size, std::span<const KvLayerConfig> layers,
                     const StorageTypes* storage);
};

// Counts shared with other holders; every word is updated atomically.
struct PageTableStats {
  std::atomic<uint64_t> active_pages{0};
  std::atomic<uint64_t> shared_pages{0};
  std::atomic<uint64_t> reserved0{0};
  std::atomic<uint64_t> reserved1{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> allocation_failures{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> demotions{0};
  std::atomic<uint64_t> fifth{0};
};

struct MigrationReport {
  Residency from;
  Residency to;
  uint64_t bytes = 0;
  bool operator==(const MigrationReport&) const = default;
};

// Contiguous host copies of a sequence's KV; per layer, key then value, each
// heads x tokens x head_dim.
struct MaterializedKv {
  std::vector<std::pair<std::vector<float>, std::vector<float>>> layers;
  uint64_t retained_start = 0;
  uint64_t sink_len = 0;
  uint64_t tokens = 0;
};

class PageTable {
 public:
  struct Counters {
    uint64_t allocations = 0;
    uint64_t allocation_failures = 0;
    uint64_t releases = 0;
    uint64_t demotions = 0;
    uint64_t fifth = 0;
    bool operator==(const Counters&) const = default;
  };

  // Bytes a pool of `num_pages` pages occupies; saturates instead of wrapping.
  static uint64_t planned_pool_bytes(uint64_t page_size, uint64_t num_pages, std::span<const KvLayerConfig> layers,
                                     const StorageTypes* storage);

  // A bookkeeping-only table: pages carry ids, counts and residency, no data.
  static PageTable new_ungoverned(uint64_t page_size, uint64_t num_pages);
  static PageTable new_general(uint64_t page_size, uint64_t num_pages, std::optional<PageTensorConfig> config,
                               std::optional<StorageTypes> storage);
  // A table whose every tensor uses `storage`, its bytes leased as KV-cache
  // memory on `tier` (the request tag is the leases' owner token) before any
  // page is built.
  static tl::expected<PageTable, KvError> build(uint64_t page_size, KvStorageType storage,
                                                std::vector<KvLayerConfig> layers, uint64_t num_pages,
                                                std::shared_ptr<LeaseAccounting> accounting, MemoryTier tier,
                                                uint64_t request_tag);

  PageTable(PageTable&&) noexcept = default;
  PageTable& operator=(PageTable&&) noexcept = default;
  ~PageTable() = default;

  // ---- pool ----
  // A page of a governed pool made beyond its lease (no free page left) is
  // leased first: refused, the allocation fails and nothing moves.
  std::pair<bool, uint32_t> allocate_page(Residency residency);
  // One more reference on a page that already has a holder. False for an
  // unknown page, and for a free page (which only an allocation hands out).
  bool retain_page(uint32_t page);
  void touch_page(uint32_t page);
  // Gives one reference back. An unknown page is ignored; a page that is
  // already free is refused with PageAlreadyFree and left as it is.
  tl::expected<void, KvError> release_page(uint32_t page);
  uint64_t free_page_count(Residency residency) const;
  tl::expected<uint32_t, KvError> demote_lru_page(std::optional<uint32_t> spare);
  tl::expected<void, KvError> ensure_gpu_resident(uint32_t page);
  tl::expected<uint32_t, KvError> ensure_writable_page(uint64_t seq, uint64_t page_index);

  // Bytes of the pool's stores that may occupy physical memory.
  uint64_t resident_bytes() const;
  // Gives back the physical memory of free pages (they stay cleared) until
  // `target` bytes are given back or none is left; answers the bytes.
  uint64_t release_free_memory(uint64_t target);
  // Backs up to `count` free pages of `residency` with physical memory, the
  // ones the next allocations take first, no more than `max_bytes` in all;
  // answers the bytes. Pages already backed, or whose memory was given
  // back, are passed over but counted.
  uint64_t prefault_free_pages(Residency residency, uint64_t count, uint64_t max_bytes);

  // ---- stores ----
  tl::expected<void, KvError> write_row(uint32_t page, uint64_t page_size, uint64_t head_dim, uint64_t tensor,
                                        uint64_t head, uint64_t token_offset, std::span<const float> source);
  // `count` consecutive rows of one head from token `token_offset` on, row i
  // at source.data + i * source.row_stride (the head offset already applied).
  tl::expected<void, KvError> write_rows(uint32_t page, uint64_t page_size, uint64_t tensor, uint64_t head,
                                         uint64_t token_offset, uint64_t count, const KvRowSource& source);
  tl::expected<float, KvError> read_element(uint32_t page, uint64_t page_size, uint64_t head_dim, uint64_t tensor,
                                            uint64_t head, uint64_t token_offset, uint64_t dim) const;
  // `count` consecutive rows of one head from token `token_offset` on, into
  // `out` (count x head_dim values), each value as read_element gives it.
  tl::expected<void, KvError> read_rows(uint32_t page, uint64_t page_size, uint64_t head_dim, uint64_t tensor,
                                        uint64_t head, uint64_t token_offset, uint64_t count, float* out) const;
  tl::expected<MigrationReport, KvError> migrate_page(uint32_t page, Residency target);

  // ---- sequences ----
  uint64_t new_sequence();
  std::vector<uint32_t> remove_sequence(uint64_t seq);
  void drop_sequence(uint64_t seq);
  const std::vector<uint32_t>* page_list(uint64_t seq) const;
  void attach_page(uint64_t seq, uint32_t page);
  void set_page(uint64_t seq, uint64_t index, uint32_t page);
  void set_length(uint64_t seq, uint64_t value);
  void set_retained_start(uint64_t seq, uint64_t value);
  void set_sink_len(uint64_t seq, uint64_t value);
  std::optional<uint64_t> length(uint64_t seq) const;
  std::optional<uint64_t> retained_start(uint64_t seq) const;
  std::optional<uint64_t> sink_len(uint64_t seq) const;
  tl::expected<uint64_t, KvError> physical_slot(uint64_t seq, uint64_t position) const;
  tl::expected<void, KvError> advance(uint64_t seq, uint64_t n);
  tl::expected<void, KvError> write_layer_kv_at(
      uint64_t seq, uint64_t position, std::span<const std::pair<std::span<const float>, std::span<const float>>> layers);
  // Positions `position` to `position + count` of every layer (`tensors`:
  // key then value of each layer), with the effect of writing them one by
  // one with write_layer_kv_at but copying page-sized runs at once. On a
  // failure the positions before the failing one stay written and
  // `*written` (when given) holds their count.
  tl::expected<void, KvError> write_kv_rows(uint64_t seq, uint64_t position, uint64_t count,
                                            std::span<const KvRowSource> tensors, uint64_t* written = nullptr);
  tl::expected<uint64_t, KvError> write_layer_kv(
      uint64_t seq, std::span<const std::pair<std::span<const float>, std::span<const float>>> layers);
  tl::expected<MaterializedKv, KvError> materialize(uint64_t seq, uint64_t position) const;
  tl::expected<MaterializedKv, KvError> materialize_all(uint64_t seq) const;
  tl::expected<void, KvError> check_rewind(uint64_t seq, uint64_t position) const;
  tl::expected<void, KvError> rewind(uint64_t seq, uint64_t position);
  tl::expected<uint64_t, KvError> apply_sliding_window(uint64_t seq, uint64_t window, uint64_t sink_tokens);

  // ---- inspection ----
  uint64_t page_size() const { return page_size_; }
  uint64_t gpu_page_capacity() const { return gpu_page_capacity_; }
  void set_gpu_page_capacity(uint64_t capacity) { gpu_page_capacity_ = capacity; }
  const Page* page(uint32_t id) const;
  size_t page_count() const { return pages_.size(); }
  std::vector<uint32_t> page_ids() const;
  uint64_t in_use_gpu_count() const;
  const Counters& counters() const { return counters_; }
  uint64_t clock() const { return clock_; }
  uint32_t next_page_id() const { return next_page_id_; }
  const std::optional<PageTensorConfig>& tensor_config() const { return tensor_config_; }
  const std::vector<KvLayerConfig>& layer_configs() const { return layer_configs_; }
  const std::optional<StorageTypes>& storage_types() const { return storage_types_; }
  const PoolLease* pool_lease() const { return pool_lease_ ? &*pool_lease_ : nullptr; }
  // The free page ids of a residency, in list order (the next one handed out last).
  std::vector<uint32_t> free_list(Residency residency) const;
  void set_stats(std::shared_ptr<PageTableStats> stats) { stats_ = std::move(stats); }
  void set_factory(std::shared_ptr<const PageStoreFactory> factory) { factory_ = std::move(factory); }

 private:
  PageTable() = default;

  // `growth_leased`: the caller holds the lease of a page beyond the pool.
  std::pair<bool, uint32_t> allocate_page(Residency residency, bool growth_leased);

  // The free page a copy takes, as it was before the copy.
  struct ReusedPage {
    uint32_t id = 0;
    uint64_t last_used = 0;
    bool resident = false;
  };

  struct CopySnapshot {
    std::optional<PoolLease> growth;
    std::optional<PoolLease> transient;
    std::optional<ReusedPage> reused;
    // Stores of the pages the allocation will demote, in demotion order.
    std::vector<std::pair<uint32_t, std::unique_ptr<PageStore>>> demoted;
    std::unordered_map<Residency, std::vector<uint32_t>, ResidencyHash> free_lists;
    Counters counters;
    uint64_t clock = 0;
    uint32_t next_page_id = 0;
  };

  struct Sequence {
    std::vector<uint32_t> pages;
    uint64_t length = 0;
    uint64_t retained_start = 0;
    uint64_t sink_len = 0;
  };

  // Further bytes on the pool lease's account, to be given back or absorbed.
  tl::expected<PoolLease, ostrel::memory::MemoryRequestError> sibling_lease(uint64_t bytes) const;
  void stamp(Page& p);
  void sync_counters();
  void stats_add_active();
  void stats_sub_active();
  void stats_add_shared();
  void stats_sub_shared();
  Page* find(uint32_t id);
  const Page* find(uint32_t id) const;
  std::optional<uint32_t> lru_candidate(std::optional<uint32_t> spare) const;
  tl::expected<CopySnapshot, KvError> begin_page_copy(uint32_t page);
  tl::expected<void, KvError> commit_page_growth(CopySnapshot& snapshot);
  tl::expected<void, KvError> rollback_page_copy(CopySnapshot& snapshot, uint32_t new_page);
  void release_listed(std::span<const uint32_t> pages);
  uint64_t slot_of(const Sequence& s, uint64_t position) const;

  // Declared first so that it is dropped after the pages it pays for.
  std::optional<PoolLease> pool_lease_;
  std::vector<KvLayerConfig> layer_configs_;
  std::optional<StorageTypes> storage_types_;
  std::optional<PageTensorConfig> tensor_config_;
  uint64_t page_size_ = 0;
  uint64_t gpu_page_capacity_ = 0;
  std::unordered_map<uint32_t, Page> pages_;
  std::unordered_map<Residency, std::vector<uint32_t>, ResidencyHash> free_lists_;
  std::shared_ptr<const PageStoreFactory> factory_;
  uint64_t clock_ = 0;
  uint32_t next_page_id_ = 0;
  Counters counters_;
  std::shared_ptr<PageTableStats> stats_;
  std::unordered_map<uint64_t, Sequence> sequences_;
  uint64_t next_sequence_id_ = 0;
};

}  // namespace corvane::kv
