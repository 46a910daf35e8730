// The QMoE expert host cache: dequantised experts kept resident between
// calls within a byte budget, shared by every QMoE kernel of a registry.
// An expert is admitted on its second miss within 64 accesses; eviction
// takes the least-hit, least-recently used unleased entries; an entry is
// leased while anyone besides the cache holds its handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu {

// A refusal of the QMoE operator: its message after the operator name.
tl::unexpected<ep::EpError> qmoe_kernel_fail(std::string_view msg);

// An allocator whose value-initialisation leaves floats unwritten: an
// expert's matrices are filled by the dequantisation right after they are
// sized, and zeroing tens of megabytes first would cost as much again.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ExpertMatrix = std::vector<float, UninitializedAllocator<float>>;

struct DequantizedExpert {
  ExpertMatrix fc1, fc2, fc3;  // fc3 empty when the node has none
};

// One expert of one QMoE node with one weight layout. Compared field by
// field in this order; the lists element by element, a prefix first.
struct QmoeHostCacheKey {
  uint32_t node_id = 0;
  uint64_t expert = 0;
  uint64_t bits = 0;
  uint64_t block_size = 0;
  // (rows, input features) of fc1, fc2 and fc3 when the node has one.
  std::vector<std::pair<uint64_t, uint64_t>> shapes;
  // (mapping identity, byte offset, byte length) of every mapped tensor
  // behind the banks, fc1's first. Mapping identities are never reused, so
  // a key never names bytes of another model.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> regions;
  auto operator<=>(const QmoeHostCacheKey&) const = default;
};

// The process-wide totals of the host caches' byte budgets and owned bytes,
// as each cache last reported them.
class HostCacheBudget {
 public:
  // Reports `owned` and `budget` for one cache whose last report is held in
  // `accounted_owned` and `accounted_budget`: the differences are applied to
  // the totals (never wrapping; a failed owned update undoes the budget
  // update) and the accounted values are updated on success.
  static ep::EpResult<void> adjust(uint64_t owned, uint64_t budget, uint64_t& accounted_owned,
                                   uint64_t& accounted_budget);
  static uint64_t budget_total();
  static uint64_t owned_total();
};

// The budget of one access: CORVANE_WEIGHT_OFFLOAD_HOST_BYTES read now (0
// when unset). It is stored nowhere, so a change takes effect at the next
// access.
ep::EpResult<uint64_t> qmoe_host_budget_from(const char* raw);

class QmoeHostCache {
 public:
  QmoeHostCache() = default;
  QmoeHostCache(const QmoeHostCache&) = delete;
  QmoeHostCache& operator=(const QmoeHostCache&) = delete;
  // Withdraws this cache's share of the process totals.
  ~QmoeHostCache();

  using Handle = std::shared_ptr<const DequantizedExpert>;
  using Dequantize = std::function<ep::EpResult<std::shared_ptr<DequantizedExpert>>()>;

  // The budget of the next access.
  ep::EpResult<uint64_t> budget() const;

  // One access: a leased resident entry, or a transient copy. `dequantized`
  // (when given) tells whether this access dequantised the expert.
  ep::EpResult<Handle> access(const QmoeHostCacheKey& key, uint64_t expert_bytes, const Dequantize& dequantize,
                              bool* dequantized = nullptr);
  // As access, with the budget given (the caller has resolved it).
  ep::EpResult<Handle> access_with_budget(const QmoeHostCacheKey& key, uint64_t expert_bytes, uint64_t budget,
                                          const Dequantize& dequantize, bool* dequantized = nullptr);

  uint64_t owned_bytes() const;
  // The values last reported to HostCacheBudget.
  std::pair<uint64_t, uint64_t> accounted() const;
  std::vector<QmoeHostCacheKey> resident_keys() const;
  uint64_t hits() const { return hits_.load(); }
  uint64_t misses() const { return misses_.load(); }
  uint64_t evictions() const { return evictions_.load(); }

 private:
  struct Entry {
    std::shared_ptr<DequantizedExpert> expert;
    uint64_t bytes = 0, hits = 0, last_use = 0, protected_until = 0;
    bool leased() const { return expert.use_count() > 1; }
  };
  struct Admission {
    uint64_t count = 0, last_seen = 0;
  };

  ep::EpResult<void> trim_to(uint64_t budget);
  uint64_t admit_count(const QmoeHostCacheKey& key, uint64_t now);
  ep::EpResult<void> report(uint64_t budget);

  mutable std::mutex mu_;
  std::map<QmoeHostCacheKey, Entry> entries_;
  std::map<QmoeHostCacheKey, Admission> history_;
  uint64_t owned_ = 0;
  uint64_t accounted_owned_ = 0, accounted_budget_ = 0;
  uint64_t clock_ = 0;
  std::atomic<uint64_t> hits_{0}, misses_{0}, evictions_{0};
};

}  // namespace ostrel::cpu
