#include "ostrel/memory/large_alloc_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <random>

#include <sys/mman.h>

#include "support/env.h"
#include "support/saturating.h"

namespace ostrel::memory {
namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t process_hash_seed() {
  static const uint64_t seed = [] {
    try {
      std::random_device rd;
      return (uint64_t{rd()} << 32) ^ uint64_t{rd()};
    } catch (const std::exception&) {
      // No entropy source: the clock still keeps the seed unpredictable
      // enough to spread sizes chosen by callers.
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }();
  return seed;
}

constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kFirstCandidateBytes = uint64_t{256} << 10;
constexpr uint64_t kLastCandidateBytes = uint64_t{256} << 20;
constexpr uint64_t kFallbackFloorBytes = uint64_t{1} << 20;
constexpr uint64_t kCalibrationBudgetNs = 50'000'000;
constexpr double kSlowPageNs = 60.0;

// One allocation of `size` bytes with a write to every page, then its free.
// The sample takes its pages straight from the kernel: glibc's malloc raises
// its mmap threshold after every large free and then serves the same size
// from pages it already holds, which would make every candidate look cheap
// and run the calibration to its time limit.
double sample_allocation_ns(uint64_t size) {
  const auto start = std::chrono::steady_clock::now();
  void* block = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block != MAP_FAILED) {
    // volatile: the writes (and so the page faults) must not be optimised away.
    volatile uint8_t* bytes = static_cast<uint8_t*>(block);
    for (uint64_t off = 0; off < size; off += kPageBytes) bytes[off] = 0x5A;
    ::munmap(block, static_cast<size_t>(size));
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

size_t LargeAllocCache::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(mix(seed ^ mix(k.size) ^ (k.alignment * 0x9e3779b97f4a7c15ULL)));
}

LargeAllocCache::Shard::Shard() : stacks(0, KeyHash{process_hash_seed()}) {}

std::optional<uint64_t> host_alloc_cache_env_bytes(const char* name) {
  const auto value = support::env_value(name);
  return support::parse_u64(value ? std::optional<std::string_view>(*value) : std::nullopt, /*trim=*/true);
}

uint64_t calibrate_floor(const std::function<uint64_t()>& elapsed_ns,
                         const std::function<double(uint64_t size)>& sample_ns) {
  const auto out_of_time = [&] { return elapsed_ns() > kCalibrationBudgetNs; };
  for (uint64_t size = kFirstCandidateBytes;; size *= 2) {
    if (out_of_time()) return kFallbackFloorBytes;
    (void)sample_ns(size);  // warm-up
    std::array<double, 5> samples{};
    for (double& s : samples) {
      s = sample_ns(size);
      if (out_of_time()) return kFallbackFloorBytes;
    }
    std::sort(samples.begin(), samples.end());
    if (samples[2] / static_cast<double>(size / kPageBytes) >= kSlowPageNs) return size;
    if (size >= kLastCandidateBytes) return kFallbackFloorBytes;
  }
}

uint64_t calibrated_floor_bytes() {
  static const uint64_t floor = [] {
    const auto start = std::chrono::steady_clock::now();
    return calibrate_floor(
        [start] {
          return static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        },
        sample_allocation_ns);
  }();
  return floor;
}

LargeAllocCache::LargeAllocCache()
    : LargeAllocCache(host_alloc_cache_env_bytes(kHostAllocCacheBytesEnv).value_or(kDefaultBudgetBytes), [] {
        const auto floor = host_alloc_cache_env_bytes(kHostAllocCacheFloorBytesEnv);
        return floor ? *floor : calibrated_floor_bytes();
      }()) {}

LargeAllocCache::LargeAllocCache(uint64_t budget_bytes, uint64_t floor_bytes)
    : budget_bytes_(budget_bytes), floor_bytes_(floor_bytes) {}

LargeAllocCache::~LargeAllocCache() {
  for (Shard& shard : shards_)
    for (auto& [key, stack] : shard.stacks)
      for (void* block : stack) free_with_layout(block, key.size, key.alignment);
}

std::string LargeAllocCache::debug() const {
  return fmt::format(
      "LargeAllocCache {{ inner: System, shards: {}, budget_bytes: {}, floor_bytes: {}, retained_bytes: {}, hits: {}, "
      "misses: {}, retained: {}, rejected: {} }}",
      kShardCount, budget_bytes_, floor_bytes_, retained_bytes(), hits(), misses(), retained(), rejected());
}

bool LargeAllocCache::eligible(uint64_t size, uint64_t alignment) const {
  return budget_bytes_ != 0 && floor_bytes_ <= size && size <= kMaxBlockBytes && support::is_power_of_two(alignment);
}

size_t LargeAllocCache::shard_index(uint64_t size, uint64_t alignment) {
  return static_cast<size_t>((((size * 978262541630485ULL) >> 47) ^ alignment) % kShardCount);
}

tl::expected<void*, MemoryRequestError> LargeAllocCache::allocate(uint64_t size, uint64_t alignment) {
  if (!eligible(size, alignment)) return allocate_host(size, alignment);
  Shard& shard = shards_[shard_index(size, alignment)];
  void* block = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.stacks.find(Key{size, alignment});
    if (it != shard.stacks.end() && !it->second.empty()) {
      block = it->second.back();
      it->second.pop_back();
    }
  }
  if (block != nullptr) {
    retained_bytes_.fetch_sub(size, std::memory_order_relaxed);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return allocate_host(size, alignment);
}

void LargeAllocCache::release(void* block, uint64_t size, uint64_t alignment) {
  if (!eligible(size, alignment)) {
    free_with_layout(block, size, alignment);
    return;
  }
  // Reserve the bytes before the push, so retained_bytes never understates
  // what the stacks hold.
  uint64_t current = retained_bytes_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(current, size, &sum)) sum = UINT64_MAX;
    if (sum > budget_bytes_) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      free_with_layout(block, size, alignment);
      return;
    }
    if (retained_bytes_.compare_exchange_weak(current, sum, std::memory_order_relaxed)) break;
  }
  Shard& shard = shards_[shard_index(size, alignment)];
  bool new_size = false;
  try {
    std::lock_guard lock(shard.mutex);
    auto [it, inserted] = shard.stacks.try_emplace(Key{size, alignment});
    it->second.push_back(block);
    new_size = inserted;
  } catch (const std::bad_alloc&) {
    // No room to remember the block: give it back instead of losing it.
    retained_bytes_.fetch_sub(size, std::memory_order_relaxed);
    free_with_layout(block, size, alignment);
    return;
  }
  retained_.fetch_add(1, std::memory_order_relaxed);
  // Sizes seen before (a steady run's) cost no search.
  if (new_size) release_outgrown(size, alignment);
}

void LargeAllocCache::release_outgrown(uint64_t size, uint64_t alignment) {
  const uint64_t low = size - size / 4;
  std::vector<std::pair<void*, uint64_t>> freed;
  try {
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (auto it = shard.stacks.begin(); it != shard.stacks.end();) {
        const Key& k = it->first;
        if (k.alignment != alignment || k.size < low || k.size >= size || it->second.empty()) {
          ++it;
          continue;
        }
        // (Reserved first: a failure leaves the entry whole, nothing taken.)
        freed.reserve(freed.size() + it->second.size());
        for (void* b : it->second) freed.emplace_back(b, k.size);
        it = shard.stacks.erase(it);
      }
    }
  } catch (const std::bad_alloc&) {
    // Blocks already taken out are given back below; the rest stay kept.
  }
  for (const auto& [b, bytes] : freed) {
    retained_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    free_with_layout(b, bytes, alignment);
  }
  outgrown_.fetch_add(freed.size(), std::memory_order_relaxed);
}

}  // namespace ostrel::memory
