/*
 * Hands out fixed-size KV cache pages by reference count, moves them between GPU and CPU
 * residency, and encodes and decodes the rows they store. Pages in use belong to a count, free
 * ones to a per-residency list; allocation takes from that list first and, on the GPU, otherwise
 * demotes least recently used pages and makes a new one. In a governed pool, growth and migration
 * lease their bytes before anything moves. Writing to a shared page goes through a snapshot, an
 * allocation, a copy and a lease commit, with a rollback if the copy or commit fails. A logical
 * clock stamps pages and so sets the demotion order.
 */
#include "corvane/kv/page_table.h"

#include <algorithm>
#include <string>

#include "support/checked.h"
#include "support/internal_error.h"

namespace corvane::kv {

namespace {
// Byte plans and counters stick at UINT64_MAX instead of wrapping, so an overflow stays visible as
// the largest value and cannot pass for a small one.
uint64_t sat_add(uint64_t a, uint64_t b) { return support::checked_add(a, b).value_or(UINT64_MAX); }
uint64_t sat_mul(uint64_t a, uint64_t b) { return support::checked_mul(a, b).value_or(UINT64_MAX); }
void sat_inc(uint64_t& counter) {
  if (counter != UINT64_MAX) counter += 1;
}

// For products that must be exact because they size or index real storage. The dereference relies
// on check_invariant not returning when the product is absent.
uint64_t checked_product_or_panic(uint64_t a, uint64_t b, const char* what) {
  auto r = support::checked_mul(a, b);
  support::check_invariant(r.has_value(), what);
  return *r;
}

// Decrement that stops at zero. A failed exchange reloads cur with the present value, so the loop
// retests it for zero before trying again; a plain fetch_sub could wrap to UINT64_MAX when the
// word is already 0.
void sat_dec(std::atomic<uint64_t>& word) {
  uint64_t cur = word.load(std::memory_order_relaxed);
  while (cur > 0 && !word.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

// One shared factory for the process, built on first use. Page::create takes each new store from
// it, and it is a table's factory_ until set_factory replaces that.
const std::shared_ptr<const PageStoreFactory>& host_factory() {
  static const std::shared_ptr<const PageStoreFactory> factory = std::make_shared<HostPageStoreFactory>();
  return factory;
}
}  // namespace

// Two entries per layer, key then value, so tensor kv of layer l sits at index 2 * l + kv. Three
// layers give six entries.
StorageTypes uniform_storage_types(uint64_t num_layers, KvStorageType type) {
  return StorageTypes(checked_product_or_panic(num_layers, 2, "storage-type list too long"), type);
}

// Lays out the page's tensors one after another, with a separate running offset for each element
// kind and for the scales, then creates one store big enough for all of them. Without a storage
// list or layers the page has no slots and an empty layout, which is how bookkeeping-only tables
// get their pages. The page starts with no references and a last_used of 0.
Page Page::create(uint32_t id, uint64_t device, uint64_t page_size, std::span<const KvLayerConfig> layers,
                  const StorageTypes* storage) {
  Page page;
  page.id = id;
  PageStoreLayout totals;
  if (storage != nullptr && !layers.empty()) {
    // Halving the list size instead of doubling the layer count keeps the comparison itself from
    // overflowing.
    support::check_invariant(storage->size() / 2 >= layers.size(), "storage-type list shorter than the layer list");
    page.slots.reserve(layers.size() * 2);
    for (size_t l = 0; l < layers.size(); ++l) {
      // A row is one token of one head. With page_size 4, 2 heads and head_dim 8, each tensor has
      // 8 rows and 64 elements.
      uint64_t rows = checked_product_or_panic(page_size, layers[l].num_kv_heads, "page row count overflows");
      uint64_t elements = checked_product_or_panic(rows, layers[l].head_dim, "page element count overflows");
      for (size_t kv = 0; kv < 2; ++kv) {
        KvStorageType type = (*storage)[2 * l + kv];
        // The slot records the totals before this tensor is added, so they are its starting
        // offsets. If that layer's key and value are both Int8, the key starts at element 0 and
        // scale 0, the value at element 64 and scale 8. Offsets of the kinds a tensor does not use
        // are filled in too but have no meaning for it.
        page.slots.push_back(PageSlot{totals.f32_elements, totals.int8_elements, totals.fp8_elements,
                                      totals.scale_count, type});
        switch (type) {
          case KvStorageType::F32:
            totals.f32_elements = sat_add(totals.f32_elements, elements);
            break;
          case KvStorageType::Int8:
            totals.int8_elements = sat_add(totals.int8_elements, elements);
            break;
          case KvStorageType::Fp8E4m3fn:
          case KvStorageType::Fp8E5m2:
            totals.fp8_elements = sat_add(totals.fp8_elements, elements);
            break;
        }
        // Quantised tensors keep one scale per row, F32 tensors none. planned_pool_bytes counts
        // the same way, and build compares the two results, so a change to the layout here has to
        // be made there as well.
        if (type != KvStorageType::F32) totals.scale_count = sat_add(totals.scale_count, rows);
      }
    }
  }
  page.layout = totals;
  auto store = host_factory()->create(Residency::gpu(device), totals);
  support::check_invariant(store.has_value(), "host store allocation is infallible");
  page.store = std::move(*store);
  return page;
}

// ---- construction ----

uint64_t PageTable::planned_pool_bytes(uint64_t page_size, uint64_t num_pages, std::span<const KvLayerConfig> layers,
                                       const StorageTypes* storage) {
  if (layers.empty() || storage == nullptr) return 0;
  support::check_invariant(storage->size() / 2 >= layers.size(), "storage-type list shorter than the layer list");
  // Every product saturates: a plan that cannot be represented must come out
  // too large to lease, never wrapped into a small pool.
  uint64_t per_page = 0;
  // With page_size 4, 2 heads and head_dim 8, a tensor takes 4 * 64 = 256 bytes as F32, or 64
  // one-byte codes plus 8 four-byte scales = 96 bytes when quantised. An Int8 layer is then 192
  // bytes per page, and ten pages plan 1920.
  for (size_t l = 0; l < layers.size(); ++l) {
    uint64_t rows = sat_mul(page_size, layers[l].num_kv_heads);
    uint64_t elements = sat_mul(rows, layers[l].head_dim);
    uint64_t f32_bytes = sat_mul(4, elements);
    uint64_t quant_bytes = sat_add(elements, sat_mul(4, rows));
    for (size_t kv = 0; kv < 2; ++kv) {
      per_page = sat_add(per_page, (*storage)[2 * l + kv] == KvStorageType::F32 ? f32_bytes : quant_bytes);
    }
  }
  return sat_mul(per_page, num_pages);
}

PageTable PageTable::new_ungoverned(uint64_t page_size, uint64_t num_pages) {
  return new_general(page_size, num_pages, std::nullopt, std::nullopt);
}

namespace {
// Creates pages 0 to num_pages - 1 on GPU device 0, all of them free. Ids are pushed in ascending
// order and allocation pops from the back, so a pool of 4 hands out page 3 first.
void fill_pool(std::unordered_map<uint32_t, Page>& pages,
               std::unordered_map<Residency, std::vector<uint32_t>, ResidencyHash>& free_lists, uint64_t page_size,
               uint64_t num_pages, std::span<const KvLayerConfig> layers, const StorageTypes* storage) {
  support::check_invariant(num_pages <= UINT32_MAX, "page count exceeds the 32-bit page id space");
  pages.reserve(num_pages);
  // Reference to the list inside the map; nothing else is inserted into free_lists while it is in
  // use.
  std::vector<uint32_t>& free = free_lists[Residency::gpu(0)];
  free.reserve(num_pages);
  for (uint64_t i = 0; i < num_pages; ++i) {
    uint32_t id = static_cast<uint32_t>(i);
    pages.emplace(id, Page::create(id, 0, page_size, layers, storage));
    free.push_back(id);
  }
}
}  // namespace

// Builds a table without a lease, so its later growth and migrations are not charged to any
// account. With a config, its page size must agree with the argument and its dimensions must be
// non-zero; without one there are no layers, and pages get no slots even if a storage list is
// passed.
PageTable PageTable::new_general(uint64_t page_size, uint64_t num_pages, std::optional<PageTensorConfig> config,
                                 std::optional<StorageTypes> storage) {
  PageTable t;
  if (config) {
    support::check_invariant(page_size == config->page_size, "page_size must match tensor config");
    support::check_invariant(
        config->page_size != 0 && config->num_layers != 0 && config->num_kv_heads != 0 && config->head_dim != 0,
        "invalid page tensor config");
    t.layer_configs_.assign(config->num_layers, KvLayerConfig{config->num_kv_heads, config->head_dim});
    // Pages of a tensor table always carry slots.
    if (!storage) storage = uniform_storage_types(config->num_layers, config->storage);
  }
  t.storage_types_ = std::move(storage);
  t.tensor_config_ = config;
  t.page_size_ = page_size;
  // The pool is filled from the table's own members, so layer_configs_, storage_types_ and
  // page_size_ have to be set before this call. Pages made later by allocate_page read the same
  // members and therefore get the same layout.
  fill_pool(t.pages_, t.free_lists_, page_size, num_pages, t.layer_configs_,
            t.storage_types_ ? &*t.storage_types_ : nullptr);
  t.gpu_page_capacity_ = num_pages;
  // Ids below num_pages are taken, so the first page made beyond the pool gets num_pages itself.
  t.next_page_id_ = static_cast<uint32_t>(num_pages);
  t.factory_ = host_factory();
  return t;
}

// Plans the size, leases it, fills the pool, then compares the bytes the stores report with the
// plan. A refused lease returns before any page exists. The table takes the lease only at the end,
// once the sizes agree.
tl::expected<PageTable, KvError> PageTable::build(uint64_t page_size, KvStorageType storage,
                                                  std::vector<KvLayerConfig> layers, uint64_t num_pages,
                                                  std::shared_ptr<LeaseAccounting> accounting, MemoryTier tier,
                                                  uint64_t request_tag) {
  StorageTypes types = uniform_storage_types(layers.size(), storage);
  uint64_t planned = planned_pool_bytes(page_size, num_pages, layers, &types);
  // UINT64_MAX is the saturated result and is read as overflow. Both cases are reported as an
  // invalid request before the accounting is asked for anything.
  if (planned == UINT64_MAX || num_pages > UINT32_MAX) {
    return tl::unexpected(KvError::pool_not_leased(ostrel::memory::MemoryRequestError::InvalidRequest{
        std::string(ostrel::memory::memory_tier_name(tier)), planned,
        planned == UINT64_MAX ? "the planned KV pool size overflows 64 bits"
                              : "the KV page count exceeds the 32-bit page id space"}));
  }
  const ostrel::memory::TierAccount account(std::move(accounting), request_tag, MemoryKind::kv_cache(), tier);
  auto lease = account.try_lease(planned);
  if (!lease) return tl::unexpected(KvError::pool_not_leased(lease.error()));
  support::check_invariant(!layers.empty(), "layer_configs must be non-empty");
  for (const auto& l : layers) {
    support::check_invariant(l.num_kv_heads != 0 && l.head_dim != 0, "invalid per-layer tensor config");
  }
  PageTable t;
  // Reads layers, so it must come before the move on the next line. The config holds the
  // dimensions of layer 0 only; layer_configs_ is the source for layers that differ.
  t.tensor_config_ = PageTensorConfig{layers.size(), layers[0].num_kv_heads, layers[0].head_dim, page_size, storage};
  t.layer_configs_ = std::move(layers);
  t.storage_types_ = std::move(types);
  t.page_size_ = page_size;
  fill_pool(t.pages_, t.free_lists_, page_size, num_pages, t.layer_configs_, &*t.storage_types_);
  t.gpu_page_capacity_ = num_pages;
  t.next_page_id_ = static_cast<uint32_t>(num_pages);
  t.factory_ = host_factory();
  uint64_t actual = 0;
  for (const auto& [id, p] : t.pages_) actual = sat_add(actual, p.store->byte_size());
  // On this return t is destroyed before lease, because it was declared later, so the pages go
  // before the lease that covers them.
  if (actual != planned) return tl::unexpected(KvError::pool_size_mismatch(planned, actual));
  t.pool_lease_ = std::move(*lease);
  return t;
}

// ---- helpers ----

tl::expected<PoolLease, ostrel::memory::MemoryRequestError> PageTable::sibling_lease(uint64_t bytes) const {
  const PoolLease& owner = *pool_lease_;
  return ostrel::memory::TierAccount(owner.accounting(), owner.owner(), owner.role(), owner.tier()).try_lease(bytes);
}

Page* PageTable::find(uint32_t id) {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

const Page* PageTable::find(uint32_t id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

const Page* PageTable::page(uint32_t id) const { return find(id); }

// Sorted because the map's iteration order is unspecified, which gives callers a stable listing.
std::vector<uint32_t> PageTable::page_ids() const {
  std::vector<uint32_t> ids;
  ids.reserve(pages_.size());
  for (const auto& [id, p] : pages_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The clock advances before it is copied, so stamps start at 1 and each is newer than those before
// it. A page that was never stamped keeps 0 and counts as the oldest.
void PageTable::stamp(Page& p) {
  clock_ += 1;
  p.last_used = clock_;
}

// Publishes the table's own counts as absolute values, so calling it again without a change has no
// effect. The active and shared page counts are not covered here; they move by single steps
// through the four helpers below.
void PageTable::sync_counters() {
  if (!stats_) return;
  stats_->allocations.store(counters_.allocations, std::memory_order_relaxed);
  stats_->allocation_failures.store(counters_.allocation_failures, std::memory_order_relaxed);
  stats_->releases.store(counters_.releases, std::memory_order_relaxed);
  stats_->demotions.store(counters_.demotions, std::memory_order_relaxed);
  stats_->fifth.store(counters_.fifth, std::memory_order_relaxed);
}

void PageTable::stats_add_active() {
  if (stats_) stats_->active_pages.fetch_add(1, std::memory_order_relaxed);
}
void PageTable::stats_sub_active() {
  if (stats_) sat_dec(stats_->active_pages);
}
void PageTable::stats_add_shared() {
  if (stats_) stats_->shared_pages.fetch_add(1, std::memory_order_relaxed);
}
void PageTable::stats_sub_shared() {
  if (stats_) sat_dec(stats_->shared_pages);
}

// Counts held pages on any GPU device by scanning the whole pool. Free pages do not count against
// gpu_page_capacity_, and a demoted page stops counting although it is still held.
uint64_t PageTable::in_use_gpu_count() const {
  uint64_t n = 0;
  for (const auto& [id, p] : pages_) {
    if (p.ref_count > 0 && p.store->residency().is_gpu()) ++n;
  }
  return n;
}

std::vector<uint32_t> PageTable::free_list(Residency residency) const {
  auto it = free_lists_.find(residency);
  return it == free_lists_.end() ? std::vector<uint32_t>{} : it->second;
}

uint64_t PageTable::free_page_count(Residency residency) const {
  auto it = free_lists_.find(residency);
  return it == free_lists_.end() ? 0 : it->second.size();
}

// ---- pool ----

std::pair<bool, uint32_t> PageTable::allocate_page(Residency r) { return allocate_page(r, false); }

// Tries the free list of r first; only a GPU request may go on to create a page. The returned page
// has one reference, filled 0 and a fresh stamp. On failure the id is 0, which is also a valid
// page id, so callers must look at the flag.
std::pair<bool, uint32_t> PageTable::allocate_page(Residency r, bool growth_leased) {
  // The bytes of a page made beyond the pool, once the pool's lease holds them.
  uint64_t grown = 0;
  auto fail = [&]() -> std::pair<bool, uint32_t> {
    // Growth absorbed into the pool lease during this call is handed back, or the lease would go
    // on paying for a page that was not made. When the caller holds the growth lease, grown stays
    // 0 and that lease is left alone.
    if (grown > 0) pool_lease_->release_bytes(grown);
    sat_inc(counters_.allocation_failures);
    sync_counters();
    return {false, 0};
  };
  auto succeed = [&](uint32_t id) -> std::pair<bool, uint32_t> {
    stats_add_active();
    sat_inc(counters_.allocations);
    sync_counters();
    return {true, id};
  };
  if (r.is_gpu() && free_page_count(r) == 0) {
    // Without a free page the pool makes one more, and a demoted page keeps
    // its memory: a governed pool leases the new page before anything
    // moves, so that no page lives outside the ledger and a refusal
    // changes nothing.
    if (pool_lease_ && !growth_leased) {
      const uint64_t bytes =
          planned_pool_bytes(page_size_, 1, layer_configs_, storage_types_ ? &*storage_types_ : nullptr);
      auto growth = sibling_lease(bytes);
      if (!growth || !pool_lease_->absorb_sibling(std::move(*growth))) return fail();
      grown = bytes;
    }
    // Pages taken from a free list may leave more in-use pages on Gpu than
    // the capacity allows, so demote until there is room, not just once:
    // one demotion could leave the allocation failing while pages can still
    // move.
    while (in_use_gpu_count() >= gpu_page_capacity_) {
      if (!demote_lru_page(std::nullopt)) return fail();
    }
  }
  // Demotion above does not refill this list: its victims are still held and move to the CPU. A
  // GPU request that found no free page therefore passes by here and creates a new one below.
  if (auto it = free_lists_.find(r); it != free_lists_.end() && !it->second.empty()) {
    uint32_t id = it->second.back();
    it->second.pop_back();
    Page* p = find(id);
    support::check_invariant(p != nullptr, "free list names a page the pool does not hold");
    p->ref_count = 1;
    p->filled = 0;
    // The store is cleared on reuse as well as on release, so the new holder starts from an empty
    // page.
    p->store->clear();
    stamp(*p);
    return succeed(id);
  }
  if (!r.is_gpu() || in_use_gpu_count() >= gpu_page_capacity_) return fail();
  uint32_t id = next_page_id_;
  if (pages_.count(id) != 0) return fail();  // the id space is used up
  // The counter stops at UINT32_MAX instead of wrapping to 0. That last id can be used once;
  // afterwards the lookup above finds it taken and the allocation fails.
  if (next_page_id_ != UINT32_MAX) next_page_id_ += 1;
  Page p = Page::create(id, r.device, page_size_, layer_configs_, storage_types_ ? &*storage_types_ : nullptr);
  p.ref_count = 1;
  stamp(p);
  pages_.emplace(id, std::move(p));
  return succeed(id);
}

// Only the step from one reference to two makes a page shared, so the shared count rises there and
// not on later retains. The count stops at UINT32_MAX.
bool PageTable::retain_page(uint32_t id) {
  Page* p = find(id);
  if (p == nullptr || p->ref_count == 0) return false;
  uint32_t old = p->ref_count;
  if (p->ref_count != UINT32_MAX) p->ref_count += 1;
  stamp(*p);
  if (old == 1) stats_add_shared();
  return true;
}

void PageTable::touch_page(uint32_t id) {
  if (Page* p = find(id)) stamp(*p);
}

// Taking a page from 3 references to 2 changes just the count, from 2 to 1 also ends its sharing,
// and from 1 to 0 frees it. Only that last step adds to the releases counter.
tl::expected<void, KvError> PageTable::release_page(uint32_t id) {
  Page* p = find(id);
  if (p == nullptr) return {};
  if (p->ref_count == 0) return tl::unexpected(KvError::page_already_free(id));
  uint32_t old = p->ref_count;
  p->ref_count = old - 1;
  if (old > 1) {
    if (p->ref_count == 1) stats_sub_shared();
    sync_counters();
    return {};
  }
  p->filled = 0;
  p->store->clear();
  // The page joins the list of the residency it has now, so one freed after a demotion serves CPU
  // requests, not GPU ones. It goes to the back and is the next to be reused there.
  free_lists_[p->store->residency()].push_back(id);
  sat_inc(counters_.releases);
  stats_sub_active();
  sync_counters();
  return {};
}

void PageTable::release_listed(std::span<const uint32_t> pages) {
  // The listed references are held by construction; a page already freed
  // elsewhere is left alone rather than freed twice.
  for (uint32_t id : pages) (void)release_page(id);
}

// Scans for the held GPU page with the smallest stamp, leaving out spare. Free pages are passed
// over: they are listed under their residency, and moving one would make its list entry wrong.
std::optional<uint32_t> PageTable::lru_candidate(std::optional<uint32_t> spare) const {
  std::optional<uint32_t> best;
  uint64_t best_used = 0;
  for (const auto& [id, p] : pages_) {
    if (p.ref_count == 0 || !p.store->residency().is_gpu() || (spare && *spare == id)) continue;
    if (!best || p.last_used < best_used) {
      best = id;
      best_used = p.last_used;
    }
  }
  return best;
}

// Moves one page to the CPU and returns its id. Only the store is replaced: the id, reference
// count, contents and stamp stay, so sequences that hold the page need no update.
tl::expected<uint32_t, KvError> PageTable::demote_lru_page(std::optional<uint32_t> spare) {
  auto victim = lru_candidate(spare);
  if (!victim) return tl::unexpected(KvError::out_of_memory(1, 0));
  if (auto m = migrate_page(*victim, Residency::cpu()); !m) return tl::unexpected(m.error());
  sat_inc(counters_.demotions);
  sync_counters();
  return *victim;
}

// Brings a held page back to the GPU and stamps it, making it the newest in demotion order. The
// page is passed as spare so that making room for it cannot pick it as the victim.
tl::expected<void, KvError> PageTable::ensure_gpu_resident(uint32_t id) {
  Page* p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  if (p->store->residency().is_gpu()) {
    stamp(*p);
    return {};
  }
  if (gpu_page_capacity_ == 0) return tl::unexpected(KvError::out_of_memory(1, 0));
  if (in_use_gpu_count() >= gpu_page_capacity_) {
    if (auto d = demote_lru_page(id); !d) return tl::unexpected(d.error());
  }
  if (auto m = migrate_page(id, Residency::gpu(0)); !m) return tl::unexpected(m.error());
  p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  stamp(*p);
  return {};
}

// Records what allocate_page is about to change, and must run before it. It has to predict that
// allocation exactly: the page at the back of the GPU free list or, with none free, the pages that
// will be demoted. Any change to how allocate_page chooses must be repeated here. A refused lease
// returns with the table unchanged.
tl::expected<PageTable::CopySnapshot, KvError> PageTable::begin_page_copy(uint32_t id) {
  CopySnapshot snap;
  const Page* src = find(id);
  if (src == nullptr) return tl::unexpected(KvError::page_not_found(id));
  uint64_t src_bytes = src->store->byte_size();
  // Memory the copy holds beyond the pool: the demoted stores kept for a
  // rollback. A free page that takes the copy is the pool's own memory, and
  // the copy goes straight into it, so copying into one needs nothing more;
  // leasing it again would refuse every copy of a pool that its budget
  // filled.
  uint64_t transient = 0;
  auto free_it = free_lists_.find(Residency::gpu(0));
  bool has_free = free_it != free_lists_.end() && !free_it->second.empty();
  if (has_free) {
    const Page* reused = find(free_it->second.back());
    support::check_invariant(reused != nullptr, "free list names a page the pool does not hold");
    // The resident flag lets a rollback take memory away again from a page that had none before
    // the copy.
    snap.reused = ReusedPage{reused->id, reused->last_used, reused->store->resident_bytes() != 0};
  } else if (uint64_t in_use = in_use_gpu_count(); in_use >= gpu_page_capacity_) {
    // The allocation demotes least recently used pages until one fits.
    std::vector<std::pair<uint64_t, uint32_t>> order;
    for (const auto& [pid, p] : pages_) {
      if (p.ref_count > 0 && p.store->residency().is_gpu()) order.emplace_back(p.last_used, pid);
    }
    // Demotion runs until the in-use count is below the capacity. With 5 pages in use and a
    // capacity of 4 that takes 5 - 4 + 1 = 2 demotions, leaving 3 and room for the new page. The
    // number of candidates caps it.
    size_t count = std::min<size_t>(order.size(), static_cast<size_t>(in_use - gpu_page_capacity_ + 1));
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(count), order.end());
    for (size_t i = 0; i < count; ++i) {
      const Page* v = find(order[i].second);
      // A clone is needed because demotion replaces the page's store; the rollback puts this one
      // back.
      snap.demoted.emplace_back(order[i].second, v->store->clone_box());
      transient = sat_add(transient, v->store->byte_size());
    }
  }
  snap.free_lists = free_lists_;
  snap.counters = counters_;
  snap.clock = clock_;
  snap.next_page_id = next_page_id_;
  if (pool_lease_) {
    // Without a free page the pool grows by one page beyond its lease.
    uint64_t growth = has_free ? 0 : src_bytes;
    if (growth > 0) {
      auto g = sibling_lease(growth);
      if (!g) return tl::unexpected(KvError::migration_pressure(g.error()));
      snap.growth = std::move(*g);
    }
    if (transient > 0) {
      auto t = sibling_lease(transient);
      if (!t) return tl::unexpected(KvError::migration_pressure(t.error()));
      snap.transient = std::move(*t);
    }
  }
  return snap;
}

// Merges the growth lease into the pool's, after which the new page is part of the pool's own
// memory. There is nothing to merge when the copy took a free page or the pool has no lease.
tl::expected<void, KvError> PageTable::commit_page_growth(CopySnapshot& snap) {
  if (!snap.growth) return {};
  if (!pool_lease_) {
    return tl::unexpected(KvError::migration_lease_invariant("governed growth lost its owning pool lease"));
  }
  PoolLease growth = std::move(*snap.growth);
  snap.growth.reset();
  if (auto r = pool_lease_->absorb_sibling(std::move(growth)); !r) {
    return tl::unexpected(KvError::migration_pressure(r.error()));
  }
  return {};
}

// Undoes the allocation and the demotions it caused. It consumes the snapshot by moving its free
// lists and stores out, so it can run once per snapshot. Sequence tables and the source page's
// reference count are not restored, so callers must not have changed them yet.
tl::expected<void, KvError> PageTable::rollback_page_copy(CopySnapshot& snap, uint32_t new_page) {
  if (snap.reused) {
    // Back to the free page it was: cleared, unheld, with its old stamp,
    // and without memory again if it had none.
    Page* p = find(new_page);
    support::check_invariant(p != nullptr && p->id == snap.reused->id, "copy-on-write reused another page");
    p->ref_count = 0;
    p->filled = 0;
    p->last_used = snap.reused->last_used;
    p->store->clear();
    if (!snap.reused->resident) (void)p->store->release_memory();
  } else {
    pages_.erase(new_page);
  }
  free_lists_ = std::move(snap.free_lists);
  counters_ = snap.counters;
  clock_ = snap.clock;
  next_page_id_ = snap.next_page_id;
  tl::expected<void, KvError> result;
  // A missing page does not stop the loop: the first such error is kept and the remaining stores
  // are still put back.
  for (auto& [pid, store] : snap.demoted) {
    if (Page* d = find(pid)) {
      d->store = std::move(store);
    } else if (result) {
      result = tl::unexpected(KvError::page_not_found(pid));
    }
  }
  // Takes back the active page that allocate_page added. The counters were restored above and are
  // published again here.
  stats_sub_active();
  sync_counters();
  return result;
}

// Returns a page at this index that the sequence alone holds and that is on the GPU. One past the
// end appends a page, an unshared page is brought to the GPU in place, and a shared one is
// replaced by a private copy. With page_size 16 and 2 pages, index 2 appends, while index 3 is
// refused with position 48 against an end of 32.
tl::expected<uint32_t, KvError> PageTable::ensure_writable_page(uint64_t seq, uint64_t index) {
  auto sit = sequences_.find(seq);
  if (sit == sequences_.end()) return tl::unexpected(KvError::sequence_not_found(seq));
  uint64_t n = sit->second.pages.size();
  if (index > n) {
    return tl::unexpected(KvError::invalid_position(sat_mul(index, page_size_), sat_mul(n, page_size_)));
  }
  if (index == n) {
    auto [ok, id] = allocate_page(Residency::gpu(0));
    if (!ok) return tl::unexpected(KvError::out_of_memory(1, free_page_count(Residency::gpu(0))));
    sequences_[seq].pages.push_back(id);
    return id;
  }
  uint32_t id = sit->second.pages[index];
  Page* p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  if (p->ref_count < 2) {
    if (auto r = ensure_gpu_resident(id); !r) return tl::unexpected(r.error());
    return id;
  }
  // Shared: copy on write inside a transaction that can be undone. The
  // transaction holds the growth's lease until the copy commits.
  auto snap = begin_page_copy(id);
  if (!snap) return tl::unexpected(snap.error());
  // When the snapshot already leased the growth, allocate_page is told so and does not lease the
  // same page twice.
  auto [ok, fresh] = allocate_page(Residency::gpu(0), snap->growth.has_value());
  if (!ok) return tl::unexpected(KvError::out_of_memory(1, free_page_count(Residency::gpu(0))));
  auto fail = [&](KvError e) -> tl::expected<uint32_t, KvError> {
    if (auto r = rollback_page_copy(*snap, fresh); !r) return tl::unexpected(r.error());
    return tl::unexpected(std::move(e));
  };
  // Both pages are looked up again because the allocation may have demoted the source and replaced
  // its store.
  if (auto c = find(id)->store->copy_to(*find(fresh)->store); !c) return fail(c.error());
  find(fresh)->filled = find(id)->filled;
  // The lease is committed before the sequence is switched to the copy and the old reference is
  // released. Up to here a failure can still be rolled back; neither of those two later steps is
  // covered by the snapshot.
  if (auto g = commit_page_growth(*snap); !g) return fail(g.error());
  sequences_[seq].pages[index] = fresh;
  (void)release_page(id);
  return fresh;
}

uint64_t PageTable::resident_bytes() const {
  uint64_t total = 0;
  for (const auto& [id, p] : pages_) total = sat_add(total, p.store->resident_bytes());
  return total;
}

// Walks each list from the front, while allocation takes from the back, so within a list the pages
// due for reuse soonest lose their memory last. Whole pages are given back, so the result can pass
// the target: pages of 64 bytes with a target of 100 give 128.
uint64_t PageTable::release_free_memory(uint64_t target) {
  uint64_t released = 0;
  for (const auto& [residency, ids] : free_lists_)
    for (uint32_t id : ids) {
      if (released >= target) return released;
      if (Page* p = find(id)) released = sat_add(released, p->store->release_memory());
    }
  return released;
}

uint64_t PageTable::prefault_free_pages(Residency residency, uint64_t count, uint64_t max_bytes) {
  auto it = free_lists_.find(residency);
  if (it == free_lists_.end()) return 0;
  uint64_t backed = 0;
  const std::vector<uint32_t>& ids = it->second;
  // Goes from the back, in the order allocation will pop. The loop header lowers count on continue
  // too, so a skipped page uses up one of the count.
  for (auto id = ids.rbegin(); id != ids.rend() && count > 0; ++id, --count) {
    Page* p = find(*id);
    if (p == nullptr || p->store->resident_bytes() != 0) continue;
    // Stops at the first page that would pass the limit. With pages of 40 bytes and max_bytes 100,
    // two are backed, since a third would make 120.
    if (sat_add(backed, p->store->byte_size()) > max_bytes) break;
    backed = sat_add(backed, p->store->prefault());
  }
  return backed;
}

// ---- stores ----

tl::expected<void, KvError> PageTable::write_row(uint32_t id, uint64_t page_size, uint64_t head_dim, uint64_t tensor,
                                                 uint64_t head, uint64_t token_offset, std::span<const float> source) {
  support::check_invariant(source.size() == head_dim, "row must hold head_dim values");
  // A single row needs no head or row stride, so both are 0; dim_stride 1 marks the values as
  // contiguous.
  return write_rows(id, page_size, tensor, head, token_offset, 1, KvRowSource{source.data(), 1, head_dim, 0, 0, 1});
}

// Encodes rows in the tensor's storage type, chosen by its slot. page_size acts as the stride
// between heads and must be the one the page was built with. Neither filled nor the use stamp
// changes here.
tl::expected<void, KvError> PageTable::write_rows(uint32_t id, uint64_t page_size, uint64_t tensor, uint64_t head,
                                                  uint64_t token_offset, uint64_t count, const KvRowSource& source) {
  Page* p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  auto slices = p->store->host_slices_mut();
  if (!slices) return tl::unexpected(KvError::page_not_host_addressable(id));
  support::check_invariant(tensor < p->slots.size(), "tensor index outside the page's slots");
  const PageSlot& slot = p->slots[tensor];
  const uint64_t head_dim = source.head_dim;
  // Rows are ordered by head, then token. With page_size 16, head 2 and token 3 the row is 2 * 16
  // + 3 = 35, and with head_dim 8 its values start 280 elements into the tensor. read_rows does
  // the same arithmetic, and the two must stay in step.
  const uint64_t row = head * page_size + token_offset;
  const uint64_t base = head_dim * row;
  // Compares by subtraction because offset + n could wrap; size - offset is evaluated only once
  // offset is known to fit.
  auto in_range = [](uint64_t offset, uint64_t n, size_t size) { return offset <= size && n <= size - offset; };
  std::vector<float> gathered;
  // Row i of the source as head_dim contiguous values.
  auto row_values = [&](uint64_t i) -> std::span<const float> {
    const float* at = source.data + i * source.row_stride;
    // Contiguous rows are passed on without a copy. Strided ones are collected in gathered, which
    // the next call overwrites, so a returned span is good for one row only.
    if (source.dim_stride == 1) return {at, head_dim};
    gathered.resize(head_dim);
    for (uint64_t d = 0; d < head_dim; ++d) gathered[d] = at[d * source.dim_stride];
    return gathered;
  };
  switch (slot.storage) {
    case KvStorageType::F32: {
      support::check_invariant(in_range(slot.f32_offset + base, count * head_dim, slices->data.size()),
                               "row outside the page store");
      float* out = slices->data.data() + slot.f32_offset + base;
      // When source rows are packed exactly as in the store, the whole run is one copy.
      if (source.dim_stride == 1 && source.row_stride == head_dim) {
        std::copy_n(source.data, count * head_dim, out);
        return {};
      }
      for (uint64_t i = 0; i < count; ++i) {
        auto values = row_values(i);
        std::copy(values.begin(), values.end(), out + i * head_dim);
      }
      return {};
    }
    case KvStorageType::Int8: {
      support::check_invariant(slot.scale_offset + row + count <= slices->quant_scales.size() &&
                                   in_range(slot.int8_offset + base, count * head_dim, slices->quantized_data.size()),
                               "row outside the page store");
      // Each row is quantised on its own: the codes go into the subspan and the returned scale
      // into that row's scale entry, which read_rows multiplies back in.
      for (uint64_t i = 0; i < count; ++i)
        slices->quant_scales[slot.scale_offset + row + i] = quantize_row_int8(
            row_values(i), slices->quantized_data.subspan(slot.int8_offset + base + i * head_dim, head_dim));
      return {};
    }
    case KvStorageType::Fp8E4m3fn:
    case KvStorageType::Fp8E5m2: {
      support::check_invariant(slot.scale_offset + row + count <= slices->quant_scales.size() &&
                                   in_range(slot.fp8_offset + base, count * head_dim, slices->fp8_data.size()),
                               "row outside the page store");
      for (uint64_t i = 0; i < count; ++i)
        slices->quant_scales[slot.scale_offset + row + i] = quantize_row_fp8(
            row_values(i), slices->fp8_data.subspan(slot.fp8_offset + base + i * head_dim, head_dim), slot.storage);
      return {};
    }
  }
  return {};
}

tl::expected<float, KvError> PageTable::read_element(uint32_t id, uint64_t page_size, uint64_t head_dim,
                                                     uint64_t tensor, uint64_t head, uint64_t token_offset,
                                                     uint64_t dim) const {
  support::check_invariant(dim < head_dim, "element outside its row");
  // Decodes the whole row to return one value, which keeps a single decoding path but makes this
  // costly in a loop; read_rows suits bulk reads.
  std::vector<float> row(head_dim);
  if (auto r = read_rows(id, page_size, head_dim, tensor, head, token_offset, 1, row.data()); !r)
    return tl::unexpected(r.error());
  return row[dim];
}

tl::expected<void, KvError> PageTable::read_rows(uint32_t id, uint64_t page_size, uint64_t head_dim, uint64_t tensor,
                                                 uint64_t head, uint64_t token_offset, uint64_t count,
                                                 float* out) const {
  const Page* p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  auto slices = p->store->host_slices();
  if (!slices) return tl::unexpected(KvError::page_not_host_addressable(id));
  support::check_invariant(tensor < p->slots.size(), "tensor index outside the page's slots");
  const PageSlot& slot = p->slots[tensor];
  auto in_range = [](uint64_t offset, uint64_t n, size_t size) { return offset <= size && n <= size - offset; };
  const uint64_t row = head * page_size + token_offset;
  const uint64_t first = head_dim * row, n = head_dim * count;
  // A quantised row is its codes decoded, times the row's scale.
  auto scaled_rows = [&](const auto* codes, auto decode) {
    for (uint64_t r = 0; r < count; ++r) {
      const float scale = slices->quant_scales[slot.scale_offset + row + r];
      for (uint64_t i = 0; i < head_dim; ++i) out[r * head_dim + i] = scale * decode(codes[r * head_dim + i]);
    }
  };
  switch (slot.storage) {
    case KvStorageType::F32:
      support::check_invariant(in_range(slot.f32_offset + first, n, slices->data.size()), "rows outside the page store");
      std::copy_n(slices->data.data() + slot.f32_offset + first, n, out);
      return {};
    case KvStorageType::Int8:
      support::check_invariant(in_range(slot.int8_offset + first, n, slices->quantized_data.size()) &&
                                   in_range(slot.scale_offset + row, count, slices->quant_scales.size()),
                               "rows outside the page store");
      scaled_rows(slices->quantized_data.data() + slot.int8_offset + first,
                  [](int8_t q) { return static_cast<float>(q); });
      return {};
    case KvStorageType::Fp8E4m3fn:
    case KvStorageType::Fp8E5m2:
      support::check_invariant(in_range(slot.fp8_offset + first, n, slices->fp8_data.size()) &&
                                   in_range(slot.scale_offset + row, count, slices->quant_scales.size()),
                               "rows outside the page store");
      scaled_rows(slices->fp8_data.data() + slot.fp8_offset + first,
                  [&](uint8_t q) { return fp8_decode(q, slot.storage); });
      return {};
  }
  return {};
}

// Builds a second store at the target, copies into it and swaps it in last, so a failure at any
// earlier step leaves the page with its old store and contents. A page already at the target
// reports 0 bytes moved.
tl::expected<MigrationReport, KvError> PageTable::migrate_page(uint32_t id, Residency target) {
  std::shared_ptr<const PageStoreFactory> factory = factory_;
  Page* p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  if (p->store->residency() == target) return MigrationReport{target, target, 0};
  // Old and new store exist side by side during the copy, so the target's bytes are leased for
  // that time, before the new store is created.
  uint64_t transient_bytes = factory->layout_bytes(target, p->layout);
  std::optional<PoolLease> transient;  // given back when the migration ends
  if (pool_lease_) {
    auto t = sibling_lease(transient_bytes);
    if (!t) return tl::unexpected(KvError::migration_pressure(t.error()));
    transient = std::move(*t);
  }
  p = find(id);
  if (p == nullptr) return tl::unexpected(KvError::page_not_found(id));
  if (p->store->residency() == target) return MigrationReport{target, target, 0};
  // Lists each storage type once, in slot order, for use in the failure message.
  std::string types;
  if (p->slots.empty()) {
    types = "bookkeeping-only";
  } else {
    std::vector<KvStorageType> seen;
    for (const auto& s : p->slots) {
      if (std::find(seen.begin(), seen.end(), s.storage) != seen.end()) continue;
      if (!seen.empty()) types += ",";
      types += storage_type_name(s.storage);
      seen.push_back(s.storage);
    }
  }
  Residency from = p->store->residency();
  auto wrap = [&](const KvError& e) {
    return KvError::state_migration_failed(id, types, factory->name(), from, target, e.message());
  };
  if (auto c = factory->check_residency(target); !c) return tl::unexpected(wrap(c.error()));
  auto created = factory->create(target, p->layout);
  if (!created) return tl::unexpected(wrap(created.error()));
  // The store's own residency decides which free list the page joins and whether it counts against
  // the GPU capacity, so a store that came out elsewhere is refused.
  if (!((*created)->residency() == target)) {
    return tl::unexpected(wrap(KvError::page_store_wrong_residency(target, (*created)->residency())));
  }
  auto copied = p->store->copy_to(**created);
  if (!copied) return tl::unexpected(wrap(copied.error()));
  p->store = std::move(*created);
  return MigrationReport{from, target, *copied};
}

}  // namespace corvane::kv
