// Scratch of the Einsum kernel. Each CPU provider's kernel registry makes
// one EinsumScratchPool, shared by all the Einsum kernels it builds. A run
// checks the calling thread's parked buffers out of its kernel's pool, grows
// them as needed, and parks them again when it ends (ScratchLease). A thread
// keeps at most one parked set per process, for one pool and one element
// type; switching pool or type drops it. A parked set is at most 32 MiB and
// all parked sets of the process together at most 128 MiB, so idle threads
// do not hold large memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include "ostrel/ep_api/ep_error.h"

namespace ostrel::cpu {

inline constexpr uint64_t kEinsumParkedBufferLimit = 33554432;
inline constexpr uint64_t kEinsumParkedProcessLimit = 134217728;

// One 64-byte aligned scratch buffer.
struct EinsumScratchBuffer {
  struct Free {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte[], Free> data;
  size_t bytes = 0;
};

// The buffers of one run, one per temporary slot.
using EinsumScratchSet = std::vector<EinsumScratchBuffer>;

// What a thread parks: the set, the element type of the run that used it,
// and the bytes it is charged to the process budget.
struct EinsumScratchEntry {
  std::mutex mu;
  EinsumScratchSet set;
  std::type_index type;
  uint64_t charged = 0;
  explicit EinsumScratchEntry(std::type_index t) : type(t) {}
  ~EinsumScratchEntry();
};

class EinsumScratchPool : public std::enable_shared_from_this<EinsumScratchPool> {
 public:
  EinsumScratchPool() = default;
  EinsumScratchPool(const EinsumScratchPool&) = delete;
  EinsumScratchPool& operator=(const EinsumScratchPool&) = delete;
  ~EinsumScratchPool();

  // The calling thread's parked set for element type `type`, or an empty
  // set. Fails on re-entry, during thread teardown, and when the thread's
  // entry holds another element type.
  ep::EpResult<EinsumScratchSet> checkout(std::type_index type);
  // Takes `set` over: parks it for the calling thread, or frees it when it
  // is too large, over the budget, or the thread cannot park. Never fails.
  void park(std::type_index type, EinsumScratchSet set);

  // Entries parked in this pool (for tests).
  size_t entry_count();

 private:
  friend struct EinsumScratchThreadHook;
  // Removes the entry `id` (when still registered) and drops it.
  void remove(uint64_t id);

  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::shared_ptr<EinsumScratchEntry>>> entries_;
  uint64_t next_id_ = 0;
  // A pool that parks nothing (checkouts empty, parks free their set); every
  // pool is made enabled.
  bool enabled_ = true;
};

// The scratch of one run: checked out of a pool at the start and parked
// again at the end (freed instead when the run unwinds). Without a pool the
// buffers are the run's own.
class ScratchLease {
 public:
  static ep::EpResult<ScratchLease> open(std::shared_ptr<EinsumScratchPool> pool, std::type_index type);
  ScratchLease(ScratchLease&& other) noexcept = default;
  ScratchLease& operator=(ScratchLease&&) = delete;
  ~ScratchLease();
  // At least `bytes` bytes, 64-byte aligned, for slot `slot`; contents are
  // not kept across a growth.
  void* get(size_t slot, size_t bytes);

 private:
  ScratchLease(std::shared_ptr<EinsumScratchPool> pool, std::type_index type, EinsumScratchSet set);
  std::shared_ptr<EinsumScratchPool> pool_;
  std::type_index type_;
  EinsumScratchSet buffers_;
  int unwinding_ = 0;
};

// Bytes currently parked in the process (for tests).
uint64_t einsum_parked_bytes();

}  // namespace ostrel::cpu
