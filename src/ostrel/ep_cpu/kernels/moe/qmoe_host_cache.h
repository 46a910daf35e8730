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
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu {

struct DequantizedExpert {
  std::vector<float> fc1, fc2, fc3;  // fc3 empty when the node has none
};

struct HostCacheKey {
  // Identity of each bank involved (address and byte length of its data).
  std::vector<uint64_t> banks;
  uint32_t node_id = 0;
  uint64_t expert = 0;
  uint64_t bits = 0;
  uint64_t block_size = 0;
  auto operator<=>(const HostCacheKey&) const = default;
};

// The budget of one access: the governed value when one was assigned, else
// CORVANE_WEIGHT_OFFLOAD_HOST_BYTES read now (0 when unset).
ep::EpResult<uint64_t> qmoe_host_budget_from(const char* raw);

class QmoeHostCache {
 public:
  using Handle = std::shared_ptr<const DequantizedExpert>;
  using Dequantize = std::function<ep::EpResult<std::shared_ptr<DequantizedExpert>>()>;

  // The budget of the next access.
  ep::EpResult<uint64_t> budget() const;
  void assign_governed_budget(uint64_t bytes);

  // One access: a leased resident entry, or a transient copy.
  ep::EpResult<Handle> access(const HostCacheKey& key, uint64_t expert_bytes, const Dequantize& dequantize);
  // As access, with the budget given (the caller has resolved it).
  ep::EpResult<Handle> access_with_budget(const HostCacheKey& key, uint64_t expert_bytes, uint64_t budget,
                                          const Dequantize& dequantize);

  uint64_t owned_bytes() const;
  std::vector<HostCacheKey> resident_keys() const;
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
  uint64_t admit_count(const HostCacheKey& key, uint64_t now);

  mutable std::mutex mu_;
  std::map<HostCacheKey, Entry> entries_;
  std::map<HostCacheKey, Admission> history_;
  uint64_t owned_ = 0;
  uint64_t clock_ = 0;
  mutable std::mutex governed_mu_;
  std::optional<uint64_t> governed_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, evictions_{0};
};

}  // namespace ostrel::cpu
