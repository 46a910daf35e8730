// LargeAllocCache: keeps released large host blocks and hands them out again
// for an allocation of exactly the same size and alignment, so a run that
// drops its big outputs and allocates fresh ones next time does not pay the
// page faults again. Small blocks, blocks above 1 GiB and blocks past the
// budget go straight to the system allocator. A kept block leaves only when
// it is handed out again or when it has been outgrown: a buffer that grows a
// little every run (a decode loop's attention buffers) frees its block and
// asks for a slightly larger one, so the block it left would never be asked
// for again and, kept, would pile up with its successors until the budget
// was full. The first release of a size gives back the kept blocks of the
// same alignment up to a quarter smaller.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ostrel/memory/host_allocator.h"

namespace ostrel::memory {

inline constexpr char kHostAllocCacheBytesEnv[] = "CORVANE_HOST_ALLOC_CACHE_BYTES";
inline constexpr char kHostAllocCacheFloorBytesEnv[] = "CORVANE_HOST_ALLOC_CACHE_FLOOR_BYTES";

class LargeAllocCache final : public HostAllocator {
 public:
  static constexpr uint64_t kDefaultBudgetBytes = uint64_t{2} << 30;
  static constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;
  static constexpr size_t kShardCount = 8;

  // Budget and floor from the environment; without a floor there, the floor
  // calibrated once per process.
  LargeAllocCache();
  // A budget of 0 turns the cache off.
  LargeAllocCache(uint64_t budget_bytes, uint64_t floor_bytes);
  // Retained blocks go back to the system.
  ~LargeAllocCache() override;

  LargeAllocCache(const LargeAllocCache&) = delete;
  LargeAllocCache& operator=(const LargeAllocCache&) = delete;

  std::string debug() const override;
  tl::expected<void*, MemoryRequestError> allocate(uint64_t size, uint64_t alignment) override;
  void release(void* block, uint64_t size, uint64_t alignment) override;

  // The allocator interface's other two release forms: both hand the block
  // to `release` (which keeps it or frees it under the budget) and never
  // say which it did.
  struct ReleaseReport {
    uint64_t bytes = 0;
    uint8_t status = 0;
    bool operator==(const ReleaseReport&) const = default;
  };
  void release_forward(void* block, uint64_t size, uint64_t alignment) { release(block, size, alignment); }
  ReleaseReport release_with_status(void* block, uint64_t size, uint64_t alignment) {
    release(block, size, alignment);
    return ReleaseReport{size, 0};
  }

  bool eligible(uint64_t size, uint64_t alignment) const;
  // Blocks given back because a larger size of their alignment was released.
  uint64_t outgrown() const { return outgrown_.load(std::memory_order_relaxed); }
  // Allocation and release of one (size, alignment) meet in this shard.
  static size_t shard_index(uint64_t size, uint64_t alignment);

  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t floor_bytes() const { return floor_bytes_; }
  uint64_t retained_bytes() const { return retained_bytes_.load(std::memory_order_relaxed); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t retained() const { return retained_.load(std::memory_order_relaxed); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    uint64_t size;
    uint64_t alignment;
    bool operator==(const Key&) const = default;
  };
  // Keyed with a random per-process seed so that sizes chosen by callers
  // cannot force collisions.
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const Key& k) const;
  };
  struct alignas(64) Shard {
    Shard();
    std::mutex mutex;
    std::unordered_map<Key, std::vector<void*>, KeyHash> stacks;
  };

  std::array<Shard, kShardCount> shards_;
  uint64_t budget_bytes_;
  uint64_t floor_bytes_;
  std::atomic<uint64_t> retained_bytes_{0};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> retained_{0};
  std::atomic<uint64_t> rejected_{0};
  std::atomic<uint64_t> outgrown_{0};

  void release_outgrown(uint64_t size, uint64_t alignment);
};

// The environment's budget and floor: trimmed, an optional "+", decimal
// digits; none for anything else (the caller's default applies).
std::optional<uint64_t> host_alloc_cache_env_bytes(const char* name);

// The smallest block size that is worth caching on this machine: the first
// candidate (256 KiB, doubling up to 256 MiB) whose allocation with a write
// to every page costs at least 60 ns per 4 KiB page; 1 MiB when none does or
// when measuring takes longer than 50 ms. Measured once per process.
uint64_t calibrated_floor_bytes();

// The calibration itself, over a clock (nanoseconds since the start) and a
// sampler (nanoseconds to allocate, touch and free one block of a size).
uint64_t calibrate_floor(const std::function<uint64_t()>& elapsed_ns,
                         const std::function<double(uint64_t size)>& sample_ns);

}  // namespace ostrel::memory
