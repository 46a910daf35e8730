/*
 * Sizes and allocates the KV page pools of the target and draft models, and registers mapped
 * memory with the device governor so that it can be reclaimed. Both pools follow the same path:
 * find the cost of one page, plan a page count from the governor's snapshot, then build the table
 * under the model memory plan lock. The target pool additionally receives a mapped allowance and
 * publishes its size in the plan. Later, the governor can ask the registered pool mapping for
 * memory, which gives up free pages before cached prefixes.
 */
#include "corvane/engine/core/kv_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/engine/core/engine_state.h"
#include "support/allocation_note.h"
#include "support/saturating.h"
#include "corvane/ort/profile.h"

namespace corvane::engine {

namespace om = ostrel::memory;

namespace {
// The page count of a table that holds no KV tensors.
constexpr uint64_t kUngovernedPages = 1024;
// The lease tag of the target model's pool, also the owner token of its
// mapped allowance, and the draft model's.
constexpr uint64_t kTargetPoolTag = 1;
constexpr uint64_t kDraftPoolTag = 3;

// Rounds up without forming a + b - 1, which could overflow; 7 over 4 gives 1 + 1 = 2. The divisor
// must not be zero, so the caller clamps it to at least 1.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// As many pages as the budget allows, no more than one sequence of the
// token limit needs, and at least one.
uint64_t plan_pool_pages(uint64_t bytes_per_page, uint64_t budget_bytes, uint64_t token_limit, uint64_t page_size) {
  // A zero page cost means there is nothing to budget, and it would otherwise be the divisor
  // below.
  if (bytes_per_page == 0) return kUngovernedPages;
  const uint64_t needed = ceil_div(token_limit, std::max<uint64_t>(page_size, 1));
  // With 4096 tokens and 16 per page, 256 pages are needed; a budget worth 100 pages gives 100,
  // and one worth 1000 gives 256. A budget below one page still plans one, leaving it to the build
  // to succeed or fail.
  return std::max<uint64_t>(std::min(budget_bytes / bytes_per_page, needed), 1);
}
}  // namespace

// Returns the table together with its mapped allowance. Without a bridge the table is ungoverned
// and the allowance is null, so callers must handle a null holder.
EngineResult<TargetPool> check_kv_pool_fits_budget(const EngineConfig& config, uint64_t token_limit,
                                                   const std::optional<KvBridge>& bridge,
                                                   const governor::EngineMemorySetup& memory) {
  CORVANE_PROFILE_SPAN(span, "engine.kv_cache_alloc");
  if (!bridge) {
    if (span.tracing()) {
      span.add_attribute("page_size", std::to_string(config.page_size));
      span.add_attribute("num_gpu_pages", std::to_string(kUngovernedPages));
    }
    return TargetPool{kv::PageTable::new_ungoverned(config.page_size, kUngovernedPages), nullptr};
  }
  // One config is repeated for all layers, which holds because kv_port_pairs rejects a layer whose
  // geometry differs from layer 0.
  const std::vector<kv::KvLayerConfig> layers(bridge->layers.size(), kv::KvLayerConfig{bridge->heads, bridge->head_dim});
  const kv::KvStorageType storage = config.kv_quantized ? kv::KvStorageType::Int8 : kv::KvStorageType::F32;
  const kv::StorageTypes types = kv::uniform_storage_types(layers.size(), storage);
  // Planning a pool of a single page gives the per-page cost for the chosen storage type across
  // all layers.
  const uint64_t bytes_per_page = kv::PageTable::planned_pool_bytes(config.page_size, 1, layers, &types);
  const auto snapshot = memory.governor->snapshot();
  const uint64_t kv_budget_bytes = snapshot.budget.available_bytes;
  // The tighter of the host limit and the available budget bounds the pool.
  const uint64_t pages = plan_pool_pages(bytes_per_page, std::min(snapshot.limits.host, kv_budget_bytes), token_limit,
                                         config.page_size);
  // The strings are built only when a trace is being recorded.
  if (span.tracing()) {
    span.add_attribute("page_size", std::to_string(config.page_size));
    span.add_attribute("num_gpu_pages", std::to_string(pages));
    span.add_attribute("kv_budget_bytes", std::to_string(kv_budget_bytes));
    span.add_attribute("layers", std::to_string(layers.size()));
  }
  // Shared by the build and each allowance step, so a failure at any of them reports the same pool
  // size and budget.
  auto refused = [&](const std::string& cause) {
    return tl::unexpected(BoxedError::text(cause).context(fmt::format(
        "cannot allocate the KV page pool: {} page(s) of {} token(s) across {} layer(s) do not fit the {} byte KV "
        "budget; lower the context length, raise the device limit, or use a smaller KV precision",
        pages, config.page_size, layers.size(), kv_budget_bytes)));
  };
  auto accounting = std::make_shared<governor::KvLedgerAdapter>(std::string("target KV pool"),
                                                                memory.memory.device.governor, memory.memory.local);
  // Held until the function returns, so the build, the allowance growth and the published size
  // form one step for other holders of this lock. plan_locked below takes the lock as its
  // argument.
  auto lock = memory.model_memory_plan_lock();
  // The byte figure saturates instead of wrapping, so a huge plan cannot be described as a small
  // one.
  auto table = support::while_allocating(
      fmt::format("the KV page pool, {} page(s) of {} token(s) across {} layer(s)", pages, config.page_size,
                  layers.size()),
      support::saturating_mul(bytes_per_page, pages),
      [&] {
        return kv::PageTable::build(config.page_size, storage, layers, pages, accounting, om::MemoryTier::Device,
                                    kTargetPoolTag);
      },
      "lower the context length or the host memory limit, or use a smaller KV precision");
  if (!table) return refused(table.error().message());
  // The built pool is address space only: a page takes physical memory when
  // first written. Its mapped allowance grows to the whole pool before any
  // page is, and the growth is final at once. (Requested before the lease,
  // the growth in flight would hold the very bytes the lease needs.)
  const uint64_t planned = table->pool_lease()->bytes();
  // The allowance starts at zero bytes and carries the same tag as the pool's lease; the request
  // and commit below raise it to the full size.
  auto holder = accounting->reserve_mapped_allowance(om::MemoryTier::Device, 0, om::MemoryKind::kv_cache(),
                                                     kTargetPoolTag);
  if (!holder) return refused(holder.error().message());
  auto growth = accounting->request_mapped_growth(*holder, planned);
  if (!growth) return refused(growth.error().message());
  // Committing consumes the growth, hence the move. It commits exactly the amount requested,
  // leaving no part of the request outstanding.
  if (auto committed = std::move(*growth).commit(planned); !committed) return refused(committed.error().message());
  // The release store lets a reader that loads this value with acquire ordering also see what was
  // written before it.
  memory.plan_locked(lock).kv_pool_bytes->store(table->pool_lease()->bytes(), std::memory_order_release);
  return TargetPool{std::move(*table), std::move(*holder)};
}

// Differs from the target pool in three ways: storage is F32 whatever kv_quantized says, no mapped
// allowance is set up, and the pool size is not stored in the memory plan.
EngineResult<kv::PageTable> check_draft_kv_pool_fits_budget(const EngineConfig& config, uint64_t token_limit,
                                                            const std::optional<KvBridge>& bridge,
                                                            const governor::EngineMemorySetup& memory) {
  if (!bridge) return kv::PageTable::new_ungoverned(config.page_size, kUngovernedPages);
  const std::vector<kv::KvLayerConfig> layers(bridge->layers.size(), kv::KvLayerConfig{bridge->heads, bridge->head_dim});
  const kv::StorageTypes types = kv::uniform_storage_types(layers.size(), kv::KvStorageType::F32);
  const uint64_t bytes_per_page = kv::PageTable::planned_pool_bytes(config.page_size, 1, layers, &types);
  // Takes its own snapshot, so the plan reflects what is available at this moment and not the
  // figures used for the target pool.
  const auto snapshot = memory.governor->snapshot();
  const uint64_t pages = plan_pool_pages(bytes_per_page, std::min(snapshot.limits.host, snapshot.budget.available_bytes),
                                         token_limit, config.page_size);
  auto accounting = std::make_shared<governor::KvLedgerAdapter>(std::string("draft KV pool"),
                                                                memory.memory.device.governor, memory.memory.local);
  // The same plan lock as the target pool's, so the two builds cannot overlap.
  auto lock = memory.model_memory_plan_lock();
  auto table = support::while_allocating(
      fmt::format("the draft model's KV page pool, {} page(s) of {} token(s) across {} layer(s)", pages,
                  config.page_size, layers.size()),
      support::saturating_mul(bytes_per_page, pages), [&] {
        return kv::PageTable::build(config.page_size, kv::KvStorageType::F32, layers, pages, accounting,
                                    om::MemoryTier::Device, kDraftPoolTag);
      });
  if (!table)
    return tl::unexpected(BoxedError::text(table.error().message())
                              .context("cannot allocate the draft model's KV page pool within the device KV budget; a "
                                       "draft model needs its own pages alongside the target model's"));
  return std::move(*table);
}

// Returns false once no prefix is left, which is what ends the loop in reclaim. True means an
// entry was dropped, not that memory was freed; the caller measures that separately.
bool drop_oldest_prefix(EngineState& st) {
  if (st.prefix_order.empty()) return false;
  // The front key is needed to take the entry out of the cache, so it is popped only afterwards.
  for (uint32_t page : st.prefix_cache.take(st.prefix_order.front())) (void)st.cache->release_page(page);
  st.prefix_order.pop_front();
  return true;
}

// Reports resident bytes rather than the pool's reserved size, and zero while there is no cache.
uint64_t KvPoolMapping::mapped_bytes() const { return st_.cache ? st_.cache->resident_bytes() : 0; }

// Returns the bytes actually released, which may be less than the target when both free pages and
// prefixes run out. A call from a thread other than the owner releases nothing and returns zero,
// because the engine state is changed here without a lock.
tl::expected<uint64_t, om::MemoryRequestError> KvPoolMapping::reclaim(uint64_t target) {
  if (std::this_thread::get_id() != owner_ || !st_.cache) return uint64_t{0};
  // Free pages first; then the cached prefixes, oldest first, whose pages a
  // later prompt would otherwise reuse.
  uint64_t released = st_.cache->release_free_memory(target);
  while (released < target && drop_oldest_prefix(st_)) released += st_.cache->release_free_memory(target - released);
  return released;
}

// Accounts for the weights as mapped memory: reserve at zero, grow by weight_bytes, commit, then
// register the mapping with the governor.
EngineResult<std::shared_ptr<WeightsMapping>> map_model_weights(uint64_t weight_bytes,
                                                                const governor::EngineMemorySetup& memory) {
  // A null mapping here is a success, meaning no reservation applies to this budget; callers must
  // check for it before use.
  if (!memory.governor->budget().reservation_applied) return std::shared_ptr<WeightsMapping>();
  const auto& device = memory.memory.device.governor;
  auto refused = [](const om::MemoryRequestError& e) {
    return tl::unexpected(
        BoxedError::text(e.message()).context("cannot map the model's weights on the device authority"));
  };
  auto holder = device.reserve_mapped_allowance(om::MemoryTier::Device, 0, om::MemoryKind::weights(),
                                                governor::kWeightsLeaseKind);
  if (!holder) return refused(holder.error());
  auto growth = device.request_mapped_growth(*holder, weight_bytes);
  if (!growth) return refused(growth.error());
  if (auto committed = std::move(*growth).commit(weight_bytes); !committed) return refused(committed.error());
  // The allowance moves into the mapping before registration, so from here on its lifetime follows
  // the mapping's.
  auto mapping = std::make_shared<WeightsMapping>(std::move(*holder));
  if (auto r = device.register_reclaimable(mapping); !r) return refused(r.error());
  return mapping;
}

// The mapping takes over the pool's allowance and works on the engine state passed in, whose cache
// it reads when asked for mapped bytes or a reclaim. If registration fails, the local mapping is
// dropped and the error is returned with context.
EngineResult<std::shared_ptr<KvPoolMapping>> register_kv_pool_mapping(EngineState& st,
                                                                      std::shared_ptr<om::MappedAllowance> holder,
                                                                      const governor::EngineMemorySetup& memory) {
  auto mapping = std::make_shared<KvPoolMapping>(st, std::move(holder));
  if (auto r = memory.memory.device.governor.register_reclaimable(mapping); !r)
    return tl::unexpected(BoxedError::text(r.error().message()).context("cannot register the KV page pool's mapped memory"));
  return mapping;
}

}  // namespace corvane::engine
