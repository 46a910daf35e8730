// The target model's KV page pool and its place in the engine's memory
// accounting: the pool is sized against the KV budget, its bytes leased from
// the device authority, and its pages mapped under a mapped allowance that
// other holders of the authority may take back: the pool then gives up the
// memory of free pages, and of the oldest published prefixes if need be.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "corvane/engine/core/engine.h"
#include "corvane/engine/core/kv_bridge.h"
#include "corvane/engine/governor/resource_governor.h"
#include "corvane/kv/page_table.h"

namespace corvane::engine {

struct EngineState;

struct TargetPool {
  kv::PageTable table;
  // The allowance the pool's pages are mapped under; absent for a
  // bookkeeping table.
  std::shared_ptr<ostrel::memory::MappedAllowance> holder;
};

// The target model's KV page pool: as many pages as the KV budget allows, no
// more than `token_limit` tokens need, at least one; its bytes leased as KV
// cache on the device authority's ledger (lease tag 1) and mapped through a
// mapped-growth reservation that the built pool commits. Without paged KV
// ports, a bookkeeping table of 1024 pages.
EngineResult<TargetPool> check_kv_pool_fits_budget(const EngineConfig& config, uint64_t token_limit,
                                                   const std::optional<KvBridge>& bridge,
                                                   const governor::EngineMemorySetup& memory);

// A draft model's own KV page pool by the same rule, its bytes leased on the
// same ledger (lease tag 3); without paged KV ports, a bookkeeping table of
// 1024 pages.
EngineResult<kv::PageTable> check_draft_kv_pool_fits_budget(const EngineConfig& config, uint64_t token_limit,
                                                            const std::optional<KvBridge>& bridge,
                                                            const governor::EngineMemorySetup& memory);

// Gives back the pages of the oldest published prefix; false when none is
// left.
bool drop_oldest_prefix(EngineState& st);

// The engine's pool as a reclaimable mapped holder. It answers only on the
// engine-owner thread, which alone touches the pool; asked from any other
// thread it gives nothing back (the growth that asked is then refused).
class KvPoolMapping final : public ostrel::memory::MappedReclaim {
 public:
  KvPoolMapping(EngineState& st, std::shared_ptr<ostrel::memory::MappedAllowance> holder)
      : st_(st), holder_(std::move(holder)), owner_(std::this_thread::get_id()) {}

  std::shared_ptr<ostrel::memory::MappedAllowance> holder() const override { return holder_; }
  // Free pages cost nothing to give back: asked first.
  uint32_t priority() const override { return 0; }
  uint64_t mapped_bytes() const override;
  tl::expected<uint64_t, ostrel::memory::MemoryRequestError> reclaim(uint64_t target) override;

 private:
  EngineState& st_;
  std::shared_ptr<ostrel::memory::MappedAllowance> holder_;
  std::thread::id owner_;
};

// The model's weights as a mapped holder of the device authority, mapped at
// load for the model's weight bytes. The runtime holds the weights for the
// engine's whole life: asked last, the holder gives nothing back, so only
// the allowance it has beyond what is mapped can move to a growing holder.
class WeightsMapping final : public ostrel::memory::MappedReclaim {
 public:
  explicit WeightsMapping(std::shared_ptr<ostrel::memory::MappedAllowance> holder) : holder_(std::move(holder)) {}
  std::shared_ptr<ostrel::memory::MappedAllowance> holder() const override { return holder_; }
  uint32_t priority() const override { return UINT32_MAX; }
  uint64_t mapped_bytes() const override { return holder_->mapped(); }
  tl::expected<uint64_t, ostrel::memory::MemoryRequestError> reclaim(uint64_t) override { return uint64_t{0}; }

 private:
  std::shared_ptr<ostrel::memory::MappedAllowance> holder_;
};

// Maps `weight_bytes` of model weights under their own allowance (owner
// token 6, the weights' lease kind) and registers the holder. Only weights
// the governor charged to the device ledger are mapped: without that
// reservation the answer is no holder.
EngineResult<std::shared_ptr<WeightsMapping>> map_model_weights(uint64_t weight_bytes,
                                                                const governor::EngineMemorySetup& memory);

// Registers the engine's pool with the device authority as reclaimable.
EngineResult<std::shared_ptr<KvPoolMapping>> register_kv_pool_mapping(
    EngineState& st, std::shared_ptr<ostrel::memory::MappedAllowance> holder,
    const governor::EngineMemorySetup& memory);

}  // namespace corvane::engine
